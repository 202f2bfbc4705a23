import json
import math

import numpy as np
import pytest

import _velmar_core as vc
import velmar

HALF = math.sqrt(0.5)


def write_scene(folder, fabrics, colliders=(), physics=None, extra=None, name="scene.json"):
    doc = {"type": "scene", "fabrics": list(fabrics), "colliders": list(colliders)}
    if physics is not None:
        doc["physics"] = physics
    doc.update(extra or {})
    path = folder / name
    path.write_text(json.dumps(doc))
    return path


def grid(name="sheet", rows=5, cols=4, spacing=0.1, **more):
    return {"name": name, "type": "grid", "rows": rows, "cols": cols, "spacing": spacing,
            "material": {"density": 0.1, "compliance": {}}, **more}


def test_scene_gravity_wind_and_top_corner_pins_take_effect(tmp_path):
    # The engine's loader alone leaves this cloth where it is; the layer makes it move.
    path = write_scene(tmp_path, [grid(pins={"mode": "top_corners"})],
                       physics={"gravity": [0.0, -9.81, 0.0],
                                "environment": {"wind": [0.0, 0.0, 5.0], "air_density": 1.2}})
    sim = velmar.Simulation.from_scene(path, engine_units=True)
    start = np.array(sim.positions)
    # Rows run along +y, so the top corners are row 4, columns 0 and 3.
    assert sim.pinned_particles("sheet") == [16, 19]
    sim.step(30)
    moved = np.linalg.norm(sim.positions - start, axis=1)
    assert moved[[16, 19]].max() < 1e-6
    assert moved.max() > 5e-3
    assert sim.positions[:, 2].mean() > start[:, 2].mean() + 1e-3  # pushed along the wind
    assert sim.frame == 30 and sim.time == pytest.approx(0.5)


def test_by_height_pins_everything_within_the_threshold_of_the_top(tmp_path):
    # An unturned grid stands in the x-y plane with row r at height r x spacing.
    rows, cols, spacing = 4, 3, 0.1
    path = write_scene(tmp_path, [grid(rows=rows, cols=cols, spacing=spacing,
                                       pins={"mode": "by_height", "threshold": 0.15})])
    sim = velmar.Simulation.from_scene(path)
    heights = np.array([r * spacing for r in range(rows) for _ in range(cols)])
    expected = np.flatnonzero(heights >= heights.max() - 0.15).tolist()
    assert sim.pinned_particles("sheet") == expected == list(range(6, 12))


def test_top_corners_of_a_mesh_are_the_ends_of_its_highest_rim(tmp_path):
    # A 3 x 3 vertex sheet standing in the x-y plane, listed in scrambled order.
    points = {(x, y): None for y in (0, 1, 2) for x in (0, 1, 2)}
    order = sorted(points, key=lambda p: (p[0] * 7 + p[1] * 5) % 9)
    number = {p: k + 1 for k, p in enumerate(order)}
    lines = [f"v {x * 0.1} {y * 0.1} 0" for x, y in order]
    for y in (0, 1):
        for x in (0, 1):
            a, b, c, d = number[x, y], number[x + 1, y], number[x + 1, y + 1], number[x, y + 1]
            lines += [f"f {a} {b} {c}", f"f {a} {c} {d}"]
    (tmp_path / "sheet.obj").write_text("\n".join(lines) + "\n")
    path = write_scene(tmp_path, [{"name": "m", "type": "mesh", "path": "sheet.obj",
                                   "pins": {"mode": "top_corners", "threshold": 0.01}}])
    sim = velmar.Simulation.from_scene(path)
    assert sim.pinned_particles("m") == sorted([number[0, 2] - 1, number[2, 2] - 1])


def test_scenes_load_from_any_folder_with_shipped_and_default_materials(tmp_path, monkeypatch):
    scene_dir = tmp_path / "scenes"
    scene_dir.mkdir()
    fabric = grid()
    del fabric["material"]  # the engine's default silk preset, found in the package
    named = dict(grid(name="jeans"), material="presets/denim.json")
    path = write_scene(scene_dir, [fabric, named])
    monkeypatch.chdir(tmp_path)
    sim = velmar.Simulation.from_scene(path)
    assert sim.cloths["jeans"].get_material().density == 0.4
    silk = json.loads(velmar.presets.path("silk").read_text())
    assert sim.cloths["sheet"].get_material().density == silk["density"]


