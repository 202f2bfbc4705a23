"""The fabric model's membrane: a hanging strip stretches as its stiffness says along the warp,
the weft and the bias, on a grid and on a mesh, and a mesh's UVs set its warp and weft.

The strips are solved to convergence (many substeps and iterations): what is checked is the
membrane's stiffness, not how far a few Gauss-Seidel sweeps get."""

import json
import math

import numpy as np
import pytest

import _velmar_core as vc
import velmar
from velmar import motion, presets
from velmar.textile import checks as textile_checks

G = 9.81
CONVERGED = dict(substeps=40, iterations=60, seconds=3.0, settle_speed=1e-6)


def stiffness_along(material, degrees):
    """Tensile stiffness (N/m) at `degrees` from the warp of an orthotropic sheet with no
    Poisson coupling: 1/E = cos^4/E_warp + sin^4/E_weft + cos^2 sin^2/G."""
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return 1.0 / (c**4 / material.stretch_stiffness + s**4 / material.stretch_stiffness_weft
                  + c**2 * s**2 / material.shear_stiffness)


def hanging_mean_strain(density, length, stiffness):
    """A strip hanging from its top: the tension at depth y is density g (length - y) per
    width, so the mean strain is density g length / (2 E)."""
    return density * G * length / (2.0 * stiffness)


# A bias strip narrows as it stretches, except at its pinned top: a longer strip keeps that
# stiffer end a smaller share of its length.
@pytest.mark.parametrize("name, mesh, direction, weight, length", [
    ("cotton", "grid", "warp", 1, 0.1),
    ("cotton", "grid", "warp", 100, 0.1),
    ("jersey", "grid", "weft", 20, 0.1),
    ("jersey", "mesh", "warp", 20, 0.1),
    ("jersey", "mesh", "weft", 20, 0.1),
    ("cotton", "mesh", "bias", 1, 0.2),
    ("jersey", "mesh", "bias", 1, 0.2),
])
def test_a_hanging_strip_stretches_as_its_stiffness_says(name, mesh, direction, weight, length):
    spacing = 0.01
    r = textile_checks.hanging_strain_test(name, weight=weight, mesh=mesh, direction=direction,
                                           length=length, width=0.04, spacing=spacing,
                                           **CONVERGED)
    material = presets.resolve(name)
    degrees = {"warp": 0.0, "weft": 90.0, "bias": 45.0}[direction]
    expected = hanging_mean_strain(material.density * weight, length,
                                   stiffness_along(material, degrees))
    assert r.settled
    assert r.strain == pytest.approx(expected, rel=0.2)


def strip_obj(path, rows, cols, spacing, uv_turn_degrees=None):
    """A rows x cols strip hanging along -y (the file's y axis runs along it); with
    `uv_turn_degrees`, each corner carries UVs turned by that angle from the file's axes (v
    along the strip at 0)."""
    lines = [f"v {c * spacing:.9g} {-r * spacing:.9g} 0" for r in range(rows) for c in range(cols)]
    uv = []
    t = math.radians(uv_turn_degrees or 0.0)
    for r in range(rows):
        for c in range(cols):
            x, y = c * spacing, -r * spacing
            uv.append((x * math.cos(t) + y * math.sin(t), -x * math.sin(t) + y * math.cos(t)))
    if uv_turn_degrees is not None:
        lines += [f"vt {u:.9g} {v:.9g}" for u, v in uv]
    for r in range(rows - 1):
        for c in range(cols - 1):
            a = r * cols + c + 1
            b, d, e = a + 1, a + cols, a + cols + 1
            for tri in ((a, d, b), (b, d, e)):
                if uv_turn_degrees is None:
                    lines.append("f " + " ".join(str(k) for k in tri))
                else:
                    lines.append("f " + " ".join(f"{k}/{k}" for k in tri))
    path.write_text("\n".join(lines) + "\n")
    return path


def hang_mesh(path, material, rows, spacing):
    sim = velmar.Simulation(motion_settings=motion.MotionSettings(still_air_drag=False))
    sim.solver.set_substeps(CONVERGED["substeps"])
    sim.solver.set_iterations(CONVERGED["iterations"])
    sim.add_mesh_cloth("strip", path, material=material, origin=(0.0, 1.0, 0.0))
    rest = sim.positions_copy()
    top = np.flatnonzero(rest[:, 1] > rest[:, 1].max() - 1e-9)
    bottom = np.flatnonzero(rest[:, 1] < rest[:, 1].min() + 1e-9)
    for k in top:
        sim.solver.add_pin(int(k), rest[k].tolist())
    sim.step(150)
    now = sim.positions_copy()
    return (now[top, 1].mean() - now[bottom, 1].mean()) / ((rows - 1) * spacing) - 1.0


