"""The velmar command in a subprocess: outputs, exit codes, progress, pictures."""

import json
import os
import pty
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velmar

ALEMBIC_TOOLS = shutil.which("abcls") and shutil.which("abctree")


def velmar_command():
    # The installed console script when the package is installed, else the module itself.
    script = Path(sys.executable).with_name("velmar")
    return [str(script)] if script.exists() else [sys.executable, "-m", "velmar.cli"]


def run(*args, cwd=None, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OMP_NUM_THREADS="1")
    return subprocess.run(velmar_command() + [str(a) for a in args], capture_output=True,
                          text=True, cwd=cwd, env=env, timeout=120, **kwargs)


SMALL_SCENE = {
    "type": "scene", "name": "small drape",
    "physics": {"substeps": 6, "iterations": 2, "gravity": [0, -9.81, 0]},
    "fabrics": [{"name": "sheet", "type": "grid", "rows": 10, "cols": 10, "spacing": 0.1,
                 "material": {"density": 0.1, "compliance": {"structural": 1e-6,
                                                             "shear": 1e-6, "bending": 0.01}},
                 "translation": [-0.45, 0.9, -0.45],
                 "rotation": [0.7071068, 0, 0, 0.7071068]}],
    "colliders": [{"type": "sphere", "name": "ball", "center": [0, 0.35, 0], "radius": 0.35,
                   "friction": 0.4},
                  {"type": "plane", "name": "ground", "friction": 0.5}],
}


@pytest.fixture
def scene(tmp_path):
    path = tmp_path / "small.json"
    path.write_text(json.dumps(SMALL_SCENE))
    return path


# --- run --------------------------------------------------------------------------------------


def test_run_a_shipped_example_writes_every_output(tmp_path):
    example = json.loads(velmar.presets.example_path("flag").read_text())
    fabric = example["fabrics"][0]
    particles = fabric["rows"] * fabric["cols"]
    frames, fps = 3, 30
    out = run("run", "flag", "--frames", frames, "--fps", fps, "--abc", tmp_path / "f.abc",
              "--npz", tmp_path / "f.npz", "--state", tmp_path / "f.state", "--obj-dir",
              tmp_path / "objs")
    assert out.returncode == 0, out.stderr
    # Not on a terminal: no progress bar, only the summary line.
    assert out.stdout.count("\n") == 1 and out.stdout.startswith("flag: 3 frames")
    with np.load(tmp_path / "f.npz") as archive:
        assert archive["positions"].shape == (frames + 1, particles, 3)  # the start, then frames
    assert len(list((tmp_path / "objs").glob("*.obj"))) == frames + 1
    info = run("info", tmp_path / "f.state")
    assert info.returncode == 0
    assert f"frame {frames}, time {frames / fps:g} s, {particles} particles" in info.stdout
    assert "checksum ok" in info.stdout


@pytest.mark.skipif(not ALEMBIC_TOOLS, reason="Alembic's abcls/abctree are not on PATH")
def test_alembic_output_reads_back_with_the_run_frame_rate(scene, tmp_path):
    frames, fps = 4, 24
    cache = tmp_path / "small.abc"
    assert run("run", scene, "--frames", frames, "--fps", fps, "--abc", cache).returncode == 0
    tree = subprocess.run(["abctree", str(cache)], capture_output=True, text=True).stdout
    assert "sheet" in tree
    timing = subprocess.run(["abcls", "-t", str(cache)], capture_output=True, text=True).stdout
    step, count = re.findall(r"Time per cycle: (\S+)\s*Max Num Samples: (\d+)", timing)[-1]
    assert float(step) == pytest.approx(1 / fps, rel=1e-5)
    assert int(count) == frames + 1
    info = run("info", cache)
    assert info.returncode == 0
    assert f"{frames + 1} samples" in info.stdout and "(24 fps)" in info.stdout


def on_a_terminal(*args):
    """Run the command with its standard output on a pseudo-terminal; returns what it showed."""
    primary, secondary = pty.openpty()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OMP_NUM_THREADS="1", COLUMNS="100")
    try:
        done = subprocess.run(velmar_command() + [str(a) for a in args],
                              stdout=secondary, stderr=subprocess.PIPE, env=env, timeout=120)
        os.close(secondary)
        chunks = []
        while True:
            try:
                chunk = os.read(primary, 65536)
            except OSError:  # the terminal's other end is closed: all is read
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(primary)
    assert done.returncode == 0, done.stderr
    return b"".join(chunks).decode(errors="replace")


def test_progress_bar_on_a_terminal(scene):
    text = on_a_terminal("run", scene, "--frames", "5")
    assert "/5 frames" in text and "ms/frame" in text and "ETA" in text
    assert "small: 5 frames" in text


