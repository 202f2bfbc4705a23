"""Files someone else wrote cannot take the machine: readers run in a watched child or are
bounded before reading, a USD stage reads nothing outside its folder, and every refusal is one
line with exit code 3."""

import json
import os
import signal
import time

import numpy as np
import pytest

import _velmar_core
import velmar
from velmar import cli
from velmar.recordings import isolation, readback


def one_line(capsys, argv, code=3):
    assert cli.main([str(a) for a in argv]) == code
    captured = capsys.readouterr()
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in captured.err, captured.err
    return lines[0]


# --- the watched child -------------------------------------------------------------------------


class Refused(Exception):
    pass


@pytest.mark.parametrize("function, args, limits, reason", [
    (bytearray, (8 << 30,), {"memory": 1 << 30}, "the reader used more than 1 GiB of memory"),
    (time.sleep, (30,), {"seconds": 1}, "the reader ran longer than 1 s"),
    (signal.raise_signal, (signal.SIGSEGV,), {}, "the reader crashed (SIGSEGV)"),
    (int, ("seven",), {}, "ValueError: invalid literal for int() with base 10: 'seven'"),
])
def test_a_child_that_fails_ends_in_one_reason(function, args, limits, reason):
    started = time.monotonic()
    with pytest.raises(Refused) as caught:
        isolation.call(function, *args, failure=Refused, **limits)
    assert str(caught.value) == reason
    assert time.monotonic() - started < 20


def test_a_child_returns_its_result_and_raises_what_passes(capfd):
    assert isolation.call(divmod, 17, 5) == (3, 2)
    # What the child prints stays out of the caller's output.
    assert isolation.call(os.write, 2, b"chatter on stderr\n") == 18
    assert capfd.readouterr().err == ""
    with pytest.raises(ValueError, match="invalid literal"):
        isolation.call(int, "seven", passes=(ValueError,))


# --- USD stages from strangers -----------------------------------------------------------------

pxr = pytest.importorskip("pxr")

TRIANGLE = """
def Mesh "m" ({meta})
{{
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
}}
"""


def stage_text(header="", meta="", body=""):
    return (f"#usda 1.0\n({header})\n" + TRIANGLE.format(meta=meta) + body).encode()


@pytest.fixture
def stage_folder(tmp_path):
    """A stage's folder inside tmp_path, a secret file beside it and a FIFO in it."""
    folder = tmp_path / "stage"
    folder.mkdir()
    (tmp_path / "secret.usda").write_bytes(stage_text())
    (folder / "inside.usda").write_bytes(stage_text())
    os.mkfifo(folder / "fifo.usda")
    os.symlink(tmp_path / "secret.usda", folder / "link.usda")
    return folder


CLIP = ('\ndef Xform "clipped" (clips = {{ dictionary default = {{ asset[] assetPaths = '
        '[@{asset}@]\n string primPath = "/m"\n double2[] active = [(0, 0)] }} }})\n{{\n}}\n')

HOSTILE_STAGES = {
    "sublayer-outside": (stage_text("subLayers = [@../secret.usda@]"), "outside the stage's"),
    "sublayer-absolute": (stage_text("subLayers = [@/etc/passwd@]"), "outside the stage's"),
    "sublayer-proc": (stage_text("subLayers = [@/proc/self/environ@]"), "outside the stage's"),
    "sublayer-fifo": (stage_text("subLayers = [@./fifo.usda@]"), "not a regular file"),
    "sublayer-link-out": (stage_text("subLayers = [@./link.usda@]"), "outside the stage's"),
    "reference-outside": (stage_text(meta="references = @../secret.usda@"),
                          "outside the stage's"),
    "payload-fifo": (stage_text(meta="payload = @fifo.usda@"), "not a regular file"),
    "clip-outside": (stage_text(body=CLIP.format(asset="/etc/passwd")), "outside the stage's"),
    "expression": (stage_text('subLayers = [@`"${X}/secret.usda"`@]'), "an expression"),
    "invalid-utf8": (stage_text(meta='displayName = "XX"').replace(b"XX", b"\xff\xfe"),
                     "not valid UTF-8"),
}


