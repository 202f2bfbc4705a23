"""Reading back what Velmar writes: preview draws recordings as recorded, info describes every
file and folder, and bad recordings end in one line with the input-error exit code."""

import json
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

from velmar import cli
from velmar.recordings import readback
from velmar.views.replay import frames_to_draw
from velmar.batch import RunSettings, execute_run, write_manifest
from velmar.batch import sweep_from_dict

KEYS = [[0, [0.0, 0.3, 0.0]], [6, [0.6, 0.3, 0.2]]]
SCENE = {
    "type": "scene", "name": "ball under a sheet",
    "physics": {"substeps": 3, "iterations": 2, "gravity": [0, -9.81, 0]},
    "fabrics": [{"name": "sheet", "type": "grid", "rows": 5, "cols": 6, "spacing": 0.1,
                 "translation": [-0.25, 0.8, -0.2], "rotation": [0.7071068, 0, 0, 0.7071068],
                 "pins": {"mode": "top_corners", "compliance": 1e-6, "threshold": 0.05}}],
    "colliders": [{"type": "sphere", "name": "ball", "center": [0, 0.3, 0], "radius": 0.2},
                  {"type": "plane", "name": "ground"}],
    "velmar": {"animations": {"ball": KEYS},
               "attachments": [{"cloth": "sheet", "indices": [0, 1], "collider": "ball"}]},
}


try:
    import pxr  # noqa: F401

    HAVE_USD = True
except ImportError:
    HAVE_USD = False
needs_usd = pytest.mark.skipif(not HAVE_USD, reason="usd-core (the usd extra) is not installed")


def ball_at(frame):
    """The keyframed ball's centre at ``frame``: linear between the two keys."""
    (f0, p0), (f1, p1) = KEYS
    t = min(max((frame - f0) / (f1 - f0), 0.0), 1.0)
    return (1 - t) * np.array(p0) + t * np.array(p1)


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    """A run's outputs, a sweep of two runs, and a failed run's folder."""
    root = tmp_path_factory.mktemp("readback")
    (root / "scene.json").write_text(json.dumps(SCENE))
    usd = ["--usd", str(root / "run.usdc")] if HAVE_USD else []
    assert cli.main(["run", str(root / "scene.json"), "--frames", "3", "--npz",
                     str(root / "run.npz"), "--obj-dir", str(root / "objs"), "--abc",
                     str(root / "run.abc"), *usd]) == 0
    sweep = sweep_from_dict({"sweep": {"scene": "scene.json", "frames": 6, "record_every": 2},
                             "parameters": {"substeps": [3, 4]}}, base_dir=root)
    (root / "sweep.toml").write_text('[sweep]\nscene = "scene.json"\nframes = 6\n'
                                     'record_every = 2\n[parameters]\nsubsteps = [3, 4]\n'
                                     'material = ["silk", "denim", "wool"]\n')
    out = root / "out"
    metas = [execute_run(run, sweep.scene_for(run), str(out), RunSettings(record_every=2))
             for run in sweep.runs]
    assert [m["status"] for m in metas] == ["ok", "ok"]
    write_manifest(out, metas)
    failed = root / "failed" / "0123456789ab"
    failed.mkdir(parents=True)
    (failed / "meta.json").write_text(json.dumps(dict(
        metas[0], id="0123456789ab", status="failed",
        reason="FloatingPointError: positions left the finite range")))
    return {"root": root, "out": out, "runs": [out / m["id"] for m in metas], "metas": metas}


def cloth_mask(picture, channel=0):
    """Pixels clearly of one colour channel: red (0) is the first cloth, blue (2) the second."""
    rgb = picture[..., :3].astype(int)
    others = [k for k in range(3) if k != channel]
    return ((rgb[..., channel] > rgb[..., others[0]] + 50)
            & (rgb[..., channel] > rgb[..., others[1]] + 40))


