import json
import os
from pathlib import Path

import numpy as np
import pytest

import _velmar_core as vc

MATERIALS_DIR = Path(__file__).resolve().parent.parent / "data" / "configs" / "materials"

# Written out by hand: the exact bytes a material preset must have.
SILK_TEXT = """{
    "compliance": {
        "bending": 0.0001,
        "shear": 1e-06,
        "structural": 1e-06
    },
    "density": 0.1,
    "name": "silk",
    "type": "material",
    "version": "2.0"
}"""

PHYSICS_TEXT = """{
    "collision": {
        "thickness": 0.05
    },
    "environment": {
        "air_density": 1.225,
        "wind": [
            1.0,
            0.0,
            -2.5
        ]
    },
    "gravity": [
        0.0,
        -10.0,
        0.0
    ],
    "iterations": 4,
    "name": "windy",
    "substeps": 20,
    "type": "physics",
    "version": "2.0"
}"""


@pytest.fixture
def write(tmp_path):
    def _write(text, name="preset.json"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)

    return _write


def material(values=(0.5, 0.5, 0.5, 0.5)):
    return vc.ClothMaterial(*values)


def material_values(m):
    return (m.density, m.structural_compliance, m.shear_compliance, m.bending_compliance)


def physics_state(solver, world):
    return (
        solver.get_substeps(),
        solver.get_iterations(),
        tuple(world.get_gravity()),
        world.get_thickness(),
        tuple(world.get_wind()),
        world.get_air_density(),
    )


def configured(solver, world):
    solver.set_substeps(20)
    solver.set_iterations(4)
    world.set_gravity([0, -10, 0])
    world.set_thickness(0.05)
    world.set_wind([1, 0, -2.5])
    world.set_air_density(1.225)


# ---- exact text ----


def test_material_preset_text_is_exact(tmp_path):
    path = tmp_path / "silk.json"
    vc.ConfigLoader.save_material(str(path), vc.ClothMaterial(0.1, 1e-6, 1e-6, 1e-4), "silk")
    assert path.read_bytes() == SILK_TEXT.encode()


def test_physics_preset_text_is_exact(tmp_path, solver, world):
    configured(solver, world)
    path = tmp_path / "physics.json"
    vc.ConfigLoader.save_physics(str(path), solver, world, "windy")
    assert path.read_bytes() == PHYSICS_TEXT.encode()


def test_non_ascii_name_is_written_as_utf8(tmp_path):
    path = tmp_path / "m.json"
    vc.ConfigLoader.save_material(str(path), material(), "Seide \u00e9\u2713")
    assert '"name": "Seide \u00e9\u2713"' in path.read_text(encoding="utf-8")


# ---- round trips ----


@pytest.mark.parametrize(
    "values",
    [(0.1, 1e-6, 1e-6, 1e-4), (1 / 3, 2e-300, 123456789.125, 0.0), (-1.0, 5e-324, 1e308, 7.0)],
    ids=["typical", "awkward", "extreme"],
)
def test_material_round_trip_is_exact(tmp_path, values):
    path = str(tmp_path / "m.json")
    vc.ConfigLoader.save_material(path, vc.ClothMaterial(*values), "x")
    loaded = material()
    vc.ConfigLoader.load_material(path, loaded)
    assert material_values(loaded) == values


def test_physics_round_trip_restores_every_setting(tmp_path, solver, world):
    configured(solver, world)
    path = str(tmp_path / "p.json")
    vc.ConfigLoader.save_physics(path, solver, world, "p")
    other_solver, other_world = vc.Solver(), vc.World()
    vc.ConfigLoader.load_physics(path, other_solver, other_world)
    assert physics_state(other_solver, other_world) == physics_state(solver, world)


# ---- reading: defaults and lenient values ----


def test_material_defaults_fill_missing_keys(write):
    m = material()
    vc.ConfigLoader.load_material(write('{"compliance": {}}'), m)
    assert material_values(m) == (0.1, 1e-6, 1e-6, 1e-4)


