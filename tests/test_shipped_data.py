import json

import numpy as np
import pytest

import velmar

EXAMPLES = ["carried", "curtain", "drape", "flag", "skirt", "sleeve"]


def test_presets_ship_inside_the_package():
    assert velmar.presets.names() == ["cotton", "denim", "jersey", "leather", "polyester", "silk",
                                      "wool"]
    path = velmar.presets.path("denim")
    assert path.is_relative_to(velmar.presets.DATA_DIR) and path.is_file()
    stored = json.loads(path.read_text())
    material = velmar.presets.load("denim.json")
    assert (material.density, material.structural_compliance, material.shear_compliance,
            material.bending_compliance) == (
        stored["density"], stored["compliance"]["structural"], stored["compliance"]["shear"],
        stored["compliance"]["bending"])
    assert velmar.presets.load("denim") is not velmar.presets.load("denim")


@pytest.mark.parametrize("name", ["tweed", "", "../materials/silk", "examples/drape"])
def test_unknown_presets_are_refused_listing_the_shipped_ones(name):
    with pytest.raises(ValueError, match="unknown material preset.*cotton, denim, jersey, leather, polyester, silk, wool"):
        velmar.presets.load(name)


def test_every_example_ships_and_runs_from_any_folder(tmp_path, monkeypatch):
    assert velmar.presets.examples() == EXAMPLES
    monkeypatch.chdir(tmp_path)
    for name in EXAMPLES:
        sim = velmar.Simulation.from_scene(velmar.presets.example_path(name))
        sim.step(3)
        assert np.isfinite(sim.positions).all(), name


SLEEVE_ROWS, SLEEVE_COLS = 20, 50


def test_sleeve_seams_close_around_the_arm():
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("sleeve"))
    front, back = sim.cloth_positions("front"), sim.cloth_positions("back")
    rows, cols = SLEEVE_ROWS, SLEEVE_COLS
    edges = np.r_[0:cols, (rows - 1) * cols:rows * cols]  # bottom and top rows of both panels
    assert np.linalg.norm(front[edges] - back[edges], axis=1).min() == pytest.approx(0.2)
    del front, back
    sim.step(60)
    gap = np.linalg.norm(sim.cloth_positions("front")[edges] - sim.cloth_positions("back")[edges],
                         axis=1)
    assert gap.max() < 0.03


def test_the_sleeve_slides_and_bunches_as_the_arm_lifts_and_bends():
    # On an arm that never moved the sleeve settled in half a second and then stayed put: a
    # tube that might as well have been rigid. This arm lifts 45 degrees about the shoulder
    # and bends 80 at the elbow (frames 30 to 90), holds, and is level again by frame 180.
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("sleeve"))
    sim.solver.set_thread_count(2)
    upper = sim.colliders["upper_arm"]
    ids = np.arange(SLEEVE_ROWS * SLEEVE_COLS).reshape(SLEEVE_ROWS, SLEEVE_COLS)
    links = np.vstack([np.c_[ids[:, :-1].ravel(), ids[:, 1:].ravel()],
                       np.c_[ids[:-1].ravel(), ids[1:].ravel()]])

    def along_upper_arm():
        # Each particle's distance from the shoulder along the upper arm, as the arm stands.
        angle = 2.0 * np.arctan2(upper.get_rotation()[2], upper.get_rotation()[3])
        axis = np.array([np.cos(angle), np.sin(angle), 0.0])
        return (np.vstack([sim.cloth_positions(n) for n in ("front", "back")])
                - [-0.6, 1.0, 0.0]) @ axis

    def compressed():
        # The share of the panels' grid links shorter than 90 % of their 15 mm: fabric bunched.
        return np.mean([np.linalg.norm(x[links[:, 0]] - x[links[:, 1]], axis=1) < 0.9 * 0.015
                        for x in (sim.cloth_positions("front"), sim.cloth_positions("back"))])

    crossings = []

    def count(s):
        if s.frame % 10 == 0:
            crossings.append(s.solver.count_crossings(s.world))

    sim.step(30, on_frame=count)
    settled, settled_bunched = along_upper_arm(), compressed()
    assert abs(settled.mean() - 0.6) < 0.02  # centred on the level arm, 0.6 m from the shoulder
    sim.step(60, on_frame=count)
    lifted, lifted_bunched = along_upper_arm(), compressed()
    sim.step(90, on_frame=count)
    lowered = along_upper_arm()
    assert abs(upper.get_rotation()[2]) < 0.01  # within a degree of level
    assert crossings == [0] * 18
    # It slid down the raised arm towards the shoulder, not with the arm as a tube would...
    assert lifted.mean() < settled.mean() - 0.1
    assert np.median(np.abs(lifted - settled)) > 0.05
    # ... bunching at the bent elbow, and stays slid when the arm is level again.
    assert lifted_bunched > 1.3 * settled_bunched
    assert lowered.mean() < settled.mean() - 0.08


