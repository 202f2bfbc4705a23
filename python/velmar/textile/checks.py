"""Small physical checks of the engine's fabric model, each with a value that mechanics
predicts without the engine, so a benchmark or a test can set the two side by side.

* ``slope_test``: a patch of cloth on an inclined plane. Coulomb friction holds it below the
  friction angle (tan a <= mu_s) and lets it slide with a = g (sin a - mu_k cos a) above.
* ``hanging_strain_test``: a strip hanging from its top edge. At height y above the hem the
  strip carries the weight below it, m g y per unit width, so its mean strain is
  m g L / (2 E) for an areal density m, length L and stretch stiffness E per unit width.
* ``slope_acceleration`` and ``hanging_strain`` give those predictions.

Air is left out (the layer's still-air drag would slow the patch and carry the strip), and
gravity acts along -y.
"""

from __future__ import annotations

import dataclasses
import math
import pathlib
import tempfile

import numpy as np

import _velmar_core as _core

from .. import motion, presets
from ..simulation import Simulation

__all__ = ["SlopeResult", "StrainResult", "slope_test", "hanging_strain_test",
           "slope_acceleration", "hanging_strain", "bias_stiffness", "G"]

G = 9.81

_FABRIC_FIELDS = ("stretch_stiffness", "stretch_stiffness_weft", "shear_stiffness",
                  "bending_rigidity", "bending_rigidity_weft", "damping", "max_strain")


@dataclasses.dataclass
class SlopeResult:
    """What a slope test measured: ``acceleration`` along the slope (m/s^2, fitted to the
    distance travelled as a t^2 / 2), ``distance`` travelled down the slope (m) and ``speed``
    at the end (m/s), over ``seconds``."""

    acceleration: float
    distance: float
    speed: float
    seconds: float


@dataclasses.dataclass
class StrainResult:
    """What a hanging strip measured: ``strain``, the mean strain of its length (hem to the
    pinned top edge, averaged over its columns), next to ``expected`` = m g L / (2 E)."""

    strain: float
    expected: float
    settled: bool


def slope_acceleration(angle_degrees: float, static_friction: float,
                       kinetic_friction: float) -> float:
    """Coulomb's prediction for a block on a slope: 0 while tan a <= mu_s, else
    g (sin a - mu_k cos a) (never negative)."""
    a = math.radians(angle_degrees)
    if math.tan(a) <= static_friction:
        return 0.0
    return max(0.0, G * (math.sin(a) - kinetic_friction * math.cos(a)))


def hanging_strain(density: float, length: float, stiffness: float) -> float:
    """Mean strain m g L / (2 E) of a strip of areal density m (kg/m^2) and length L (m)
    hanging under its own weight, E its stretch stiffness per unit width (N/m)."""
    return density * G * length / (2.0 * stiffness)


