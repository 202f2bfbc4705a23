import math

import numpy as np
import pytest

import _velmar_core as vc
from conftest import positions


def masses(solver):
    return np.array([1.0 / p.get_inverse_mass() for p in solver.get_particles()])


def vec(*xs):
    return np.array(xs, dtype=float)


@pytest.fixture
def material():
    return vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01)


@pytest.fixture
def cloth(material):
    return vc.Cloth("sheet", material)


@pytest.fixture
def builder():
    return vc.ClothMesh()


TETRA = [vec(0, 0, 0), vec(1, 0, 0), vec(0, 1, 0), vec(0, 0, 1)]
TETRA_OUTWARD = [0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3]


# --- materials and pin settings ------------------------------------------------------------


def test_material_fields_in_constructor_order_and_shared_with_cloth(material):
    m = vc.ClothMaterial(1.0, 2.0, 3.0, 4.0)
    assert (m.density, m.structural_compliance, m.shear_compliance, m.bending_compliance) == (
        1.0, 2.0, 3.0, 4.0)
    c = vc.Cloth("c", m)
    m.density = 2.0
    assert c.get_material() is m
    assert c.get_material().density == 2.0
    other = vc.ClothMaterial(5.0, 0, 0, 0)
    c.set_material(other)
    assert c.get_material() is other


def test_pin_mode_values_and_namespace():
    assert [int(vc.PinMode.NONE), int(vc.PinMode.TOP_CORNERS), int(vc.PinMode.BY_HEIGHT)] == [0, 1, 2]
    assert vc.PinMode(2) == vc.PinMode.BY_HEIGHT
    assert not hasattr(vc, "TOP_CORNERS") and not hasattr(vc, "NONE")


def test_pin_accessors_and_cloth_keeps_a_copy(cloth):
    pin = vc.Pin(vc.PinMode.BY_HEIGHT, 0.5, 1.2)
    assert (pin.get_pin_mode(), pin.get_compliance(), pin.get_threshold()) == (
        vc.PinMode.BY_HEIGHT, 0.5, 1.2)
    pin.set_mode(vc.PinMode.TOP_CORNERS)
    pin.set_compliance(-1.0)
    pin.set_threshold(7.0)
    assert (pin.get_pin_mode(), pin.get_compliance(), pin.get_threshold()) == (
        vc.PinMode.TOP_CORNERS, -1.0, 7.0)

    fresh = cloth.get_pin()
    assert (fresh.get_pin_mode(), fresh.get_compliance(), fresh.get_threshold()) == (
        vc.PinMode.NONE, 0.0, 0.1)
    fresh.set_threshold(5.0)
    assert cloth.get_pin().get_threshold() == 0.1
    cloth.set_pin(pin)
    pin.set_threshold(9.0)
    assert cloth.get_pin().get_threshold() == 7.0


def test_new_cloth_record(cloth):
    assert cloth.get_name() == "sheet"
    assert cloth.get_rest_volume() == math.inf
    cloth.set_rest_volume(2.5)
    assert cloth.get_rest_volume() == 2.5
    assert cloth.get_particle_indices() == []
    assert cloth.get_triangles() == [] and cloth.get_aerofaces() == []
    assert cloth.is_closed()


def test_triangle_and_aeroface_values():
    for cls in (vc.Triangle, vc.AeroFace):
        t = cls(1, 2, 3)
        t.b = 7
        assert (t.a, t.b, t.c) == (1, 7, 3)


# --- grid builder --------------------------------------------------------------------------


