import gc
import os
import re
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

import _velmar_core as vc

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"Alembic's {name} is not on PATH (tools/dev_build.sh puts it there)")
    return path


def run(name, *args):
    result = subprocess.run([tool(name), *args], capture_output=True, text=True, check=True)
    return ANSI.sub("", result.stdout)


def tree(path):
    return [line.rstrip() for line in run("abctree", str(path)).splitlines() if line.strip()]


def property_values(path, mesh):
    """The 0th value of each property of a mesh, one list entry per printed line."""
    text = run("abcls", "-v", f"{path}/{mesh}_xform/{mesh}_mesh/.geom")
    values, current = {}, None
    for line in filter(str.strip, text.splitlines()):
        # A compound with no value of its own (uv) shares its line with the next name (N).
        while header := re.match(r"^([.A-Za-z]\S*)\s+(.*)$", line):
            current = values.setdefault(header.group(1), [])
            line = header.group(2)
        if line.strip():
            current.append(line.strip())
    return values


def sample_counts(path, mesh):
    text = run("abcls", "-l", f"{path}/{mesh}_xform/{mesh}_mesh/.geom")
    return dict(re.findall(r"(\S+)\[(\d+)\]", text))


def grid_positions(n, offset=0.0):
    return np.arange(3 * n, dtype=np.float64).reshape(n, 3) * 0.1 + offset


@pytest.fixture
def exporter():
    e = vc.AlembicExporter()
    yield e
    e.close()


# ---- file layout, read back by Alembic's own tools ----


def test_hierarchy_names_and_order(tmp_path, exporter):
    path = tmp_path / "cache.abc"
    pos = grid_positions(4)
    assert exporter.open(str(path), ["shirt", "flag"], pos, [[0, 1, 2], [1, 2, 3]],
                         [[0, 1, 2], [1, 2, 3]])
    exporter.close()
    assert tree(path) == ["ABC", " |--shirt_xform", " |    `--shirt_mesh", " `--flag_xform",
                          "     `--flag_mesh"]


def test_samples_sit_on_a_uniform_sixtieth_of_a_second_grid(tmp_path, exporter):
    path = tmp_path / "cache.abc"
    exporter.open(str(path), ["a", "b"], grid_positions(3), [[0, 1, 2]] * 2, [[0, 1, 2]] * 2)
    for time in (5.0, -1.0, 1e9):  # the time argument has no influence
        exporter.write_frame(grid_positions(3, time), time)
    exporter.close()
    sampling = run("abcls", "-t", str(path))
    assert "Uniform Sampling. Start time: 0 Time per cycle: 0.0166667" in sampling
    assert "Max Num Samples: 4" in sampling
    assert struct.pack("<d", 1.0 / 60.0) in path.read_bytes()
    for mesh in ("a", "b"):
        counts = sample_counts(path, mesh)
        assert counts["P"] == "4"
        assert ".velocities" not in counts


def test_first_sample_holds_vertices_and_topology(tmp_path, exporter):
    path = tmp_path / "cache.abc"
    pos = grid_positions(14)
    exporter.open(str(path), ["cloth", "dup", "odd"], pos,
                  [[10, 11, 12, 12, 13, 10], [5, 6, 99], [0, 1, 2, 1, 2, 3, 2]],
                  [[10, 11, 12, 13], [5, 6, 5], [0, 1, 2, 3]])
    exporter.close()
    cloth = property_values(path, "cloth")
    assert cloth[".faceIndices"] == ["0", "1", "2", "2", "3", "0"]
    assert cloth[".faceCounts"] == ["3", "3"]
    assert cloth["P"][0] == "3, 3.1, 3.2"  # row 10
    dup = property_values(path, "dup")
    # Particle 5 maps to its last vertex (2); 99 is not part of the fabric.
    assert dup[".faceIndices"] == ["2", "1", "0"]
    assert len(dup["P"]) == 3
    odd = property_values(path, "odd")
    assert len(odd[".faceIndices"]) == 7 and odd[".faceCounts"] == ["3", "3"]


def test_positions_are_stored_as_float32_in_every_sample(tmp_path, exporter):
    path = tmp_path / "cache.abc"
    frames = [np.array([[0.1, 0.2, 0.3], [1 / 3, 2 / 3, 1.0]]) + k for k in range(3)]
    exporter.open(str(path), ["m"], frames[0], [[0, 1, 0]], [[1, 0]])
    for frame in frames[1:]:
        exporter.write_frame(frame, 0.0)
    exporter.close()
    data = path.read_bytes()
    for frame in frames:
        # Vertex order is the particle list's order: particle 1 first.
        assert frame[[1, 0]].astype("<f4").tobytes() in data


