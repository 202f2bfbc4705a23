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


def test_sleeve_seams_close_around_the_arm():
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("sleeve"))
    front, back = sim.cloth_positions("front"), sim.cloth_positions("back")
    cols = 30
    edges = np.r_[0:cols, 11 * cols:12 * cols]  # bottom and top rows of both panels
    assert np.linalg.norm(front[edges] - back[edges], axis=1).min() == pytest.approx(0.2)
    del front, back
    sim.step(60)
    gap = np.linalg.norm(sim.cloth_positions("front")[edges] - sim.cloth_positions("back")[edges],
                         axis=1)
    assert gap.max() < 0.03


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