def test_grid_2x2_particles_triangles_faces_and_masses(solver, cloth, builder):
    builder.init_grid(2, 2, 1.0, cloth, solver)
    np.testing.assert_array_equal(
        positions(solver), [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]])
    assert cloth.get_particle_indices() == [0, 1, 2, 3]
    assert cloth.get_triangles() == [0, 1, 3, 0, 3, 2]
    assert [(f.a, f.b, f.c) for f in cloth.get_aerofaces()] == [(0, 1, 3), (0, 3, 2)]
    native = cloth.get_triangles_native()
    assert [v for t in native for v in (t.a, t.b, t.c)] == cloth.get_triangles()
    share = 0.5 * 0.1 / 3
    np.testing.assert_allclose(masses(solver), [1 + 2 * share, 1 + share, 1 + share, 1 + 2 * share])
    assert not cloth.is_closed()
    for p in solver.get_particles():  # built at rest
        np.testing.assert_array_equal(p.get_position(), p.get_old_position())


def test_grid_numbering_follows_existing_particles(solver, cloth, builder):
    for _ in range(10):
        solver.add_particle(vc.Particle(vec(9, 9, 9)))
    builder.init_grid(3, 4, 0.5, cloth, solver)
    ids = cloth.get_particle_indices()
    assert ids == list(range(10, 22))
    assert cloth.get_particle_id(0, 0) == 10
    for r in range(3):
        for c in range(4):
            assert cloth.get_particle_id(r, c) == ids[4 * r + c]
    # The ten earlier particles keep mass 1.
    np.testing.assert_array_equal(masses(solver)[:10], np.ones(10))


@pytest.mark.parametrize("row, col", [(3, 0), (0, 4), (-1, 0), (0, -1)])
def test_particle_id_outside_grid_raises(solver, cloth, builder, row, col):
    builder.init_grid(3, 4, 0.5, cloth, solver)
    with pytest.raises(IndexError):
        cloth.get_particle_id(row, col)


def test_particle_id_on_mesh_cloth_raises(solver, cloth, builder):
    builder.build_from_mesh(TETRA[:3], [0, 1, 2], cloth, solver, "tri.obj")
    with pytest.raises(IndexError):
        cloth.get_particle_id(0, 0)


def test_single_particle_grid(solver, cloth, builder):
    builder.init_grid(1, 1, 1.0, cloth, solver)
    assert len(solver.get_particles()) == 1
    assert solver.get_particles()[0].get_inverse_mass() == 1.0
    assert cloth.get_triangles() == []


def test_tiny_spacing_gives_minimum_mass_share(solver, cloth, builder):
    builder.init_grid(3, 3, 1e-4, cloth, solver)
    # Corner counts of triangles per particle for the 3x3 grid's two-triangle cells.
    uses = np.zeros(9)
    for t in cloth.get_triangles():
        uses[t] += 1
    np.testing.assert_allclose(masses(solver), 1 + 0.001 * uses)


def test_grid_placement_with_translation_and_rotation(solver, cloth, builder):
    # A quarter turn about z: local (x, y, 0) goes to (-y, x, 0).
    half = math.sqrt(0.5)
    builder.init_grid(2, 3, 0.5, cloth, solver, vec(1, 2, 3), vec(0, 0, half, half))
    expected = [[1 - r * 0.5, 2 + c * 0.5, 3] for r in range(2) for c in range(3)]
    np.testing.assert_allclose(positions(solver), expected, atol=1e-12)


def test_grid_defaults_are_identity_placement(solver, cloth, builder):
    builder.init_grid(2, 2, 0.1, cloth, solver)
    np.testing.assert_allclose(positions(solver)[3], [0.1, 0.1, 0.0])


def test_non_unit_rotation_is_used_unnormalised(solver, cloth, builder):
    # q = (0, 0, 0, 2): t = 0, so the point is unchanged; q = (0, 0, 1, 1) scales as it turns.
    builder.init_grid(1, 2, 1.0, cloth, solver, vec(0, 0, 0), vec(0, 0, 1, 1))
    # v = (1, 0, 0): t = 2 (u x v) = (0, 2, 0); v + w t + u x t = (1, 2, 0) + (-2, 0, 0).
    np.testing.assert_allclose(positions(solver)[1], [-1, 2, 0])