def _quaternion(matrix: np.ndarray) -> list[float]:
    """x, y, z, w of a proper rotation matrix (the trace form, largest-diagonal branches)."""
    m = matrix
    trace = m[0, 0] + m[1, 1] + m[2, 2]
    if trace > 0:
        s = 2.0 * math.sqrt(1.0 + trace)
        return [(m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s,
                0.25 * s]
    k = int(np.argmax(np.diag(m)))
    i, j = (k + 1) % 3, (k + 2) % 3
    s = 2.0 * math.sqrt(1.0 + m[k, k] - m[i, i] - m[j, j])
    q = [0.0, 0.0, 0.0, (m[j, i] - m[i, j]) / s]
    q[k] = 0.25 * s
    q[i] = (m[i, k] + m[k, i]) / s
    q[j] = (m[j, k] + m[k, j]) / s
    return q


def _still_air_simulation(fps, substeps, iterations, threads) -> Simulation:
    sim = Simulation(fps=fps, motion_settings=motion.MotionSettings(still_air_drag=False))
    if substeps is not None:
        sim.solver.set_substeps(int(substeps))
    if iterations is not None:
        sim.solver.set_iterations(int(iterations))
    sim.solver.set_thread_count(int(threads))
    return sim


def slope_test(material="cotton", *, angle_degrees: float = 45.0, friction: float = 0.2,
               static_friction: float | None = None, size: float = 0.1,
               spacing: float = 0.02, seconds: float = 1.0, fps: float = 60,
               substeps: int | None = None, iterations: int | None = None,
               threads: int = 1, thickness: float | None = None) -> SlopeResult:
    """A ``size`` x ``size`` patch laid on a plane inclined by ``angle_degrees`` with kinetic
    ``friction`` (and ``static_friction``, the kinetic value when None), let go at rest and
    followed for ``seconds``."""
    sim = _still_air_simulation(fps, substeps, iterations, threads)
    # Set before the patch is laid on the plane's skin (else the layer takes the fabric's).
    material = presets.resolve(material)
    sim.world.set_thickness(float(material.thickness if thickness is None else thickness))
    a = math.radians(angle_degrees)
    normal = np.array([math.sin(a), math.cos(a), 0.0])
    down = np.array([math.cos(a), -math.sin(a), 0.0])
    across = np.array([0.0, 0.0, -1.0])  # down x across = normal: the grid faces up the normal
    sim.add_plane("slope", origin=(0.0, 0.0, 0.0), normal=normal, friction=friction,
                  static_friction=static_friction)
    count = max(2, round(size / spacing) + 1)
    rotation = _quaternion(np.stack([down, across, normal], axis=1))
    origin = normal * sim.world.get_thickness()
    sim.add_grid_cloth("patch", count, count, spacing, material=material, origin=origin,
                       rotation=rotation)
    first, end = sim.cloth_range("patch")
    start = sim.positions_copy()[first:end].mean(axis=0)
    frames = max(1, round(seconds * fps))
    times, travelled = [], []
    for frame in range(1, frames + 1):
        sim.step(1)
        times.append(frame / fps)
        travelled.append(float((sim.positions_copy()[first:end].mean(axis=0) - start) @ down))
    t, s = np.asarray(times), np.asarray(travelled)
    # s = a t^2 / 2 by least squares, from the second tenth of the run on (the patch first
    # settles onto the plane's skin).
    late = t >= 0.1 * t[-1]
    x = 0.5 * t[late] ** 2
    acceleration = float(x @ s[late] / (x @ x))
    speed = float((s[-1] - s[-2]) * fps) if len(s) > 1 else 0.0
    return SlopeResult(acceleration=acceleration, distance=float(s[-1]), speed=speed,
                       seconds=frames / fps)


def bias_stiffness(warp: float, weft: float, shear: float, degrees: float) -> float:
    """Stretch stiffness per unit width (N/m) of an orthotropic sheet pulled at ``degrees``
    from the warp, Poisson's ratio taken as 0: 1/E = cos^4/E1 + sin^4/E2 + sin^2 cos^2 / G."""
    t = math.radians(degrees)
    c2, s2 = math.cos(t) ** 2, math.sin(t) ** 2
    inverse = c2 * c2 / warp + s2 * s2 / weft
    if shear > 0:
        inverse += c2 * s2 / shear
    return 1.0 / inverse


_DIRECTIONS = {"warp": 0.0, "weft": 90.0, "bias": 45.0}


def _strip_obj(path, rows, cols, spacing, degrees):
    """A rows x cols grid strip (rows along its length) as an OBJ file, its coordinates turned
    by -``degrees`` about z, so that the file's y axis (the warp the builder reads) lies at
    ``degrees`` from the strip once it is turned back."""
    t = math.radians(-degrees)
    turn = np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])
    lines = []
    for i in range(rows):
        for j in range(cols):
            x, y = turn @ np.array([j * spacing, -i * spacing])
            lines.append(f"v {x:.12g} {y:.12g} 0")
    for i in range(rows - 1):
        for j in range(cols - 1):
            a, b = i * cols + j + 1, i * cols + j + 2
            c, d = a + cols, b + cols
            lines += [f"f {a} {c} {b}", f"f {b} {c} {d}"] if (i + j) % 2 else \
                [f"f {a} {d} {b}", f"f {a} {c} {d}"]
    path.write_text("\n".join(lines) + "\n", encoding="ascii")


