"""The scene container."""

import numpy as np
import pytest

import _velmar_core as vc


def test_new_world_settings(world):
    np.testing.assert_array_equal(world.get_gravity(), [0, -9.81, 0])
    np.testing.assert_array_equal(world.get_wind(), [0, 0, 0])
    assert world.get_air_density() == 0.1
    assert world.get_thickness() == 0.02
    assert world.get_cloths() == [] and world.get_colliders() == []


@pytest.mark.parametrize(
    "setter, getter, value",
    [
        ("set_gravity", "get_gravity", [1.0, 2.0, 3.0]),
        ("set_wind", "get_wind", [-4.0, 0.5, 0.0]),
        ("set_air_density", "get_air_density", 1.225),
        ("set_thickness", "get_thickness", -0.5),  # stored unchecked; update rejects it
    ],
)
def test_settings_store_values_unchanged(world, setter, getter, value):
    getattr(world, setter)(value)
    np.testing.assert_array_equal(getattr(world, getter)(), value)


def test_air_density_argument_is_named_density(world):
    world.set_air_density(density=0.5)
    assert world.get_air_density() == 0.5


def test_clear_empties_lists_and_keeps_settings(world):
    material = vc.ClothMaterial(0.1, 0, 0, 0)
    world.add_cloth(vc.Cloth("a", material))
    world.add_sphere_collider([0, 0, 0], 1.0, 0.5, "ball")
    world.add_force(vc.GravityForce([0, -1, 0]))
    world.set_thickness(0.05)
    world.set_wind([1, 0, 0])
    world.clear()
    assert world.get_cloths() == [] and world.get_colliders() == []
    assert world.get_thickness() == 0.05
    np.testing.assert_array_equal(world.get_wind(), [1, 0, 0])


def test_cloths_are_shared_not_copied(world):
    cloth = vc.Cloth("shirt", vc.ClothMaterial(0.1, 0, 0, 0))
    world.add_cloth(cloth)
    world.add_cloth(cloth)  # allowed; the same object twice
    cloths = world.get_cloths()
    assert cloths[0] is cloth and cloths[1] is cloth


def test_cloth_outlives_its_python_handle(world):
    world.add_cloth(vc.Cloth("kept", vc.ClothMaterial(0.1, 0, 0, 0)))
    assert world.get_cloths()[0].get_name() == "kept"


def test_move_collider_past_the_end_does_nothing(world):
    world.add_sphere_collider([0, 1, 0], 1.0, 0.5, "ball")
    world.move_collider(1, [5, 5, 5], [0, 0, 0, 1])
    world.move_collider(2**64 - 1, [5, 5, 5], [0, 0, 0, 1])
    np.testing.assert_array_equal(world.get_colliders()[0].get_position(), [0, 1, 0])


def test_move_collider_refuses_negative_index(world):
    with pytest.raises(TypeError):
        world.move_collider(-1, [0, 0, 0], [0, 0, 0, 1])


def test_missing_mesh_raises_and_adds_nothing(world, tmp_path):
    path = str(tmp_path / "missing.obj")
    with pytest.raises(RuntimeError, match="^Could not load mesh: " + path.replace(".", r"\.") + "$"):
        world.add_mesh_collider(path, 0.5, "mesh")
    assert world.get_colliders() == []


def test_mesh_collider_from_file_is_named_and_placed(world, tmp_path):
    path = tmp_path / "m.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\nf 1 2 3\n")
    world.add_mesh_collider(str(path), 0.5, "mesh")
    collider = world.get_colliders()[0]
    assert isinstance(collider, vc.MeshCollider)
    assert collider.get_name() == "mesh" and collider.get_mesh_path() == str(path)
    assert len(collider.get_world_vertices()) == 4
