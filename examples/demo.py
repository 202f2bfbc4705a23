"""Drapes a square of cloth over a sphere resting on the ground.

Prints one line per frame, then writes the final shape as an OBJ mesh and the whole motion as
an Alembic cache (both under --out).
"""

import argparse
import math
import time
from pathlib import Path

import numpy as np

import _velmar_core as vc

SIZE = 60  # particles per side
SPACING = 1.6 / (SIZE - 1)
QUARTER_TURN_ABOUT_X = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid y -> world z


def build_scene():
    world = vc.World()
    solver = vc.Solver()
    cloth = vc.Cloth("drape", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    origin = [-0.8, 1.4, -0.8]
    vc.ClothMesh().init_grid(SIZE, SIZE, SPACING, cloth, solver, origin, QUARTER_TURN_ABOUT_X)
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce(world.get_gravity()))
    world.add_sphere_collider([0.0, 0.5, 0.0], 0.5, 0.4, "ball")
    world.add_plane_collider([0.0, 0.0, 0.0], [0.0, 1.0, 0.0], 0.6, "ground")
    return world, solver, cloth


def positions(solver):
    return np.array([p.get_position() for p in solver.get_particles()])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--frames", type=int, default=180, help="frames to simulate at 60 fps")
    parser.add_argument("--out", type=Path, default=Path("out"), help="output folder")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    world, solver, cloth = build_scene()
    cache = vc.AlembicExporter()
    # Alembic's front is the side its corners run clockwise around: reversed, the cloth shows
    # DCCs the front it has in the engine and in the OBJ below.
    cache.set_clockwise_fronts(True)
    cache_path = args.out / "drape.abc"
    triangles = cloth.get_triangles()
    if not cache.open(str(cache_path), [cloth.get_name()], positions(solver), [triangles],
                      [cloth.get_particle_indices()]):
        raise SystemExit(f"could not open {cache_path}")

    dt = 1.0 / 60.0
    for frame in range(1, args.frames + 1):
        start = time.perf_counter()
        solver.update(world, dt)
        elapsed_ms = (time.perf_counter() - start) * 1000.0
        p = positions(solver)
        cache.write_frame(p, solver.get_time())
        print(f"frame {frame:4d}  t={solver.get_time():6.3f}s  lowest y={p[:, 1].min():+.4f}  "
              f"centre y={p[:, 1].mean():+.4f}  {elapsed_ms:6.1f} ms")
    cache.close()

    obj_path = args.out / "drape.obj"
    vc.OBJExporter.export_obj(str(obj_path), cloth, solver)
    print(f"wrote {obj_path} and {cache_path}")


if __name__ == "__main__":
    main()