@pytest.mark.parametrize("rows, cols", [(-1, 3), (4, -2)])
def test_negative_grid_fails_before_anything_changes(solver, cloth, builder, rows, cols):
    builder.init_grid(2, 2, 1.0, cloth, solver)
    with pytest.raises(ValueError, match="^vector too long$"):
        builder.init_grid(rows, cols, 1.0, cloth, solver)
    assert len(solver.get_particles()) == 4
    assert cloth.get_particle_indices() == [0, 1, 2, 3]
    assert cloth.get_particle_id(1, 1) == 3


def test_both_dimensions_negative_is_refused(solver, cloth, builder):
    with pytest.raises(ValueError, match="negative"):
        builder.init_grid(-2, -3, 1.0, cloth, solver)
    assert solver.get_particles() == []


def test_oversized_grid_is_refused_before_allocating(solver, cloth, builder):
    with pytest.raises(ValueError, match="32-bit"):
        builder.init_grid(100000, 100000, 1.0, cloth, solver)
    assert solver.get_particles() == []


def test_rebuilding_replaces_records_but_keeps_old_particles(solver, cloth, builder):
    builder.init_grid(2, 2, 1.0, cloth, solver)
    builder.build_from_mesh(TETRA[:3], [0, 1, 2], cloth, solver, "again.obj")
    assert len(solver.get_particles()) == 7
    assert cloth.get_particle_indices() == [4, 5, 6]
    assert cloth.get_triangles() == [4, 5, 6]


# --- mesh builder --------------------------------------------------------------------------


def test_mesh_single_triangle(solver, cloth, builder):
    pts = [vec(0, 0, 0), vec(2, 0, 0), vec(0, 3, 0)]
    builder.build_from_mesh(pts, [0, 1, 2], cloth, solver, "one.obj", vec(0, 0, 1))
    np.testing.assert_allclose(positions(solver), [[0, 0, 1], [2, 0, 1], [0, 3, 1]])
    share = 0.5 * 2 * 3 * 0.1 / 3
    np.testing.assert_allclose(masses(solver), [1 + share] * 3)
    assert cloth.get_triangles() == [0, 1, 2]
    assert [(f.a, f.b, f.c) for f in cloth.get_aerofaces()] == [(0, 1, 2)]


def test_mesh_trailing_partial_triangle_is_ignored(solver, cloth, builder):
    pts = [vec(0, 0, 0), vec(1, 0, 0), vec(0, 1, 0), vec(1, 1, 0)]
    builder.build_from_mesh(pts, [0, 1, 2, 1, 3, 2, 99], cloth, solver, "seven.obj")
    assert cloth.get_triangles() == [0, 1, 2, 1, 3, 2]


@pytest.mark.parametrize("bad", [3, -1])
def test_mesh_index_outside_positions_fails_before_anything_changes(solver, cloth, builder, bad):
    builder.init_grid(2, 2, 1.0, cloth, solver)
    with pytest.raises(IndexError, match="out of range"):
        builder.build_from_mesh(TETRA[:3], [0, 1, 2, 0, 1, bad], cloth, solver, "bad.obj")
    assert len(solver.get_particles()) == 4
    assert cloth.get_particle_indices() == [0, 1, 2, 3]
    assert cloth.get_particle_id(1, 1) == 3


def test_mesh_with_repeated_corners_builds(solver, cloth, builder):
    # A degenerate triangle lists the edge (0, 1) twice; it has no opposite corner to bend
    # around and must not break the build.
    builder.build_from_mesh(TETRA[:3], [0, 0, 1, 0, 1, 2], cloth, solver, "deg.obj")
    assert cloth.get_triangles() == [0, 0, 1, 0, 1, 2]


@pytest.mark.parametrize(
    "pts, indices, closed",
    [
        (TETRA, TETRA_OUTWARD, True),
        (TETRA, TETRA_OUTWARD[:9], False),
        (TETRA[:3], [0, 1, 2], False),
    ],
    ids=["tetrahedron", "open-tetrahedron", "triangle"],
)
def test_is_closed(solver, cloth, builder, pts, indices, closed):
    builder.build_from_mesh(pts, indices, cloth, solver, "m.obj")
    assert cloth.is_closed() is closed


