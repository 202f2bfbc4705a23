"""Fabric benchmark: the circular drape test and the cantilever bending test for every shipped
material preset, to set the engine's fabric model against published measurements.

For each preset it runs velmar.textile.drape_test at full size (30 cm specimen on an 18 cm
disk) on ring and grid meshes of 0.5, 1.25 and 2.5 cm, and velmar.textile.cantilever_test.
It prints one line per run as it goes, then a table: drape coefficient (DC) and node count per
mesh, the cantilever's bending length next to the one the material's bending rigidity predicts,
and the wall time per simulated frame. With --png it draws the presets draped, seen from above,
side by side (one mesh, --png-mesh and --png-spacing).

Run: PYTHONPATH=build/dev:python python benchmarks/bench_fabric.py [--presets denim silk]
     [--spacings 0.005 0.0125 0.025] [--meshes rings grid] [--png drape.png]
     [--substeps N] [--iterations N] [--bending-sweeps N]
"""

import argparse
import math
import os
import shlex
import sys
import time

import numpy as np

from velmar import Simulation, presets, textile

DISK_DIAMETER = 0.18
SPECIMEN_DIAMETER = 0.30


def run_drape(preset, mesh, spacing, args):
    start = time.perf_counter()
    result = textile.drape_test(preset, specimen_diameter=SPECIMEN_DIAMETER,
                                disk_diameter=DISK_DIAMETER, spacing=spacing, mesh=mesh,
                                seconds=args.seconds, fps=args.fps, substeps=args.substeps,
                                iterations=args.iterations, threads=args.threads,
                                sim_factory=simulation_factory(args))
    elapsed = time.perf_counter() - start
    return result, 1000.0 * elapsed / max(result.frames, 1)


def simulation_factory(args):
    """Simulations at --fps with --bending-sweeps extra bending sweeps a pass."""
    def make():
        sim = Simulation(fps=args.fps)
        sim.solver.set_bending_sweeps(args.bending_sweeps)
        return sim
    return make


def run_cantilever(preset, args):
    start = time.perf_counter()
    result = textile.cantilever_test(preset, spacing=args.cantilever_spacing,
                                     seconds=args.cantilever_seconds, fps=args.fps,
                                     substeps=args.substeps, iterations=args.iterations,
                                     threads=args.threads, sim_factory=simulation_factory(args))
    elapsed = time.perf_counter() - start
    return result, 1000.0 * elapsed / max(result.frames, 1)


def mm(value):
    if value is None:
        return "-"
    return f"{1000.0 * value:.1f}" if math.isfinite(value) else str(value)


def label(mesh, spacing):
    return f"{mesh} {100.0 * spacing:g}cm"


def print_table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    line = lambda cells: "  ".join(str(c).rjust(w) for c, w in zip(cells, widths))  # noqa: E731
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))


