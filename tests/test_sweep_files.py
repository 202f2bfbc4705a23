"""Sweep files expand into the same runs with the same ids, and apply their parameters."""

import json
import math

import pytest

from velmar import presets
from velmar.batch import SweepError, apply_parameters, load_sweep, sweep_from_dict

SCENE = {
    "type": "scene",
    "physics": {"substeps": 5, "environment": {"wind": [0.0, 0.0, 2.0], "air_density": 1.2}},
    "fabrics": [{"name": "flag", "type": "grid", "rows": 4, "cols": 4, "spacing": 0.1}],
    "colliders": [{"type": "sphere", "name": "ball", "center": [0, 0, 0], "radius": 0.2}],
}


@pytest.fixture
def scene_file(tmp_path):
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(SCENE))
    return path


def sweep(scene_file, parameters, **settings):
    return sweep_from_dict(
        {"sweep": {"scene": scene_file.name, **settings}, "parameters": parameters},
        base_dir=scene_file.parent,
    )


def test_grid_mode_runs_every_combination_with_stable_ids(scene_file):
    parameters = {"wind_speed": [0.0, 5.0], "material": ["silk", "denim"], "substeps": [5, 10, 15]}
    first = sweep(scene_file, parameters)
    again = sweep(scene_file, dict(reversed(parameters.items())))
    assert len(first.runs) == 12
    combos = {tuple(sorted(r.parameters.items())) for r in first.runs}
    assert len(combos) == 12
    assert len({r.id for r in first.runs}) == 12
    # The id depends on the parameters, not on their order in the file or the run's position.
    assert {r.id for r in first.runs} == {r.id for r in again.runs}


def test_random_mode_is_reproducible_from_its_seed(scene_file):
    parameters = {"wind_speed": {"range": [1.0, 8.0]}, "substeps": {"range": [5, 20], "integer": True}}
    a = sweep(scene_file, parameters, mode="random", samples=5, seed=3)
    b = sweep(scene_file, parameters, mode="random", samples=5, seed=3)
    c = sweep(scene_file, parameters, mode="random", samples=5, seed=4)
    assert [r.id for r in a.runs] == [r.id for r in b.runs]
    assert [r.id for r in a.runs] != [r.id for r in c.runs]
    for run in a.runs:
        assert 1.0 <= run.parameters["wind_speed"] <= 8.0
        assert isinstance(run.parameters["substeps"], int) and 5 <= run.parameters["substeps"] <= 20


def test_list_mode_pairs_values_and_frames_are_per_run(scene_file):
    runs = sweep(scene_file, {"wind": [[1, 0, 0], [0, 0, 3]], "frames": [10, 20]}, mode="list").runs
    assert [(r.parameters["wind"], r.frames) for r in runs] == [([1, 0, 0], 10), ([0, 0, 3], 20)]


def test_parameters_reach_the_scene_document(scene_file):
    parameters = {
        "wind_speed": 4.0,  # along the scene's own wind direction (+z)
        "material": "denim",
        "material.bending": 0.5,
        "colliders.ball.center": [0.0, 1.0, 0.0],
        "fabrics.flag.rows": 6,
        "pins": "top_corners",
        "substeps": 12,
    }
    doc = apply_parameters(SCENE, parameters, scene_file.parent)
    assert doc["physics"]["environment"]["wind"] == pytest.approx([0.0, 0.0, 4.0])
    assert doc["physics"]["substeps"] == 12
    denim = json.loads(presets.path("denim").read_text())
    material = doc["fabrics"][0]["material"]
    assert material["density"] == denim["density"]
    assert material["compliance"]["bending"] == 0.5
    assert doc["colliders"][0]["center"] == [0.0, 1.0, 0.0]
    assert doc["fabrics"][0]["rows"] == 6
    assert doc["fabrics"][0]["pins"] == {"mode": "top_corners"}
    assert SCENE["fabrics"][0]["rows"] == 4, "the base scene must not change"


def test_material_fields_vary_the_default_preset_of_a_fabric_without_one(scene_file, tmp_path,
                                                                        monkeypatch):
    monkeypatch.chdir(tmp_path)  # found among the shipped presets, whatever the working folder
    doc = apply_parameters(SCENE, {"material.density": 0.7}, scene_file.parent)
    silk = json.loads(presets.path("silk").read_text())
    assert doc["fabrics"][0]["material"] == dict(silk, density=0.7)


def test_wind_direction_keeps_the_scene_speed(scene_file):
    doc = apply_parameters(SCENE, {"wind_direction": [1, 0, 1]}, scene_file.parent)
    wind = doc["physics"]["environment"]["wind"]
    assert wind == pytest.approx([2 / math.sqrt(2), 0.0, 2 / math.sqrt(2)])