def square(x, size=1.0):
    return np.array([[x, 0, 0], [x + size, 0, 0], [x, size, 0], [x + size, size, 0]], float)


@pytest.fixture
def sliding(tmp_path):
    """A recording made by hand: a square slides along x, frames 0, 2, 4, 6 at 30 fps; a
    second square is folded flat (no area) until frame 4."""
    frames = np.array([0, 2, 4, 6])
    first = np.stack([square(2.0 * k) for k in range(4)])
    second = np.stack([square(2.0 * k + 0.2, 0.6) for k in range(4)]) + [0, 0, 0.5]
    second[:2, :, 1] = 0.0  # a line, not a square: nothing to draw
    path = tmp_path / "slide.npz"
    np.savez_compressed(path, positions=np.concatenate([first, second], axis=1).astype(np.float32),
                        frames=frames, times=frames / 30.0, fps=np.float64(30.0),
                        triangles=np.array([[0, 1, 3], [0, 3, 2], [4, 5, 7], [4, 7, 6]], np.int32),
                        cloth_names=np.array(["a", "b"]), cloth_ranges=np.array([[0, 4], [4, 8]]))
    return path


def test_an_npz_animation_plays_the_recorded_frames_at_their_pace(sliding, tmp_path, capsys):
    from PIL import Image, ImageSequence

    assert cli.main(["preview", str(sliding), "--gif", str(tmp_path / "a.gif"), "--every", "1",
                     "--size", "96x64"]) == 0
    assert capsys.readouterr().out == f"slide: wrote {tmp_path / 'a.gif'}\n"
    with Image.open(tmp_path / "a.gif") as gif:
        pictures = [np.asarray(f.convert("RGB")) for f in ImageSequence.Iterator(gif)]
        delays = [f.info["duration"] for f in ImageSequence.Iterator(gif)]
    assert len(pictures) == 4
    # Each picture stands for two frames at 30 fps.
    assert abs(sum(delays) - 4 * 2000 / 30) <= 10
    centres = [np.nonzero(cloth_mask(p))[1].mean() for p in pictures]
    assert centres == sorted(centres) and centres[-1] - centres[0] > 20


@pytest.mark.parametrize("frame, second_shown", [("0", False), ("4", True), (None, True)])
def test_a_still_shows_the_recorded_frame_asked_for(sliding, tmp_path, frame, second_shown):
    from PIL import Image

    args = ["preview", str(sliding), "-o", str(tmp_path / "p.png"), "--size", "96x64"]
    assert cli.main(args + (["--frame", frame] if frame else [])) == 0
    picture = np.asarray(Image.open(tmp_path / "p.png").convert("RGB"))
    assert cloth_mask(picture).any()
    assert cloth_mask(picture, channel=2).any() == second_shown


def test_a_batch_run_folder_reads_back_with_its_colliders_where_they_were(work):
    run = readback.load_recording(work["runs"][0])
    with np.load(work["runs"][0] / "positions.npz") as npz:
        np.testing.assert_array_equal(run.positions, npz["positions"])
    assert run.frames.tolist() == [2, 4, 6] and run.fps == 60.0
    assert run.cloth_names == ["sheet"] and run.name == work["metas"][0]["id"]
    assert run.meta["parameters"] == {"substeps": 3} and run.scene.name == "scene.json"
    shots = frames_to_draw(run, [0, 2])
    for shot, frame in zip(shots, (2, 6)):
        sheet, ball = shot.meshes
        np.testing.assert_array_equal(sheet.vertices, run.positions[[0, 2][frame == 6]])
        centre = (ball.vertices.min(axis=0) + ball.vertices.max(axis=0)) / 2
        np.testing.assert_allclose(centre, ball_at(frame), atol=1e-9)
        assert shot.planes  # the ground