def test_material_partial_document_keeps_given_values(write):
    m = material()
    vc.ConfigLoader.load_material(
        write('{"density": 2, "compliance": {"shear": 0.25}, "extra": [1]}'), m
    )
    assert material_values(m) == (2.0, 1e-6, 0.25, 1e-4)


@pytest.mark.parametrize(
    "document, expected",
    [
        ({}, (10, 2, None, None, None, None)),
        ({"collision": {}}, (10, 2, None, 0.02, None, None)),
        ({"gravity": [1, 2]}, (10, 2, (0.0, 0.0, 0.0), None, None, None)),
        ({"gravity": [1, 2, 3, 4]}, (10, 2, (0.0, 0.0, 0.0), None, None, None)),
        ({"substeps": 7.9, "iterations": -3.9}, (7, -3, None, None, None, None)),
        ({"substeps": True, "iterations": False}, (1, 0, None, None, None, None)),
        ({"environment": 5}, (10, 2, None, None, None, None)),
        ({"environment": {"wind": [0, 0, 3]}}, (10, 2, None, None, (0.0, 0.0, 3.0), None)),
        ({"environment": {"air_density": 0}}, (10, 2, None, None, None, 0.0)),
        ({"type": "physics", "substeps": 0, "iterations": 1}, (0, 1, None, None, None, None)),
    ],
    ids=[
        "empty",
        "empty-collision",
        "short-gravity",
        "long-gravity",
        "fractional-counts",
        "boolean-counts",
        "environment-not-object",
        "wind-only",
        "air-density-only",
        "zero-substeps",
    ],
)
def test_physics_reading(write, document, expected):
    solver, world = vc.Solver(), vc.World()
    configured(solver, world)
    before = physics_state(solver, world)
    vc.ConfigLoader.load_physics(write(json.dumps(document)), solver, world)
    # None: the setting keeps the value it had before loading.
    want = tuple(b if e is None else e for b, e in zip(before, expected))
    assert physics_state(solver, world) == want


# ---- reading: failures ----

MATERIAL_ERRORS = [
    ("{", RuntimeError, "Invalid JSON in {path}: [json.exception.parse_error"),
    ('{"compliance": {}} // note', RuntimeError, "Invalid JSON in {path}: "),
    ('{"type": "physics", "compliance": {}}', ValueError,
     "The given JSON is not a material preset."),
    ('{"type": 3, "compliance": {}}', ValueError, "The given JSON is not a material preset."),
    ('{"density": 1}', RuntimeError, "key 'compliance' not found"),
    ("[1, 2]", RuntimeError, "cannot use at() with array"),
    ('{"compliance": 4}', RuntimeError, "cannot use value() with number"),
    ('{"compliance": {"shear": "soft"}}', RuntimeError, "type must be number, but is string"),
    ('{"density": null, "compliance": {}}', RuntimeError, "type must be number, but is null"),
]


@pytest.mark.parametrize("text, error, message", MATERIAL_ERRORS)
def test_material_errors(write, text, error, message):
    path = write(text)
    m = material()
    with pytest.raises(error) as info:
        vc.ConfigLoader.load_material(path, m)
    assert message.format(path=path) in str(info.value)


def test_material_without_compliance_is_left_unchanged(write):
    m = material((9, 8, 7, 6))
    with pytest.raises(RuntimeError):
        vc.ConfigLoader.load_material(write('{"density": 1.0}'), m)
    assert material_values(m) == (9, 8, 7, 6)


PHYSICS_ERRORS = [
    ('{"type": "material"}', ValueError, "The given JSON is not a physics preset."),
    ('{"collision": 1}', RuntimeError, "cannot use value() with number"),
    ("[]", RuntimeError, "cannot use value() with array"),
    ('{"gravity": [0, "down", 0]}', RuntimeError, "type must be number, but is string"),
    ('{"substeps": "ten"}', RuntimeError, "type must be number, but is string"),
    ('{"substeps": 1e300}', ValueError, '"substeps" value 1e+300 does not fit a 32-bit integer'),
    ('{"iterations": 4294967296}', ValueError, '"iterations" value 4294967296 does not fit'),
]


