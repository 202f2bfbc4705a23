import gc
import json
import math
import os
import re

import numpy as np
import pytest

import _velmar_core as vc
from conftest import positions

TRIANGLE_OBJ = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n"
HALF_TURN_X = [1.0, 0.0, 0.0, 0.0]
EIGHTH_TURN_Y = [0.0, math.sin(math.pi / 8), 0.0, math.cos(math.pi / 8)]


@pytest.fixture
def scene_file(tmp_path):
    def _write(document, name="scene.json"):
        path = tmp_path / name
        path.write_text(document if isinstance(document, str) else json.dumps(document))
        return str(path)

    return _write


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Working directory with its own default material preset, for relative paths."""
    monkeypatch.chdir(tmp_path)
    presets = tmp_path / "data" / "configs" / "materials"
    presets.mkdir(parents=True)
    vc.ConfigLoader.save_material(str(presets / "silk.json"),
                                  vc.ClothMaterial(0.25, 2e-6, 3e-6, 4e-4), "silk")
    return tmp_path


def saved_document(path, solver, world, name="scene"):
    vc.SceneExporter.save_scene(str(path), name, solver, world)
    return json.loads(path.read_text())


def material_values(m):
    return (m.density, m.structural_compliance, m.shear_compliance, m.bending_compliance)


def pin_values(pin):
    return (int(pin.get_pin_mode()), pin.get_compliance(), pin.get_threshold())


# ---- saving ----


@pytest.fixture
def built(tmp_path):
    """A solver and world with one fabric of each kind and one collider of each kind."""
    solver, world = vc.Solver(), vc.World()
    solver.set_substeps(12)
    solver.set_iterations(3)
    world.set_gravity([0, -9.5, 0.5])
    world.set_wind([1, 0, 0])
    world.set_air_density(1.2)
    world.set_thickness(0.03)

    grid = vc.Cloth("flag", vc.ClothMaterial(0.2, 1e-6, 2e-6, 0.001))
    vc.ClothMesh().init_grid(3, 4, 0.25, grid, solver, [0, 1, 0], EIGHTH_TURN_Y)
    grid.set_pin(vc.Pin(vc.PinMode.TOP_CORNERS, 0.5, 0.05))
    world.add_cloth(grid)

    obj = tmp_path / "patch.obj"
    obj.write_text(TRIANGLE_OBJ)
    ok, verts, indices = vc.OBJLoader.load(str(obj))
    assert ok
    patch = vc.Cloth("patch", vc.ClothMaterial(0.3, 1e-5, 1e-5, 0.01))
    vc.ClothMesh().build_from_mesh(verts, indices, patch, solver, str(obj), [2, 0, 0], HALF_TURN_X)
    patch.set_pin(vc.Pin(vc.PinMode.BY_HEIGHT, 0.0, 0.2))
    world.add_cloth(patch)

    world.add_sphere_collider([0, 0.5, 0], 0.5, 0.4, "ball")
    world.add_plane_collider([0, -1, 0], [0, 2, 0], 0.6, "ground")
    world.add_capsule_collider([0, 0, 0], [0, 2, 0], 0.1, 0.7, "pole")
    world.add_mesh_collider(str(obj), 0.3, "panel")
    return solver, world, str(obj)


def test_save_scene_writes_every_value_in_the_exact_format(tmp_path, built):
    solver, world, obj = built
    expected = {
        "version": "2.0",
        "type": "scene",
        "name": "Studio \u00e9",
        "physics": {
            "substeps": 12,
            "iterations": 3,
            "gravity": [0.0, -9.5, 0.5],
            "collision": {"thickness": 0.03},
            "environment": {"wind": [1.0, 0.0, 0.0], "air_density": 1.2},
        },
        "fabrics": [
            {
                "name": "flag", "type": "grid", "rows": 3, "cols": 4, "spacing": 0.25,
                "material": {"density": 0.2,
                             "compliance": {"structural": 1e-6, "shear": 2e-6, "bending": 0.001}},
                "pins": {"mode": "top_corners", "compliance": 0.5, "threshold": 0.05},
                "translation": [0.0, 1.0, 0.0],
                "rotation": EIGHTH_TURN_Y,
            },
            {
                "name": "patch", "type": "mesh", "path": obj,
                "material": {"density": 0.3,
                             "compliance": {"structural": 1e-5, "shear": 1e-5, "bending": 0.01}},
                "pins": {"mode": "by_height", "compliance": 0.0, "threshold": 0.2},
                "translation": [2.0, 0.0, 0.0],
                "rotation": HALF_TURN_X,
            },
        ],
        "colliders": [
            {"type": "sphere", "center": [0.0, 0.5, 0.0], "radius": 0.5, "friction": 0.4,
             "name": "ball"},
            {"type": "plane", "origin": [0.0, -1.0, 0.0], "normal": [0.0, 1.0, 0.0],
             "friction": 0.6, "name": "ground"},
            {"type": "capsule", "start": [0.0, 0.0, 0.0], "end": [0.0, 2.0, 0.0], "radius": 0.1,
             "friction": 0.7, "name": "pole"},
            {"type": "mesh", "path": obj, "friction": 0.3, "name": "panel"},
        ],
    }
    path = tmp_path / "out.json"
    vc.SceneExporter.save_scene(str(path), "Studio \u00e9", solver, world)
    # Python's own serialiser with the same rules: indent 4, sorted keys, shortest floats.
    assert path.read_text(encoding="utf-8") == json.dumps(
        expected, indent=4, sort_keys=True, ensure_ascii=False)


def test_saved_scene_loads_back_into_the_same_set_up(tmp_path, built):
    solver, world, _ = built
    first = tmp_path / "first.json"
    vc.SceneExporter.save_scene(str(first), "s", solver, world)

    solver2, world2 = vc.Solver(), vc.World()
    vc.SceneLoader.load_scene(str(first), solver2, world2)
    np.testing.assert_array_equal(positions(solver2), positions(solver))
    for a, b in zip(world.get_cloths(), world2.get_cloths(), strict=True):
        assert a.get_particle_indices() == b.get_particle_indices()
        assert a.get_triangles() == b.get_triangles()
        assert material_values(a.get_material()) == material_values(b.get_material())
        assert pin_values(a.get_pin()) == pin_values(b.get_pin())
    kinds = [type(c).__name__ for c in world2.get_colliders()]
    assert kinds == ["SphereCollider", "PlaneCollider", "CapsuleCollider", "MeshCollider"]

    second = tmp_path / "second.json"
    vc.SceneExporter.save_scene(str(second), "s", solver2, world2)
    assert second.read_bytes() == first.read_bytes()
    header = vc.SceneLoader.get_scene_header(str(first))
    assert header.physics_preset == "custom"
    assert [f.material for f in header.fabrics] == ["custom_material"] * 2


def test_cloth_that_was_never_built_saves_as_a_mesh_without_path(tmp_path, scene_file):
    solver, world = vc.Solver(), vc.World()
    world.add_cloth(vc.Cloth("blank", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)))
    path = tmp_path / "blank.json"
    (fabric,) = saved_document(path, solver, world)["fabrics"]
    assert (fabric["type"], fabric["path"]) == ("mesh", "")
    assert "pins" not in fabric
    with pytest.raises(RuntimeError, match="^SceneLoader: could not load OBJ: $"):
        vc.SceneLoader.load_scene(str(path), vc.Solver(), vc.World())


def test_save_scene_into_missing_directory(tmp_path):
    path = str(tmp_path / "no" / "scene.json")
    with pytest.raises(RuntimeError, match="^Could not open file: " + path + "$"):
        vc.SceneExporter.save_scene(path, "s", vc.Solver(), vc.World())
    assert os.listdir(tmp_path) == []


# ---- loading: what gets built ----


def test_grid_fabric_defaults(in_tmp, scene_file, solver, world):
    material = {"density": 0.5, "compliance": {}}
    path = scene_file({"type": "scene", "fabrics": [{"type": "grid", "material": material}]})
    vc.SceneLoader.load_scene(path, solver, world)
    (cloth,) = world.get_cloths()
    assert cloth.get_name() == "default"
    assert material_values(cloth.get_material()) == (0.5, 1e-6, 1e-6, 1e-4)
    assert pin_values(cloth.get_pin()) == (0, 0.0, 0.1)
    p = positions(solver)
    assert p.shape == (100, 3)
    np.testing.assert_allclose(p[11] - p[0], [0.1, 0.1, 0.0], rtol=1e-12)

    (info,) = vc.SceneLoader.get_scene_header(path).fabrics
    assert (info.name, info.type, info.rows, info.cols, info.spacing) == ("cloth", "grid", 0, 0, 0.0)
    assert (info.material, info.pin_mode, info.source) == ("custom_material", "none", "")


def test_placement_is_applied_to_the_build(in_tmp, scene_file, solver, world):
    path = scene_file({"type": "scene", "fabrics": [
        {"rows": 2, "cols": 2, "spacing": 1.0, "translation": [5, 0, 0],
         "rotation": HALF_TURN_X}]})
    vc.SceneLoader.load_scene(path, solver, world)
    # A half turn about x maps local (x, y, 0) to (x, -y, 0).
    np.testing.assert_allclose(positions(solver), [[5, 0, 0], [6, 0, 0], [5, -1, 0], [6, -1, 0]],
                               atol=1e-15)


@pytest.mark.parametrize(
    "entry, expected",
    [
        (None, (0.25, 2e-6, 3e-6, 4e-4)),  # the working directory's default preset
        ("presets/wool.json", (0.9, 1e-6, 1e-6, 1e-4)),
        ({"density": 0.4, "compliance": {"bending": 0.5}}, (0.4, 1e-6, 1e-6, 0.5)),
        (7, (0.1, 1e-6, 1e-6, 0.01)),  # left as the engine created it
    ],
    ids=["absent", "preset-path", "inline", "other"],
)
def test_fabric_material_sources(in_tmp, scene_file, solver, world, entry, expected):
    (in_tmp / "presets").mkdir()
    (in_tmp / "presets" / "wool.json").write_text('{"density": 0.9, "compliance": {}}')
    fabric = {"rows": 2, "cols": 2}
    if entry is not None:
        fabric["material"] = entry
    vc.SceneLoader.load_scene(scene_file({"type": "scene", "fabrics": [fabric]}), solver, world)
    assert material_values(world.get_cloths()[0].get_material()) == expected


def test_mesh_fabric_is_built_from_its_obj(tmp_path, scene_file, solver, world):
    obj = tmp_path / "patch.obj"
    obj.write_text(TRIANGLE_OBJ)
    path = scene_file({"type": "scene", "fabrics": [
        {"type": "mesh", "path": str(obj), "name": "patch", "material": {"compliance": {}}}]})
    vc.SceneLoader.load_scene(path, solver, world)
    (cloth,) = world.get_cloths()
    assert cloth.get_triangles() == [0, 1, 2, 1, 3, 2]
    np.testing.assert_array_equal(positions(solver)[3], [1, 1, 0])


@pytest.mark.parametrize(
    "pins, expected",
    [
        ({"mode": "none"}, (0, 0.0, 0.1)),
        ({"mode": "everything", "compliance": 3.0}, (0, 0.0, 0.1)),
        ({"mode": "top_corners"}, (1, 0.0, 0.1)),
        ({"mode": "by_height", "compliance": 1e-4, "threshold": 0.3}, (2, 1e-4, 0.3)),
    ],
)
def test_pin_settings(in_tmp, scene_file, solver, world, pins, expected):
    path = scene_file({"type": "scene", "fabrics": [{"rows": 2, "cols": 2, "pins": pins}]})
    vc.SceneLoader.load_scene(path, solver, world)
    assert pin_values(world.get_cloths()[0].get_pin()) == expected


def test_collider_entries_and_their_defaults(tmp_path, scene_file, solver, world):
    path = scene_file({"type": "scene", "fabrics": [], "colliders": [
        {},
        {"type": "plane", "normal": [0, 1]},
        {"type": "sphere", "name": "s"},
        {"type": "capsule", "friction": 0.9},
    ]})
    vc.SceneLoader.load_scene(path, solver, world)
    colliders = saved_document(tmp_path / "out.json", solver, world)["colliders"]
    assert colliders == [
        {"type": "plane", "origin": [0.0, 0.0, 0.0], "normal": [0.0, 1.0, 0.0], "friction": 0.2,
         "name": ""},
        {"type": "plane", "origin": [0.0, 0.0, 0.0], "normal": [0.0, 0.0, 0.0], "friction": 0.2,
         "name": ""},
        {"type": "sphere", "center": [0.0, 0.0, 0.0], "radius": 1.0, "friction": 0.2,
         "name": "s"},
        {"type": "capsule", "start": [0.0, 0.0, 0.0], "end": [0.0, 4.0, 0.0], "radius": 1.0,
         "friction": 0.9, "name": ""},
    ]


def test_physics_entry_as_path_or_object(in_tmp, scene_file):
    solver, world = vc.Solver(), vc.World()
    vc.ConfigLoader.save_physics("physics.json", vc.Solver(), vc.World(), "p")  # substeps 15
    vc.SceneLoader.load_scene(scene_file({"type": "scene", "physics": "physics.json",
                                          "fabrics": []}), solver, world)
    assert solver.get_substeps() == 15
    vc.SceneLoader.load_scene(scene_file({"type": "scene", "physics": {"substeps": 4},
                                          "fabrics": []}), solver, world)
    assert (solver.get_substeps(), solver.get_iterations()) == (4, 2)
    vc.SceneLoader.load_scene(scene_file({"type": "scene", "physics": 5, "fabrics": []}),
                              solver, world)
    assert solver.get_substeps() == 4


def test_loading_adds_to_what_is_there(in_tmp, scene_file, solver, world):
    path = scene_file({"type": "scene", "fabrics": [{"rows": 2, "cols": 3}],
                       "colliders": [{"type": "sphere"}]})
    vc.SceneLoader.load_scene(path, solver, world)
    vc.SceneLoader.load_scene(path, solver, world)
    assert len(solver.get_particles()) == 12
    assert [c.get_particle_indices()[0] for c in world.get_cloths()] == [0, 6]
    assert len(world.get_colliders()) == 2


# ---- loading: failures ----


@pytest.mark.parametrize(
    "document, error, message",
    [
        ('{"fabrics": []}', ValueError, "The given JSON is not a valid scene."),
        ('{"type": "Scene", "fabrics": []}', ValueError, "The given JSON is not a valid scene."),
        ("null", ValueError, "The given JSON is not a valid scene."),
        ('{"type": "scene"}', RuntimeError, "key 'fabrics' not found"),
        ('{"type": "scene",', RuntimeError, "Invalid JSON in "),
    ],
    ids=["no-type", "wrong-type", "null", "no-fabrics", "parse-error"],
)
@pytest.mark.parametrize("reader", ["load_scene", "get_scene_header"])
def test_documents_both_readers_refuse(scene_file, reader, document, error, message):
    path = scene_file(document)
    args = (path,) if reader == "get_scene_header" else (path, vc.Solver(), vc.World())
    with pytest.raises(error) as info:
        getattr(vc.SceneLoader, reader)(*args)
    assert message in str(info.value)


@pytest.mark.parametrize(
    "fabric, error, message",
    [
        ({"type": "mesh", "path": "assets/shirt.obj"}, RuntimeError,
         "^SceneLoader: could not load OBJ: assets/shirt.obj$"),
        ({"rows": 2, "cols": 2, "rotation": [0, 0, 1]}, RuntimeError,
         "type must be number, but is null"),
        ({"rows": 2, "cols": 2, "rotation": "up"}, RuntimeError,
         "cannot use operator\\[\\] with a numeric argument with string"),
        ({"rows": 2, "cols": 2, "translation": [0, "a", 0]}, RuntimeError,
         "type must be number, but is string"),
        ({"rows": 2, "material": "missing.json"}, RuntimeError, "^Could not open file: missing.json$"),
    ],
    ids=["missing-obj", "short-rotation", "rotation-not-array", "bad-translation",
         "missing-material"],
)
def test_fabric_failures(in_tmp, scene_file, fabric, error, message):
    with pytest.raises(error, match=message):
        vc.SceneLoader.load_scene(scene_file({"type": "scene", "fabrics": [fabric]}),
                                  vc.Solver(), vc.World())


def test_missing_default_material_preset(tmp_path, monkeypatch, scene_file):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError,
                       match="^Could not open file: data/configs/materials/silk.json$"):
        vc.SceneLoader.load_scene(scene_file({"type": "scene", "fabrics": [{}]}), vc.Solver(),
                                  vc.World())


def test_unknown_collider_fails_after_the_fabrics_are_added(in_tmp, scene_file, solver, world):
    path = scene_file({"type": "scene", "fabrics": [{"rows": 2, "cols": 2}],
                       "colliders": [{"type": "sphere"}, {"type": "cylinder"}]})
    with pytest.raises(ValueError, match="^Unknown collider cylinder$"):
        vc.SceneLoader.load_scene(path, solver, world)
    assert len(world.get_cloths()) == 1
    assert len(world.get_colliders()) == 1


def test_missing_mesh_collider(scene_file, solver, world):
    path = scene_file({"type": "scene", "fabrics": [],
                       "colliders": [{"type": "mesh", "path": "nowhere.obj"}]})
    with pytest.raises(RuntimeError, match="^Could not load mesh: nowhere.obj$"):
        vc.SceneLoader.load_scene(path, solver, world)
    assert world.get_colliders() == []


# ---- loading to run: the file read once ----

# What the engine reads of a scene; every other top-level entry comes back unread.
ENGINE_ENTRIES = {"type", "version", "name", "physics", "fabrics", "colliders"}


@pytest.fixture
def shipped(tmp_path):
    """A preset folder of a front end, with values no other preset here has."""
    folder = tmp_path / "shipped"
    folder.mkdir()
    vc.ConfigLoader.save_material(str(folder / "silk.json"), vc.ClothMaterial(0.31, 1e-6, 1e-6, 1e-4),
                                  "silk")
    vc.ConfigLoader.save_material(str(folder / "denim.json"),
                                  vc.ClothMaterial(0.42, 1e-6, 1e-6, 1e-4), "denim")
    return folder


def test_a_run_finds_files_beside_the_scene_then_from_the_working_folder_then_by_name(
        tmp_path, monkeypatch, shipped, solver, world):
    scenes, work = tmp_path / "scenes", tmp_path / "work"
    (scenes / "denim").mkdir(parents=True)  # a folder does not hide the preset of its name
    (scenes / "patch.obj").write_text(TRIANGLE_OBJ)
    (work / "mats").mkdir(parents=True)
    vc.ConfigLoader.save_material(str(work / "mats" / "wool.json"),
                                  vc.ClothMaterial(0.9, 1e-6, 1e-6, 1e-4), "wool")
    monkeypatch.chdir(work)
    (scenes / "scene.json").write_text(json.dumps({"type": "scene", "fabrics": [
        {"name": "plain", "rows": 2, "cols": 2},
        {"name": "named", "rows": 2, "cols": 3, "material": "data/configs/materials/denim.json"},
        {"name": "local", "rows": 2, "cols": 2, "material": "mats/wool.json"},
        {"name": "patch", "type": "mesh", "path": "patch.obj",
         "material": {"density": 0.2, "compliance": {}}}]}))
    loaded = vc.SceneLoader.load_resolved(str(scenes / "scene.json"), solver, world,
                                          material_folders=[str(shipped)])
    assert [f.cloth for f in loaded.fabrics] == world.get_cloths()
    assert [f.material for f in loaded.fabrics] == [
        str(shipped / "silk.json"), str(shipped / "denim.json"),
        str((work / "mats" / "wool.json").resolve()), ""]
    assert [round(f.cloth.get_material().density, 9) for f in loaded.fabrics] == [
        0.31, 0.42, 0.9, 0.2]
    assert [(f.rows, f.cols) for f in loaded.fabrics] == [(2, 2), (2, 3), (2, 2), (0, 0)]
    # The OBJ beside the scene, after the grids' 4 + 6 + 4 particles.
    assert loaded.fabrics[3].cloth.get_triangles() == [14 + k for k in (0, 1, 2, 1, 3, 2)]
    assert loaded.sections == {}


@pytest.mark.parametrize("reference, found", [
    (None, "silk.json"), ("denim", "denim.json"), ("denim.json", "denim.json"),
    ("elsewhere/denim.json", "denim.json"), ("tweed", None), ("", None)])
def test_material_references_by_name(tmp_path, monkeypatch, shipped, reference, found):
    monkeypatch.chdir(tmp_path)  # no data/configs/materials here
    resolved = vc.SceneLoader.resolve_material(reference, str(tmp_path), [str(shipped)])
    assert resolved == (str(shipped / found) if found else reference)


def test_unread_sections_come_back_as_pythons_json_reads_them(scene_file, solver, world):
    text = ('{"type": "scene", "fabrics": [], "velmar": {"z": [NaN, Infinity, -Infinity, null, '
            '18446744073709551615, -3, 2.5, "\\u00e9 NaN", {"k": 1, "k": [true]}], "a": {}}, '
            '"notes": "kept", "colliders": []}')
    loaded = vc.SceneLoader.load_resolved(scene_file(text), solver, world)
    expected = {k: v for k, v in json.loads(text).items() if k not in ENGINE_ENTRIES}
    # Dumped, so that NaN compares equal to NaN and the order of keys counts.
    assert json.dumps(loaded.sections) == json.dumps(expected)


def test_a_run_names_each_cloth_once_and_checks_groups_against_the_one_named(scene_file):
    material = {"compliance": {}}
    path = scene_file({"type": "scene", "fabrics": [
        {"name": "sheet", "rows": 2, "cols": 2, "material": material},
        {"name": "sheet", "rows": 3, "cols": 3, "material": material},
        {"name": "", "rows": 1, "cols": 2, "material": material}],
        "velmar": {"groups": {"sheet_2": {"middle": [4], "rim": [0, 8]}, "cloth": {"g": []}}}})
    loaded = vc.SceneLoader.load_resolved(path, vc.Solver(), vc.World())
    assert [f.name for f in loaded.fabrics] == ["sheet", "sheet_2", "cloth"]
    assert [(g.cloth, g.name, g.indices) for g in loaded.groups] == [
        ("sheet_2", "middle", [4]), ("sheet_2", "rim", [0, 8]), ("cloth", "g", [])]
    # Named for the first sheet, of four particles, the same groups do not fit.
    with open(path) as text:
        path = scene_file(text.read().replace('"sheet_2"', '"sheet"'))
    with pytest.raises(ValueError, match="^group 'middle' of cloth 'sheet': index 4 out of "
                                         "range for 4 particles$"):
        vc.SceneLoader.load_resolved(path, vc.Solver(), vc.World())


@pytest.mark.parametrize("wind, still_air, air", [
    ([0.0, 0.0, 3.0], False, True), ([0.0, 0.0, 0.0], False, False),
    ([0.0, 0.0, 0.0], True, True)], ids=["wind", "still", "still-with-drag"])
def test_a_run_gets_the_forces_a_script_would_add(scene_file, wind, still_air, air):
    material = {"density": 0.1, "compliance": {"structural": 1e-6, "shear": 1e-6, "bending": 1e-3}}
    path = scene_file({"type": "scene", "physics": {
        "substeps": 3, "gravity": [0.0, -9.0, 1.0],
        "environment": {"wind": wind, "air_density": 1.3}}, "fabrics": [
        {"name": "a", "rows": 4, "cols": 4, "spacing": 0.1, "material": material},
        {"name": "b", "rows": 3, "cols": 5, "spacing": 0.1, "material": material,
         "translation": [0, 0, 1]}]})
    solver, world = vc.Solver(), vc.World()
    loaded = vc.SceneLoader.load_resolved(path, solver, world, air_in_still_air=still_air)
    by_hand, by_hand_world = vc.Solver(), vc.World()
    vc.SceneLoader.load_scene(path, by_hand, by_hand_world)
    by_hand_world.add_force(vc.GravityForce([0.0, -9.0, 1.0]))
    for cloth in by_hand_world.get_cloths() if air else []:
        by_hand_world.add_force(vc.AerodynamicForce(cloth.get_aerofaces(), wind, 1.3))
    assert loaded.gravity.get_gravity().tolist() == [0.0, -9.0, 1.0]
    assert [f.air is not None for f in loaded.fabrics] == [air, air]
    for _ in range(4):
        solver.update(world, 1 / 60)
        by_hand.update(by_hand_world, 1 / 60)
    np.testing.assert_array_equal(positions(solver), positions(by_hand))


RUN_REFUSALS = {
    "missing": (None, {}, RuntimeError, "^Could not open file: "),
    "not-json": ('{"type": "scene", "fabrics": [', {}, vc.SceneLoader.InvalidScene,
                 "parse error"),
    "nan-in-physics": ('{"type": "scene", "physics": {"gravity": [0, NaN, 0]}, "fabrics": []}',
                       {}, vc.SceneLoader.InvalidScene,
                       '^"physics" holds NaN or Infinity, which JSON does not allow$'),
    "not-a-scene": ('{"type": "material", "fabrics": []}', {}, vc.SceneLoader.InvalidScene,
                    '^its "type" must be "scene"$'),
    "fabric-not-object": ('{"type": "scene", "fabrics": [{}, 3]}', {},
                          vc.SceneLoader.InvalidScene, '^"fabrics" must be a list of objects$'),
    "too-deep": ('{"type": "scene", "fabrics": [], "velmar": ' + "[" * 600 + "]" * 600 + "}",
                 {}, vc.SceneLoader.InvalidScene, "^nested deeper than 512 levels$"),
    "too-large": ('{"type": "scene", "fabrics": []}', {"max_bytes": 10},
                  vc.SceneLoader.InvalidScene,
                  "^32 bytes, more than the 10 a scene file may have$"),
    # The mesh comes second: counting it only while building would have built the grid.
    "over-budget": ({"type": "scene", "fabrics": [
        {"name": "grid", "rows": 3, "cols": 3, "material": {"compliance": {}}},
        {"name": "patch", "type": "mesh", "path": "patch.obj", "material": {"compliance": {}}}]},
        {"max_particles": 12}, ValueError,
        "^fabric 'patch' brings the scene to 13 particles, more than max_particles=12$"),
}


@pytest.mark.parametrize("case", RUN_REFUSALS)
def test_a_run_refuses_a_scene_before_anything_changes(tmp_path, scene_file, case):
    document, options, error, message = RUN_REFUSALS[case]
    (tmp_path / "patch.obj").write_text(TRIANGLE_OBJ)
    path = scene_file(document) if document is not None else str(tmp_path / "none.json")
    solver, world = vc.Solver(), vc.World()
    cloth = vc.Cloth("there", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(2, 2, 0.1, cloth, solver)
    world.add_cloth(cloth)
    world.add_sphere_collider([0, 0, 0], 1.0, 0.1, "ball")
    solver.set_substeps(7)
    with pytest.raises(error, match=message):
        vc.SceneLoader.load_resolved(path, solver, world, **options)
    assert (len(solver.get_particles()), len(world.get_cloths()), len(world.get_colliders()),
            solver.get_substeps(), world.get_gravity().tolist()) == (4, 1, 1, 7, [0, -9.81, 0])


# ---- header ----


def test_header_of_a_minimal_scene(scene_file):
    header = vc.SceneLoader.get_scene_header(scene_file('{"type": "scene", "fabrics": []}'))
    assert (header.version, header.name, header.physics_preset) == (1.0, "Untitled Scene",
                                                                    "default")
    assert header.fabrics == [] and header.colliders == []


def test_header_summarises_without_building(scene_file):
    path = scene_file({
        "type": "scene", "name": "Fitting", "physics": "presets/studio.json",
        "fabrics": [
            {"name": "sleeve", "type": "mesh", "path": "C:\\assets\\shirt.v2.obj",
             "material": "presets/wool.json", "pins": {"mode": "whatever"}},
            {"type": "grid", "rows": 30, "cols": 20, "spacing": 0.1, "pins": {}},
            {"type": "mesh", "rows": 5, "material": None},
            {"type": "knit", "rows": 5},
        ],
        "colliders": [
            {"type": "sphere", "name": "ball", "center": [0, 1, 0], "radius": 0.5},
            {"type": "plane", "origin": [1.234, -0.005, 2]},
            {"type": "capsule", "radius": 0.125},
            {"type": "mesh", "path": "body.obj"},
            {"type": "torus", "name": "ring"},
            {},
        ],
    })
    header = vc.SceneLoader.get_scene_header(path)
    assert (header.name, header.physics_preset) == ("Fitting", "presets/studio.json")
    fabrics = [(f.name, f.type, f.rows, f.cols, f.spacing, f.source, f.material, f.pin_mode)
               for f in header.fabrics]
    assert fabrics == [
        ("sleeve", "mesh", 0, 0, 0.0, "shirt.v2", "wool", "whatever"),
        ("cloth", "grid", 30, 20, 0.10000000149011612, "", "default_material", "none"),
        ("cloth", "mesh", 0, 0, 0.0, "unknown", "custom_material", "none"),
        ("cloth", "knit", 0, 0, 0.0, "", "default_material", "none"),
    ]
    colliders = [(c.name, c.type, c.summary) for c in header.colliders]
    assert colliders == [
        ("ball", "sphere", "center: (0.00, 1.00, 0.00)  radius: 0.50"),
        ("unknown", "plane", "origin: (1.23, -0.01, 2.00)  normal: (0.00, 1.00, 0.00)"),
        ("unknown", "capsule", "start: (0.00, 0.00, 0.00)  end: (0.00, 4.00, 0.00)  radius: 0.12"),
        ("unknown", "mesh", "path: body.obj"),
        ("ring", "torus", ""),
        ("unknown", "unknown", ""),
    ]


@pytest.mark.parametrize(
    "version, expected",
    [("2.0", 2.0), ("2.5beta", 2.5), ("  7", 7.0), (3, 3.0), (0.1, 0.10000000149011612),
     ("1e-3x", 0.0010000000474974513)],
)
def test_header_version(scene_file, version, expected):
    path = scene_file({"type": "scene", "version": version, "fabrics": []})
    assert vc.SceneLoader.get_scene_header(path).version == expected


@pytest.mark.parametrize(
    "version, error, message",
    [
        ("beta", ValueError, "^invalid stof argument$"),
        ("", ValueError, "^invalid stof argument$"),
        ("1e60", IndexError, "^stof argument out of range$"),
        (True, RuntimeError, "type must be string, but is boolean"),
    ],
)
def test_header_version_failures(scene_file, version, error, message):
    path = scene_file({"type": "scene", "version": version, "fabrics": []})
    with pytest.raises(error, match=message):
        vc.SceneLoader.get_scene_header(path)


@pytest.mark.parametrize(
    "collider, message",
    [
        ({"type": "sphere", "center": [0, 1]}, "type must be number, but is null"),
        ({"type": "plane", "normal": "up"},
         "cannot use operator\\[\\] with a numeric argument with string"),
        ({"type": "capsule", "end": None},
         "cannot use operator\\[\\] with a numeric argument with null"),
    ],
)
def test_header_summary_vector_failures(scene_file, collider, message):
    path = scene_file({"type": "scene", "fabrics": [], "colliders": [collider]})
    with pytest.raises(RuntimeError, match=message):
        vc.SceneLoader.get_scene_header(path)


def test_header_lists_are_fresh_views_that_keep_the_header_alive(scene_file):
    path = scene_file({"type": "scene", "fabrics": [{"name": "a"}, {"name": "b"}],
                       "colliders": [{"name": "c"}]})
    header = vc.SceneLoader.get_scene_header(path)
    first, second = header.fabrics, header.fabrics
    assert first is not second
    assert [f.name for f in first] == [f.name for f in second] == ["a", "b"]
    collider = header.colliders[0]
    del header, first, second
    gc.collect()
    assert collider.name == "c"


@pytest.mark.parametrize(
    "record, attribute",
    [("header", "name"), ("header", "fabrics"), ("fabric", "rows"), ("collider", "summary")],
)
def test_header_records_are_read_only(scene_file, record, attribute):
    header = vc.SceneLoader.get_scene_header(
        scene_file({"type": "scene", "fabrics": [{}], "colliders": [{}]}))
    target = {"header": header, "fabric": header.fabrics[0], "collider": header.colliders[0]}
    with pytest.raises(AttributeError):
        setattr(target[record], attribute, 1)


def test_header_needs_none_of_the_files_it_names(scene_file):
    # Neither the OBJ, the material preset nor the physics preset named here exists.
    path = scene_file({"type": "scene", "physics": "none.json",
                       "fabrics": [{"type": "mesh", "path": "none.obj", "material": "x.json"}]})
    (fabric,) = vc.SceneLoader.get_scene_header(path).fabrics
    assert (fabric.source, fabric.material) == ("none", "x")


# ---- Python surface of the file and utility classes ----

STATIC = "static"
SURFACE = [
    ("OBJLoader", "load", STATIC, ["path"]),
    ("ConfigLoader", "load_material", STATIC, ["filepath", "material"]),
    ("ConfigLoader", "load_physics", STATIC, ["filepath", "solver", "world"]),
    ("ConfigLoader", "save_material", STATIC, ["filepath", "material", "name"]),
    ("ConfigLoader", "save_physics", STATIC, ["filepath", "solver", "world", "name"]),
    ("SceneLoader", "load_scene", STATIC, ["filepath", "solver", "world"]),
    ("SceneLoader", "get_scene_header", STATIC, ["filepath"]),
    ("SceneExporter", "save_scene", STATIC, ["filepath", "name", "solver", "world"]),
    ("StateSerializer", "load", STATIC, ["path", "solver", "world"]),
    ("StateSerializer", "save", STATIC, ["path", "solver", "world"]),
    ("StateSerializer", "get_state_info", STATIC, ["path"]),
    ("Logger", "info", STATIC, ["message"]),
    ("Logger", "warn", STATIC, ["message"]),
    ("Logger", "error", STATIC, ["message"]),
    ("AlembicExporter", "open", "method",
     ["self", "path", "names", "global_positions", "global_indices", "particle_indices"]),
    ("AlembicExporter", "write_frame", "method", ["self", "global_positions", "time"]),
    ("AlembicExporter", "close", "method", ["self"]),
    ("OBJExporter", "export_obj", STATIC, ["filename", "cloth", "solver"]),
]


@pytest.mark.parametrize("cls, member, kind, arguments", SURFACE,
                         ids=[f"{c}.{m}" for c, m, _, _ in SURFACE])
def test_file_class_members(cls, member, kind, arguments):
    attribute = vars(getattr(vc, cls))[member]
    assert isinstance(attribute, staticmethod) == (kind == STATIC)
    signature = getattr(getattr(vc, cls), member).__doc__.splitlines()[0]
    parameters = signature[signature.index("(") + 1 : signature.rindex(")")]
    # Keyword-only options may follow the positional parameters ("*, max_particles: ...").
    positional = parameters.split(", *,")[0]
    assert re.findall(r"(?:^|, )(\w+): ", positional) == arguments


def test_file_class_members_in_registration_order():
    members = [(c, m) for c, m, _, _ in SURFACE]
    for cls in dict.fromkeys(c for c, _ in members):
        listed = [m for c, m in members if c == cls]
        own = [name for name in vars(getattr(vc, cls)) if name in listed]
        assert own == listed, cls


@pytest.mark.parametrize("cls", ["FabricInfo", "ColliderInfo", "SceneHeader", "StateInfo",
                                 "OBJLoader", "ConfigLoader", "SceneLoader", "SceneExporter",
                                 "StateSerializer", "Logger"])
def test_records_and_static_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"{cls}: No constructor defined!"):
        getattr(vc, cls)()


def test_exporters_are_constructible_without_arguments():
    assert isinstance(vc.AlembicExporter(), vc.AlembicExporter)
    assert isinstance(vc.OBJExporter(), vc.OBJExporter)
    assert vc.OBJExporter.export_obj.__doc__.rstrip().endswith(
        "Exports a specific cloth instance to an OBJ file")