def test_a_copied_run_folder_previews_without_the_sweep_that_made_it(work, tmp_path, capsys):
    from PIL import Image

    copy = tmp_path / "run"
    shutil.copytree(work["runs"][1], copy)
    (work["root"] / "scene.json").rename(work["root"] / "moved.json")  # no source scene needed
    try:
        assert cli.main(["preview", str(copy), "-o", str(tmp_path / "p.png"), "--frame", "4",
                         "--mp4", str(tmp_path / "a.mp4"), "--size", "64x48"]) == 0
    finally:
        (work["root"] / "moved.json").rename(work["root"] / "scene.json")
    assert capsys.readouterr().out.startswith("run: wrote")
    assert cloth_mask(np.asarray(Image.open(tmp_path / "p.png").convert("RGB"))).any()
    assert (tmp_path / "a.mp4").stat().st_size > 0


def test_an_npz_previews_among_the_colliders_of_the_scene_given(work, tmp_path, capsys):
    from PIL import Image

    npz, png = work["root"] / "run.npz", tmp_path / "p.png"
    bottom = []
    for extra in ([], ["--scene", str(work["root"] / "scene.json")]):
        assert cli.main(["preview", str(npz), "-o", str(png), "--size", "64x48", *extra]) == 0
        bottom.append(np.asarray(Image.open(png).convert("RGB"))[-1])
    assert capsys.readouterr().out.startswith("run: wrote")
    # Alone the cloth floats in the sky; among its colliders the ground fills the bottom.
    assert np.ptp(bottom[0].astype(int), axis=0).max() <= 2
    assert not np.array_equal(bottom[0], bottom[1])
    code = cli.main(["preview", str(npz), "-o", str(png), "--scene", "drape"])
    err = capsys.readouterr().err
    assert code == 3 and "builds 3600 particles, but run.npz recorded 30" in err
    code = cli.main(["preview", str(work["root"] / "scene.json"), "-o", str(png), "--scene",
                     "drape"])
    assert code == 2 and "--scene applies to recordings" in capsys.readouterr().err


@pytest.mark.parametrize("cache, tolerance", [
    ("run.abc", 1e-6), pytest.param("run.usdc", 1e-6, marks=needs_usd),
    ("objs", 1e-5)])  # the OBJ files hold six digits
def test_a_cache_reads_back_as_the_run_recorded_it(work, tmp_path, capsys, cache, tolerance):
    from PIL import Image

    read, npz = readback.load_recording(work["root"] / cache), readback.load_recording(
        work["root"] / "run.npz")
    np.testing.assert_allclose(read.positions, npz.positions, atol=tolerance)
    np.testing.assert_array_equal(read.frames, npz.frames)
    np.testing.assert_allclose(read.times, npz.times, rtol=1e-5)
    np.testing.assert_array_equal(read.triangles, npz.triangles)
    assert read.fps == pytest.approx(60.0) and read.cloth_names == ["sheet"]
    assert cli.main(["preview", str(work["root"] / cache), "-o", str(tmp_path / "c.png"),
                     "--size", "96x64"]) == 0
    assert capsys.readouterr().out == f"{Path(cache).stem}: wrote {tmp_path / 'c.png'}\n"
    assert cloth_mask(np.asarray(Image.open(tmp_path / "c.png").convert("RGB"))).any()


@needs_usd
def test_a_usd_stage_without_usd_core_names_the_extra(work, tmp_path, capsys, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "pxr", None)  # import pxr raises ImportError
    code = cli.main(["preview", str(work["root"] / "run.usdc"), "-o", str(tmp_path / "p.png")])
    err = capsys.readouterr().err
    assert code == 3 and "needs usd-core: pip install 'velmar[usd]'" in err
    assert err.count("\n") == 1 and not (tmp_path / "p.png").exists()


CENTIMETRE_STAGE = """#usda 1.0
(
    metersPerUnit = 0.01
    timeCodesPerSecond = 24
)
def Mesh "quad" {
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
    point3f[] points.timeSamples = {
        2: [(0, 0, 0), (100, 0, 0), (100, 100, 0), (0, 100, 0)],
        3: [(0, 0, 0), (100, 0, 0), (100, 0, 100), (0, 0, 100)] }
}
"""