def test_zero_fabrics_make_a_valid_empty_archive(tmp_path, exporter):
    path = tmp_path / "empty.abc"
    assert exporter.open(str(path), [], np.zeros((0, 3)), [], [])
    exporter.write_frame(np.zeros((0, 3)), 0.0)
    exporter.close()
    assert tree(path) == ["ABC"]
    assert "Time per cycle: 0.0166667" in run("abcls", "-t", str(path))


def test_second_open_completes_the_first_file(tmp_path, exporter):
    first, second = tmp_path / "one.abc", tmp_path / "two.abc"
    exporter.open(str(first), ["a"], grid_positions(3), [[0, 1, 2]], [[0, 1, 2]])
    exporter.write_frame(grid_positions(3), 0.0)
    exporter.open(str(second), ["b"], grid_positions(3), [[0, 1, 2]], [[0, 1, 2]])
    assert tree(first) == ["ABC", " `--a_xform", "     `--a_mesh"]
    assert sample_counts(first, "a")["P"] == "2"
    exporter.write_frame(grid_positions(3), 0.0)
    exporter.close()
    assert sample_counts(second, "b")["P"] == "2"


def test_dropping_the_exporter_completes_the_file(tmp_path):
    path = tmp_path / "dropped.abc"
    e = vc.AlembicExporter()
    e.open(str(path), ["a"], grid_positions(3), [[0, 1, 2]], [[0, 1, 2]])
    e.write_frame(grid_positions(3), 0.0)
    del e
    gc.collect()
    assert sample_counts(path, "a")["P"] == "2"


def test_write_frame_and_close_without_an_open_file_do_nothing(tmp_path):
    e = vc.AlembicExporter()
    e.write_frame(grid_positions(2), 0.0)
    e.close()
    e.open(str(tmp_path / "a.abc"), ["a"], grid_positions(3), [[0, 1, 2]], [[0, 1, 2]])
    e.close()
    e.write_frame(grid_positions(3), 0.0)
    e.close()
    assert sample_counts(tmp_path / "a.abc", "a")["P"] == "1"


def test_unwritable_path_logs_one_error_and_returns_false(tmp_path, capfd):
    e = vc.AlembicExporter()
    assert e.open(str(tmp_path / "missing" / "a.abc"), [], np.zeros((0, 3)), [], []) is False
    out, err = capfd.readouterr()
    assert out.startswith("\x1b[31m[Brova][ERROR] Alembic Exception: ")
    assert out.endswith("\x1b[0m\n") and out.count("\x1b[0m") == 1
    assert err == ""


# ---- argument checks: nothing is written when one fails ----

POS = np.zeros((4, 3))


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((["a", "b"], POS, [[0], [1]], [[0]]), RuntimeError,
         "^names, global_indices_list, and particle_indices_list must have the same length$"),
        ((["a"], np.zeros(12), [[0]], [[0]]), ValueError,
         "^array has incorrect number of dimensions: 1; expected 2$"),
        ((["a"], np.zeros((4, 4)), [[0]], [[0]]), RuntimeError,
         r"^global_positions must have shape \(N, 3\)$"),
        ((["a"], POS, [[[0, 1, 2]]], [[0]]), ValueError,
         "^array has incorrect number of dimensions: 2; expected 1$"),
        ((["a"], POS, [[0]], [[[0]]]), ValueError,
         "^array has incorrect number of dimensions: 2; expected 1$"),
        ((["a"], POS, [[0]], [[0, 4]]), IndexError,
         "^particle index 4 of fabric 'a' out of range for 4 positions$"),
        ((["a"], POS, [[0]], [[-1]]), IndexError, "^particle index -1 of fabric 'a'"),
        ((["a"], POS, [[0]], [[0, 1], [0, [1, 2]]][1:]), ValueError, "inhomogeneous"),
        ((["a"], POS, [[0]], [[2**40]]), OverflowError, None),
        ((["a"], POS, ([0],), [[0]]), TypeError, None),
        (("ab", POS, [[0], [1]], [[0], [1]]), TypeError, None),
        ((["a"], [[0, 0, "x"]], [[0]], [[0]]), TypeError, None),
    ],
    ids=["counts", "flat", "four-columns", "corners-2d", "particles-2d", "particle-too-high",
         "particle-negative", "ragged", "overflow", "tuple-of-lists", "names-as-str",
         "positions-not-numbers"],
)
def test_open_refuses_bad_arguments_before_writing(tmp_path, capfd, args, error, message):
    e = vc.AlembicExporter()
    keep = tmp_path / "keep.abc"
    assert e.open(str(keep), ["k"], grid_positions(3), [[0, 1, 2]], [[0, 1, 2]])
    path = tmp_path / "bad.abc"
    with pytest.raises(error, match=message):
        e.open(str(path), *args)
    assert not path.exists()
    # The file that was open stays open: it still takes frames.
    e.write_frame(grid_positions(3), 0.0)
    e.close()
    assert sample_counts(keep, "k")["P"] == "2"
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "positions, error, message",
    [
        (np.zeros(9), ValueError, "^array has incorrect number of dimensions: 1; expected 2$"),
        (np.zeros((3, 2)), RuntimeError, r"^global_positions must have shape \(N, 3\)$"),
        (np.zeros((2, 3)), IndexError, "^particle index 2 of fabric 'b' out of range for 2"),
    ],
)
def test_write_frame_refuses_bad_positions_without_a_partial_frame(tmp_path, positions, error,
                                                                   message):
    path = tmp_path / "a.abc"
    e = vc.AlembicExporter()
    e.open(str(path), ["a", "b"], grid_positions(3), [[0, 1], [1, 2]], [[0, 1], [1, 2]])
    with pytest.raises(error, match=message):
        e.write_frame(positions, 0.0)
    e.close()
    assert sample_counts(path, "a")["P"] == sample_counts(path, "b")["P"] == "1"