@pytest.mark.parametrize("text, error, message", PHYSICS_ERRORS)
def test_physics_errors(write, text, error, message):
    with pytest.raises(error) as info:
        vc.ConfigLoader.load_physics(write(text), vc.Solver(), vc.World())
    assert message in str(info.value)


def test_physics_error_part_way_keeps_earlier_settings(write, solver, world):
    with pytest.raises(RuntimeError):
        vc.ConfigLoader.load_physics(write('{"substeps": 3, "collision": []}'), solver, world)
    assert (solver.get_substeps(), solver.get_iterations()) == (3, 2)


@pytest.mark.parametrize("name", ["nowhere.json", "."], ids=["missing", "directory"])
@pytest.mark.parametrize("kind", ["material", "physics"])
def test_unreadable_file_fails_with_its_path(tmp_path, kind, name):
    path = str(tmp_path / name)
    with pytest.raises(RuntimeError, match="^Could not open file: " + path + "$"):
        if kind == "material":
            vc.ConfigLoader.load_material(path, material())
        else:
            vc.ConfigLoader.load_physics(path, vc.Solver(), vc.World())


# ---- writing: failures and replacement of the target ----


@pytest.mark.parametrize("kind", ["material", "physics"])
def test_save_into_missing_directory_fails_with_its_path(tmp_path, kind):
    path = str(tmp_path / "missing" / "out.json")
    with pytest.raises(RuntimeError, match="^Could not open file: " + path + "$"):
        if kind == "material":
            vc.ConfigLoader.save_material(path, material(), "m")
        else:
            vc.ConfigLoader.save_physics(path, vc.Solver(), vc.World(), "p")


def test_save_replaces_existing_file_and_leaves_no_temporary_files(tmp_path):
    path = tmp_path / "m.json"
    path.write_text("x" * 5000)
    vc.ConfigLoader.save_material(str(path), vc.ClothMaterial(0.1, 1e-6, 1e-6, 1e-4), "silk")
    assert path.read_text() == SILK_TEXT
    assert os.listdir(tmp_path) == ["m.json"]


def test_failed_save_leaves_target_and_directory_untouched(tmp_path):
    # A directory cannot be replaced by a file: the save fails as a whole.
    target = tmp_path / "taken"
    target.mkdir()
    (target / "keep.txt").write_text("keep")
    with pytest.raises(RuntimeError, match="^Could not open file: "):
        vc.ConfigLoader.save_material(str(target), material(), "m")
    assert sorted(os.listdir(tmp_path)) == ["taken"]
    assert (target / "keep.txt").read_text() == "keep"


# ---- shipped presets ----

SHIPPED = sorted(p.stem for p in MATERIALS_DIR.glob("*.json"))


def test_silk_and_other_fabrics_are_shipped():
    assert {"silk", "cotton", "denim", "leather"} <= set(SHIPPED)


@pytest.mark.parametrize("name", SHIPPED)
def test_shipped_preset_is_in_the_exact_written_format(tmp_path, name):
    shipped = MATERIALS_DIR / f"{name}.json"
    m = material()
    vc.ConfigLoader.load_material(str(shipped), m)
    assert json.loads(shipped.read_text())["name"] == name
    assert all(np.isfinite(material_values(m))) and m.density > 0
    rewritten = tmp_path / "again.json"
    vc.ConfigLoader.save_material(str(rewritten), m, name)
    assert rewritten.read_bytes() == shipped.read_bytes()


def test_shipped_fabrics_order_from_light_and_supple_to_heavy_and_stiff():
    loaded = {}
    for name in ("silk", "cotton", "denim", "leather"):
        m = material()
        vc.ConfigLoader.load_material(str(MATERIALS_DIR / f"{name}.json"), m)
        loaded[name] = m
    order = [loaded[n] for n in ("silk", "cotton", "denim", "leather")]
    assert [m.density for m in order] == sorted(m.density for m in order)
    assert [m.bending_compliance for m in order] == sorted(
        (m.bending_compliance for m in order), reverse=True
    )
