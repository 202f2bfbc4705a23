import re
import shutil
import struct
import subprocess

import numpy as np
import pytest

import velmar

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def abcls(*args):
    path = shutil.which("abcls")
    if path is None:
        pytest.skip("Alembic's abcls is not on PATH (tools/dev_build.sh puts it there)")
    result = subprocess.run([path, *args], capture_output=True, text=True, check=True)
    return ANSI.sub("", result.stdout)


@pytest.fixture
def sim():
    sim = velmar.Simulation(fps=30.0, engine_units=True)
    sim.add_grid_cloth("left", 3, 3, 0.1)
    sim.add_grid_cloth("right", 2, 4, 0.1, origin=(1.0, 0.0, 0.0))
    return sim


def test_a_recording_writes_every_format_at_the_run_frame_rate(tmp_path, sim):
    seen = []
    with sim.record(abc=tmp_path / "run.abc", obj_dir=tmp_path / "objs",
                    npz=tmp_path / "run.npz"):
        seen.append(np.array(sim.positions))
        sim.step(4, on_frame=lambda s: seen.append(np.array(s.positions)))

    sampling = abcls("-t", str(tmp_path / "run.abc"))
    assert "Time per cycle: 0.0333333" in sampling and "Max Num Samples: 5" in sampling
    assert struct.pack("<d", 1.0 / 30.0) in (tmp_path / "run.abc").read_bytes()
    assert "P[5]" in abcls("-l", f"{tmp_path / 'run.abc'}/left_xform/left_mesh/.geom")

    assert sorted(p.name for p in (tmp_path / "objs").iterdir()) == sorted(
        f"{name}_{frame:05d}.obj" for name in ("left", "right") for frame in range(5))
    last = (tmp_path / "objs" / "right_00004.obj").read_text().splitlines()
    first_vertex = [float(v) for v in next(x for x in last if x.startswith("v ")).split()[1:]]
    np.testing.assert_allclose(first_vertex, seen[-1][9], rtol=1e-5, atol=1e-6)

    with np.load(tmp_path / "run.npz") as data:
        np.testing.assert_allclose(data["positions"], np.stack(seen), rtol=1e-6, atol=1e-6)
        np.testing.assert_array_equal(data["frames"], range(5))
        np.testing.assert_allclose(data["times"], np.arange(5) / 30.0)
        assert data["fps"] == 30.0
        assert list(data["cloth_names"]) == ["left", "right"]
        np.testing.assert_array_equal(data["cloth_ranges"], [[0, 9], [9, 17]])
        np.testing.assert_array_equal(data["triangles"], sim.triangles())


@pytest.mark.parametrize("kind", ["abc", "npz", "obj_dir"])
def test_unwritable_targets_raise_with_path_and_reason_before_the_run(tmp_path, sim, kind):
    blocker = tmp_path / "file"
    blocker.write_text("")
    target = blocker / "out" if kind == "obj_dir" else tmp_path / "no" / f"run.{kind}"
    with pytest.raises(velmar.ExportError) as caught:
        sim.record(**{kind: target})
    assert caught.value.path == str(target if kind != "obj_dir" else blocker / "out")
    assert caught.value.reason and str(target.parent) in str(caught.value)
    assert not sim._recordings


def test_a_failed_npz_write_leaves_no_partial_file(tmp_path, sim, monkeypatch):
    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "savez_compressed", fail)
    recording = sim.record(npz=tmp_path / "run.npz")
    sim.step(1)
    with pytest.raises(velmar.ExportError, match="No space left on device"):
        recording.close()
    assert list(tmp_path.iterdir()) == []


# --- what a pipeline reads from the caches --------------------------------------------------

SEAMED_OBJ = """# two triangles that share an edge but not its UVs: a seam
v 0 0 0
v 1 0 0
v 0 1 0
v 1 1 0
vt 0 0
vt 0.5 0
vt 0 0.5
vt 0.9 0.9
vt 0.6 0.1
vt 0.1 0.6
f 1/1 2/2 3/3
f 2/5 4/4 3/6
"""


@pytest.fixture
def textured(tmp_path):
    """A 3 x 4 grid falling, a mesh cloth with a UV seam, and a helper with no faces."""
    (tmp_path / "seamed.obj").write_text(SEAMED_OBJ)
    sim = velmar.Simulation(fps=30.0, engine_units=True)
    sim.add_grid_cloth("grid", 3, 4, 0.1)
    sim.add_mesh_cloth("patch", tmp_path / "seamed.obj", origin=(2.0, 0.0, 0.0))
    sim.add_grid_cloth("rings", 1, 5, 0.1, origin=(0.0, 1.0, 0.0))
    return sim


def grid_uv(rows, cols):
    """The grid's UVs by hand: column / (cols - 1), row / (rows - 1), particles row-major."""
    return np.array([[c / (cols - 1), r / (rows - 1)] for r in range(rows) for c in range(cols)])


