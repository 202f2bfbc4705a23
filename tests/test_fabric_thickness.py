"""The collision thickness of a simulation in physical units comes from its fabrics (the
thickest, and no less than a tenth of a cloth's mean edge), unless a scene or the caller sets
it; engine units keep the world's."""

import json
import math

import pytest

import _velmar_core as vc
import velmar


def grid_edge(spacing):
    """Mean edge of a grid's triangles: two sides and a diagonal."""
    return (2.0 + math.sqrt(2.0)) * spacing / 3.0


def test_the_thickest_fabric_sets_the_thickness_and_a_hand_set_one_stays():
    sim = velmar.Simulation()
    sim.add_grid_cloth("silk", 3, 3, 0.001, material="silk")
    assert sim.world.get_thickness() == pytest.approx(0.00012)
    sim.add_grid_cloth("denim", 3, 3, 0.001, material="denim", origin=(0.0, 1.0, 0.0))
    assert sim.world.get_thickness() == pytest.approx(0.001)
    # A coarse sheet's flat faces would cut into a body: a tenth of its mean edge at least.
    sim.add_grid_cloth("sheet", 3, 3, 0.1, material="silk", origin=(0.0, 2.0, 0.0))
    assert sim.world.get_thickness() == pytest.approx(0.1 * grid_edge(0.1))
    sim.world.set_thickness(0.004)
    sim.add_grid_cloth("leather", 3, 3, 0.001, material="leather", origin=(0.0, 3.0, 0.0))
    assert sim.world.get_thickness() == 0.004


def test_a_thickness_set_before_any_cloth_and_engine_units_are_left_alone():
    sim = velmar.Simulation()
    sim.world.set_thickness(0.01)
    sim.add_grid_cloth("a", 3, 3, 0.05, material="denim")
    assert sim.world.get_thickness() == 0.01
    units = velmar.Simulation(engine_units=True)
    units.add_grid_cloth("a", 3, 3, 0.05, material="denim")
    assert units.world.get_thickness() == 0.02


@pytest.mark.parametrize("collision, expected", [
    (None, 0.001),                      # the scene says nothing: the denim's own
    ({"thickness": 0.02}, 0.02),        # the scene's, even where it is the engine's default
    ({"thickness": 0.005}, 0.005),
])
def test_a_scene_keeps_its_thickness_or_takes_the_fabrics(tmp_path, collision, expected):
    physics = {"substeps": 5, "iterations": 1, "gravity": [0.0, -9.81, 0.0]}
    if collision is not None:
        physics["collision"] = collision
    scene = {"version": "2.0", "type": "scene", "name": "t", "physics": physics,
             "fabrics": [{"name": "c", "type": "grid", "rows": 3, "cols": 3, "spacing": 0.008,
                          "material": "denim"}], "colliders": []}
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(scene))
    sim = velmar.Simulation.from_scene(path)
    assert sim.world.get_thickness() == pytest.approx(expected)
    sim.step(1)


@pytest.mark.parametrize("bad", [0.0, -0.001, math.nan, math.inf])
def test_a_material_thickness_that_cannot_be_a_skin_is_refused_before_building(bad):
    sim = velmar.Simulation()
    material = velmar.presets.resolve("cotton")
    material.thickness = bad
    with pytest.raises(ValueError, match="thickness"):
        sim.add_grid_cloth("a", 3, 3, 0.05, material=material)
    assert not sim.cloths and len(sim.solver.get_particles()) == 0