def test_carried_towel_follows_its_bar():
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("carried"))
    start = sim.cloth_positions("towel").mean(axis=0)
    sim.step(90)  # the bar moves by (1.0, 0.2, 0) between frames 30 and 90
    np.testing.assert_allclose(sim.colliders["bar"].get_position(), [1.0, 1.7, 0.0])
    moved = sim.cloth_positions("towel").mean(axis=0) - start
    assert moved[0] > 0.8 and moved[1] > 0.1


def test_the_curtain_hangs_in_even_pleats_with_a_level_hem():
    # Gathered 2:1 onto its rings, a flat sheet bunched up in the middle (its hem rose 12 cm
    # above the sides); cut already pleated it hangs as pleats, its hem level.
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("curtain"))
    sim.set_wind([0.0, 0.0, 0.0])
    first, end = sim.cloth_range("curtain")
    rest = sim.positions_copy()[first:end]
    hem = np.flatnonzero(rest[:, 1] <= rest[:, 1].min() + 1e-6)
    sim.step(60)
    now = sim.positions_copy()[first:end]
    assert np.ptp(now[hem, 1]) < 0.03
    # The pleats stay: every other hem particle still stands out from the rings' plane.
    depth = now[hem, 2] - now[hem, 2].min()
    assert np.median(depth[1::2]) > 0.03 > np.median(depth[0::2])


def corner_uvs(triangles, uv_values, uv_corners):
    """{(triangle's vertices, vertex): uv} of every triangle corner, whatever the corners'
    order (Alembic winds its faces the other way)."""
    return {(frozenset(map(int, tri)), int(v)): uv_values[i]
            for tri, uvs in zip(triangles, uv_corners) for v, i in zip(tri, uvs)}


def obj_corners(path):
    rows = {"v": [], "vt": []}
    triangles, uv_corners = [], []
    for line in path.read_text().splitlines():
        words = line.split()
        if words and words[0] in rows:
            rows[words[0]].append([float(w) for w in words[1:3]])
        elif words and words[0] == "f":
            corners = [w.split("/") for w in words[1:]]
            triangles.append([int(c[0]) - 1 for c in corners])
            uv_corners.append([int(c[1]) - 1 for c in corners])
    return np.array(triangles), np.array(rows["vt"]), np.array(uv_corners)


def test_the_skirt_carries_its_flat_pattern_as_uvs_in_every_output(tmp_path):
    import _velmar_core as core

    sim = velmar.Simulation.from_scene(velmar.presets.example_path("skirt"))
    rest = sim.cloth_positions("skirt").copy()
    outputs = {"abc": tmp_path / "skirt.abc", "obj_dir": tmp_path / "objs",
               "npz": tmp_path / "skirt.npz"}
    try:  # the USD stage too where usd-core is installed
        from pxr import Usd, UsdGeom
        outputs["usd"] = tmp_path / "skirt.usdc"
    except ImportError:
        Usd = None
    with sim.record(**outputs):
        sim.step(1)
    found = {}
    triangles, values, corners = obj_corners(sorted(outputs["obj_dir"].iterdir())[0])
    found["obj"] = corner_uvs(triangles, values, corners)
    # The pattern itself: an unrolled cone keeps every length up to one scale, and no piece of
    # it is folded over (every UV triangle turns the same way as its 3D one).
    uv_edges = np.linalg.norm(values[corners] - np.roll(values[corners], 1, axis=1), axis=2)
    edges = np.linalg.norm(rest[triangles] - np.roll(rest[triangles], 1, axis=1), axis=2)
    scale = uv_edges / edges
    assert scale.std() / scale.mean() < 0.02
    a, b, c = (values[corners[:, k]] for k in range(3))
    turns = np.sign((b - a)[:, 0] * (c - a)[:, 1] - (b - a)[:, 1] * (c - a)[:, 0])
    assert abs(turns.sum()) == len(triangles)
    assert values.min() >= 0 and values.max() == pytest.approx(1.0, abs=1e-5)

    cache = core.AlembicMeshReader(str(outputs["abc"]), "/skirt_xform/skirt_mesh")
    values, corners = cache.get_uvs()
    found["abc"] = corner_uvs(cache.get_triangles(), values, corners)
    if Usd is not None:
        stage = Usd.Stage.Open(str(outputs["usd"]))
        mesh, = [UsdGeom.Mesh(p) for p in stage.Traverse() if p.IsA(UsdGeom.Mesh)]
        st = UsdGeom.PrimvarsAPI(mesh).GetPrimvar("st").ComputeFlattened()
        faces = np.array(mesh.GetFaceVertexIndicesAttr().Get()).reshape(-1, 3)
        found["usd"] = corner_uvs(faces, np.array(st), np.arange(faces.size).reshape(-1, 3))
    # 16 rings of 48 vertices: a UV each, two for those along the side seam.
    assert len({(v, tuple(np.round(uv, 4))) for (_, v), uv in found["obj"].items()}) == 16 * 49
    for name, corners_found in found.items():
        assert corners_found.keys() == found["obj"].keys(), name
        for key, uv in corners_found.items():
            np.testing.assert_allclose(uv, found["obj"][key], atol=2e-6, err_msg=name)