@pytest.mark.parametrize("content, error, message", [
    (None, FileNotFoundError, "scene file not found"),
    ("{not json", ValueError, "not a valid scene file"),
    ('{"fabrics": []}', ValueError, "\"type\" must be"),
    ('{"type": "scene", "fabrics": [], "colliders": [{"type": "cone"}]}', ValueError,
     "Unknown collider cone"),
])
def test_bad_scene_files_raise_naming_the_file(tmp_path, content, error, message):
    path = tmp_path / "bad.json"
    if content is not None:
        path.write_text(content)
    with pytest.raises(error, match=message) as caught:
        velmar.Simulation.from_scene(path)
    assert str(path) in str(caught.value)


def test_max_particles_refuses_before_building(tmp_path):
    path = write_scene(tmp_path, [grid("small", 2, 2), grid("big", 50, 50)])
    with pytest.raises(ValueError, match="'big'.*2504 particles"):
        velmar.Simulation.from_scene(path, max_particles=1000)


@pytest.mark.parametrize("preset, thickness", [
    ({}, 0.001),                                   # the denim's own: the scene sets none
    ({"collision": {"thickness": 0.005}}, 0.005)])  # its physics preset's
def test_a_scene_is_read_once_all_it_says_coming_back_from_the_engine(
        tmp_path, monkeypatch, preset, thickness):
    # The scene and its preset vanish the moment the engine has read them.
    (tmp_path / "patch.obj").write_text("v 0 0 0\nv 0.005 0 0\nv 0 0.005 0\nv 0.005 0.005 0\n"
                                        "vt 0 0\nvt 1 0\nvt 0 1\nvt 1 1\n"
                                        "f 1/1 2/2 3/3\nf 2/2 4/4 3/3\n")
    (tmp_path / "physics.json").write_text(json.dumps(
        {"type": "physics", "substeps": 4, "iterations": 2, **preset}))
    path = write_scene(tmp_path, [{"name": "patch", "type": "mesh", "path": "patch.obj",
                                   "material": "denim"}], physics="physics.json",
                       extra={"velmar": {"groups": {"patch": {"corner": [3]}}}})
    read = vc.SceneLoader.load_resolved

    def read_then_delete(*args, **options):
        loaded = read(*args, **options)
        path.unlink()
        (tmp_path / "physics.json").unlink()
        return loaded

    monkeypatch.setattr(vc.SceneLoader, "load_resolved", read_then_delete)
    sim = velmar.Simulation.from_scene(path)
    assert sim.world.get_thickness() == pytest.approx(thickness)
    assert sim.groups == {"patch": {"corner": [3]}}
    values, corners = velmar.recordings.surface.cloth_uvs(sim, "patch",
                                                          np.array([[0, 1, 2], [1, 3, 2]]), 4)
    assert values[corners].tolist() == [[0, 0], [1, 0], [0, 1], [1, 0], [1, 1], [0, 1]]


@pytest.mark.parametrize("engine_units, winds", [
    (False, [(3.0, 0.0, 1.0)]),                   # still air meets the cloth already
    (True, [(3.0, 0.0, 1.0)]),                    # no air before the wind
    (True, [(3.0, 0.0, 1.0), (0.0, 0.0, 0.0)])],  # the wind drops again
    ids=["still-air", "first-wind", "wind-drops"])
