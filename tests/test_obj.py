import numpy as np
import pytest

import _velmar_core as vc


def write(tmp_path, text, name="mesh.obj"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def f32(x):
    """The value a coordinate has after passing through single precision."""
    return float(np.float32(x))


def test_class_surface():
    with pytest.raises(TypeError, match="No constructor defined!"):
        vc.OBJLoader()
    assert isinstance(vc.OBJExporter(), vc.OBJExporter)
    assert vc.OBJExporter.export_obj.__doc__.splitlines()[-1].strip() == (
        "Exports a specific cloth instance to an OBJ file")


# --- loading -------------------------------------------------------------------------------


def test_load_triangle_positions_pass_through_single_precision(tmp_path):
    path = write(tmp_path, "v 0.1 0 0\nv 1 0.2 0\nv 0 1 -0.3\nf 1 2 3\n")
    ok, positions, indices = vc.OBJLoader.load(path)
    assert ok is True
    assert indices == [0, 1, 2]
    assert len(positions) == 3
    assert positions[0].dtype == np.float64
    np.testing.assert_array_equal(positions[0], [f32(0.1), 0.0, 0.0])
    np.testing.assert_array_equal(positions[2], [0.0, 1.0, f32(-0.3)])
    assert positions[0][0] == 0.10000000149011612


@pytest.mark.parametrize(
    "face, triangles",
    [("f 1 2 3 4", 2), ("f 1 2 3 4 5", 3)],
    ids=["quad", "pentagon"],
)
def test_polygons_are_triangulated(tmp_path, face, triangles):
    verts = "v 0 0 0\nv 1 0 0\nv 1.2 1 0\nv 0.5 1.6 0\nv -0.2 1 0\n"
    ok, positions, indices = vc.OBJLoader.load(write(tmp_path, verts + face + "\n"))
    assert ok
    assert len(indices) == 3 * triangles
    used = {int(t) - 1 for t in face.split()[1:]}
    assert set(indices) == used


def test_unused_vertices_kept_and_shapes_concatenated(tmp_path):
    text = (
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nv 1 1 0\n"
        "o first\nf 1 2 3\n"
        "g second\nf 2 5 3\n"
    )
    ok, positions, indices = vc.OBJLoader.load(write(tmp_path, text))
    assert ok
    assert len(positions) == 5  # vertex 4 is used by no face
    np.testing.assert_array_equal(positions[3], [5, 5, 5])
    assert indices == [0, 1, 2, 1, 4, 2]


def test_relative_indices_become_absolute(tmp_path):
    verts = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"
    _, _, absolute = vc.OBJLoader.load(write(tmp_path, verts + "f 2 4 3\n", "a.obj"))
    _, _, relative = vc.OBJLoader.load(write(tmp_path, verts + "f -3 -1 -2\n", "b.obj"))
    assert absolute == relative == [1, 3, 2]


def test_normals_and_texcoords_are_ignored(tmp_path):
    text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1 3//1\n"
    ok, positions, indices = vc.OBJLoader.load(write(tmp_path, text))
    assert ok and len(positions) == 3 and indices == [0, 1, 2]


def test_missing_file_fails_quietly_with_error_on_stderr(tmp_path, capfd):
    result = vc.OBJLoader.load(str(tmp_path / "nope.obj"))
    assert result == (False, [], [])
    out, err = capfd.readouterr()
    assert err.startswith("OBJ Error: ")
    assert "nope.obj" in err
    assert "OBJ" not in out


def test_parser_warning_goes_to_stdout(tmp_path, capfd):
    # A face with fewer than three corners is dropped by the parser with a warning.
    ok, _, indices = vc.OBJLoader.load(write(tmp_path, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\nf 1 2 3\n"))
    out, err = capfd.readouterr()
    assert ok and indices == [0, 1, 2]
    assert out.startswith("OBJ Warning: ")
    assert err == ""


# --- exporting -----------------------------------------------------------------------------


@pytest.fixture
def material():
    return vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)


def test_export_small_grid_text(tmp_path, solver, material):
    cloth = vc.Cloth("sheet", material)
    vc.ClothMesh().init_grid(2, 2, 0.5, cloth, solver, np.array([0.0, 2.0, -0.0]))
    path = tmp_path / "out.obj"
    vc.OBJExporter.export_obj(str(path), cloth, solver)
    assert path.read_text() == (
        "v 0 2 0\n"
        "v 0.5 2 0\n"
        "v 0 2.5 0\n"
        "v 0.5 2.5 0\n"
        "f 1 2 4\n"
        "f 1 4 3\n"
    )


def test_export_numbers_use_six_significant_digits(tmp_path, solver, material):
    # Positions are set after the build; the exporter reads current positions.
    cloth = vc.Cloth("c", material)
    vc.ClothMesh().build_from_mesh(
        [np.zeros(3), np.array([1.0, 0, 0]), np.array([0, 1.0, 0])], [0, 1, 2], cloth, solver, "m"
    )
    values = [(1.23456789, 2.0, 0.00001234), (1234567.0, -0.0, 0.5), (-1e-300, 100000.0, 1e6)]
    for particle, value in zip(solver.get_particles(), values):
        particle.set_position(np.array(value))
    path = tmp_path / "digits.obj"
    vc.OBJExporter.export_obj(str(path), cloth, solver)
    assert path.read_text().splitlines() == [
        "v 1.23457 2 1.234e-05",
        "v 1.23457e+06 -0 0.5",
        "v -1e-300 100000 1e+06",
        "f 1 2 3",
    ]


def test_export_numbers_faces_by_position_in_cloth_list(tmp_path, solver, material):
    # A cloth built on a solver that already holds particles: global ids start at 3, the
    # file numbers its own vertices from 1.
    for _ in range(3):
        solver.add_particle(vc.Particle(np.zeros(3)))
    cloth = vc.Cloth("c", material)
    pts = [np.array(p, dtype=float) for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)]]
    vc.ClothMesh().build_from_mesh(pts, [0, 1, 2, 1, 3, 2], cloth, solver, "m")
    assert cloth.get_triangles() == [3, 4, 5, 4, 6, 5]
    path = tmp_path / "offset.obj"
    vc.OBJExporter.export_obj(str(path), cloth, solver)
    faces = [line for line in path.read_text().splitlines() if line.startswith("f")]
    assert faces == ["f 1 2 3", "f 2 4 3"]


