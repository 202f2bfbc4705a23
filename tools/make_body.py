"""Generates the walking figure of the shipped `skirt` example: a skinned mesh (torso, arms
and legs as tubes whose rings follow two-bone chains, blended at the elbows and knees) walking
in place while it turns, written as an Alembic cache sampled 24 times a second, and the skirt
that hangs from its waist (an OBJ cone with a "waist" group).

    python tools/make_body.py [OUT_DIR]   (default: python/velmar/data/examples)

`figure(detail)` is also what benchmarks/bench_bodies.py drives at other resolutions.
"""

from __future__ import annotations

import json
import math
import pathlib
import sys

import numpy as np

CACHE_FPS = 24
SECONDS = 4.0  # two strides and a half turn
STRIDE = 1.6   # seconds per stride (both legs)
HIP_HEIGHT = 0.92


def _rotation(axis: str, angle: float) -> np.ndarray:
    c, s = math.cos(angle), math.sin(angle)
    if axis == "x":
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    if axis == "y":
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


class Tube:
    """A closed tube along a chain of two bones: `rings` rings of `sides` vertices from the
    chain's root to its tip, radii interpolated, both ends capped. Each ring is carried by the
    upper bone, the lower one, or a blend of both near the joint (linear blend skinning)."""

    def __init__(self, root, lengths, radii, sides, rings, down=(0.0, -1.0, 0.0)):
        self.root = np.asarray(root, float)
        self.lengths = lengths
        self.sides, self.rings = sides, rings
        total = sum(lengths)
        self.s = np.linspace(0.0, total, rings)  # distance along the rest chain
        self.radius = np.interp(self.s, [0.0, total], radii)
        self.down = np.asarray(down, float)
        joint = lengths[0]
        blend = 0.25 * min(lengths)
        self.weight = np.clip((self.s - (joint - blend)) / (2 * blend), 0.0, 1.0)

    def vertex_count(self) -> int:
        return self.sides * self.rings + 2

    def triangles(self, first: int) -> list[list[int]]:
        n, tris = self.sides, []
        for r in range(self.rings - 1):
            for k in range(n):
                a, b = first + r * n + k, first + r * n + (k + 1) % n
                c, d = a + n, b + n
                tris += [[a, c, b], [b, c, d]]
        top, bottom = first + n * self.rings, first + n * self.rings + 1
        last = first + n * (self.rings - 1)
        for k in range(n):
            tris.append([top, first + k, first + (k + 1) % n])
            tris.append([bottom, last + (k + 1) % n, last + k])
        return tris

    def vertices(self, upper: np.ndarray, lower: np.ndarray, base: np.ndarray,
                 turn: np.ndarray) -> np.ndarray:
        """Rings posed by the upper bone's rotation about the root and the lower bone's about
        the joint (both relative to the rest chain hanging along `down`), then the whole figure
        turned by `turn` about the vertical axis and moved to `base`."""
        rest_dir = self.down / np.linalg.norm(self.down)
        side = np.cross(rest_dir, [0.0, 0.0, 1.0])
        if np.linalg.norm(side) < 1e-9:
            side = np.array([1.0, 0.0, 0.0])
        side /= np.linalg.norm(side)
        other = np.cross(rest_dir, side)
        angles = 2 * math.pi * np.arange(self.sides) / self.sides
        circle = np.outer(np.cos(angles), side) + np.outer(np.sin(angles), other)
        joint_rest = self.root + rest_dir * self.lengths[0]
        joint_posed = self.root + upper @ (joint_rest - self.root)
        out = []
        for s, radius, w in zip(self.s, self.radius, self.weight):
            rest = self.root + rest_dir * s + radius * circle
            by_upper = self.root + (rest - self.root) @ upper.T
            by_lower = joint_posed + (rest - joint_rest) @ (upper @ lower).T
            out.append((1 - w) * by_upper + w * by_lower)
        tip = self.root + rest_dir * self.s[-1]
        ends = np.array([self.root,
                         (1 - self.weight[-1]) * (self.root + upper @ (tip - self.root)) +
                         self.weight[-1] * (joint_posed + upper @ lower @ (tip - joint_rest))])
        points = np.vstack(out + [ends])
        return base + points @ turn.T


def _n(count: int, detail: float) -> int:
    return max(3, round(count * detail))