def test_any_array_layout_and_number_type_is_read_correctly(tmp_path, exporter):
    path = tmp_path / "a.abc"
    columns = np.array([[1, 4, 7], [2, 5, 8], [3, 6, 9]], dtype=np.int64)  # (3, N)
    exporter.open(str(path), ["a"], columns.T, [np.array([0.9, 1.99, 2.5])], [(0, 1, 2)])
    exporter.close()
    values = property_values(path, "a")
    assert values["P"] == ["1, 2, 3", "4, 5, 6", "7, 8, 9"]
    assert values[".faceIndices"] == ["0", "1", "2"]  # floats truncated toward zero


# ---- a device that refuses every write (a full disk) ----

FULL_DISK_SCRIPT = r"""
import gc, numpy as np, _velmar_core as vc
small, big = np.zeros((3, 3)), np.zeros((20000, 3))
e = vc.AlembicExporter()
print("open-small", e.open("/dev/full", ["a"], small, [[0, 1, 2]], [[0, 1, 2]]), flush=True)
try:
    e.close()
except RuntimeError as error:
    print("close-raised", error, flush=True)
e = vc.AlembicExporter()
print("open-big", e.open("/dev/full", ["a"], big, [[0, 1, 2]], [list(range(20000))]), flush=True)
try:
    e.write_frame(big, 0.0)
except RuntimeError as error:
    print("frame-raised", error, flush=True)
del e
gc.collect()
print("dropped", flush=True)
"""


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_write_failures_are_reported_and_never_end_the_process():
    result = subprocess.run([sys.executable, "-c", FULL_DISK_SCRIPT], capture_output=True,
                            text=True, env={**os.environ})
    assert result.returncode == 0, result.stderr
    lines = [ANSI.sub("", line) for line in result.stdout.splitlines()]
    failure = "Could not write /dev/full: No space left on device"
    assert lines == [
        "open-small True",  # the little written so far still sits in memory
        f"close-raised {failure}",
        f"[Brova][ERROR] Alembic Exception: {failure}",
        "open-big False",
        f"frame-raised {failure}",
        "dropped",
    ]


# ---- which side is the front ----


