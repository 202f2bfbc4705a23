"""A team of two shares the colour groups and the self-contact pass without changing a bit:
with every kind of constraint at once, in the exact mode and in the fast mode on a cloth too
narrow for tiles, two threads give the bytes of one (positions and every multiplier)."""

import numpy as np
import pytest

import _velmar_core as vc

FRAMES = 40


def everything(fast, rows, cols):
    world, solver = vc.World(), vc.Solver()
    solver.set_fast_mode(fast)
    cloth = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(rows, cols, 0.02, cloth, solver)
    for col in (0, cols - 1):
        pid = cloth.get_particle_id(rows - 1, col)
        solver.add_pin(pid, solver.get_particles()[pid].get_position())
    solver.add_stitch(cloth.get_particle_id(0, 0), cloth.get_particle_id(0, cols - 1))
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce(np.array([0.0, -9.81, 0.0])))
    sphere = vc.SphereCollider(np.array([0.3, 0.0, 0.1]), 0.15, 0.3)
    world.add_collider(sphere)
    solver.add_attachment_local(cloth.get_particle_id(rows // 2, cols // 2), sphere,
                                np.array([0.0, 0.2, 0.0]), 1e-4)
    # A tetrahedron kept at its volume: solved alone before every iteration's groups.
    tet = [solver.add_particle(vc.Particle(np.array(p, float)))
           for p in [(0, 0, 1), (0.1, 0, 1), (0, 0.1, 1), (0, 0, 1.1)]]
    tris = [vc.Triangle(tet[a], tet[b], tet[c])
            for a, b, c in [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]]
    solver.add_volume_constraint(tris, solver.get_particles(), 0.0)
    return world, solver


@pytest.mark.parametrize("fast, rows, cols", [(False, 40, 40), (True, 4, 300)],
                         ids=["exact", "fast-untiled"])
def test_two_threads_give_the_bytes_of_one(tmp_path, fast, rows, cols):
    saved = []
    for threads in (1, 2):
        world, solver = everything(fast, rows, cols)
        solver.set_thread_count(threads)
        held = solver.get_particles()[rows * cols // 3]
        for frame in range(FRAMES):
            if frame == FRAMES // 2:  # the sphere rises, carrying its attachment
                world.move_collider(0, np.array([0.3, 0.1, 0.1]), np.array([0.0, 0.0, 0.0, 1.0]))
            # A particle held still for a while, then let go: an immovable particle resolves
            # no contacts of its own, whichever thread would take it.
            if frame in (8, 24):
                held.set_inverse_mass(0.0 if frame == 8 else 1.0)
            solver.update(world, 1 / 60)
        assert solver.get_frame_threads() == threads
        path = tmp_path / f"{threads}.state"
        assert vc.StateSerializer.save(str(path), solver, world)
        saved.append(path.read_bytes())
    assert saved[0] == saved[1]


def test_a_particle_gone_to_nan_does_not_stop_two_threads():
    # The contact pass splits the cloth at a median of positions: a NaN among them must not
    # upset the selection (it needs a strict order) or hang the threads.
    world, solver = everything(False, 40, 40)
    solver.get_particles()[700].set_position([float("nan"), 0.0, 0.0])
    solver.set_thread_count(2)
    for _ in range(3):
        solver.update(world, 1 / 60)
    assert solver.get_frame_threads() == 2