@pytest.mark.parametrize("uv_turn, direction", [(90.0, 90.0), (0.0, 0.0)])
def test_a_mesh_takes_its_warp_from_its_uvs(tmp_path, uv_turn, direction):
    # Jersey's weft is 3.5 x softer than its warp. The file's y axis (the grain a mesh without
    # UVs takes) runs along the strip; UVs turned by 90 degrees put the weft there.
    rows, cols, spacing, weight = 11, 5, 0.01, 20
    heavy = presets.resolve("jersey")
    heavy.density *= weight
    strain = hang_mesh(strip_obj(tmp_path / "strip.obj", rows, cols, spacing, uv_turn), heavy,
                       rows, spacing)
    expected = hanging_mean_strain(heavy.density, (rows - 1) * spacing,
                                   stiffness_along(heavy, direction))
    assert strain == pytest.approx(expected, rel=0.2)


def test_obj_files_give_their_uvs_per_corner_or_none(tmp_path):
    path = strip_obj(tmp_path / "uv.obj", 2, 2, 1.0, uv_turn_degrees=0.0)
    ok, positions, indices, uvs = vc.OBJLoader.load_textured(str(path))
    assert ok and len(uvs) == len(indices) == 6
    # The strip's UVs are its own coordinates: each corner's (u, v) is its vertex's (x, y).
    for k, uv in zip(indices, uvs):
        assert uv == pytest.approx(positions[k][:2])
    partial = path.read_text().replace("f 1/1 3/3 2/2", "f 1 3 2")
    path.write_text(partial)
    ok, positions, indices, uvs = vc.OBJLoader.load_textured(str(path))
    assert ok and len(indices) == 6 and uvs == []


@pytest.mark.parametrize("uvs, message", [
    ([[0.0, 0.0]] * 2, "one \\(u, v\\) per index"),
    ([[0.0, 0.0], [1.0, math.nan], [0.0, 1.0]], "finite"),
])
def test_bad_uvs_are_refused_before_anything_is_built(uvs, message):
    sim = velmar.Simulation()
    cloth = vc.Cloth("bad", presets.resolve("cotton"))
    before = len(sim.solver.get_particles())
    with pytest.raises(ValueError, match=message):
        vc.ClothMesh().build_from_mesh([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [0, 1, 2], cloth,
                                       sim.solver, "bad.obj", uvs=uvs)
    assert len(sim.solver.get_particles()) == before


def hang_scene(folder, obj, rows, spacing):
    # Jersey at 20 x its weight, as above (a material file beside the scene), hung from its
    # top row by the scene's own pins.
    material = json.loads((presets.MATERIALS_DIR / "jersey.json").read_text())
    material["density"] *= 20
    (folder / "heavy.json").write_text(json.dumps(material))
    scene = {"version": "2.0", "type": "scene",
             "physics": {"substeps": CONVERGED["substeps"],
                         "iterations": CONVERGED["iterations"]},
             "fabrics": [{"name": "strip", "type": "mesh", "path": obj.name,
                          "material": "heavy.json", "translation": [0.0, 1.0, 0.0]}],
             "velmar": {"pins": [{"cloth": "strip", "indices": list(range(5))}]}}
    (folder / "scene.json").write_text(json.dumps(scene))
    sim = velmar.Simulation.from_scene(folder / "scene.json")
    sim.step(150)
    now = sim.positions_copy()
    return (now[:5, 1].mean() - now[-5:, 1].mean()) / ((rows - 1) * spacing) - 1.0


def test_a_scene_mesh_takes_its_warp_from_its_uvs(tmp_path):
    # Jersey's weft is 3.5 x softer than its warp: UVs turned by 90 degrees put it along the
    # strip, so the strip a scene builds stretches more, as the one built from Python does.
    rows, cols, spacing = 11, 5, 0.01
    strains = {}
    for turn in (0.0, 90.0):
        folder = tmp_path / f"turn{turn:g}"
        folder.mkdir()
        obj = strip_obj(folder / "strip.obj", rows, cols, spacing, turn)
        strains[turn] = hang_scene(folder, obj, rows, spacing)
    material = presets.resolve("jersey")
    expected = stiffness_along(material, 0.0) / stiffness_along(material, 90.0)
    assert strains[90.0] / strains[0.0] == pytest.approx(expected, rel=0.25)
