"""USD export: the stage usd-core reads back holds the run the NPZ holds, UVs and all, and a
USD target that cannot be written leaves what was there."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import velmar
from test_hostile_layer import sigint_by_default
from velmar import cli

pxr = pytest.importorskip("pxr")
from pxr import Sdf, Usd, UsdGeom  # noqa: E402

# Two quads and a pentagon side by side in the y = 1 plane (x to the right, z back). The
# quads' UVs are (x / 2 + 10 * face, z / 3): the vertices they share carry two UVs, a seam.
# The pentagon's UV is (x, z) + 20 and it names its corners from the end (negative indices).
PANEL_OBJ = """\
v 0 1 0
v 1 1 0
v 2 1 0
v 0 1 1
v 1 1 1
v 2 1 1
v 3 1 0
v 3.5 1 0.5
v 3 1 1
vt 0 0
vt 0.5 0
vt 0 0.333333
vt 0.5 0.333333
vt 10.5 0
vt 11 0
vt 10.5 0.333333
vt 11 0.333333
vt 22 20
vt 23 20
vt 23.5 20.5
vt 23 21
vt 22 21
f 1/1 2/2 5/4 4/3
f 2/5 3/6 6/8 5/7
f -7/-5 -3/-4 -2/-3 -1/-2 -4/-1
"""


def expected_panel_uv(point, face_centroid_x):
    x, _, z = point
    if face_centroid_x < 1:
        return (x / 2, z / 3)
    if face_centroid_x < 2:
        return (x / 2 + 10, z / 3)
    return (x + 20, z + 20)


@pytest.fixture
def scene(tmp_path):
    (tmp_path / "panel.obj").write_text(PANEL_OBJ)
    # The same panel without UVs: its mesh gets none.
    (tmp_path / "bare.obj").write_text(
        "".join(line + "\n" for line in PANEL_OBJ.splitlines() if not line.startswith("vt"))
        .replace("f 1/1 2/2 5/4 4/3", "f 1 2 5 4").replace("f 2/5 3/6 6/8 5/7", "f 2 3 6 5")
        .replace("f -7/-5 -3/-4 -2/-3 -1/-2 -4/-1", "f -7 -3 -2 -1 -4"))
    doc = {
        "type": "scene", "name": "three cloths",
        "physics": {"substeps": 4, "iterations": 2, "gravity": [0, -9.81, 0]},
        "fabrics": [
            {"name": "sheet", "type": "grid", "rows": 4, "cols": 6, "spacing": 0.1,
             "translation": [-2, 1, 0]},
            {"name": "panel", "type": "mesh", "path": "panel.obj"},
            {"name": "bare", "type": "mesh", "path": "bare.obj", "translation": [0, 0, 3]},
        ],
        "colliders": [{"type": "plane", "name": "ground"}],
    }
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(doc))
    return path


def meshes(stage):
    return {prim.GetName(): UsdGeom.Mesh(prim) for prim in stage.GetDefaultPrim().GetChildren()}


def test_the_stage_holds_the_run_the_npz_holds(scene, tmp_path, capsys):
    frames, fps = 5, 24
    assert cli.main(["run", str(scene), "--frames", str(frames), "--fps", str(fps),
                     "--usd", str(tmp_path / "run.usdc"), "--npz",
                     str(tmp_path / "run.npz")]) == 0
    assert "run.usdc" in capsys.readouterr().out
    assert (tmp_path / "run.usdc").read_bytes().startswith(b"PXR-USDC")
    stage = Usd.Stage.Open(str(tmp_path / "run.usdc"))
    assert stage.GetTimeCodesPerSecond() == fps and stage.GetFramesPerSecond() == fps
    assert (stage.GetStartTimeCode(), stage.GetEndTimeCode()) == (0, frames)
    assert UsdGeom.GetStageUpAxis(stage) == UsdGeom.Tokens.y
    assert UsdGeom.GetStageMetersPerUnit(stage) == 1.0
    found = meshes(stage)
    with np.load(tmp_path / "run.npz") as npz:
        assert list(found) == list(npz["cloth_names"])
        for name, (first, end) in zip(npz["cloth_names"], npz["cloth_ranges"]):
            mesh = found[name]
            triangles = npz["triangles"][(npz["triangles"] >= first).all(axis=1)
                                         & (npz["triangles"] < end).all(axis=1)]
            assert list(mesh.GetFaceVertexCountsAttr().Get()) == [3] * len(triangles)
            np.testing.assert_array_equal(np.array(mesh.GetFaceVertexIndicesAttr().Get()),
                                          (triangles - first).ravel())
            points = mesh.GetPointsAttr()
            assert [int(t) for t in points.GetTimeSamples()] == list(npz["frames"])
            for k, frame in enumerate(npz["frames"]):
                np.testing.assert_array_equal(np.array(points.Get(int(frame))),
                                              npz["positions"][k, first:end])
                normals = np.array(mesh.GetNormalsAttr().Get(int(frame)))
                assert normals.shape == (end - first, 3)
                np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1, atol=1e-5)
        rest = npz["positions"][0]
        ranges = dict(zip(npz["cloth_names"], npz["cloth_ranges"]))

    # The grid's UVs run across it: 0 to 1 along x (columns) and y (rows).
    st = UsdGeom.PrimvarsAPI(found["sheet"]).GetPrimvar("st")
    assert st.GetInterpolation() == UsdGeom.Tokens.vertex
    assert st.GetTypeName() == Sdf.ValueTypeNames.TexCoord2fArray
    first, end = ranges["sheet"]
    grid = rest[first:end]
    span = grid.max(axis=0) - grid.min(axis=0)
    expected = (grid[:, :2] - grid[:, :2].min(axis=0)) / span[:2]
    np.testing.assert_allclose(np.array(st.Get()), expected, atol=1e-6)

    # The panel's UVs come from its file, face by face, across the seam and the pentagon.
    st = UsdGeom.PrimvarsAPI(found["panel"]).GetPrimvar("st")
    assert st.GetInterpolation() == UsdGeom.Tokens.faceVarying
    corners = np.array(st.ComputeFlattened()).reshape(-1, 3, 2)
    first, end = ranges["panel"]
    indices = np.array(found["panel"].GetFaceVertexIndicesAttr().Get()).reshape(-1, 3)
    assert len(indices) == 2 + 2 + 3
    for triangle, uvs in zip(indices, corners):
        points = rest[first:end][triangle]
        centroid = points[:, 0].mean()
        for point, uv in zip(points, uvs):
            np.testing.assert_allclose(uv, expected_panel_uv(point, centroid), atol=1e-5)
    assert not UsdGeom.PrimvarsAPI(found["bare"]).GetPrimvar("st").IsDefined()
    # The panel lies flat at the start and its faces wind clockwise seen from +y.
    np.testing.assert_allclose(np.array(found["panel"].GetNormalsAttr().Get(0)),
                               np.tile([0, -1, 0], (9, 1)), atol=1e-6)


def test_info_lists_the_meshes_of_a_stage(scene, tmp_path, capsys):
    assert cli.main(["run", str(scene), "--frames", "2", "--fps", "24", "--usd",
                     str(tmp_path / "run.usda")]) == 0
    capsys.readouterr()
    assert cli.main(["info", str(tmp_path / "run.usda")]) == 0
    text = capsys.readouterr().out
    assert "USD stage (text)" in text and "time codes 0 to 2 at 24 per second" in text
    assert "/Cloths/sheet: 24 points, 30 faces, 3 time samples, UVs, normals" in text
    assert "/Cloths/bare: 9 points, 7 faces, 3 time samples, normals" in text
    cut = tmp_path / "cut.usda"
    cut.write_text((tmp_path / "run.usda").read_text()[:2000])
    assert cli.main(["info", str(cut)]) == 3
    err = capsys.readouterr().err
    assert "cut.usda: corrupted USD stage: Failed to open layer" in err and err.count("\n") == 1


def test_text_stages_and_cloth_names_that_are_no_prim_names(tmp_path):
    sim = velmar.Simulation(fps=30.0, engine_units=True)
    sim.add_grid_cloth("front panel", 2, 3, 0.1)
    sim.add_grid_cloth("front/panel", 2, 2, 0.1, origin=(1, 0, 0))
    with sim.record(usd=tmp_path / "run.usda"):
        sim.step(2)
    assert (tmp_path / "run.usda").read_text().startswith("#usda")
    stage = Usd.Stage.Open(str(tmp_path / "run.usda"))
    shown = {name: mesh.GetPrim().GetDisplayName() for name, mesh in meshes(stage).items()}
    assert shown == {"front_panel": "front panel", "front_panel_2": "front/panel"}
    points = meshes(stage)["front_panel_2"].GetPointsAttr().Get(2)
    np.testing.assert_allclose(np.array(points), sim.cloth_positions("front/panel"),
                               rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("target, message", [
    ("missing/run.usdc", "does not exist"),
    ("folder.usdc", "is a folder"),
    ("run.abc", "ends in .usd, .usdc (binary) or .usda (text)"),
    ("no-usd-core", "pip install 'velmar[usd]'"),
])
def test_usd_targets_that_cannot_be_written_are_refused_before_the_run(
        scene, tmp_path, capsys, monkeypatch, target, message):
    (tmp_path / "folder.usdc").mkdir()
    if target == "no-usd-core":
        monkeypatch.setitem(sys.modules, "pxr", None)
        target = "run.usdc"
    before = sorted(os.listdir(tmp_path))
    code = cli.main(["run", str(scene), "--frames", "100000", "--usd", str(tmp_path / target)])
    err = capsys.readouterr().err
    assert code == 4 and message in err and err.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == before


def test_a_refused_usd_target_starts_no_other_file(tmp_path):
    sim = velmar.Simulation(engine_units=True)
    sim.add_grid_cloth("sheet", 3, 3, 0.1)
    with pytest.raises(velmar.ExportError, match="ends in .usd, .usdc"):
        sim.record(npz=tmp_path / "run.npz", usd=tmp_path / "run.txt")
    assert os.listdir(tmp_path) == [] and not sim._recordings


@pytest.fixture
def old_stage(tmp_path):
    path = tmp_path / "run.usdc"
    path.write_bytes(b"the cache of yesterday")
    path.chmod(0o640)
    return path


@pytest.mark.parametrize("how", ["export fails", "run interrupted"])
def test_a_usd_file_that_is_not_finished_leaves_the_old_one(tmp_path, old_stage, monkeypatch,
                                                            how):
    sim = velmar.Simulation(engine_units=True)
    sim.add_grid_cloth("sheet", 3, 3, 0.1)
    recording = sim.record(usd=old_stage)
    sim.step(2)
    if how == "export fails":
        def full(layer, path, *args, **kwargs):
            raise OSError(28, "No space left on device")

        monkeypatch.setattr(Sdf.Layer, "Export", full)
        with pytest.raises(velmar.ExportError, match="No space left on device"):
            recording.close()
    else:
        recording.discard()
    assert old_stage.read_bytes() == b"the cache of yesterday"
    assert os.listdir(tmp_path) == ["run.usdc"]


@pytest.mark.parametrize("partial", [False, True])
def test_ctrl_c_keeps_the_old_stage_unless_the_frames_so_far_are_asked_for(scene, tmp_path,
                                                                           old_stage, partial):
    doc = json.loads(scene.read_text())
    doc["physics"].update(substeps=10000, iterations=20)  # frames that take a while each
    scene.write_text(json.dumps(doc))
    objs = tmp_path / "objs"
    process = subprocess.Popen(
        [sys.executable, "-m", "velmar.cli", "run", str(scene), "--frames", "1000", "--usd",
         str(old_stage), "--obj-dir", str(objs), *(["--partial"] if partial else [])],
        stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
        preexec_fn=sigint_by_default)
    try:
        deadline = time.monotonic() + 60
        while not (objs.is_dir() and any(objs.iterdir())):  # the recording has begun
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(1.0)  # the writers after the OBJ sequence are set up, the run is under way
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    finally:
        process.kill()  # a run that did not stop is not left behind
    assert process.returncode == 130 and err.startswith("velmar run: interrupted after "), err
    if partial:
        stage = Usd.Stage.Open(str(old_stage))
        assert stage.GetStartTimeCode() == 0 and list(meshes(stage)) == ["sheet", "panel",
                                                                            "bare"]
    else:
        assert old_stage.read_bytes() == b"the cache of yesterday"
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("through_link", [False, True])
def test_a_stage_replaces_the_old_file_with_its_permissions(tmp_path, old_stage, through_link):
    target = old_stage
    if through_link:
        target = tmp_path / "latest.usdc"
        target.symlink_to(old_stage.name)
    sim = velmar.Simulation(engine_units=True)
    sim.add_grid_cloth("sheet", 3, 3, 0.1)
    with sim.record(usd=target):
        sim.step(1)
    assert Usd.Stage.Open(str(old_stage)).GetEndTimeCode() == 1
    assert old_stage.stat().st_mode & 0o777 == 0o640
    assert target.is_symlink() == through_link
    assert sorted(os.listdir(tmp_path)) == sorted({"run.usdc", target.name})


def test_a_stage_streams_into_a_fifo(tmp_path):
    fifo = tmp_path / "stage"
    os.mkfifo(fifo)
    sim = velmar.Simulation(engine_units=True)
    sim.add_grid_cloth("sheet", 3, 3, 0.1)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # a reader must be there to write to
    try:
        with sim.record(usd=fifo):
            sim.step(3)
        received = os.read(reader, 1 << 20)  # a small stage fits the pipe's buffer
    finally:
        os.close(reader)
    copy = tmp_path / "copy.usdc"
    copy.write_bytes(received)
    stage = Usd.Stage.Open(str(copy))
    points = meshes(stage)["sheet"].GetPointsAttr().Get(3)
    np.testing.assert_allclose(np.array(points), sim.positions, rtol=1e-6, atol=1e-7)