def test_set_wind_changes_the_air_as_a_build_in_that_wind_has_it(engine_units, winds):
    def build(sim):
        sim.add_grid_cloth("sheet", 6, 6, 0.05, origin=(-0.12, 1.0, -0.12),
                           rotation=(HALF, 0.0, 0.0, HALF))
        sim.add_sphere("ball", (0.0, 0.7, 0.0), 0.15)

    changed = velmar.Simulation(engine_units=engine_units)
    build(changed)
    for wind in winds:
        changed.set_wind(wind, air_density=1.1)
    fresh = velmar.Simulation(engine_units=engine_units)
    fresh.world.set_wind(winds[-1])
    fresh.world.set_air_density(1.1)
    build(fresh)
    changed.step(8)
    fresh.step(8)
    np.testing.assert_array_equal(changed.positions_copy(), fresh.positions_copy())


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.add_grid_cloth("x", -1, 3, 0.1), ValueError, "rows must be at least 1"),
    (lambda s: s.add_grid_cloth("x", 3, 3, float("nan")), ValueError, "spacing"),
    (lambda s: s.add_grid_cloth("x", 3, 3, 0.1, origin=(0, float("inf"), 0)), ValueError,
     "finite"),
    (lambda s: s.add_grid_cloth("x", 3, 3, 0.1, rotation=(0, 0, 0, 0)), ValueError, "non-zero"),
    (lambda s: s.add_grid_cloth("x", 3, 3, 0.1, material="tweed"), ValueError,
     "unknown material preset 'tweed'"),
    (lambda s: s.add_grid_cloth("x", 3, 3, 0.1, pin="sideways"), ValueError, "pin mode"),
    (lambda s: s.add_sphere("ball", (0, 0, 0), -1.0), ValueError, "radius"),
    (lambda s: s.add_sphere("ball", (0, 0), 1.0), ValueError, "3 numbers"),
    (lambda s: s.step(-1), ValueError, "frames"),
    (lambda s: s.animate_collider("nothing", [(0, (0, 0, 0))]), KeyError, "no collider"),
])
def test_layer_input_checks_use_plain_messages(call, error, message):
    sim = velmar.Simulation()
    with pytest.raises(error, match=message):
        call(sim)
    assert not sim.cloths and not sim.colliders and sim.frame == 0


def test_colliders_follow_keyframes_and_callbacks():
    sim = velmar.Simulation(engine_units=True)
    sim.add_grid_cloth("sheet", 2, 2, 0.1, origin=(5.0, 5.0, 5.0))
    bar = sim.add_capsule("bar", (-1.0, 0.0, 0.0), (1.0, 0.0, 0.0), 0.1)
    ball = sim.add_sphere("ball", (0.0, 0.0, 0.0), 0.2)
    quarter_y = [0.0, HALF, 0.0, HALF]
    sim.animate_collider("bar", [(10, (1.0, 2.0, 0.0)), (0, (0.0, 0.0, 0.0))])
    seen = []
    sim.animate_collider("ball", lambda frame, time: (seen.append((frame, time)) or
                                                      ((0.0, 0.1 * frame, 0.0), quarter_y)))
    sim.step(5)
    np.testing.assert_allclose(bar.get_position(), [0.5, 1.0, 0.0])
    np.testing.assert_allclose(ball.get_position(), [0.0, 0.5, 0.0])
    np.testing.assert_allclose(ball.get_rotation(), quarter_y)
    assert seen[-1] == (5, pytest.approx(5 / 60))
    sim.step(10)
    np.testing.assert_allclose(bar.get_position(), [1.0, 2.0, 0.0])  # held after the last key


def test_a_rotating_capsule_turns_by_its_absolute_keyframe_rotation(tmp_path):
    sim = velmar.Simulation(engine_units=True)
    sim.add_grid_cloth("sheet", 2, 2, 0.1, origin=(5.0, 5.0, 5.0))
    sim.add_capsule("bar", (-1.0, 0.0, 0.0), (1.0, 0.0, 0.0), 0.1)
    quarter_y = [0.0, HALF, 0.0, HALF]
    sim.animate_collider("bar", [(0, (0, 0, 0), [0, 0, 0, 1]), (4, (0, 0, 0), quarter_y)])
    sim.step(8)  # four turning frames, then four frames holding the same absolute rotation
    # The capsule's axis turned once, from x to -z (a quarter turn about y).
    vc.SceneExporter.save_scene(str(tmp_path / "s.json"), "s", sim.solver, sim.world)
    bar = json.loads((tmp_path / "s.json").read_text())["colliders"][0]
    np.testing.assert_allclose(bar["start"], [0.0, 0.0, 1.0], atol=1e-9)
    np.testing.assert_allclose(bar["end"], [0.0, 0.0, -1.0], atol=1e-9)


def test_blow_up_stops_naming_frame_cloth_and_particle_and_the_cache_stays_readable(tmp_path):
    sim = velmar.Simulation(engine_units=True)
    sim.world.set_thickness(0.0)
    sim.add_grid_cloth("calm", 2, 2, 0.1)
    sim.add_grid_cloth("wild", 3, 3, 0.1, origin=(0.0, 0.0, 1.0))

    def poison(s):
        if s.frame == 3:
            s.cloth_positions("wild")[0] = np.nan

    cache, npz = tmp_path / "run.abc", tmp_path / "run.npz"
    with pytest.raises(velmar.BlowUpError) as caught:
        with sim.record(abc=cache, npz=npz):
            sim.step(10, on_frame=poison)
    error = caught.value
    assert isinstance(error, RuntimeError)
    assert (error.frame, error.cloth, error.local_index) == (4, "wild", 0)
    assert "frame 4" in str(error) and "'wild'" in str(error)
    with np.load(npz) as data:
        assert data["positions"].shape == (4, 13, 3)  # the start and frames 1-3
        assert np.isfinite(data["positions"]).all()
    assert cache.stat().st_size > 0


