"""Drops a few particles under gravity and prints their positions frame by frame."""

import _velmar_core as vc

world = vc.World()
world.add_force(vc.GravityForce(world.get_gravity()))
solver = vc.Solver()
for x in (0.0, 0.5, 1.0):
    solver.add_particle(vc.Particle([x, 1.0, 0.0]))

for frame in range(1, 11):
    solver.update(world, 1.0 / 60.0)
    positions = ", ".join(
        "({:+.4f}, {:+.4f}, {:+.4f})".format(*p.get_position()) for p in solver.get_particles()
    )
    print(f"frame {frame:2d}  t={solver.get_time():.4f}s  {positions}")