@pytest.mark.parametrize("case", HOSTILE_STAGES)
@pytest.mark.parametrize("command", ["info", "preview"])
def test_hostile_stages_are_refused_in_one_line(stage_folder, capsys, case, command):
    data, reason = HOSTILE_STAGES[case]
    path = stage_folder / "hostile.usda"
    path.write_bytes(data)
    argv = [command, path] + (["-o", stage_folder / "out.png"] if command == "preview" else [])
    started = time.monotonic()
    line = one_line(capsys, argv)
    assert time.monotonic() - started < 30  # a FIFO is refused, never waited on
    assert line.startswith(f"velmar {command}: {path}: ") and reason in line, line
    assert "root:" not in line  # nothing of the files it named


def test_a_stage_reads_its_own_folders_layers(stage_folder, capsys):
    """Sublayers and references inside the folder, in subfolders too, compose as usual."""
    (stage_folder / "parts").mkdir()
    (stage_folder / "parts" / "more.usda").write_bytes(
        stage_text().replace(b'"m"', b'"s"').replace(b"(1, 0, 0), (0, 1, 0)",
                                                     b"(2, 0, 0), (0, 2, 0)"))
    path = stage_folder / "ok.usda"
    path.write_bytes(stage_text("subLayers = [@./parts/more.usda@]",
                                body='def "r" (references = @inside.usda@</m>)\n{\n}\n'))
    run = readback.load_recording(path)
    ranges = dict(zip(run.cloth_names, run.cloth_ranges.tolist()))
    assert sorted(ranges) == ["m", "r", "s"]
    first, end = ranges["s"]
    assert np.allclose(run.positions[0, first:end], [[0, 0, 0], [2, 0, 0], [0, 2, 0]])
    assert cli.main(["info", str(path)]) == 0
    assert "meshes: 3" in capsys.readouterr().out


def test_a_damaged_crate_cannot_take_the_machine(tmp_path, capsys):
    """Damaged binary stages end in one line whatever usd-core makes of them (each read in a
    child with limited memory and time)."""
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("flag"))
    good = tmp_path / "good.usdc"
    with sim.record(usd=good):
        sim.step(2)
    data = good.read_bytes()
    rng = np.random.default_rng(5)
    for k in range(12):
        damaged = bytearray(data)
        for at in rng.integers(0, len(data), size=8):
            damaged[at] = int(rng.integers(0, 256))
        path = tmp_path / f"damaged{k}.usdc"
        path.write_bytes(bytes(damaged))
        code = cli.main(["info", str(path)])
        captured = capsys.readouterr()
        assert code in (0, 3)
        assert len(captured.err.strip().splitlines()) == (code == 3), captured.err


# --- scenes whose work is not bounded by their size ----------------------------------------------


def write_scene(folder, velmar_section=None, thickness=0.02, fabric=None):
    scene = {"type": "scene", "name": "s", "physics": {"substeps": 1, "iterations": 1,
                                                       "collision": {"thickness": thickness}},
             "fabrics": [fabric or {"name": "sheet", "type": "grid", "rows": 4, "cols": 4,
                                    "spacing": 0.1, "translation": [0, 0.5, 0]}],
             "colliders": [{"type": "sphere", "name": "ball", "center": [0, 0, 0],
                            "radius": 0.2}],
             "velmar": velmar_section or {}}
    path = folder / "scene.json"
    path.write_text(json.dumps(scene))
    return path


def body_scene(folder, pattern):
    (folder / "frames").mkdir(exist_ok=True)
    for k in range(2):
        (folder / "frames" / f"walk_{k:04d}.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 0 1\n"
                                                              "f 1 2 3\n")
    return write_scene(folder, {"bodies": {"walker": {"obj_sequence": pattern}}})


@pytest.mark.parametrize("pattern, reason", [
    ("/*/*/*/*/*/*/*/*", "wildcards (* ? [ #) go in the file name"),
    ("frames/*/walk_0000.obj", "wildcards (* ? [ #) go in the file name"),
    ("../*.obj", "in the scene's folder"),
    ("/etc/*", "in the scene's folder"),
])
def test_a_scene_body_pattern_reads_one_folder_of_its_own(tmp_path, capsys, pattern, reason):
    path = body_scene(tmp_path, pattern)
    line = one_line(capsys, ["run", path, "--frames", "1"])
    assert f"body 'walker': " in line and reason in line, line


def test_a_scene_body_pattern_matches_its_frames(tmp_path):
    sim = velmar.Simulation.from_scene(body_scene(tmp_path, "frames/walk_####.obj"))
    assert isinstance(sim.colliders["walker"], _velmar_core.MeshCollider)