def test_export_empty_and_triangle_free_cloths(tmp_path, solver, material):
    empty = vc.Cloth("empty", material)
    path = tmp_path / "empty.obj"
    vc.OBJExporter.export_obj(str(path), empty, solver)
    assert path.read_text() == ""

    line = vc.Cloth("line", material)
    vc.ClothMesh().init_grid(1, 2, 1.0, line, solver)
    vc.OBJExporter.export_obj(str(path), line, solver)
    assert path.read_text() == "v 0 0 0\nv 1 0 0\n"


def test_export_to_unwritable_path_is_silent(tmp_path, solver, material):
    cloth = vc.Cloth("c", material)
    vc.ClothMesh().init_grid(2, 2, 1.0, cloth, solver)
    assert vc.OBJExporter.export_obj(str(tmp_path / "no_dir" / "x.obj"), cloth, solver) is None
    assert not (tmp_path / "no_dir").exists()


def test_export_cloth_of_another_solver_is_refused_before_writing(tmp_path, material):
    big, small = vc.Solver(), vc.Solver()
    cloth = vc.Cloth("c", material)
    vc.ClothMesh().init_grid(3, 3, 1.0, cloth, big)
    path = tmp_path / "x.obj"
    with pytest.raises(IndexError, match="out of range"):
        vc.OBJExporter.export_obj(str(path), cloth, small)
    assert not path.exists()


def test_round_trip_through_loader(tmp_path, solver, material):
    cloth = vc.Cloth("c", material)
    rot = np.array([0.0, 0.0, np.sin(0.3), np.cos(0.3)])
    vc.ClothMesh().init_grid(3, 4, 0.25, cloth, solver, np.array([1.0, 2.0, 3.0]), rot)
    path = str(tmp_path / "rt.obj")
    vc.OBJExporter.export_obj(path, cloth, solver)
    ok, positions, indices = vc.OBJLoader.load(path)
    assert ok
    expected = np.array([p.get_position() for p in solver.get_particles()])
    np.testing.assert_allclose(np.array(positions), expected, rtol=1e-5, atol=1e-6)
    assert indices == cloth.get_triangles()