@needs_usd
def test_a_foreign_usd_stage_reads_back_in_metres_at_its_rate(tmp_path):
    (tmp_path / "cm.usda").write_text(CENTIMETRE_STAGE)
    run = readback.load_recording(tmp_path / "cm.usda")
    assert run.cloth_names == ["quad"] and run.fps == 24.0
    np.testing.assert_array_equal(run.frames, [2, 3])
    np.testing.assert_allclose(run.times, [2 / 24, 3 / 24])
    np.testing.assert_allclose(run.positions[1], [[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]])
    np.testing.assert_array_equal(run.triangles, [[0, 1, 2], [0, 2, 3]])  # the quad as a fan


def test_an_obj_sequence_keeps_its_frame_rate(work, tmp_path, capsys):
    assert cli.main(["run", str(work["root"] / "scene.json"), "--frames", "2", "--fps", "24",
                     "--obj-dir", str(tmp_path / "objs")]) == 0
    run = readback.load_recording(tmp_path / "objs")
    assert run.fps == 24.0
    np.testing.assert_allclose(run.times, [0, 1 / 24, 2 / 24], rtol=1e-5)
    assert "3 files, 1 cloth, 24 fps" in info(capsys, tmp_path / "objs")


def test_a_cache_without_the_scenes_helpers_previews_among_its_colliders(tmp_path, capsys):
    """The curtain's rings have no faces, so its cache holds the curtain alone: the scene's
    cloths are matched by name, and a scene without that cloth is refused."""
    from PIL import Image

    cache, png = tmp_path / "c.abc", tmp_path / "c.png"
    assert cli.main(["run", "curtain", "--frames", "1", "--abc", str(cache)]) == 0
    run = readback.load_recording(cache)
    assert run.cloth_names == ["curtain"]
    bottom = []
    for extra in ([], ["--scene", "curtain"]):
        assert cli.main(["preview", str(cache), "-o", str(png), "--size", "64x48", *extra]) == 0
        bottom.append(np.asarray(Image.open(png).convert("RGB"))[-1])
    assert not np.array_equal(bottom[0], bottom[1])  # the ground is drawn under the curtain
    capsys.readouterr()
    assert cli.main(["preview", str(cache), "-o", str(png), "--scene", "drape"]) == 3
    assert "but c.abc recorded" in capsys.readouterr().err


def alembic_without_meshes(tmp_path):
    import _velmar_core as core

    exporter = core.AlembicExporter()
    assert exporter.open(str(tmp_path / "none.abc"), [], np.zeros((1, 3)), [], [])
    exporter.close()
    return tmp_path / "none.abc"