@pytest.mark.parametrize("clockwise", [False, True])
def test_clockwise_fronts_reverse_corners_and_uvs_and_reading_undoes_it(tmp_path, exporter,
                                                                       clockwise):
    # Two triangles of a unit square in the z = 0 plane, counter-clockwise seen from +z.
    pos = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], dtype=np.float64)
    corners = [0, 1, 2, 0, 2, 3]
    uvs = (np.array([[0, 0], [1, 0], [1, 1], [0, 1], [0.5, 0.5]], dtype=np.float32),
           np.array([0, 1, 2, 4, 2, 3], dtype=np.uint32))  # vertex 0 has a seam
    path = tmp_path / "square.abc"
    exporter.set_clockwise_fronts(clockwise)
    exporter.set_write_normals(True)
    exporter.set_fabric_uvs([uvs])
    assert exporter.open(str(path), ["sq"], pos, [corners], [[0, 1, 2, 3]])
    exporter.close()

    values = property_values(path, "sq")
    written = [int(v) for v in values[".faceIndices"]]
    uv_text = ANSI.sub("", run("abcls", "-v", f"{path}/sq_xform/sq_mesh/.geom/uv"))
    uv_written = [int(v) for v in uv_text.split(".indices", 1)[1].split()]
    normals = np.array([[float(x) for x in v.split(",")] for v in values["N"]])
    if clockwise:  # (a, b, c) written (a, c, b); Alembic's front (+z) is the engine's
        assert written == [0, 2, 1, 0, 3, 2] and uv_written == [0, 2, 1, 4, 3, 2]
        np.testing.assert_allclose(normals, np.tile([0, 0, 1], (4, 1)), atol=1e-6)
    else:  # the order given, normals facing the front of Alembic's clockwise corners
        assert written == corners and uv_written == [0, 1, 2, 4, 2, 3]
        np.testing.assert_allclose(normals, np.tile([0, 0, -1], (4, 1)), atol=1e-6)

    reader = vc.AlembicMeshReader(str(path))
    np.testing.assert_array_equal(reader.get_triangles(), np.reshape(corners, (2, 3)))
    got_values, got_corners = reader.get_uvs()
    np.testing.assert_allclose(got_values[got_corners], uvs[0][uvs[1]].reshape(2, 3, 2))


def test_cloth_names_with_slashes_are_cache_objects(tmp_path):
    """A '/' separates Alembic's object paths: a cloth named with one is written with '_', and
    a name that then repeats another gets a number."""
    solver, world = vc.Solver(), vc.World()
    material = vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)
    cloths = [vc.Cloth(name, material) for name in ("a/b", "a_b")]
    for cloth in cloths:
        vc.ClothMesh().init_grid(2, 2, 0.1, cloth, solver)
    positions = np.array([p.get_position() for p in solver.get_particles()])
    path = tmp_path / "names.abc"
    exporter = vc.AlembicExporter()
    assert exporter.open(str(path), ["a/b", "a_b"], positions,
                         [list(c.get_triangles()) for c in cloths],
                         [c.get_particle_indices() for c in cloths])
    exporter.close()
    assert run("abcls", str(path)).split() == ["a_b_xform", "a_b_2_xform"]


# ---- face sets ----


def test_face_sets_are_written_under_the_mesh_with_their_faces(tmp_path, exporter):
    pos = grid_positions(4)
    corners = [0, 1, 2, 0, 2, 3, 1, 3, 2]
    path = tmp_path / "sets.abc"
    exporter.set_clockwise_fronts(True)  # face numbers are not corners: they stay as given
    exporter.set_fabric_face_sets([{"front": [0, 2], "back": np.array([1])}])
    assert exporter.open(str(path), ["c"], pos, [corners], [[0, 1, 2, 3]])
    exporter.close()
    faces = {}
    for name in ("front", "back"):
        text = run("abcls", "-v", f"{path}/c_xform/c_mesh/{name}/.faceset")
        faces[name] = [int(v) for v in text.split(".faces", 1)[1].split()]
    assert faces == {"front": [0, 2], "back": [1]}
    objects = vc.AlembicMeshReader.read_contents(str(path))["objects"]
    sets = {o["path"]: o["faces"] for o in objects if o["kind"] == "FaceSet"}
    assert sets == {"/c_xform/c_mesh/front": 2, "/c_xform/c_mesh/back": 1}


@pytest.mark.parametrize("sets, message", [
    ([{"a/b": [0]}], "without '/'"),
    ([{"": [0]}], "without '/'"),
    ([{"a": [-1]}], "out of range"),
    ([{"a": [2]}], "past the 2 faces"),
    ([{"a": [0]}, None], "set for 2 fabrics"),
])
def test_face_sets_that_do_not_fit_are_refused_before_anything_is_written(tmp_path, exporter,
                                                                          sets, message):
    path = tmp_path / "refused.abc"
    with pytest.raises(ValueError, match=re.escape(message)):
        exporter.set_fabric_face_sets(sets)
        exporter.open(str(path), ["c"], grid_positions(4), [[0, 1, 2, 0, 2, 3]],
                      [[0, 1, 2, 3]])
    assert not path.exists()