def draw(results, path, panel=360):
    """One top-down panel per preset: the projected triangles, the lowest drawn first and
    darker, so the folds read as shading; the flat specimen and the disk as circles."""
    from PIL import Image, ImageDraw, ImageFont

    font = ImageFont.load_default()
    header = 28
    columns = min(4, len(results))
    rows = math.ceil(len(results) / columns)
    image = Image.new("RGB", (panel * columns, (panel + header) * rows), "white")
    canvas = ImageDraw.Draw(image)
    scale = panel / (SPECIMEN_DIAMETER * 1.2)
    for k, (name, result) in enumerate(results):
        left, top_edge = (k % columns) * panel, (k // columns) * (panel + header)

        def px(x, z):
            return (left + panel / 2 + x * scale, top_edge + header + panel / 2 - z * scale)

        def circle(radius, colour):
            x0, y0 = px(-radius, radius)
            x1, y1 = px(radius, -radius)
            canvas.ellipse([x0, y0, x1, y1], outline=colour)

        circle(SPECIMEN_DIAMETER / 2, (200, 200, 200))
        pos, tris = result.positions, result.triangles
        height = pos[:, 1]
        top, bottom = height.max(), height.min()
        depth = height[tris].mean(axis=1)
        shade = (depth - bottom) / max(top - bottom, 1e-9)
        for t in np.argsort(depth):
            level = 0.35 + 0.65 * shade[t]
            colour = (int(60 * level), int(110 * level), int(220 * level))
            canvas.polygon([px(pos[i, 0], pos[i, 2]) for i in tris[t]], fill=colour)
        circle(DISK_DIAMETER / 2, (255, 255, 255))
        canvas.text((left + 8, top_edge + 6),
                    f"{name}  DC {result.coefficient:.3f}  {result.folds} nodes", fill="black",
                    font=font)
        canvas.rectangle([left, top_edge, left + panel - 1, top_edge + panel + header - 1],
                         outline=(180, 180, 180))
    image.save(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--presets", nargs="+", default=None,
                        help="material presets (default: every shipped one)")
    parser.add_argument("--spacings", nargs="+", type=float, default=[0.005, 0.0125, 0.025],
                        help="drape mesh spacings in metres")
    parser.add_argument("--meshes", nargs="+", default=["rings", "grid"],
                        choices=["rings", "grid"])
    parser.add_argument("--seconds", type=float, default=6.0,
                        help="longest drape run, simulated seconds (it stops once settled)")
    parser.add_argument("--fps", type=float, default=60.0)
    parser.add_argument("--substeps", type=int, default=None, help="engine default when unset")
    parser.add_argument("--iterations", type=int, default=None, help="engine default when unset")
    parser.add_argument("--bending-sweeps", type=int, default=0,
                        help="extra sweeps over the bending constraints alone each pass")
    parser.add_argument("--threads", type=int, default=0, help="0: the engine chooses")
    parser.add_argument("--cantilever-spacing", type=float, default=0.01)
    parser.add_argument("--cantilever-seconds", type=float, default=5.0)
    parser.add_argument("--no-cantilever", action="store_true")
    parser.add_argument("--png", default=None, help="write the draped presets to this PNG")
    parser.add_argument("--png-mesh", default="rings", choices=["rings", "grid"])
    parser.add_argument("--png-spacing", type=float, default=None,
                        help="mesh spacing drawn (default: the finest run)")
    args = parser.parse_args()

    print("command:", shlex.join([sys.executable] + sys.argv))
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'default')}, "
          f"{os.cpu_count()} cpus, threads={args.threads}")
    names = args.presets or presets.names()
    spacings = sorted(args.spacings)
    png_spacing = args.png_spacing if args.png_spacing is not None else spacings[0]
    drapes, cantilevers, pictures = {}, {}, []
    print(f"{'preset':>10} {'mesh':>14} {'particles':>9} {'DC':>7} {'nodes':>5} "
          f"{'frames':>6} {'settled':>7} {'ms/frame':>9}")
    for name in names:
        for mesh in args.meshes:
            for spacing in spacings:
                result, ms = run_drape(name, mesh, spacing, args)
                drapes[name, mesh, spacing] = (result, ms)
                print(f"{name:>10} {label(mesh, spacing):>14} {len(result.positions):>9} "
                      f"{result.coefficient:>7.3f} {result.folds:>5} {result.frames:>6} "
                      f"{str(result.settled):>7} {ms:>9.2f}", flush=True)
                if args.png and mesh == args.png_mesh and math.isclose(spacing, png_spacing):
                    pictures.append((name, result))
        if not args.no_cantilever:
            result, ms = run_cantilever(name, args)
            cantilevers[name] = (result, ms)
            print(f"{name:>10} {'cantilever':>14} {len(result.positions):>9} "
                  f"angle {result.angle:.1f} deg over {mm(result.overhang)} mm, "
                  f"c {mm(result.bending_length)} mm (expected {mm(result.expected)} mm), "
                  f"{result.frames} frames, settled {result.settled}, {ms:.2f} ms/frame",
                  flush=True)

    print()
    runs = [(mesh, spacing) for mesh in args.meshes for spacing in spacings]
    header = ["preset"] + [f"DC (nodes) {label(m, s)}" for m, s in runs]
    if not args.no_cantilever:
        header += ["c mm", "c expected mm", "tip angle"]
    header += ["ms/frame finest", "ms/frame coarsest"]
    rows = []
    for name in names:
        row = [name] + [f"{drapes[name, m, s][0].coefficient:.3f} ({drapes[name, m, s][0].folds})"
                        for m, s in runs]
        if not args.no_cantilever:
            result = cantilevers[name][0]
            row += [mm(result.bending_length), mm(result.expected), f"{result.angle:.1f}"]
        finest = [drapes[name, m, spacings[0]][1] for m in args.meshes]
        coarsest = [drapes[name, m, spacings[-1]][1] for m in args.meshes]
        row += [" / ".join(f"{v:.1f}" for v in finest), " / ".join(f"{v:.1f}" for v in coarsest)]
        rows.append(row)
    print_table(header, rows)
    print(f"(ms/frame per mesh kind in the order {', '.join(args.meshes)}; DC: drape "
          f"coefficient; nodes: folds of the hanging skirt)")
    if args.png:
        if pictures:
            draw(pictures, args.png)
            print(f"wrote {args.png} ({args.png_mesh}, {100 * png_spacing:g} cm)")
        else:
            print(f"no {args.png_mesh} run at spacing {png_spacing}: no picture written")


if __name__ == "__main__":
    main()