# --- the grid's constraint list, seen through one solve -----------------------------------


def reference_bend(x, w, ids, rest, compliance, h):
    """Bending projection written out from its formulas, lambda starting at 0."""
    x0, x1, x2, x3 = (x[i].copy() for i in ids)
    e = x1 - x0
    length = np.linalg.norm(e)
    n1, n2 = np.cross(e, x2 - x0), np.cross(x3 - x0, e)
    d = math.sqrt(np.dot(n1, n1) * np.dot(n2, n2))
    theta = math.atan2(np.dot(e, np.cross(n1, n2)) / (d * length), np.dot(n1, n2) / d)
    g2 = -(length / np.dot(n1, n1)) * n1
    g3 = -(length / np.dot(n2, n2)) * n2
    g0 = np.dot(x2 - x1, e) / length**2 * g2 + np.dot(x3 - x1, e) / length**2 * g3
    g1 = np.dot(x0 - x2, e) / length**2 * g2 + np.dot(x0 - x3, e) / length**2 * g3
    alpha = compliance / h**2
    grads = [g0, g1, g2, g3]
    s = sum(w[i] * np.dot(g, g) for i, g in zip(ids, grads)) + alpha
    dlambda = -(theta - rest) / s
    for i, g in zip(ids, grads):
        x[i] += dlambda * w[i] * g


def reference_distance(x, w, i, j, rest, compliance, h):
    d = x[i] - x[j]
    length = np.linalg.norm(d)
    alpha = compliance / h**2
    dlambda = -(length - rest) / (w[i] + w[j] + alpha)
    x[i] += w[i] * dlambda * d / length
    x[j] -= w[j] * dlambda * d / length


def test_grid_2x2_constraint_list_order_and_compliances(solver, builder):
    # One projection per constraint, in color-group order. The groups follow from each
    # constraint's place in the list, so the result pins down the list: (0, 1) structural,
    # (0, 2) structural, (0, 3) shear, (1, 2) shear, bend (0, 3, 1, 2), (1, 3) and (2, 3)
    # structural, each with its material compliance.
    from test_coloring import reference_groups

    structural, shear, bending, h = 2e-4, 5e-4, 3e-3, 0.05
    cloth = vc.Cloth("c", vc.ClothMaterial(0.1, structural, shear, bending))
    builder.init_grid(2, 2, 1.0, cloth, solver)
    rest = positions(solver)
    w = np.array([p.get_inverse_mass() for p in solver.get_particles()])
    moved = rest + np.array([[0.1, -0.2, 0.3], [0.05, 0.1, -0.2], [-0.1, 0.0, 0.1], [0.2, 0.1, 0.25]])
    for particle, p in zip(solver.get_particles(), moved):
        particle.set_position(p)
        particle.set_old_position(p)
    solver.set_substeps(1)
    solver.set_iterations(1)
    world = vc.World()
    world.set_thickness(0.0)
    solver.update(world, h)

    listed = [
        ("d", (0, 1), structural), ("d", (0, 2), structural), ("d", (0, 3), shear),
        ("d", (1, 2), shear), ("b", (0, 3, 1, 2), bending),
        ("d", (1, 3), structural), ("d", (2, 3), structural),
    ]
    expected = moved.copy()
    for group in reference_groups([ids for _, ids, _ in listed]):
        for k in group:
            kind, ids, compliance = listed[k]
            if kind == "d":
                i, j = ids
                reference_distance(expected, w, i, j, np.linalg.norm(rest[i] - rest[j]), compliance, h)
            else:
                reference_bend(expected, w, ids, 0.0, compliance, h)
    np.testing.assert_allclose(positions(solver), expected, rtol=0, atol=1e-12)
