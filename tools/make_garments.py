"""Writes the shipped example sewing patterns (parametric-pattern JSON, centimetres) sized for
the MakeHuman body in its A-pose (1.67 m, feet on y = 0, facing +z): a T-shirt with kimono
sleeves, a flared skirt, a sleeveless dress and trousers.

    python tools/make_garments.py [OUT_DIR]   (default: python/velmar/data/garments)

Each panel's outline is listed counter-clockwise as seen from outside the garment, so its
normal (local +z, turned by the panel's rotation) points away from the body.
"""

from __future__ import annotations

import json
import math
import pathlib
import sys

import numpy as np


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


def relative(start, end, point):
    """``point`` in the edge start -> end's own frame: x along it as a share of its length, y
    to its left in the same unit (the pattern's relative curvature coordinates)."""
    dx, dy = end[0] - start[0], end[1] - start[1]
    px, py = point[0] - start[0], point[1] - start[1]
    size = dx * dx + dy * dy
    return [(px * dx + py * dy) / size, (py * dx - px * dy) / size]


def tangent_cubic(start, end, leave, arrive):
    """A cubic from ``start`` to ``end`` that leaves along ``leave`` and arrives along
    ``arrive`` (vectors whose lengths place the control points)."""
    c1 = [start[0] + leave[0], start[1] + leave[1]]
    c2 = [end[0] - arrive[0], end[1] - arrive[1]]
    return {"type": "cubic", "params": [relative(start, end, c1), relative(start, end, c2)]}


def edge_length(start, end, curvature):
    """The edge's arc length in pattern units, measured as the pattern reader measures it."""
    from velmar.garments import curves, pattern

    a, b = (np.array(point, float) for point in (start, end))
    found = pattern._curvature(curvature, a, b, 1.0, "relative", "edge")
    return curves.length(a, b, found)


# The A-posed body's left upper arm (metres): from the shoulder joint down and out at 41.7
# degrees from the vertical, its axis in the body's mid plane.
SHOULDER_JOINT = (0.17, 1.319, 0.019)
ARM_ANGLE = 41.7
# How far the T-shirt's armholes run in from the underarm before they turn up (cm). Kept
# equal: unequal ones move the sleeve cap's top to one side, which turns the corners that meet
# under the arm off a full turn, and the seams there tear open by a third.
FRONT_SCOOP, BACK_SCOOP = 5.0, 5.0


def bisect(function, low, high, target, steps=60):
    """The x in [low, high] where the increasing ``function`` reaches ``target``."""
    for _ in range(steps):
        middle = (low + high) / 2
        low, high = (middle, high) if function(middle) < target else (low, middle)
    return (low + high) / 2


def tshirt():
    # Bodice (x >= 0 half): hem corner, underarm, shoulder point, neck point. The armhole
    # leaves the underarm at a right angle to the side seam and meets the shoulder line at a
    # right angle, so the corners of bodice and sleeve that meet there add up to a full turn
    # and the sewn shirt can lie smooth round the arm.
    hem, under, shoulder, neck = [28, 0], [27, 34], [20, 58], [8, 64]
    slope = [neck[0] - shoulder[0], neck[1] - shoulder[1]]
    size = (slope[0] ** 2 + slope[1] ** 2) ** 0.5
    up = [-slope[1] / size * 6, slope[0] / size * 6]  # at right angles to the shoulder
    if up[1] < 0:
        up = [-up[0], -up[1]]
    outline = symmetric([hem, under, shoulder, neck])
    # Edges: 0 side L, 1 armhole L, 2 shoulder L, 3 neckline, 4 shoulder R, 5 armhole R,
    # 6 side R, 7 hem.
    lengths, bodice = {}, {}
    for name, scoop, neckline, place in (("front", FRONT_SCOOP, 1.0, ((0, 80, 21), (0, 0, 0))),
                                         ("back", BACK_SCOOP, 0.25,
                                          ((0, 80, -15), (0, 180, 0)))):
        armhole = tangent_cubic(under, shoulder, [-scoop, 0], up)
        mirrored = tangent_cubic([-shoulder[0], shoulder[1]], [-under[0], under[1]],
                                 [up[0], -up[1]], [-scoop, 0])
        lengths[name] = edge_length(under, shoulder, armhole)
        bodice[name] = panel(outline, *place, curves={1: armhole, 3: quadratic(0.5, neckline),
                                                      5: mirrored})
    # Sleeve: hem, underarm corner, cap top. The cap leaves the underarm at a right angle to
    # the underarm seam and crosses the top level; the top's height and its offset towards
    # one side are found so that each half is as long as the armhole it is sewn to.
    sleeve_hem, corner = [17.5, 0], [19, 18]
    left_corner = [-corner[0], corner[1]]

    def cap(height, shift):
        top = [shift, corner[1] + height]
        return top, (tangent_cubic(corner, top, [-6, 0], [-6, 0]),
                     tangent_cubic(top, left_corner, [-6, 0], [-6, 0]))

    def halves(height, shift):
        top, (right, left) = cap(height, shift)
        return edge_length(corner, top, right), edge_length(top, left_corner, left)

    def sleeve(plus, minus):
        """The cap whose +x half is ``plus`` long and whose -x half is ``minus``."""
        def shift_for(height):
            return bisect(lambda x: -(halves(height, x)[0] - halves(height, x)[1]), -8, 8,
                          -(plus - minus), 40)
        height = bisect(lambda h: sum(halves(h, shift_for(h))), 0.5, 20.0, plus + minus, 40)
        return cap(height, shift_for(height))

    # Edges: 0 hem, 1 underarm +x, 2 cap +x, 3 cap -x, 4 underarm -x. Each sleeve is placed
    # along its arm, on the arm's outer side, cutting into it, so it is wrapped round it. A
    # left sleeve's +x half faces the back (its local x turns to -z), a right one's the front.
    sleeves = {}
    angle = math.radians(ARM_ANGLE)
    down = (math.sin(angle), -math.cos(angle))  # along the left arm, from the shoulder
    out = (math.cos(angle), math.sin(angle))    # the left arm's outer side
    # The underarm corners 8 cm down the arm from the shoulder joint: the cap rises over it.
    reach = (corner[1] + 8) / 100
    for name, sign in (("sleeve_left", 1), ("sleeve_right", -1)):
        plus, minus = (lengths["back"], lengths["front"]) if sign > 0 else \
            (lengths["front"], lengths["back"])
        top, (cap_plus, cap_minus) = sleeve(plus, minus)
        x = sign * (SHOULDER_JOINT[0] + reach * down[0] + 0.02 * out[0])
        y = SHOULDER_JOINT[1] + reach * down[1] + 0.02 * out[1]
        sleeves[name] = panel([[-sleeve_hem[0], 0], sleeve_hem, corner, top, left_corner],
                              (x * 100, y * 100, SHOULDER_JOINT[2] * 100),
                              (0, sign * 90, sign * ARM_ANGLE),
                              curves={2: cap_plus, 3: cap_minus})
    # The back is the front turned about y: its left edges lie on the wearer's right.
    pairs = [("front", 0, "back", 6), ("front", 2, "back", 4), ("front", 4, "back", 2),
             ("front", 6, "back", 0),
             ("front", 1, "sleeve_left", 3), ("back", 5, "sleeve_left", 2),
             ("front", 5, "sleeve_right", 2), ("back", 1, "sleeve_right", 3),
             ("sleeve_left", 1, "sleeve_left", 4), ("sleeve_right", 1, "sleeve_right", 4)]
    return document("tshirt", {**bodice, **sleeves}, [stitch(*pair) for pair in pairs])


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