@pytest.mark.parametrize("example, saved_at", [("sleeve", 5), ("carried", 40)])
def test_state_save_and_resume_reproduce_the_run(tmp_path, example, saved_at):
    # The carried towel's bar is moving (and keyframed) when the state is saved.
    path = velmar.presets.example_path(example)
    sim = velmar.Simulation.from_scene(path)
    sim.step(saved_at)
    sim.save_state(tmp_path / "saved.state")
    sim.step(5)
    resumed = velmar.Simulation.from_scene(path)
    resumed.load_state(tmp_path / "saved.state")
    assert resumed.frame == saved_at
    resumed.step(5)
    np.testing.assert_array_equal(resumed.positions, sim.positions)


def test_state_files_that_do_not_fit_raise_with_the_path(tmp_path):
    small = velmar.Simulation()
    small.add_grid_cloth("a", 2, 2, 0.1)
    small.save_state(tmp_path / "small.state")
    big = velmar.Simulation()
    big.add_grid_cloth("a", 3, 3, 0.1)
    with pytest.raises(ValueError, match="holds 4 particles, this simulation 9"):
        big.load_state(tmp_path / "small.state")
    with pytest.raises(velmar.ExportError, match="missing.*does not exist") as caught:
        small.save_state(tmp_path / "missing" / "x.state")
    assert caught.value.path == str(tmp_path / "missing" / "x.state")


def test_an_existing_world_and_solver_are_adopted_as_they_are():
    world, solver = vc.World(), vc.Solver()
    cloth = vc.Cloth("mine", velmar.presets.load("silk"))
    vc.ClothMesh().init_grid(2, 3, 0.1, cloth, solver)
    world.add_cloth(cloth)
    world.add_sphere_collider([0.0, -5.0, 0.0], 1.0, 0.1, "ball")
    sim = velmar.Simulation(world, solver, fps=30.0, engine_units=True)
    assert sim.cloths["mine"] is cloth and list(sim.colliders) == ["ball"]
    before = np.array(sim.positions)
    sim.step(2)
    np.testing.assert_array_equal(sim.positions, before)  # no force was added for the user
    assert sim.time == pytest.approx(2 / 30)


@pytest.mark.parametrize("section, message", [
    ({"seams": [{"a": "sheet", "a_edge": "top", "b": "other", "b_edge": "left"}]},
     "seam 0: the two sides have 4 and 5 particles"),
    ({"seams": [{"a": "sheet", "a_edge": "middle", "b": "other", "b_edge": "top"}]},
     "a_edge must be one of"),
    ({"seams": [{"a": "sheet", "a_indices": [0, 99], "b": "other", "b_indices": [0, 1]}]},
     "index 99 out of range for cloth 'sheet' of 20 particles"),
    ({"attachments": [{"cloth": "sheet", "edge": "top", "collider": "hook"}]},
     "no collider named 'hook'"),
    ({"animations": {"hook": [[0, [0, 0, 0]]]}}, "unknown collider 'hook'"),
    (3, 'the "velmar" section must be an object'),
    ({"groups": {"cloak": {}}}, "groups of unknown cloth 'cloak'"),
    ({"groups": {"sheet": {"g": [0, 20]}}},
     "group 'g' of cloth 'sheet': index 20 out of range for 20 particles"),
    ({"groups": {"sheet": {"g": [0, 1.0]}}}, "group 'g' of 'sheet' must be a list of particle"),
    ({"groups": {"sheet": {"g": [4, 2, 4, 2]}}}, "'sheet': index 2 is named twice"),
    ({"bodies": {"b": {"alembic": "b.abc", "obj_sequence": ["b.obj"]}}},
     "body 'b': give either \"alembic\""),
    ({"bodies": {"b": {"obj_sequence": []}}}, '"obj_sequence" must be a pattern or a list'),
    ({"bodies": {"b": {"alembic": 3}}}, '"alembic" must be a file path'),
    ({"bodies": {"b": {"obj_sequence": "missing_*.obj"}}}, "no OBJ files match"),
    ({"bodies": {"b": {"obj_sequence": ["b.obj"], "friction": None}}},
     "body 'b': friction must be a finite number >= 0, got None"),
    ({"pins": {"cloth": "sheet"}}, '"pins" must be a list of objects'),
    ({"seams": [{"a": "sheet"}, 2]}, '"seams" must be a list of objects'),
    ({"animations": [1]}, "keyframe lists, got list"),
    ({"bodies": {"b": {"human": "run"}}},
     "body 'b': \"human\" must be \"a-pose\" or \"walk\", got 'run'"),
    ({"bodies": {"b": {"human": "walk", "speed": 2, "pace": 1}}},
     "body 'b': unknown key\\(s\\) pace, speed$"),
    ({"garments": ["shirt"]}, '"garments" must be an object of cloth names and their patterns'),
    ({"garments": {"g": {"pattern": 3}}}, "garment 'g': give"),
    ({"garments": {"g": {"pattern": "p.json", "colour": 1, "bend": 2}}},
     "garment 'g': unknown key\\(s\\) bend, colour$"),
])
def test_bad_velmar_sections_name_the_scene_and_the_entry(tmp_path, section, message):
    (tmp_path / "b.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 0 1\nf 1 2 3\n")
    path = write_scene(tmp_path, [grid(), grid("other", rows=5, cols=3)],
                       extra={"velmar": section})
    with pytest.raises((ValueError, FileNotFoundError), match=message) as caught:
        velmar.Simulation.from_scene(path)
    assert str(path) in str(caught.value)


