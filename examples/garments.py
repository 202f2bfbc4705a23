"""The shipped sewing patterns sewn, draped and worn: each garment is sewn round the MakeHuman
body in its A-pose, settles under gravity, then the body walks in it. Writes per garment an
Alembic cache of the whole run (UVs and panel groups included) and two pictures, settled and
mid-stride.

    .venv/bin/python examples/garments.py [--out out/garments] [--pictures DIR] [--walk 90]
                                          [NAME ...]

NAME is tshirt, skirt, dress or trousers (all four by default); the body is fetched into the
user cache the first time (see velmar.garments.human).
"""

import argparse
import pathlib
import time

import velmar
from velmar import garments
from velmar.views import preview

FABRICS = {"tshirt": "cotton", "skirt": "cotton", "dress": "silk", "trousers": "denim"}


def picture(sim, path, azimuth=25.0):
    frame = preview.snapshot(sim.world, sim.positions_copy())
    camera = preview.fit_camera(frame, 360, 480, azimuth=azimuth, elevation=8.0)
    preview.save_png(preview.render(frame, camera), path)


def wear(name: str, out: pathlib.Path, pictures: pathlib.Path, walk: int) -> None:
    sim = velmar.Simulation()
    # The seams keep their lengths under the garment's weight from about 6 iterations.
    sim.solver.set_iterations(6)
    body = garments.human.walk(start=None)  # the A-pose until it is told to walk
    sim.add_body("body", body.source, triangles=body.triangles)
    start = time.perf_counter()
    garment = sim.add_garment(name, name, material=FABRICS[name], body="body")
    sewn = time.perf_counter() - start
    with sim.record(abc=str(out / f"{name}.abc")):
        frames = garments.drape(sim, garment)
        picture(sim, pictures / f"garment_{name}.png")
        body.start = sim.time
        sim.step(walk)
        picture(sim, pictures / f"garment_{name}_walking.png")
    print(f"{name}: {garment.count} particles in {FABRICS[name]}, sewn in {sewn:.1f} s, "
          f"settled after {frames} frames, walked {walk} frames, "
          f"{time.perf_counter() - start:.0f} s in all; wrote {out / name}.abc")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", default=list(FABRICS), metavar="NAME")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("out/garments"))
    parser.add_argument("--pictures", type=pathlib.Path,
                        help="folder of the pictures (default: --out)")
    parser.add_argument("--walk", type=int, default=90, help="frames of walking")
    args = parser.parse_args()
    pictures = args.pictures or args.out
    for folder in (args.out, pictures):
        folder.mkdir(parents=True, exist_ok=True)
    for name in args.names:
        wear(name, args.out, pictures, args.walk)


if __name__ == "__main__":
    main()
