"""Figures for believable motion: the layer's defaults against the raw engine (--engine-units).

Prints, for both modes:
  substeps   mean drop of a falling sheet after 1 s at 15 and 30 substeps, and their gap
  flag       how far the flag example's free corner moves over 2 s of 5 m/s gusting wind
  densities  mean sideways push of a silk and a leather sheet hanging in the same 2 m/s wind
  creases    share of the drape example's row/column edges folded past 60 degrees

Run: .venv/bin/python benchmarks/bench_motion.py [--quick]
"""

import argparse
import math

import numpy as np

import velmar

# Wind for the density comparison, m/s: light enough that a heavy cloth is not blown flat.
WIND = 2.0
QUARTER_TURN_ABOUT_X = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]


def falling_sheet_drop(engine_units, substeps):
    sim = velmar.Simulation(engine_units=engine_units)
    sim.solver.set_substeps(substeps)
    sim.add_grid_cloth("sheet", 20, 20, 0.05, origin=(-0.5, 10.0, -0.5),
                       rotation=QUARTER_TURN_ABOUT_X)
    start = sim.positions[:, 1].mean()
    sim.step(60)
    return start - sim.positions[:, 1].mean()


def flag_tip_travel(engine_units, seconds=2.0):
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("flag"),
                                       engine_units=engine_units)
    first, end = sim.cloth_range("flag")
    tip = end - 1  # last row, last column: the free top corner
    sim.step(120)  # let it swing out first
    track = []
    sim.step(int(seconds * sim.fps), on_frame=lambda s: track.append(s.positions[tip].copy()))
    track = np.array(track)
    return float(np.linalg.norm(track.max(axis=0) - track.min(axis=0)))


def hanging_push(engine_units, material):
    sim = velmar.Simulation(engine_units=engine_units)
    sim.set_wind((0.0, 0.0, WIND), air_density=1.2)
    sim.add_grid_cloth("sheet", 20, 20, 0.05, origin=(-0.5, 1.0, 0.0), material=material,
                       pin=("by_height", 0.0, 0.01))
    sim.step(120)
    return float(sim.positions[:, 2].mean())


def fold_angles(pos, quads):
    """Angle between the normals of triangles (p1, p2, p3) and (p1, p2, p4), in degrees."""
    p1, p2, p3, p4 = (pos[quads[:, k]] for k in range(4))
    e = p2 - p1
    a = np.cross(e, p3 - p1)
    b = np.cross(p4 - p1, e)
    cos = np.einsum("ij,ij->i", a, b) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))
    return np.degrees(np.arccos(np.clip(cos, -1.0, 1.0)))


def drape_creases(engine_units, frames):
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("drape"),
                                       engine_units=engine_units)
    sim.step(frames)
    rows, cols = 60, 60
    quads = velmar.motion.grid_line_bends(rows, cols)
    angles = fold_angles(np.array(sim.cloth_positions("drape")), quads)
    return float((angles > 60.0).mean())


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="shorter drape run (90 frames)")
    args = parser.parse_args()
    for engine_units in (True, False):
        mode = "engine units" if engine_units else "velmar defaults"
        d15 = falling_sheet_drop(engine_units, 15)
        d30 = falling_sheet_drop(engine_units, 30)
        gap = abs(d15 - d30) / max(d15, d30)
        print(f"[{mode}] substeps: drop in 1 s {d15:.3f} m at 15, {d30:.3f} m at 30 "
              f"(gap {100 * gap:.1f} %)")
        print(f"[{mode}] flag: free corner travels {100 * flag_tip_travel(engine_units):.1f} cm "
              "in 2 s of gusting 5 m/s wind")
        silk = hanging_push(engine_units, "silk")
        leather = hanging_push(engine_units, "leather")
        print(f"[{mode}] densities: mean push in {WIND:g} m/s wind after 2 s: silk {100 * silk:.1f} cm,"
              f" leather {100 * leather:.1f} cm")
        share = drape_creases(engine_units, 90 if args.quick else 180)
        print(f"[{mode}] creases: {100 * share:.1f} % of the drape's row/column edges folded "
              "past 60 degrees")


if __name__ == "__main__":
    main()