def test_preview_progress_covers_drawing_and_writing(scene, tmp_path):
    text = on_a_terminal("preview", scene, "--frames", "4", "--every", "2", "--size", "64x48",
                         "-o", tmp_path / "p.png", "--gif", tmp_path / "a.gif")
    # The PNG's picture and file, three animation pictures, the GIF file.
    assert "small: drawing" in text and "/6 steps" in text and "6/6 steps" in text
    assert "writing a.gif" in text


def test_version():
    done = run("--version")
    assert done.returncode == 0 and done.stdout.strip() == f"velmar {velmar.__version__}"


@pytest.mark.parametrize("args, code, message", [
    (["run", "{tmp}/missing.json", "--frames", "2"], 3, "no such file"),
    (["run", "{tmp}/broken.json", "--frames", "2"], 3, "cannot load scene"),
    (["run", "no_such_example", "--frames", "2"], 3, "examples: carried"),
    (["run", "{scene}", "--frames", "-2"], 2, "--frames"),
    (["run", "{scene}", "--frames", "ten"], 2, "--frames"),
    (["run", "{scene}", "--frames", "2", "--fps", "nan"], 2, "--fps"),
    (["run", "{scene}", "--frames", "2", "--fps", "0"], 2, "--fps"),
    (["run", "{scene}", "--frames", "2", "--abc", "{tmp}/no/folder.abc"], 4, "does not exist"),
    (["run", "{blowup}", "--frames", "5"], 1, "blew up"),
    (["presets", "tweed"], 3, "unknown preset 'tweed'"),
    (["presets", "drape"], 3, "'drape' is an example scene, not a material preset: "
                              "`velmar info drape` describes it"),
    (["info", "{tmp}/missing.state"], 3, "no such file"),
    (["info", "{tmp}/broken.json"], 3, "not valid JSON"),
    (["info", "{tmp}/short.state"], 3, "corrupted state file"),
    (["preview", "{scene}", "-o", "{tmp}/x.png", "--size", "10x10"], 2, "--size"),
    (["preview", "{scene}"], 2, "-o out.png"),
    (["frobnicate"], 2, "invalid choice"),
])
def test_errors_have_a_message_and_an_exit_code(args, code, message, scene, tmp_path):
    (tmp_path / "broken.json").write_text('{"type": "scene", "fabrics": [')
    (tmp_path / "short.state").write_bytes(b"BROVA\x00\x02")
    blowup = dict(SMALL_SCENE, physics={"substeps": 2, "gravity": [0, -1e308, 0]},
                  colliders=[])
    (tmp_path / "blowup.json").write_text(json.dumps(blowup))
    names = {"tmp": tmp_path, "scene": scene, "blowup": tmp_path / "blowup.json"}
    out = run(*[a.format(**names) for a in args])
    assert out.returncode == code, out.stderr
    assert message in out.stderr
    assert "Traceback" not in out.stderr


def test_info_tells_a_damaged_or_cut_state_file(scene, tmp_path):
    assert run("run", scene, "--frames", 1, "--state", tmp_path / "s.state").returncode == 0
    data = bytearray((tmp_path / "s.state").read_bytes())
    data[-1] ^= 1
    (tmp_path / "damaged.state").write_bytes(bytes(data))
    (tmp_path / "cut.state").write_bytes(bytes(data[:120]))
    damaged = run("info", tmp_path / "damaged.state")
    assert damaged.returncode == 0 and "checksum WRONG (the file is damaged)" in damaged.stdout
    assert "ball: sphere at (0, 0.35, 0), friction 0.4" in damaged.stdout
    cut = run("info", tmp_path / "cut.state")
    assert cut.returncode == 0 and "120 bytes" in cut.stdout
    assert cut.stdout.splitlines()[1:] == ["  (the file ends early: the rest cannot be read)"]


def test_info_describes_scenes_presets_and_archives(scene, tmp_path):
    scene_info = run("info", scene)
    assert scene_info.returncode == 0
    assert "sheet: grid 10 x 10, spacing 0.1 m" in scene_info.stdout
    assert "ball: sphere" in scene_info.stdout
    preset = run("info", "denim")
    assert preset.returncode == 0 and "density" in preset.stdout
    np.savez_compressed(tmp_path / "a.npz", positions=np.zeros((2, 5, 3), np.float32))
    archive = run("info", tmp_path / "a.npz")
    assert "positions: float32 (2, 5, 3)" in archive.stdout


def test_presets_lists_materials_and_examples():
    out = run("presets")
    assert out.returncode == 0
    for name in velmar.presets.names() + velmar.presets.examples():
        assert re.search(rf"^\s+{name}\b", out.stdout, re.M), name
    shown = run("presets", "silk")
    expected = json.loads(velmar.presets.path("silk").read_text())
    assert f"density               {expected['density']}" in shown.stdout


