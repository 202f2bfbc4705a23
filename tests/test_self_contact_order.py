"""Self-contact resolves the same pairs in the same order, whatever the search does inside.

The hashes were recorded before the self-contact search was reorganised (parallel candidate
search, packed cells, mesh neighbours skipped first, candidates ordered from mapped cells); they
pin the exact positions that the serial, index-ordered resolution gives on a drape, on a sheet
folded onto itself and on clumps of particles far denser than any cloth. A team of two shares
the pass and must give the same bytes; in the clumps, contacts also push particles beyond the
candidates' margin, which hands the rest of such a pass back to one thread.
"""

import hashlib
import math

import numpy as np
import pytest

import _velmar_core as vc

Q90X = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid y -> world z
MATERIAL = (0.1, 1e-6, 1e-6, 0.01)


def drape():
    size = 60
    world, solver = vc.World(), vc.Solver()
    cloth = vc.Cloth("drape", vc.ClothMaterial(*MATERIAL))
    vc.ClothMesh().init_grid(size, size, 1.6 / (size - 1), cloth, solver, [-0.8, 1.4, -0.8], Q90X)
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    world.add_sphere_collider([0.0, 0.5, 0.0], 0.5, 0.4, "ball")
    world.add_plane_collider([0.0, 0.0, 0.0], [0.0, 1.0, 0.0], 0.6, "ground")
    return world, solver


def folded():
    # A flat sheet whose far half is folded back over its near half, 1.5 cm above it, at rest:
    # the halves fall onto each other and every contact is a self-contact between them.
    world, solver = vc.World(), vc.Solver()
    cloth = vc.Cloth("sheet", vc.ClothMaterial(*MATERIAL))
    vc.ClothMesh().init_grid(24, 24, 0.02, cloth, solver, [0.0, 0.05, 0.0], Q90X)
    particles = solver.get_particles()
    flat = np.array([p.get_position() for p in particles])
    mid = (flat[:, 2].min() + flat[:, 2].max()) / 2
    for p, (x, y, z) in zip(particles, flat):
        if z > mid:
            p.set_position([x, y + 0.015, 2 * mid - z])
            p.set_old_position([x, y + 0.015, 2 * mid - z])
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    world.add_plane_collider([0.0, 0.0, 0.0], [0.0, 1.0, 0.0], 0.6, "ground")
    return world, solver


def clumps():
    # Crumpled cloth at its worst: 30 clumps of 40 free particles, each clump 4 mm across, so
    # every particle starts with dozens of others within the thickness.
    world, solver = vc.World(), vc.Solver()
    rng = np.random.default_rng(11)
    for centre in rng.uniform(-1.0, 1.0, size=(30, 3)):
        for p in centre + rng.uniform(-0.002, 0.002, size=(40, 3)):
            solver.add_particle(vc.Particle(p))
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    return world, solver


@pytest.mark.parametrize(
    "build, frames, sha256",
    [
        (drape, 90, "428e808e9625b37b76a53d2fb970a162ed746f06182852961fb998516367656a"),
        (folded, 60, "7b05da5222daa8b4493ebccb39b07fddea51bcedd59694373cb7dad523fade44"),
        (clumps, 20, "92ba14d29f0a23475a33a7a5430c1f975ce8445f20a469ccb2f00f91e70acab9"),
    ],
    ids=["drape", "folded", "clumps"],
)
@pytest.mark.parametrize("threads", [1, 2])
def test_self_contact_gives_the_recorded_positions(build, frames, sha256, threads):
    world, solver = build()
    solver.set_thread_count(threads)
    for _ in range(frames):
        solver.update(world, 1 / 60)
    positions = np.array([p.get_position() for p in solver.get_particles()])
    assert hashlib.sha256(positions.tobytes()).hexdigest() == sha256