@pytest.mark.parametrize("fps", ["fast", "it's", 'say "hi"', "tab\there", True, [1e-05, 1e16],
                                 {"x": [0.1, 123.0, -0.0, 2.5e-300]}, [12345678901234567.0]])
def test_a_body_refused_quotes_its_value_as_python_writes_it(tmp_path, fps):
    path = write_scene(tmp_path, [grid()], extra={
        "velmar": {"bodies": {"b": {"obj_sequence": ["b.obj"], "fps": fps}}}})
    with pytest.raises(ValueError) as caught:
        velmar.Simulation.from_scene(path)
    assert str(caught.value) == f"{path}: body 'b': fps must be a number, got {fps!r}"


def test_a_z_up_world_falls_along_z_and_pins_its_top_by_height():
    # A curtain in the xz plane, 5 rows of 0.1 m, pinned within 0.05 m of its top, in z.
    turn = (math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4))  # local y to world z
    sim = velmar.Simulation(fps=30.0, engine_units=True, gravity=(0, 0, -9.81))
    sim.add_grid_cloth("c", 5, 3, 0.1, rotation=turn, pin=("by_height", 0.0, 0.05))
    start = sim.positions_copy()
    np.testing.assert_allclose(start[:, 1], 0.0, atol=1e-12)
    top = np.flatnonzero(start[:, 2] > start[:, 2].max() - 1e-9)
    sim.step(5)
    moved = sim.positions - start
    np.testing.assert_allclose(moved[top], 0.0, atol=1e-9)
    rest = np.setdiff1d(np.arange(len(start)), top)
    # Down in z, and nothing out of the curtain's plane.
    assert (moved[rest, 2] < -1e-5).all() and np.abs(moved[:, 1]).max() < 1e-9
    with pytest.raises(ValueError, match="give gravity to the world handed in"):
        velmar.Simulation(vc.World(), gravity=(0, 0, -9.81))


def test_step_with_progress_shows_a_bar_and_still_calls_on_frame(capsys):
    sim = velmar.Simulation(engine_units=True)
    sim.add_grid_cloth("sheet", 3, 3, 0.1)
    seen = []
    sim.step(7, progress=True, on_frame=lambda s: seen.append(s.frame))
    assert seen == list(range(1, 8))
    assert "7/7" in capsys.readouterr().err
    quiet = velmar.Simulation(engine_units=True)
    quiet.add_grid_cloth("sheet", 3, 3, 0.1)
    quiet.step(7)
    assert capsys.readouterr().err == ""
    np.testing.assert_array_equal(sim.positions, quiet.positions)
    with pytest.raises(TypeError, match="progress must be True or False"):
        sim.step(1, progress="yes")
    assert sim.frame == 7
