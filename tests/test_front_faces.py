"""One run's Alembic, USD and OBJ files agree on which side of the cloth is its front: face
by face the same normal and the same UV orientation, each file read by its own conventions
(Alembic's corners run clockwise around the front, USD's right-handed and OBJ's
counter-clockwise) through Alembic's abcls, usd-core, trimesh and the OBJ text."""

import numpy as np
import pytest

import velmar
from test_alembic import ANSI, property_values, run
from test_recorders import SEAMED_OBJ

pxr = pytest.importorskip("pxr")
trimesh = pytest.importorskip("trimesh")
from pxr import Usd, UsdGeom  # noqa: E402

# A quarter turn about x, then some about y: no normal along an axis.
TILT = (0.3535534, 0.3535534, 0.1464466, 0.8535534)


@pytest.fixture(scope="module")
def run_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("front")
    (folder / "seamed.obj").write_text(SEAMED_OBJ)
    sim = velmar.Simulation(fps=24.0, engine_units=True)
    sim.add_grid_cloth("grid", 3, 4, 0.1, rotation=TILT)
    sim.add_mesh_cloth("patch", folder / "seamed.obj", origin=(2.0, 0.0, 0.0), rotation=TILT)
    with sim.record(abc=folder / "run.abc", usd=folder / "run.usda", obj_dir=folder / "objs"):
        sim.step(1)
    return folder


def face_normal(points, a, b, c):
    n = np.cross(points[b] - points[a], points[c] - points[a])
    return n / np.linalg.norm(n)


def uv_turn(uv):
    """+1 when the UVs of a face's corners, taken counter-clockwise round its front, run
    counter-clockwise in the texture too, -1 when mirrored."""
    (u0, v0), (u1, v1), (u2, v2) = uv
    return int(np.sign((u1 - u0) * (v2 - v0) - (u2 - u0) * (v1 - v0)))


def per_face(points, fronts, uvs):
    """{corner set: (front normal, UV turn)} of faces given counter-clockwise round their
    front, with (3, 2) UVs each."""
    return {frozenset(f): (face_normal(points, *f), uv_turn(uv)) for f, uv in zip(fronts, uvs)}


def alembic(folder, name):
    values = property_values(folder / "run.abc", name)
    points = np.array([[float(x) for x in v.split(",")] for v in values["P"]])
    written = np.array([int(v) for v in values[".faceIndices"]]).reshape(-1, 3)
    uv_text = run("abcls", "-v", f"{folder / 'run.abc'}/{name}_xform/{name}_mesh/.geom/uv")
    head, indices = ANSI.sub("", uv_text).split(".indices", 1)
    uv_values = np.array([[float(x) for x in line.split(",")]
                          for line in head.split(".vals", 1)[1].strip().splitlines()])
    uv = uv_values[np.array(indices.split(), dtype=int)].reshape(-1, 3, 2)
    normals = np.array([[float(x) for x in v.split(",")] for v in values["N"]])
    # Clockwise round the front as written: reversed, counter-clockwise.
    return per_face(points, written[:, ::-1], uv[:, ::-1]), normals


def usd(folder, name):
    stage = Usd.Stage.Open(str(folder / "run.usda"))
    mesh = UsdGeom.Mesh(stage.GetDefaultPrim().GetChild(name))
    assert mesh.GetOrientationAttr().Get() == UsdGeom.Tokens.rightHanded
    points = np.array(mesh.GetPointsAttr().Get(0))
    faces = np.array(mesh.GetFaceVertexIndicesAttr().Get(0)).reshape(-1, 3)
    st = UsdGeom.PrimvarsAPI(mesh).GetPrimvar("st")
    values = np.array(st.ComputeFlattened(0))
    uv = (values.reshape(-1, 3, 2) if st.GetInterpolation() == UsdGeom.Tokens.faceVarying
          else values[faces])
    return per_face(points, faces, uv), np.array(mesh.GetNormalsAttr().Get(0))


def obj(folder, name):
    lines = (folder / "objs" / f"{name}_00000.obj").read_text().splitlines()
    rows = {kind: np.array([[float(v) for v in x.split()[1:]] for x in lines
                            if x.split() and x.split()[0] == kind]) for kind in ("v", "vt", "vn")}
    corners = np.array([[[int(i) - 1 for i in c.split("/")] for c in x.split()[1:]]
                        for x in lines if x.startswith("f ")])
    normals = np.zeros_like(rows["v"])
    normals[corners[:, :, 0].ravel()] = rows["vn"][corners[:, :, 2].ravel()]
    return per_face(rows["v"], corners[:, :, 0], rows["vt"][corners[:, :, 1]]), normals


def trimesh_obj(folder, name, points):
    """The OBJ as trimesh loads it (vertices split along UV seams), numbered as ``points``."""
    loaded = trimesh.load(folder / "objs" / f"{name}_00000.obj", process=False)
    vertex = np.argmin(((loaded.vertices[:, None] - points[None]) ** 2).sum(axis=2), axis=1)
    return per_face(points, vertex[loaded.faces], loaded.visual.uv[loaded.faces])


@pytest.mark.parametrize("name", ["grid", "patch"])
def test_alembic_usd_and_obj_agree_on_the_front_face_by_face(run_files, name):
    (abc_faces, abc_normals), (usd_faces, usd_normals), (obj_faces, obj_normals) = (
        read(run_files, name) for read in (alembic, usd, obj))
    stage = Usd.Stage.Open(str(run_files / "run.usda"))
    points = np.array(UsdGeom.Mesh(stage.GetDefaultPrim().GetChild(name)).GetPointsAttr().Get(0))
    trimesh_faces = trimesh_obj(run_files, name, points)
    assert abc_faces.keys() == usd_faces.keys() == obj_faces.keys() == trimesh_faces.keys()
    turns = set()
    for face, (normal, turn) in usd_faces.items():
        for other in (abc_faces[face], obj_faces[face], trimesh_faces[face]):
            np.testing.assert_allclose(other[0], normal, atol=1e-4)
            assert other[1] == turn
        turns.add(turn)
    np.testing.assert_allclose(abc_normals, usd_normals, atol=1e-5)
    np.testing.assert_allclose(obj_normals, usd_normals, atol=2e-3)  # OBJ's text rounds
    # Each vertex normal leans to the front of the faces around it.
    for face, (normal, _) in usd_faces.items():
        assert all(usd_normals[k] @ normal > 0.5 for k in face)
    if name == "patch":
        assert turns == {1}  # the file's UV layout, not its mirror
