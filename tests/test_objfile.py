"""The layer's one OBJ reader (velmar.recordings.objfile) and the readers built on it: every reference
resolved as the engine's loader resolves it, negative ones against the vertices read so far."""

import numpy as np
import pytest

import _velmar_core as vc
import velmar
from velmar.recordings import objfile, readback

# Two objects, the second's faces counted back from its own last vertex and UV.
TWO_OBJECTS = """o left
v 0 0 0
v 1 0 0
v 0 1 0
vt 0 0
vt 1 0
vt 0 1
f -3/-3 -2/-2 -1/-1
o right
v 2 0 0
v 3 0 0
v 2 1 0
vt 0.5 0.5
vt 1 0.5
vt 0.5 1
f -3/-3 -2/-2 -1/-1
"""

# The same corners written every way OBJ allows, and a quad.
FORMS = """v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
vt 0 0
vt 1 0
vt 1 1
vt 0 1
vn 0 0 1
f 1 2/2 3//1
f 1/1/1 -2/-2/-1 4/4
f 1/1 2/2 3/3 4/4
"""


@pytest.mark.parametrize("text", [TWO_OBJECTS, FORMS], ids=["two objects", "forms"])
def test_vertices_and_triangles_are_the_engine_loaders(tmp_path, text):
    path = tmp_path / "mesh.obj"
    path.write_text(text)
    ok, positions, indices = vc.OBJLoader.load(str(path))
    mesh = objfile.read(path)
    assert ok
    np.testing.assert_allclose(mesh.vertices, positions)
    triangles = mesh.triangles()
    engine = np.reshape(indices, (-1, 3))
    # The engine may split a quad along its other diagonal: the same corners, face by face.
    assert len(triangles) == len(engine)
    assert [set(t) for t in triangles[:2]] == [set(t) for t in engine[:2]]
    assert set(triangles[2:].ravel()) == set(engine[2:].ravel())


def test_negative_references_count_back_from_what_was_read_so_far(tmp_path):
    mesh = objfile.parse(TWO_OBJECTS.encode())
    np.testing.assert_array_equal(mesh.triangles(), [[0, 1, 2], [3, 4, 5]])
    np.testing.assert_array_equal(mesh.corner_uvs, [0, 1, 2, 3, 4, 5])
    assert mesh.objects == ["left", "right"]

    # An OBJ sequence of that file reads back with the engine's triangles.
    for frame in range(2):
        (tmp_path / f"pair_{frame:05d}.obj").write_text(TWO_OBJECTS)
    run = readback.load_recording(tmp_path)
    np.testing.assert_array_equal(run.triangles, [[0, 1, 2], [3, 4, 5]])

    # A mesh cloth of it: each object a group of its own vertices, each face its own UVs.
    sim = velmar.Simulation(engine_units=True)
    sim.add_mesh_cloth("pair", tmp_path / "pair_00000.obj")
    assert sim.groups["pair"] == {"left": [0, 1, 2], "right": [3, 4, 5]}
    values, corners = sim._mesh_uvs["pair"]
    np.testing.assert_allclose(values[corners].reshape(-1, 3, 2)[1],
                               [[0.5, 0.5], [1, 0.5], [0.5, 1]])


@pytest.mark.parametrize("text, message", [
    ("v 0 0\n", "line 1: not a valid 'v' line"),
    ("v 0 0 0\nv 1 0 0\nf 1 2\n", "line 3: a face of 2 corners"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "line 4: a face names vertex 0"),
    ("v 0 0 0\nv 1 0 0\nf -3 1 2\n", "line 3: a face names vertex -3"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/-2 2/1 3/1\n", "line 5: a face names UV 1/-2"),
    ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 x\n", "line 4: not a valid 'f' line"),
    ("v 0 0 0\nv 1 0 0\nf 1 2 3\n", "a face names vertex 3, the file has 2"),
])
def test_what_is_not_obj_is_refused_naming_the_line(text, message):
    with pytest.raises(objfile.ObjError) as caught:
        mesh = objfile.parse(text.encode())
        mesh.check()
    assert str(caught.value) == message
