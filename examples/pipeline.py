"""Hands one run to a pipeline and reads it back: the flag example recorded as an Alembic cache,
an OBJ sequence, an NPZ and (with usd-core) a USD stage; each cache read back with
velmar.recordings and compared with the NPZ; a GIF of the Alembic cache drawn among the scene's
colliders, nothing simulated again.

    .venv/bin/python examples/pipeline.py [--frames 60] [--out out/pipeline]
"""

import argparse
import importlib.util
from pathlib import Path

import numpy as np

import velmar
from velmar.recordings import readback


def record(scene: Path, out: Path, frames: int) -> dict[str, Path]:
    """Runs the scene once, writing every cache; returns what was written by kind."""
    written = {"abc": out / "flag.abc", "npz": out / "flag.npz", "obj_dir": out / "objs"}
    if importlib.util.find_spec("pxr") is not None:  # the usd extra
        written["usd"] = out / "flag.usdc"
    sim = velmar.Simulation.from_scene(scene)
    with sim.record(**{kind: str(path) for kind, path in written.items()}):
        sim.step(frames)
    return written


def compare(written: dict[str, Path]) -> None:
    """Prints how far each cache's positions are from the NPZ's (float32 caches: none; the
    OBJ files keep six digits)."""
    reference = readback.load_recording(written["npz"])
    for kind in ("abc", "usd", "obj_dir"):
        if kind not in written:
            print(f"{kind:8} skipped (pip install 'velmar[usd]')")
            continue
        run = readback.load_recording(written[kind])
        # A cache holds the cloths with faces only: compare them by name.
        gaps = []
        for name, (first, end) in zip(run.cloth_names, run.cloth_ranges.tolist()):
            k = reference.cloth_names.index(name)
            ref_first, ref_end = reference.cloth_ranges[k]
            gaps.append(np.abs(run.positions[:, first:end]
                               - reference.positions[:, ref_first:ref_end]).max())
        print(f"{kind:8} {len(run.frames)} frames at {run.fps:g} fps, cloths "
              f"{', '.join(run.cloth_names)}; largest difference from the NPZ "
              f"{max(gaps):.2e} m")


def draw(written: dict[str, Path], scene: Path, out: Path) -> Path:
    """An animated GIF of the Alembic cache among the scene's colliders."""
    from velmar.views import preview
    from velmar.views.replay import frames_to_draw

    run = readback.load_recording(written["abc"])
    run.scene = scene
    shots = frames_to_draw(run, range(0, len(run.frames), 2))
    camera = preview.fit_camera(shots, 320, 240)
    pictures = [preview.render(shot, camera, supersample=1) for shot in shots]
    preview.save_animation(pictures, out / "flag.gif", run.fps / 2)
    return out / "flag.gif"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=60, help="frames to simulate at 60 fps")
    parser.add_argument("--out", type=Path, default=Path("out/pipeline"),
                        help="folder for the caches (made if missing)")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    scene = velmar.presets.example_path("flag")
    written = record(scene, args.out, args.frames)
    compare(written)
    print(f"drew {draw(written, scene, args.out)}")


if __name__ == "__main__":
    main()
