"""Writes the shipped example sewing patterns (parametric-pattern JSON, centimetres) sized for
the MakeHuman body in its A-pose (1.67 m, feet on y = 0, facing +z): a T-shirt with kimono
sleeves, a flared skirt, a sleeveless dress and trousers.

    python tools/make_garments.py [OUT_DIR]   (default: python/velmar/data/garments)

Each panel's outline is listed counter-clockwise as seen from outside the garment, so its
normal (local +z, turned by the panel's rotation) points away from the body.
"""

from __future__ import annotations

import json
import pathlib
import sys


def panel(points, translation, rotation=(0, 0, 0), curves=None):
    curves = curves or {}
    edges = []
    for k in range(len(points)):
        edge = {"endpoints": [k, (k + 1) % len(points)]}
        if k in curves:
            edge["curvature"] = curves[k]
        edges.append(edge)
    return {"translation": list(translation), "rotation": list(rotation),
            "vertices": [list(p) for p in points], "edges": edges}


def symmetric(left):
    """A closed outline from its half at x >= 0, listed from the hem's centre line
    counter-clockwise (hem corner first), mirrored to x <= 0."""
    right = [[-x, y] for x, y in reversed(left)]
    return [list(p) for p in left] + right


def quadratic(x, y):
    return {"type": "quadratic", "params": [[x, y]]}


def cubic(x1, y1, x2, y2):
    return {"type": "cubic", "params": [[x1, y1], [x2, y2]]}


def stitch(a, ea, b, eb):
    return [{"panel": a, "edge": ea}, {"panel": b, "edge": eb}]


def document(name, panels, stitches):
    return {"name": name,
            "pattern": {"panels": panels, "stitches": stitches},
            "properties": {"units_in_meter": 100, "curvature_coords": "relative"}}


def tshirt():
    # Hem corner, sleeve underside, sleeve top, shoulder, neck point (x >= 0).
    left = [[28, 0], [27, 30], [43, 45], [22, 61], [8, 64]]
    outline = symmetric(left)
    # Edges: 0 side and underarm L (a curve round the armpit), 1 sleeve hem L, 2 over-arm L,
    # 3 shoulder L, 4 neckline, 5 shoulder R, 6 over-arm R, 7 sleeve hem R, 8 side and
    # underarm R, 9 hem.
    armpit_left, armpit_right = cubic(0.75, 0.0, 0.95, 0.2), cubic(0.05, 0.2, 0.25, 0.0)
    curves = {0: armpit_left, 8: armpit_right}
    front = panel(outline, (0, 80, 21), curves={**curves, 4: quadratic(0.5, 1.0)})
    back = panel(outline, (0, 80, -15), (0, 180, 0), curves={**curves, 4: quadratic(0.5, 0.25)})
    # The back is the front turned about y: its left edges lie on the wearer's right.
    pairs = [(0, 8), (2, 6), (3, 5), (5, 3), (6, 2), (8, 0)]
    return document("tshirt", {"front": front, "back": back},
                    [stitch("front", a, "back", b) for a, b in pairs])


def skirt():
    # Waist at 1.02 m, 70 cm round against the body's 77 there so it holds without a
    # waistband; hem at 0.47 m, flared.
    left = [[42, 0], [17, 55]]
    outline = symmetric(left)
    # Edges: 0 side L, 1 waist, 2 side R, 3 hem.
    curves = {1: quadratic(0.5, 0.08), 3: quadratic(0.5, -0.12)}
    front = panel(outline, (0, 47, 19), curves=curves)
    back = panel(outline, (0, 47, -15), (0, 180, 0), curves=curves)
    return document("skirt", {"front": front, "back": back},
                    [stitch("front", 0, "back", 2), stitch("front", 2, "back", 0)])


def dress():
    # Sleeveless: straps over the shoulders, fitted at the waist (1.03 m), flared to 0.55 m.
    left = [[38, 0], [20, 48], [22, 62], [19, 86], [11, 90]]
    outline = symmetric(left)
    # Edges: 0 side skirt L, 1 side bodice L, 2 armhole L, 3 strap L, 4 neckline, 5 strap R,
    # 6 armhole R, 7 side bodice R, 8 side skirt R, 9 hem.
    armhole = quadratic(0.5, 0.3)
    front = panel(outline, (0, 55, 20), curves={2: armhole, 4: quadratic(0.5, 0.5),
                                               6: armhole, 9: quadratic(0.5, -0.1)})
    back = panel(outline, (0, 55, -15), (0, 180, 0), curves={2: armhole, 4: quadratic(0.5, 0.2),
                                                            6: armhole, 9: quadratic(0.5, -0.1)})
    pairs = [(0, 8), (1, 7), (3, 5), (5, 3), (7, 1), (8, 0)]
    return document("dress", {"front": front, "back": back},
                    [stitch("front", a, "back", b) for a, b in pairs])


def trousers():
    # One panel per leg and side; x >= 0 is the wearer's left. Hems at 0.10 m, the waist at
    # 1.04 m (66 cm round, under the body's 75 so it holds without a belt), the crotch at
    # 0.76 m. Seen from outside, counter-clockwise from the hem's inner
    # corner: hem, outseam (low, middle, high), waist, crotch, inseam.
    front = [[13, 0], [31, 0], [26, 39], [26, 72], [17, 94], [1, 94], [1, 66]]
    back = [[13, 0], [31, 0], [26, 39], [27, 72], [18, 94], [1, 97], [1, 66]]

    def leg(points, z, mirrored):
        # A back panel is turned half a turn about y, so the wearer's left is its -x; a
        # mirrored outline is listed backwards to stay counter-clockwise.
        if mirrored:
            points = [[-x, y] for x, y in reversed(points)]
        return panel(points, (0, 10, z), (0, 180 if z < 0 else 0, 0))

    # A mirrored outline's edge k is the original's edge 5 - k (the inseam, 6, stays 6).
    def m(k):
        return 6 if k == 6 else 5 - k

    panels = {"front_left": leg(front, 17, False), "front_right": leg(front, 17, True),
              "back_left": leg(back, -13, True), "back_right": leg(back, -13, False)}
    stitches = []
    for edge in (1, 2, 3, 6):  # outseams and inseam of each leg
        stitches.append(stitch("front_left", edge, "back_left", m(edge)))
        stitches.append(stitch("front_right", m(edge), "back_right", edge))
    stitches.append(stitch("front_left", 5, "front_right", m(5)))  # centre front
    stitches.append(stitch("back_right", 5, "back_left", m(5)))    # centre back
    return document("trousers", panels, stitches)


def main() -> None:
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else \
        pathlib.Path(__file__).resolve().parent.parent / "python/velmar/data/garments"
    out.mkdir(parents=True, exist_ok=True)
    for make in (tshirt, skirt, dress, trousers):
        doc = make()
        (out / f"{doc['name']}.json").write_text(json.dumps(doc, indent=1) + "\n")
        print(out / f"{doc['name']}.json")


if __name__ == "__main__":
    main()