def corner_normals(points, triangles):
    """Unit area-weighted vertex normals, right-handed, by a plain loop."""
    normals = np.zeros_like(points)
    for a, b, c in triangles:
        face = np.cross(points[b] - points[a], points[c] - points[a])
        normals[[a, b, c]] += face
    return normals / np.linalg.norm(normals, axis=1, keepdims=True)


def test_an_alembic_cache_carries_uvs_normals_velocities_and_who_wrote_it(tmp_path, textured):
    import _velmar_core as core

    sim = textured
    (tmp_path / "seamed.obj").unlink()  # the UVs were read when the cloth was built
    seen = []
    with sim.record(abc=tmp_path / "run.abc"):
        seen.append(sim.positions_copy())
        sim.step(3, on_frame=lambda s: seen.append(s.positions_copy()))
    path = str(tmp_path / "run.abc")
    contents = core.AlembicMeshReader.read_contents(path)
    assert [o["path"] for o in contents["objects"] if o["kind"] == "PolyMesh"] == [
        "/grid_xform/grid_mesh", "/patch_xform/patch_mesh"]  # the helper is no mesh
    assert contents["metadata"]["_ai_Application"].startswith("Velmar ")
    assert contents["metadata"]["_ai_DCC_FPS"] == "30"

    grid = core.AlembicMeshReader(path, "/grid_xform/grid_mesh")
    values, corners = grid.get_uvs()
    np.testing.assert_allclose(values[corners], grid_uv(3, 4)[grid.get_triangles()], atol=1e-6)
    for k in (1, 3):  # velocities: the change since the previous sample, per second
        ids = sim.cloth_range("grid")
        expected = (seen[k] - seen[k - 1])[ids[0]:ids[1]] * 30.0
        np.testing.assert_allclose(grid.get_velocities(k), expected, rtol=1e-4, atol=1e-5)
        # Written in Alembic's winding, read back as the engine's triangles: the normals face
        # the side the cloth's counter-clockwise corners face, as in the USD and OBJ files.
        right_handed = corner_normals(grid.get_sample(k), grid.get_triangles())
        np.testing.assert_allclose(grid.get_normals(k), right_handed, atol=1e-5)
    np.testing.assert_array_equal(grid.get_triangles(), sim.triangles("grid"))
    np.testing.assert_array_equal(grid.get_velocities(0), 0.0)

    patch = core.AlembicMeshReader(path, "/patch_xform/patch_mesh")
    values, corners = patch.get_uvs()
    # Corner by corner the file's own vt, the seam kept: vertex 2 has (0.5, 0) and (0.6, 0.1).
    file_uvs = {(0, 0): (0, 0), (0, 1): (0.5, 0), (0, 2): (0, 0.5),
                (1, 1): (0.6, 0.1), (1, 3): (0.9, 0.9), (1, 2): (0.1, 0.6)}
    for t, triangle in enumerate(patch.get_triangles()):
        for k, vertex in enumerate(triangle):
            np.testing.assert_allclose(values[corners[t, k]], file_uvs[(t, int(vertex))])


def test_an_obj_sequence_frame_is_one_named_object_with_uvs_and_normals(tmp_path, textured):
    import _velmar_core as core

    sim = textured
    with sim.record(obj_dir=tmp_path / "objs"):
        sim.step(2)
    assert sorted(p.name for p in (tmp_path / "objs").iterdir()) == [
        f"{name}_{k:05d}.obj" for name in ("grid", "patch") for k in range(3)]
    lines = (tmp_path / "objs" / "grid_00002.obj").read_text().splitlines()
    assert [x for x in lines if x.startswith("o ")] == ["o grid"]
    rows = {kind: np.array([[float(v) for v in x.split()[1:]] for x in lines
                            if x.split()[0] == kind]) for kind in ("v", "vt", "vn")}
    faces = [[[int(i) - 1 for i in corner.split("/")] for corner in x.split()[1:]]
             for x in lines if x.startswith("f ")]
    ok, positions, indices = core.OBJLoader.load(str(tmp_path / "objs" / "grid_00002.obj"))
    first, end = sim.cloth_range("grid")
    assert ok and np.allclose(positions, sim.positions[first:end], atol=1e-6)
    triangles = np.array([[c[0] for c in f] for f in faces])
    np.testing.assert_array_equal(np.reshape(indices, (-1, 3)), triangles)
    for face in faces:
        for vertex, uv, normal in face:
            np.testing.assert_allclose(rows["vt"][uv], grid_uv(3, 4)[vertex], atol=1e-6)
            assert normal == vertex
    np.testing.assert_allclose(rows["vn"], corner_normals(rows["v"], triangles), atol=1e-3)