@pytest.mark.parametrize(
    "parameters, settings, message",
    [
        ({"windspeed": [1.0]}, {}, "unknown parameter 'windspeed'"),
        ({"material": ["tweed"]}, {}, "unknown material preset 'tweed'"),
        ({"colliders.rock.radius": [1.0]}, {}, "no entry named 'rock'"),
        ({"wind": [[1, 0]]}, {}, "must be three finite numbers"),
        ({"substeps": [0]}, {}, "substeps must be a whole number"),
        ({"wind_speed": [1.0], "substeps": [5, 10]}, {"mode": "list"}, "same number of values"),
        ({"wind_speed": {"range": [2.0, 1.0]}}, {"mode": "random", "samples": 2}, "low <= high"),
        ({"wind_speed": [1.0, 1.0]}, {}, "same parameters"),
        ({}, {"frames": -1}, "sweep.frames must be a whole number"),
        ({}, {"frames": math.nan}, "sweep.frames must be a whole number"),
        ({}, {"record_every": math.inf}, "sweep.record_every must be a whole number"),
        ({}, {"mode": "zigzag"}, "sweep.mode must be one of"),
        # Grid sizes the engine would only refuse at the run, with its container's error.
        ({"fabrics.0.rows": [8, -5]}, {}, "'fabrics.0.rows': a grid's rows and cols are whole"),
        ({"fabrics.flag.cols": [2.5]}, {}, "'fabrics.flag.cols': a grid's rows and cols"),
        ({"fabrics.0.rows": [True]}, {}, "'fabrics.0.rows': a grid's rows and cols"),
        ({"fabrics.0.spacing": [0.0]}, {}, "'fabrics.0.spacing': a grid's spacing is a positive"),
    ],
)
def test_bad_sweeps_are_refused_before_anything_runs(scene_file, parameters, settings, message):
    with pytest.raises(SweepError, match=message.replace("(", r"\(")):
        sweep(scene_file, parameters, **settings)


@pytest.mark.parametrize("mode", ["grid", "random"])
def test_an_unquoted_dotted_name_is_told_to_be_quoted(scene_file, mode):
    path = scene_file.parent / "sweep.toml"
    path.write_text(f'[sweep]\nscene = "{scene_file.name}"\nmode = "{mode}"\nsamples = 2\n'
                    "[parameters]\nfabrics.0.rows = [6, 8]\n")
    with pytest.raises(SweepError) as error:
        load_sweep(path)
    assert str(error.value).startswith("parameter 'fabrics.0.rows': quote a dotted name "
                                       '("fabrics.0.rows" = [...])')
    # Quoted, the same name sweeps the grid's rows, whole numbers of 1 or more accepted.
    path.write_text(f'[sweep]\nscene = "{scene_file.name}"\n'
                    '[parameters]\n"fabrics.0.rows" = [1, 8.0]\n')
    runs = load_sweep(path)
    assert [runs.scene_for(run)["fabrics"][0]["rows"] for run in runs.runs] == [1, 8.0]


def test_sweep_file_errors_name_the_file(tmp_path, scene_file):
    missing = tmp_path / "none.toml"
    with pytest.raises(SweepError, match="sweep file not found"):
        load_sweep(missing)
    bad = tmp_path / "bad.toml"
    bad.write_text("[sweep\n")
    with pytest.raises(SweepError, match="invalid TOML"):
        load_sweep(bad)
    no_scene = tmp_path / "no_scene.toml"
    no_scene.write_text('[sweep]\nscene = "absent.json"\n')
    with pytest.raises(SweepError, match="base scene not found"):
        load_sweep(no_scene)


def test_the_shipped_example_sweep_expands_over_a_shipped_scene():
    sweep = load_sweep("example:flag_wind")
    assert len(sweep.runs) == 12
    scene = sweep.scene_for(sweep.runs[-1])
    assert scene["fabrics"][0]["material"]["density"] == json.loads(presets.path("leather").read_text())["density"]
    assert math.dist(scene["physics"]["environment"]["wind"], [0, 0, 0]) == pytest.approx(8.0)
    with pytest.raises(SweepError, match="unknown example sweep 'nope'"):
        load_sweep("example:nope")


@pytest.mark.parametrize("example", sorted(p.name for p in presets.EXAMPLES_DIR.glob("*.json")))
def test_the_engine_reads_a_base_scene_as_json_does(example):
    # Sweeps take their base scene from the engine's reader; what it hands back must be the
    # document Python's own JSON reader sees, sections and all.
    path = presets.EXAMPLES_DIR / example
    from _velmar_core import SceneLoader

    assert SceneLoader.read_document(str(path)) == json.loads(path.read_text())


def test_a_base_scene_that_is_no_document_is_refused_with_the_engines_reason(tmp_path):
    (tmp_path / "broken.json").write_text('{"type": "scene", "fabrics": [')
    with pytest.raises(SweepError, match="cannot read base scene .*broken.json"):
        sweep_from_dict({"sweep": {"scene": "broken.json", "frames": 2},
                         "parameters": {"wind_speed": [1.0]}}, base_dir=tmp_path)