def truncated(path, tmp_path):
    data = path.read_bytes()
    cut = tmp_path / ("cut" + path.suffix)
    cut.write_bytes(data[:len(data) // 2])
    return cut


def obj_sequence_missing_a_frame(work, tmp_path):
    folder = shutil.copytree(work["root"] / "objs", tmp_path / "objs")
    for frame in range(3):
        shutil.copy(folder / f"sheet_{frame:05d}.obj", folder / f"second_{frame:05d}.obj")
    return folder


def obj_sequence_changing_mesh(work, tmp_path):
    folder = shutil.copytree(work["root"] / "objs", tmp_path / "objs")
    last = folder / "sheet_00003.obj"
    last.write_text("".join(line for line in last.read_text().splitlines(keepends=True)
                            if not line.startswith("f ")))
    return folder


BAD_RECORDINGS = {
    "truncated NPZ": (lambda w, t: truncated(w["root"] / "run.npz", t), "corrupted NumPy archive"),
    "not an NPZ": (lambda w, t: (t / "x.npz").write_text("positions") and t / "x.npz",
                   "not a NumPy archive"),
    "truncated Alembic": (lambda w, t: truncated(w["root"] / "run.abc", t),
                          "is an incomplete Alembic cache"),
    "not Alembic": (lambda w, t: (t / "x.abc").write_text("Ogawa?") and t / "x.abc",
                    "is not an Alembic (Ogawa) cache"),
    "Alembic without meshes": (lambda w, t: alembic_without_meshes(t),
                               "holds no polygon mesh with samples"),
    "truncated USD": (lambda w, t: truncated(w["root"] / "run.usdc", t), "corrupted USD stage"),
    "USD without meshes": (lambda w, t: (t / "e.usda").write_text("#usda 1.0\n") and t / "e.usda",
                           "holds no mesh"),
    "USD of no size": (lambda w, t: (t / "z.usda").write_text(
        CENTIMETRE_STAGE.replace("metersPerUnit = 0.01", "metersPerUnit = 0")) and t / "z.usda",
                       "its metersPerUnit (0) is not > 0"),
    "OBJ cloths at other frames": (lambda w, t: obj_sequence_missing_a_frame(w, t),
                                   "cloth 'second' has frames 0 to 2, every 1, cloth 'sheet' "
                                   "frames 0 to 3, every 1: not one run's sequence"),
    "OBJ mesh changes": (lambda w, t: obj_sequence_changing_mesh(w, t),
                         "its mesh differs from the sequence's first (sheet_00000.obj)"),
    "empty folder": (lambda w, t: t / "empty", "empty folder"),
    "sweep output folder": (lambda w, t: w["out"], "the output folder of a sweep (2 runs)"),
    "failed run": (lambda w, t: w["root"] / "failed" / "0123456789ab",
                   "the run failed and recorded no positions: FloatingPointError"),
    "no positions": (lambda w, t: np.savez(t / "y.npz", frames=np.arange(3)) or t / "y.npz",
                     "no 'positions' array"),
    "triangles beyond": (lambda w, t: np.savez(t / "z.npz", positions=np.zeros((2, 3, 3)),
                                               triangles=np.array([[0, 1, 3]])) or t / "z.npz",
                         "'triangles' name particles outside the 3 recorded"),
}


@pytest.mark.parametrize("case", [pytest.param(case, marks=needs_usd) if "USD" in case else case
                                  for case in BAD_RECORDINGS])
def test_bad_recordings_end_in_one_line_and_exit_3(work, tmp_path, capsys, case):
    (tmp_path / "empty").mkdir()
    make, message = BAD_RECORDINGS[case]
    source = make(work, tmp_path)
    code = cli.main(["preview", str(source), "-o", str(tmp_path / "p.png")])
    err = capsys.readouterr().err
    assert code == 3 and message in err and err.count("\n") == 1, err
    assert not (tmp_path / "p.png").exists()


@pytest.mark.parametrize("args, message", [
    (["--frame", "3"], "frame 3 is not recorded (frames 0 to 6, every 2)"),
    (["--frames", "10"], "--frames applies to scenes"),
    (["--state", "s.state", "--engine-units"], "--state and --engine-units apply to scenes"),
])
def test_scene_options_and_frames_not_recorded_are_usage_errors(sliding, tmp_path, capsys, args,
                                                                message):
    code = cli.main(["preview", str(sliding), "-o", str(tmp_path / "p.png"), *args])
    assert code == 2 and message in capsys.readouterr().err


# --- info ------------------------------------------------------------------------------------


def info(capsys, path):
    code = cli.main(["info", str(path)])
    captured = capsys.readouterr()
    assert code == 0, captured.err
    return captured.out


def test_info_describes_a_run_its_batch_and_their_files(work, capsys):
    root, out = work["root"], work["out"]
    first = work["metas"][0]
    text = info(capsys, root / "run.npz")
    assert "positions: float32 (4, 30, 3)" in text  # the member list stays
    assert "Velmar recording of frames 0 to 3, every 1 (4) at 60 fps, 0.05 s; 30 particles, " \
           "40 triangles" in text and "cloths: sheet (30 particles)" in text

    obj = root / "objs" / "sheet_00003.obj"
    text = info(capsys, obj)
    assert "vertices: 30, UVs (vt): 30" in text and "faces: 40 (triangles)" in text
    with np.load(root / "run.npz") as npz:
        last = npz["positions"][-1]
    low, high = last.min(axis=0), last.max(axis=0)
    assert f"bounds: ({low[0]:g}, " in text and f"to ({high[0]:g}, " in text
    assert "sheet: frames 0 to 3, every 1" in info(capsys, root / "objs")

    text = info(capsys, root / "run.abc")
    assert "Alembic cache (Ogawa)" in text and "written by Velmar" in text
    assert "time sampling 1: 4 samples, uniform, every 0.0166667 s (60 fps), from 0 s" in text
    assert "/sheet_xform/sheet_mesh: PolyMesh, 30 vertices, 40 faces, 4 samples (0 to 0.05 " \
           "s), with uv, N, velocities" in text

    text = info(capsys, root / "sweep.toml")
    assert "6 runs (grid), base scene scene.json" in text
    assert "6 frames at 60 fps, positions every 2 frames, Alembic no" in text
    assert "substeps: 3, 4" in text and "material: silk, denim, wool" in text

    text = info(capsys, out / first["id"] / "meta.json")
    assert f"batch run {first['id']} (run 0 of its sweep), ok" in text
    assert "parameters: substeps=3" in text and "6 frames at 60 fps, 3 recorded (every 2)" in text

    text = info(capsys, out / first["id"])
    assert "batch run folder" in text and "Velmar recording of frames 2 to 6, every 2 (3)" in text

    text = info(capsys, out)
    assert "batch output folder, 2 runs: 2 ok" in text and "manifest: manifest.parquet" in text
    assert all(m["id"] in text for m in work["metas"])

    assert "batch manifest, 2 runs: 2 ok" in info(capsys, out / "manifest.parquet")


def test_info_shows_what_the_layer_applies_to_a_scene(work, capsys):
    text = info(capsys, work["root"] / "scene.json")
    assert "pins:\n    sheet: top_corners, compliance 1e-06, threshold 0.05 m" in text
    assert "attachments: 1\n    sheet 2 listed particles held by ball" in text
    assert "ball: 2 keyframes, frames 0 to 6, from (0, 0.3, 0) to (0.6, 0.3, 0.2)" in text
    text = info(capsys, "sleeve")
    assert "seams: 2\n    front top edge (50 particles) to back top edge (50 particles)" in text


def test_info_describes_pictures(tmp_path, capsys):
    from PIL import Image

    frames = [Image.new("RGB", (20, 10), (k * 40, 0, 0)) for k in range(5)]
    frames[0].save(tmp_path / "a.gif", save_all=True, append_images=frames[1:], duration=50)
    text = info(capsys, tmp_path / "a.gif")
    assert "GIF picture, 20x10" in text and "5 frames, 0.25 s, 20 frames per second" in text


def damaged_gif():
    import io

    from PIL import Image

    frames = [Image.new("RGB", (20, 10), (k * 40, 0, 0)) for k in range(5)]
    stream = io.BytesIO()
    frames[0].save(stream, format="GIF", save_all=True, append_images=frames[1:], duration=50)
    return stream.getvalue()[:-40]


@pytest.mark.parametrize("name, content, message", [
    ("cut.gif", damaged_gif(), "corrupted picture"),
    ("cut.npz", lambda work: (work["root"] / "run.npz").read_bytes()[:-200],
     "corrupted NumPy archive"),
    ("cut.abc", lambda work: (work["root"] / "run.abc").read_bytes()[:-200],
     "is an incomplete Alembic cache"),
    ("bad.obj", "v 0 0 0\nv 1 0 0\nf 1 2 3\n", "a face names vertex 3, the file has 2"),
    ("short.obj", "v 0 0 0\nf 1 1\n", "line 2: a face of 2 corners"),
    ("sweep.toml", "[sweep]\nscene = \"scene.json\"\n[parameters]\nsubsteps = [0]\n",
     "unusable sweep file"),
    ("plain", None, "not a folder Velmar writes"),
    ("empty", None, "empty folder"),
    ("x.npz", "text", "not a NumPy archive"),
    ("scene.json", {"velmar": {"seams": "sheet"}}, '"seams" must be a list of objects'),
])
def test_info_of_bad_files_is_one_line_and_exit_3(work, tmp_path, capsys, name, content,
                                                    message):
    path = tmp_path / name
    if name == "plain":
        path.mkdir()
        (path / "notes.txt").write_text("hello")
    elif name == "empty":
        path.mkdir()
    elif isinstance(content, dict):
        path.write_text(json.dumps(dict(SCENE, **content)))
    elif callable(content):
        path.write_bytes(content(work))
    elif isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    (tmp_path / "scene.json").exists() or (tmp_path / "scene.json").write_text(json.dumps(SCENE))
    code = cli.main(["info", str(path)])
    err = capsys.readouterr().err
    assert code == 3 and message in err and err.count("\n") == 1, err


def test_a_truncated_member_of_a_recording_is_an_input_error(work, tmp_path, capsys):
    # The archive's directory is whole, but the positions' data is cut short.
    source = work["root"] / "run.npz"
    broken = tmp_path / "broken.npz"
    with zipfile.ZipFile(source) as archive, zipfile.ZipFile(broken, "w") as out:
        for item in archive.infolist():
            data = archive.read(item)
            out.writestr(item.filename, data[:len(data) // 2] if "positions" in
                         item.filename else data)
    code = cli.main(["preview", str(broken), "-o", str(tmp_path / "p.png")])
    err = capsys.readouterr().err
    assert code == 3 and "corrupted NumPy archive" in err and err.count("\n") == 1


def test_readback_of_an_npz_has_the_keys_of_both_writers(work):
    run = readback.load_recording(work["root"] / "run.npz")
    with np.load(work["root"] / "run.npz") as npz:
        assert run.frames.tolist() == npz["frames"].tolist() == [0, 1, 2, 3]
        np.testing.assert_array_equal(run.triangles, npz["triangles"])
    assert run.scene is None and run.meta is None and Path(run.path).stem == run.name


def test_the_pipeline_example_reads_back_what_it_wrote(tmp_path):
    script = Path(__file__).resolve().parent.parent / "examples" / "pipeline.py"
    done = subprocess.run([sys.executable, str(script), "--frames", "3", "--out",
                           str(tmp_path / "p")], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = dict(line.split(None, 1) for line in done.stdout.splitlines())
    for kind in ("abc", "obj_dir") + (("usd",) if HAVE_USD else ()):
        assert lines[kind].startswith("4 frames at 60 fps, cloths flag"), done.stdout
    difference = float(lines["obj_dir"].rsplit(" ", 2)[-2])
    assert difference < 1e-5 and "difference from the NPZ 0.00e+00 m" in lines["abc"]
    assert (tmp_path / "p" / "flag.gif").stat().st_size > 0


def test_a_fifo_named_as_an_obj_frame_is_passed_over(work, tmp_path):
    """Nothing waits on a FIFO put among the files: it is not one of the sequence's."""
    import os

    folder = shutil.copytree(work["root"] / "objs", tmp_path / "objs")
    os.mkfifo(folder / "sheet_00009.obj")
    outputs = []
    for command in (["info", str(folder)],
                    ["preview", str(folder), "-o", str(tmp_path / "p.png"), "--size", "32x24"]):
        done = subprocess.run([sys.executable, "-m", "velmar", *command], capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    assert "sheet: frames 0 to 3, every 1" in outputs[0]