def test_too_many_files_in_a_sequence_are_refused_before_reading(tmp_path, monkeypatch):
    from velmar.simulation import bodies

    monkeypatch.setattr(bodies, "MAX_SEQUENCE_FILES", 1)
    with pytest.raises(ValueError, match="matches more than 1 files"):
        velmar.Simulation.from_scene(body_scene(tmp_path, "frames/walk_*.obj"))


@pytest.mark.parametrize("thickness", [0.31, 1.0, 1000.0])
def test_a_thickness_past_three_edges_is_refused(tmp_path, capsys, thickness):
    # The grid's edges: 24 of 0.1 m and 9 diagonals of 0.1414 m, so the median is 0.1 m.
    line = one_line(capsys, ["run", write_scene(tmp_path, thickness=thickness), "--frames", "1"])
    assert f"collision thickness {thickness:g} m is more than 3 times the median edge" in line
    assert "use at most 0.3 m" in line


def test_a_thickness_of_three_edges_runs(tmp_path):
    sim = velmar.Simulation.from_scene(write_scene(tmp_path, thickness=0.29))
    sim.step(1)


@pytest.mark.parametrize("section, reason", [
    ({"pins": [{"cloth": "sheet", "indices": [0, 1, 0]}]}, "index 0 of cloth 'sheet' is named twice"),
    ({"attachments": [{"cloth": "sheet", "indices": [3, 3], "collider": "ball"}]},
     "index 3 of cloth 'sheet' is named twice"),
    ({"pins": [{"cloth": "sheet", "indices": [0] * 10**6}]},
     "names 1000000 particles, more than the 16 of cloth 'sheet'"),
    ({"groups": {"sheet": {"g": [1] * 10**6}}}, "names 1000000 particles, more than the cloth's 16"),
    ({"groups": {"sheet": {"g": [1, 2, 1]}}}, "index 1 is named twice"),
])
def test_pins_attachments_and_groups_name_each_particle_once(tmp_path, capsys, section, reason):
    line = one_line(capsys, ["run", write_scene(tmp_path, section), "--frames", "1"])
    assert reason in line, line


def test_a_mesh_fabric_of_a_text_file_is_refused(tmp_path, capsys):
    (tmp_path / "notes.obj").write_text("these are notes, not a mesh\n")
    path = write_scene(tmp_path, fabric={"name": "shirt", "type": "mesh", "path": "notes.obj"})
    line = one_line(capsys, ["run", path, "--frames", "1"])
    assert "fabric 'shirt': notes.obj holds no vertices: not an OBJ mesh" in line


def test_a_reason_of_several_lines_is_said_in_one(tmp_path, capsys, monkeypatch):
    # The Alembic library's messages span lines ("...\nERROR: EXCEPTION:\n..."); a refusal
    # carrying one is still a single line.
    from velmar.cli import info

    def refuse(path, size):
        raise info.input_error(f"{path}: corrupted Alembic cache: Ogawa\nERROR: EXCEPTION:\n"
                               "  bad offset")

    monkeypatch.setattr(info, "_info_alembic", refuse)
    path = tmp_path / "cache.abc"
    path.write_bytes(b"Ogawa" + bytes(100))
    line = one_line(capsys, ["info", path])
    assert line.endswith("corrupted Alembic cache: Ogawa ERROR: EXCEPTION: bad offset")


def test_bounded_reads_refuse_before_reading(tmp_path):
    from velmar import files

    big = tmp_path / "big.json"
    big.write_bytes(b"x" * 101)
    with pytest.raises(files.FileRefused, match=r"101 bytes, more than the 100 a scene may"):
        files.read_regular(big, 100, "scene")
    os.mkfifo(tmp_path / "fifo")
    for read in (files.read_regular, files.read_head):
        with pytest.raises(files.FileRefused, match="not a regular file"):
            read(tmp_path / "fifo", 100, "scene")
    assert files.read_regular(big, 101, "scene") == b"x" * 101


def test_a_recording_that_is_a_fifo_is_refused_not_waited_on(tmp_path):
    import threading

    fifo = tmp_path / "run.npz"
    os.mkfifo(fifo)

    stop = threading.Event()

    def release():  # after 3 s, ends every wait of a reader on the FIFO, should one wait
        if stop.wait(3):
            return
        while not stop.wait(0.1):
            os.close(os.open(fifo, os.O_RDWR))  # a writer for a moment; never blocks

    threading.Thread(target=release, daemon=True).start()
    started = time.monotonic()
    try:
        with pytest.raises(readback.RecordingError, match="not a regular file"):
            readback.load_recording(fifo)
    finally:
        stop.set()
    assert time.monotonic() - started < 3
