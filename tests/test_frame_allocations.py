"""After the first frames, a frame allocates no memory: every buffer keeps its capacity."""

import os

import numpy as np
import pytest

import _velmar_core as vc


def busy_scene():
    # Gravity, gusting wind on every face, a sphere, pins, a stitch and self-contact (the
    # default thickness), on a sheet large enough to run on a team of threads.
    world, solver = vc.World(), vc.Solver()
    cloth = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(40, 40, 0.02, cloth, solver)
    for col in (0, 39):
        pid = cloth.get_particle_id(39, col)
        solver.add_pin(pid, solver.get_particles()[pid].get_position())
    solver.add_stitch(cloth.get_particle_id(0, 0), cloth.get_particle_id(0, 39))
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce(np.array([0.0, -9.81, 0.0])))
    world.add_force(vc.AerodynamicForce(cloth.get_aerofaces(), np.array([1.0, 0.5, 8.0]), 30.0))
    world.add_sphere_collider([0.4, 0.2, 0.25], 0.2, 0.3, "ball")
    return world, solver


# Under AddressSanitizer (tools/sanitize.sh preloads it) its allocator takes every operator
# new, so the module's counting one never sees an allocation.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator replaces the counting one")
@pytest.mark.parametrize("threads", [1, 2])
def test_frames_after_the_first_allocate_nothing(threads):
    world, solver = busy_scene()
    solver.set_thread_count(threads)
    assert vc._count_frame_allocations(solver, world, 1 / 60, 3) > 0  # the counter counts
    assert vc._count_frame_allocations(solver, world, 1 / 60, 20) == 0