def test_a_preset_is_shown_with_units_as_the_loader_reads_it(tmp_path):
    silk = json.loads(velmar.presets.path("silk").read_text())
    shown = run("presets", "silk").stdout
    kes = silk["fabric"]["bending_rigidity"] / 9.80665e-5  # N*m per gf*cm^2/cm
    for line in (f"density               {silk['density']} kg/m^2",
                 f"weight                {1000 * silk['density']:g} g/m^2",
                 f"stretch stiffness     {silk['fabric']['stretch_stiffness']:.0f} N/m",
                 f"bending rigidity      {kes:.3f} gf*cm^2/cm",
                 f"max strain            {100 * silk['fabric']['max_strain']:g} %"):
        assert line in shown, (line, shown)
    # A weft value left out follows the warp value; a null strain limit is no limit.
    doc = {"type": "material", "compliance": {}, "fabric": {
        "stretch_stiffness": 100, "bending_rigidity": 9.80665e-5, "bending_rigidity_weft": 0,
        "max_strain": None}}
    (tmp_path / "m.json").write_text(json.dumps(doc))
    shown = run("info", str(tmp_path / "m.json")).stdout
    assert "stretch stiffness     100 N/m\n" in shown
    assert "bending rigidity      1.000 gf*cm^2/cm warp, 0.000 gf*cm^2/cm weft" in shown
    assert "max strain            no limit" in shown


# --- preview ----------------------------------------------------------------------------------


def cloth_mask(picture):
    """Pixels of the first cloth's colours: clearly red, unlike floor, sky and colliders."""
    rgb = picture[..., :3].astype(int)
    return (rgb[..., 0] > rgb[..., 1] + 50) & (rgb[..., 0] > rgb[..., 2] + 50)


def test_preview_png_shows_the_cloth_over_its_collider(scene, tmp_path):
    from PIL import Image

    out = run("preview", scene, "--frames", 40, "-o", tmp_path / "p.png")
    assert out.returncode == 0, out.stderr
    picture = np.asarray(Image.open(tmp_path / "p.png").convert("RGB"))
    assert picture.shape == (360, 480, 3)
    cloth = cloth_mask(picture)
    rows, cols = np.nonzero(cloth)
    # One solid cloth-coloured region, well inside the picture and a good part of it.
    assert 0.05 < cloth.mean() < 0.7
    assert rows.min() > 0 and rows.max() < 359 and cols.min() > 0 and cols.max() < 479
    box = cloth[rows.min():rows.max() + 1, cols.min():cols.max() + 1]
    # A draped sheet in perspective fills about half its bounding box; one region means a
    # flood fill from any cloth pixel reaches nearly all of them (scattered pixels or a torn
    # sheet would not).
    assert box.mean() > 0.4
    from PIL import ImageDraw
    regions = Image.fromarray(np.where(cloth, 255, 0).astype(np.uint8)).copy()
    ImageDraw.floodfill(regions, (int(cols[0]), int(rows[0])), 128)
    assert (np.asarray(regions) == 128).sum() > 0.98 * cloth.sum()
    # The grey sphere shows beneath the cloth, and something other than sky and cloth fills
    # the rest (the floor).
    grey = (np.ptp(picture.astype(int), axis=2) < 12) & (picture[..., 0] < 140)
    assert grey[rows.max():, :].any()


def test_preview_animation_moves(scene, tmp_path):
    import imageio.v3 as iio

    out = run("preview", scene, "--frames", 12, "--every", 4, "--size", "160x120",
              "--gif", tmp_path / "a.gif")
    assert out.returncode == 0, out.stderr
    frames = iio.imread(tmp_path / "a.gif", index=None)
    assert frames.shape[:3] == (4, 120, 160)  # frames 0, 4, 8, 12
    first, last = cloth_mask(frames[0]), cloth_mask(frames[-1])
    assert first.any() and last.any()
    assert np.nonzero(last)[0].mean() > np.nonzero(first)[0].mean()  # the cloth fell


def test_gif_plays_at_the_frame_rate(scene, tmp_path):
    from PIL import Image, ImageSequence

    out = run("preview", scene, "--frames", 40, "--every", 1, "--fps", 30, "--size", "48x36",
              "--gif", tmp_path / "a.gif")
    assert out.returncode == 0, out.stderr
    with Image.open(tmp_path / "a.gif") as gif:
        total = sum(frame.info["duration"] for frame in ImageSequence.Iterator(gif))
    assert abs(total - 41 * 1000 / 30) <= 0.01 * 41 * 1000 / 30