def figure(detail: float = 1.0):
    """(triangles (T, 3), pose(time) -> vertices (V, 3)): the walking figure; `detail`
    multiplies the rings and sides of every segment (1: 1 800 triangles, 2.35: 10 000)."""
    d = detail
    segments = {
        "head": Tube([0.0, 1.68, 0.0], [0.1, 0.12], [0.075, 0.06], _n(12, d), _n(8, d)),
        "torso": Tube([0.0, 1.45, 0.0], [0.3, 0.27], [0.12, 0.14], _n(16, d), _n(12, d)),
        "left_leg": Tube([0.09, HIP_HEIGHT, 0.0], [0.44, 0.42], [0.075, 0.045], _n(12, d),
                         _n(16, d)),
        "right_leg": Tube([-0.09, HIP_HEIGHT, 0.0], [0.44, 0.42], [0.075, 0.045], _n(12, d),
                          _n(16, d)),
        "left_arm": Tube([0.17, 1.42, 0.0], [0.3, 0.28], [0.045, 0.035], _n(10, d), _n(12, d)),
        "right_arm": Tube([-0.17, 1.42, 0.0], [0.3, 0.28], [0.045, 0.035], _n(10, d), _n(12, d)),
    }
    triangles, first = [], 0
    for segment in segments.values():
        triangles += segment.triangles(first)
        first += segment.vertex_count()
    identity = np.eye(3)

    def pose(time: float) -> np.ndarray:
        phase = 2 * math.pi * time / STRIDE
        turn = _rotation("y", 0.5 * math.pi * time / SECONDS)
        bob = np.array([0.0, 0.015 * math.cos(2 * phase), 0.0])
        swing = 0.45 * math.sin(phase)
        pieces = []
        for name, segment in segments.items():
            if name in ("head", "torso"):
                pieces.append(segment.vertices(_rotation("y", 0.08 * math.sin(phase)), identity,
                                            bob, turn))
                continue
            sign = 1.0 if name.startswith("left") else -1.0
            if name.endswith("leg"):
                hip = sign * swing
                # The knee bends most while its leg swings forward.
                knee = 0.15 + 0.55 * max(0.0, math.sin(phase * sign + 0.6))
                upper, lower = _rotation("x", -hip), _rotation("x", knee)
            else:
                upper = _rotation("x", 0.6 * sign * swing) @ _rotation("z", sign * 0.12)
                lower = _rotation("x", -0.35 - 0.2 * max(0.0, math.sin(phase * sign)))
            pieces.append(segment.vertices(upper, lower, bob, turn))
        return np.vstack(pieces)

    return np.asarray(triangles, dtype=np.int64), pose


def skirt(rows: int = 16, around: int = 48):
    """A cone from the waist (y 0.95, radius 0.165) to the hem (y 0.5, radius 0.33): vertices,
    triangles, and the waist ring's vertex indices."""
    vertices, triangles = [], []
    for r in range(rows):
        t = r / (rows - 1)
        y = 0.95 - 0.45 * t
        radius = 0.165 + 0.165 * t
        for k in range(around):
            a = 2 * math.pi * k / around
            vertices.append([radius * math.cos(a), y, radius * math.sin(a)])
    for r in range(rows - 1):
        for k in range(around):
            a, b = r * around + k, r * around + (k + 1) % around
            triangles += [[a, b, a + around], [b, b + around, a + around]]
    return np.asarray(vertices), np.asarray(triangles), list(range(around))


def skirt_uvs(rows: int = 16, around: int = 48):
    """The skirt's cone unrolled flat, as its pattern piece is cut: an annular sector whose
    arcs are the waist and the hem, lengths kept, so a print on it is not stretched. UVs
    (rows x (around + 1), 2) scaled into [0, 1] keeping proportions (the column past the last
    repeats the first at the sector's far edge, the side seam), and each triangle's UV
    indices in the order of ``skirt``'s triangles."""
    waist, hem, height = 0.165, 0.33, 0.45
    slant = math.hypot(height, hem - waist)
    apex = waist * slant / (hem - waist)  # from the cone's apex to the waist, along its side
    sector = 2 * math.pi * waist / apex
    uvs = []
    for r in range(rows):
        distance = apex + slant * r / (rows - 1)
        for k in range(around + 1):
            a = sector * (k / around - 0.5)
            uvs.append([distance * math.sin(a), -distance * math.cos(a)])
    uvs = np.asarray(uvs)
    uvs -= uvs.min(axis=0)
    uvs /= uvs.max()
    columns = around + 1
    triangles = []
    for r in range(rows - 1):
        for k in range(around):
            a, b = r * columns + k, r * columns + k + 1
            triangles += [[a, b, a + columns], [b, b + columns, a + columns]]
    return uvs, np.asarray(triangles)


def write(out: pathlib.Path) -> None:
    import _velmar_core as vc

    out.mkdir(parents=True, exist_ok=True)
    triangles, pose = figure()
    samples = [pose(k / CACHE_FPS) for k in range(int(SECONDS * CACHE_FPS) + 1)]
    exporter = vc.AlembicExporter()
    exporter.set_seconds_per_sample(1.0 / CACHE_FPS)
    count = len(samples[0])
    if not exporter.open(str(out / "walker.abc"), ["walker"], samples[0],
                         [triangles.ravel().tolist()], [list(range(count))]):
        raise SystemExit("could not write walker.abc")
    for k, sample in enumerate(samples[1:], start=1):
        exporter.write_frame(sample, k / CACHE_FPS)
    exporter.close()
    vertices, tris, waist = skirt()
    with open(out / "skirt.obj", "w", encoding="utf-8") as obj:
        obj.write("# The skirt of the skirt example (tools/make_body.py)\n")
        for v in vertices:
            obj.write(f"v {v[0]:.6f} {v[1]:.6f} {v[2]:.6f}\n")
        uvs, uv_tris = skirt_uvs()
        for u, v in uvs:
            obj.write(f"vt {u:.6f} {v:.6f}\n")
        obj.write("g skirt\n")
        for corners, uv_corners in zip(tris, uv_tris):
            obj.write("f " + " ".join(f"{a + 1}/{t + 1}" for a, t in zip(corners, uv_corners))
                      + "\n")
    scene = json.loads((out / "skirt.json").read_text()) if (out / "skirt.json").exists() \
        else None
    if scene is not None:
        scene["velmar"]["groups"] = {"skirt": {"waist": waist}}
        text = json.dumps(scene, indent=4)
        # The waist's index list on one line.
        text = text.replace(json.dumps(waist, indent=4).replace("\n", "\n" + " " * 16),
                            json.dumps(waist))
        (out / "skirt.json").write_text(text + "\n")


if __name__ == "__main__":
    write(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                       pathlib.Path(__file__).resolve().parent.parent /
                       "python/velmar/data/examples"))