def _z_turn(degrees):
    t = math.radians(degrees) / 2.0
    return [0.0, 0.0, math.sin(t), math.cos(t)]


def hanging_strain_test(material="cotton", *, weight: float = 1.0, length: float = 0.3,
                        width: float = 0.05, spacing: float = 0.01, direction: str = "warp",
                        mesh: str = "grid", seconds: float = 4.0, fps: float = 60,
                        substeps: int | None = None, iterations: int | None = None,
                        threads: int = 1, settle_speed: float = 1e-4) -> StrainResult:
    """A strip ``width`` x ``length`` of ``material`` with its areal density times
    ``weight``, hanging from its pinned top row until it moves slower than ``settle_speed``
    m/s or ``seconds`` have run. ``direction``: the fabric direction along the strip, "warp",
    "weft" or "bias" (45 degrees); ``mesh``: "grid" (the engine's grid cloth; no bias) or
    "mesh" (the same triangles read from an OBJ file). ``expected`` is m g L / (2 E) with E
    the stiffness along the strip (``bias_stiffness``)."""
    if direction not in _DIRECTIONS:
        raise ValueError(f"direction must be one of {', '.join(_DIRECTIONS)}, got {direction!r}")
    if mesh not in ("grid", "mesh"):
        raise ValueError(f"mesh must be 'grid' or 'mesh', got {mesh!r}")
    if mesh == "grid" and direction == "bias":
        raise ValueError("a grid cloth runs along its warp and weft; cut a bias strip as a mesh")
    base = presets.resolve(material)
    heavy = _core.ClothMaterial(base.density, base.structural_compliance,
                                base.shear_compliance, base.bending_compliance)
    for key in _FABRIC_FIELDS:
        setattr(heavy, key, getattr(base, key))
    heavy.density = base.density * float(weight)
    sim = _still_air_simulation(fps, substeps, iterations, threads)
    rows = max(2, round(length / spacing) + 1)
    cols = max(2, round(width / spacing) + 1)
    degrees = _DIRECTIONS[direction]
    if mesh == "grid" and direction == "warp":
        sim.add_grid_cloth("strip", rows, cols, spacing, material=heavy, origin=(0.0, 1.0, 0.0))
    elif mesh == "grid":
        # Columns (the weft) along the strip: local x turned onto world y.
        sim.add_grid_cloth("strip", cols, rows, spacing, material=heavy, origin=(0.0, 1.0, 0.0),
                           rotation=_z_turn(90.0))
    else:
        with tempfile.TemporaryDirectory(prefix="velmar-strip-") as folder:
            path = pathlib.Path(folder) / "strip.obj"
            _strip_obj(path, rows, cols, spacing, degrees)
            sim.add_mesh_cloth("strip", path, material=heavy, origin=(0.0, 1.0, 0.0),
                               rotation=_z_turn(degrees))
    first, end = sim.cloth_range("strip")
    rest = sim.positions_copy()[first:end]
    top = np.flatnonzero(rest[:, 1] >= rest[:, 1].max() - 1e-6 * spacing)
    bottom = np.flatnonzero(rest[:, 1] <= rest[:, 1].min() + 1e-6 * spacing)
    for k in top:
        sim.solver.add_pin(int(first + k), [float(v) for v in rest[k]])
    rest_length = float(rest[top, 1].mean() - rest[bottom, 1].mean())
    before = rest
    settled = False
    for _ in range(max(1, round(seconds * fps))):
        sim.step(1)
        now = sim.positions_copy()[first:end]
        if float(np.linalg.norm(now - before, axis=1).max()) * fps < settle_speed:
            settled = True
            break
        before = now
    now = sim.positions_copy()[first:end]
    hanging = now[top, 1].mean() - now[bottom, 1].mean()
    stiffness = bias_stiffness(heavy.stretch_stiffness, heavy.stretch_stiffness_weft,
                               heavy.shear_stiffness, degrees)
    return StrainResult(strain=float(hanging / rest_length - 1.0),
                        expected=hanging_strain(heavy.density, rest_length, stiffness),
                        settled=settled)
