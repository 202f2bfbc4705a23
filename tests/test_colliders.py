"""Colliders: push-out per shape, friction, motion between placements, the mesh hierarchy."""

import math

import numpy as np
import pytest

import _velmar_core as vc

DT = 1.0 / 60.0
SKIN = 0.02
Q_IDENTITY = [0.0, 0.0, 0.0, 1.0]
R = math.sqrt(0.5)
Q90X = [R, 0.0, 0.0, R]
Q90Y = [0.0, R, 0.0, R]
Q90Z = [0.0, 0.0, R, R]


def scene(points, inverse_mass=0.0, thickness=SKIN, substeps=1):
    """A world and a solver holding `points`; only the collision stage acts (no iterations).

    Immovable particles (the default) keep their place through integration, so one update
    shows exactly what the colliders do, and they never start a self-contact."""
    world = vc.World()
    world.set_thickness(thickness)
    solver = vc.Solver()
    solver.set_substeps(substeps)
    solver.set_iterations(0)
    for p in points:
        solver.add_particle(vc.Particle(p))
    for view in solver.get_particles():
        view.set_inverse_mass(inverse_mass)
    return world, solver


def state(solver):
    views = solver.get_particles()
    return (np.array([v.get_position() for v in views]),
            np.array([v.get_old_position() for v in views]))


def square_mesh(friction=0.5):
    """Two triangles covering [-1, 1]^2 in the plane y = 0, wound with an upward normal."""
    vertices = [[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]]
    return vc.MeshCollider(vertices, [[0, 2, 1], [0, 3, 2]], friction)


PUSH_OUT = [
    # (id, add collider to world, start, expected end)
    ("plane-skin", lambda w: w.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "g"),
     [0, 0.01, 0], [0, 0.02, 0]),
    ("plane-deep-behind", lambda w: w.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "g"),
     [0, -5, 0], [0, 0.02, 0]),
    ("plane-clear", lambda w: w.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "g"),
     [0, 0.5, 0], [0, 0.5, 0]),
    ("plane-unit-normal-stored", lambda w: w.add_plane_collider([0, 1, 0], [0, 2, 0], 0.5, "g"),
     [3, 1.01, -2], [3, 1.02, -2]),
    ("plane-tilted", lambda w: w.add_plane_collider([0, 0, 0], [1, 1, 0], 0.5, "g"),
     [0, 0, 0], [0.02 * R, 0.02 * R, 0]),
    ("plane-zero-normal", lambda w: w.add_plane_collider([0, 0, 0], [0, 0, 0], 0.5, "g"),
     [1, 2, 3], [1, 2, 3]),
    ("sphere-inside", lambda w: w.add_sphere_collider([0, 1, 0], 0.5, 0.5, "s"),
     [0, 1.3, 0], [0, 1.52, 0]),
    ("sphere-diagonal", lambda w: w.add_sphere_collider([0, 1, 0], 0.5, 0.5, "s"),
     [0.3, 1.4, 0], [0.312, 1.416, 0]),
    ("sphere-at-centre", lambda w: w.add_sphere_collider([0, 1, 0], 0.5, 0.5, "s"),
     [0, 1, 0], [0, 1.52, 0]),
    ("sphere-clear", lambda w: w.add_sphere_collider([0, 1, 0], 0.5, 0.5, "s"),
     [0.6, 1, 0], [0.6, 1, 0]),
    ("capsule-side", lambda w: w.add_capsule_collider([-1, 0, 0], [1, 0, 0], 0.5, 0.5, "c"),
     [0, 0.3, 0], [0, 0.52, 0]),
    ("capsule-on-axis", lambda w: w.add_capsule_collider([-1, 0, 0], [1, 0, 0], 0.5, 0.5, "c"),
     [0.5, 0, 0], [0.5, 0, 0]),
    ("capsule-past-end", lambda w: w.add_capsule_collider([-1, 0, 0], [1, 0, 0], 0.5, 0.5, "c"),
     [1.3, 0.4, 0], [1.312, 0.416, 0]),
    ("capsule-clear", lambda w: w.add_capsule_collider([-1, 0, 0], [1, 0, 0], 0.5, 0.5, "c"),
     [0, 0.6, 0], [0, 0.6, 0]),
    ("capsule-point-like", lambda w: w.add_capsule_collider([0, 0, 0], [0, 0, 0], 0.5, 0.5, "c"),
     [0, 0.3, 0], [0, 0.52, 0]),
    ("capsule-point-like-at-reach",
     lambda w: w.add_capsule_collider([0, 0, 0], [0, 0, 0], 0.5, 0.5, "c"),
     [0, 0.52, 0], [0, 0.52, 0]),
    ("capsule-point-like-at-start",
     lambda w: w.add_capsule_collider([0, 0, 0], [0, 0, 0], 0.5, 0.5, "c"),
     [0, 1e-5, 0], [0, 1e-5, 0]),
    ("capsule-class-radius-first",
     lambda w: w.add_collider(vc.CapsuleCollider(0.5, [-1, 0, 0], [1, 0, 0], 0.5)),
     [0, 0, 0.3], [0, 0, 0.52]),
    ("mesh-above", lambda w: w.add_collider(square_mesh()), [0.2, 0.01, 0.3], [0.2, 0.02, 0.3]),
    ("mesh-passed-through", lambda w: w.add_collider(square_mesh()),
     [0.2, -0.01, 0.3], [0.2, -0.02, 0.3]),
    ("mesh-on-surface", lambda w: w.add_collider(square_mesh()),
     [0.2, 0, 0.3], [0.2, 0.02, 0.3]),
    ("mesh-past-edge", lambda w: w.add_collider(square_mesh()), [1.01, 0, 0], [1.02, 0, 0]),
    ("mesh-clear", lambda w: w.add_collider(square_mesh()), [0.2, 0.5, 0.3], [0.2, 0.5, 0.3]),
    ("mesh-empty", lambda w: w.add_collider(vc.MeshCollider([[0, 0, 0]], [], 0.5)),
     [0, 0, 0], [0, 0, 0]),
]


@pytest.mark.parametrize("add, start, end", [c[1:] for c in PUSH_OUT],
                         ids=[c[0] for c in PUSH_OUT])
def test_push_out(add, start, end):
    world, solver = scene([start])
    add(world)
    solver.update(world, DT)
    pos, _ = state(solver)
    np.testing.assert_allclose(pos[0], end, atol=1e-12)


def test_inverse_mass_is_not_consulted():
    # A free particle is pushed exactly like an immovable one.
    world, solver = scene([[0, 0.01, 0]], inverse_mass=1.0)
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.0, "g")
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[0][0], [0, 0.02, 0], atol=1e-12)


@pytest.mark.parametrize("plane_first, end", [(True, [0, 1.02, 0]), (False, [0, 0.02, 0])],
                         ids=["plane-then-sphere", "sphere-then-plane"])
def test_colliders_apply_in_world_order(plane_first, end):
    world, solver = scene([[0, -0.5, 0]])
    adders = [lambda: world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "g"),
              lambda: world.add_sphere_collider([0, 0, 0], 1.0, 0.5, "s")]
    for add in (adders if plane_first else adders[::-1]):
        add()
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[0][0], end, atol=1e-12)


def set_motion(view, position, old_position):
    """Sets a free particle so that after one force-free integration it sits at `position`
    with `old_position` (integration: x + 0.99 (x - x_old), old := x)."""
    position, old_position = np.asarray(position, float), np.asarray(old_position, float)
    view.set_position(old_position)
    view.set_old_position(old_position - (position - old_position) / 0.99)


@pytest.mark.parametrize("friction", [0.0, 0.25, 1.0])
def test_friction_scales_tangential_slide_on_still_plane(friction):
    world, solver = scene([[0, 0, 0]], inverse_mass=1.0)
    world.add_plane_collider([0, 0, 0], [0, 1, 0], friction, "g")
    set_motion(solver.get_particles()[0], [0.1, 0.01, 0], [0, 0.03, 0])
    solver.update(world, DT)
    pos, old = state(solver)
    # Pushed to the skin; of the displacement (0.1, -0.01, 0) relative to the plane the normal
    # part stays and the tangential part is scaled by (1 - friction).
    np.testing.assert_allclose(pos[0], [0.1, 0.02, 0], atol=1e-12)
    np.testing.assert_allclose(pos[0] - old[0], [0.1 * (1 - friction), -0.01, 0], atol=1e-12)


def test_friction_on_zero_normal_plane_damps_every_particle():
    world, solver = scene([[5, 5, 5]], inverse_mass=1.0)
    world.add_plane_collider([0, 0, 0], [0, 0, 0], 0.25, "g")
    set_motion(solver.get_particles()[0], [5, 5, 5], [4.9, 5, 4.8])
    solver.update(world, DT)
    pos, old = state(solver)
    np.testing.assert_allclose(pos[0], [5, 5, 5], atol=1e-12)
    np.testing.assert_allclose(pos[0] - old[0], [0.075, 0, 0.15], atol=1e-12)


def test_a_move_acts_during_the_next_update_only():
    # Immovable particle resting in the skin of a plane moved once by (1, 0, 0) over a frame of
    # two substeps: the surface slides 0.5 per substep. Each substep the displacement relative
    # to the surface, (-0.5, 0, 0) tangentially, keeps 0.75 of itself and the surface's 0.5 is
    # added back, so the particle's implied motion is 0.25 of the surface's: old x = -0.125.
    world, solver = scene([[0, 0.01, 0]], substeps=2)
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.25, "g")
    world.move_collider(0, [1, 0, 0], Q_IDENTITY)
    solver.update(world, DT)
    pos, old = state(solver)
    np.testing.assert_allclose(pos[0], [0, 0.02, 0], atol=1e-12)
    np.testing.assert_allclose(old[0], [-0.125, 0.02, 0], atol=1e-12)
    # Not moved since: no velocity, the particle rests.
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[1][0], [0, 0.02, 0], atol=1e-12)


def test_moves_before_one_update_add_up():
    # Two moves of 0.5 before one update are one displacement of 1 over that frame (one
    # substep, friction 1: the particle takes the whole surface displacement).
    world, solver = scene([[0, 0.01, 0]])
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 1.0, "g")
    world.move_collider(0, [0.5, 0, 0], Q_IDENTITY)
    world.move_collider(0, [1, 0, 0], Q_IDENTITY)
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[1][0], [-1, 0.01, 0], atol=1e-12)


def test_motion_is_zero_for_tiny_frames():
    world, solver = scene([[0, 0.01, 0]])
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.25, "g")
    world.move_collider(0, [1, 0, 0], Q_IDENTITY)
    solver.update(world, 1e-6)
    np.testing.assert_allclose(state(solver)[1][0], [0, 0.01, 0], atol=1e-12)


S3 = math.sin(3 * math.pi / 4)
C3 = math.cos(3 * math.pi / 4)
ANGULAR = [
    # (id, rotations handed to successive moves, particle direction, rotation vector of the
    #  frame's turn = angular velocity * frame; one substep)
    ("quarter-turn", [Q90Y], [1, 0, 0], [0, math.pi / 2, 0]),
    ("negated-quaternion", [[-c for c in Q90Y]], [1, 0, 0], [0, math.pi / 2, 0]),
    ("three-quarter-turn-is-short-way", [[0, S3, 0, C3]], [1, 0, 0], [0, -math.pi / 2, 0]),
    # Counted from the placement at the last update, not from the previous move.
    ("moves-add-up", [Q90Z, Q90Y], [1, 0, 0], [0, math.pi / 2, 0]),
    # Unnormalised and so small that squaring the vector part underflows to zero.
    ("tiny-vector-part", [[1e-170, 0, 0, 1e-170]], [0, 1, 0], [math.pi / 2, 0, 0]),
]


@pytest.mark.parametrize("rotations, direction, rotation_vector",
                         [c[1:] for c in ANGULAR], ids=[c[0] for c in ANGULAR])
def test_angular_motion_drags_particles_on_turning_sphere(rotations, direction, rotation_vector):
    u = np.array(direction, float)
    world, solver = scene([1.01 * u])
    world.add_sphere_collider([0, 0, 0], 1.0, 1.0, "s")
    for q in rotations:
        world.move_collider(0, [0, 0, 0], q)
    solver.update(world, DT)
    pos, old = state(solver)
    np.testing.assert_allclose(pos[0], 1.02 * u, atol=1e-12)
    # Full friction: the particle moves with the surface, omega*dt x r on top of the push.
    np.testing.assert_allclose(old[0], 1.01 * u - np.cross(rotation_vector, 1.02 * u),
                               atol=1e-9)


def test_frictionless_moving_surface_leaves_tangential_motion_alone():
    # Sliding and turning about its normal: the particle's old position (its motion) stays.
    world, solver = scene([[0.3, 0.01, 0]])
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.0, "g")
    world.move_collider(0, [3, 0, 0], Q90Y)
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[1][0], [0.3, 0.01, 0], atol=1e-12)


@pytest.mark.parametrize("moves, start, end", [
    (1, [0, 0.5, 0], [0, 0.5, 0.02]),   # normal (0, 1, 0) turned to (0, 0, 1)
    (2, [0, 0.5, 0], [0, -0.02, 0]),    # turned again: (0, -1, 0)
])
def test_plane_turns_by_rotation_on_every_move(moves, start, end):
    world, solver = scene([start])
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "g")
    for _ in range(moves):
        world.move_collider(0, [0, 0, 0], Q90X)
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[0][0], end, atol=1e-12)


@pytest.mark.parametrize("moves, start, end", [
    (1, [0.3, 2, 0], [0.52, 2, 0]),     # segment now from (0, 1, 0) to (0, 3, 0)
    (2, [0, 2.3, 0], [0, 2.52, 0]),     # turned again about its centre: along x at y = 2
])
def test_capsule_turns_about_its_centre_on_every_move(moves, start, end):
    world, solver = scene([start])
    world.add_capsule_collider([-1, 0, 0], [1, 0, 0], 0.5, 0.5, "c")
    for _ in range(moves):
        world.move_collider(0, [0, 2, 0], Q90Z)
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[0][0], end, atol=1e-12)
    np.testing.assert_allclose(world.get_colliders()[0].get_position(), [0, 2, 0])


def test_mesh_takes_rotation_as_absolute():
    world, solver = scene([[0.2, 1.01, -0.01]])
    mesh = square_mesh()
    world.add_collider(mesh)
    local = [[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]]
    np.testing.assert_allclose(mesh.get_world_vertices(), local)
    for _ in range(2):
        world.move_collider(0, [0, 1, 0], Q90X)
    # A quarter turn about x maps (x, y, z) to (x, -z, y), once, however often it is given.
    placed = [[x, 1 - z, y] for x, y, z in local]
    np.testing.assert_allclose(mesh.get_world_vertices(), placed, atol=1e-12)
    # The hierarchy follows the move: the square now stands in the plane z = 0.
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[0][0], [0.2, 1.01, -0.02], atol=1e-12)


def test_mesh_move_keeps_friction_at_skin():
    world, solver = scene([[0.2, 1.01, 0.3]])
    world.add_collider(square_mesh())
    world.move_collider(0, [0, 1, 0], Q_IDENTITY)
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[0][0], [0.2, 1.02, 0.3], atol=1e-12)


# --- nearest triangle and closest point, against a brute force written here -------------

def nearest_points_brute_force(points, tris):
    """For each point, the closest point over all triangles, checking every triangle."""
    p = points[:, None, :]
    a, b, c = (tris[None, :, k, :] for k in range(3))
    n = np.cross(b - a, c - a)
    q = p - (np.sum((p - a) * n, axis=-1) / np.sum(n * n, axis=-1))[..., None] * n
    inside = np.ones(q.shape[:2], bool)
    for v0, v1 in ((a, b), (b, c), (c, a)):
        inside &= np.sum(np.cross(v1 - v0, q - v0) * n, axis=-1) >= 0

    def on_segment(s0, s1):
        d = s1 - s0
        t = np.clip(np.sum((p - s0) * d, axis=-1) / np.sum(d * d, axis=-1), 0.0, 1.0)
        return s0 + t[..., None] * d

    candidates = np.stack([np.broadcast_to(q, on_segment(a, b).shape), on_segment(a, b),
                           on_segment(b, c), on_segment(c, a)])
    d2 = np.sum((candidates - p) ** 2, axis=-1)
    d2[0][~inside] = np.inf
    flat = d2.transpose(1, 0, 2).reshape(len(points), -1)
    best = np.argmin(flat, axis=1)
    kind, tri = np.divmod(best, tris.shape[0])
    return candidates[kind, np.arange(len(points)), tri]


CLOSEST_POINT_CASES = [
    # (id, point) against the triangle (0,0,0), (1,0,0), (0,1,0) lifted to z = 0
    ("vertex-a", [-0.3, -0.2, 0.1]), ("vertex-b", [1.4, -0.1, -0.2]),
    ("vertex-c", [-0.1, 1.3, 0.2]), ("edge-ab", [0.4, -0.3, 0.1]),
    ("edge-ac", [-0.2, 0.6, -0.1]), ("edge-bc", [0.7, 0.6, 0.2]),
    ("face", [0.2, 0.3, 0.25]), ("face-below", [0.25, 0.25, -0.3]),
]


@pytest.mark.parametrize("point", [c[1] for c in CLOSEST_POINT_CASES],
                         ids=[c[0] for c in CLOSEST_POINT_CASES])
def test_closest_point_regions(point):
    # With a thickness larger than the distance, the particle ends at cp + n * thickness,
    # so cp can be read back from the push-out.
    corners = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], float)
    world, solver = scene([point], thickness=1.0)
    world.add_collider(vc.MeshCollider(corners.tolist(), [[0, 1, 2]], 0.0))
    solver.update(world, DT)
    p = np.array(point, float)
    cp = nearest_points_brute_force(p[None], corners[None])[0]
    expected = cp + (p - cp) / np.linalg.norm(p - cp) * 1.0
    np.testing.assert_allclose(state(solver)[0][0], expected, atol=1e-12)


def test_hierarchy_finds_nearest_triangle_of_a_bumpy_mesh():
    rng = np.random.default_rng(7)
    n = 13
    xs = np.linspace(-1, 1, n)
    vertices = np.array([[x, 0.3 * math.sin(3 * x) * math.cos(2 * z), z] for z in xs for x in xs])
    triangles = []
    for i in range(n - 1):
        for j in range(n - 1):
            a, b, c, d = i * n + j, i * n + j + 1, (i + 1) * n + j, (i + 1) * n + j + 1
            triangles += [[a, c, b], [b, c, d]]
    rng.shuffle(triangles)
    points = rng.uniform([-1.2, -0.5, -1.2], [1.2, 0.5, 1.2], size=(300, 3))
    thickness = 0.25
    world, solver = scene(points.tolist(), thickness=thickness)
    world.add_collider(vc.MeshCollider(vertices.tolist(), triangles, 0.0))
    solver.update(world, DT)
    cp = nearest_points_brute_force(points, vertices[np.array(triangles)])
    dist = np.linalg.norm(points - cp, axis=1)
    near = dist <= thickness
    expected = np.where(near[:, None], cp + (points - cp) / dist[:, None] * thickness, points)
    np.testing.assert_allclose(state(solver)[0], expected, atol=1e-9)
    assert 50 < near.sum() < 300  # the sample exercises both outcomes


# --- construction --------------------------------------------------------------------------

@pytest.mark.parametrize("triangles", [[[0, 1, 3]], [[0, -1, 2]], [[0, 1, 2], [2, 1, 7]]],
                         ids=["one-past-end", "negative", "second-triangle"])
def test_mesh_rejects_indices_outside_vertex_list(triangles):
    with pytest.raises(IndexError, match="out of range for 3 vertices"):
        vc.MeshCollider([[0, 0, 0], [1, 0, 0], [0, 1, 0]], triangles, 0.5)


@pytest.mark.parametrize("triangles", [[[0, 1]], [[0, 1, 2, 0]], [[0.0, 1, 2]]])
def test_mesh_triangles_must_be_three_integers(triangles):
    with pytest.raises(TypeError):
        vc.MeshCollider([[0, 0, 0], [1, 0, 0], [0, 1, 0]], triangles, 0.5)


def test_mesh_from_path(tmp_path):
    path = tmp_path / "quad.obj"
    path.write_text("v -1 0 -1\nv 1 0 -1\nv 1 0 1\nv -1 0 1\nf 1 3 2\nf 1 4 3\n")
    mesh = vc.MeshCollider(str(path), 0.4)
    assert mesh.get_mesh_path() == str(path)
    np.testing.assert_allclose(mesh.get_world_vertices(),
                               [[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]])
    world, solver = scene([[0.2, 0.01, 0.3], [-0.7, -0.015, 0.1]])
    world.add_collider(mesh)
    solver.update(world, DT)
    np.testing.assert_allclose(state(solver)[0], [[0.2, 0.02, 0.3], [-0.7, -0.02, 0.1]],
                               atol=1e-12)
    assert vc.MeshCollider([[0, 0, 0]], [], 0.4).get_mesh_path() == ""


def test_unreadable_mesh_raises(tmp_path):
    path = str(tmp_path / "missing.obj")
    with pytest.raises(RuntimeError, match="^Could not load mesh: " + path.replace(".", r"\.") + "$"):
        vc.MeshCollider(path, 0.5)


def test_broken_mesh_vertices_do_not_break_the_hierarchy():
    # NaN centroids must not upset the median selection (it needs a consistent ordering).
    rng = np.random.default_rng(3)
    vertices = rng.uniform(-1, 1, size=(60, 3))
    vertices[::3] = np.nan
    triangles = rng.integers(0, 60, size=(40, 3)).tolist()
    world, solver = scene([[0, 0, 0], [0.5, 0.5, 0.5]], thickness=0.3)
    world.add_collider(vc.MeshCollider(vertices.tolist(), triangles, 0.5))
    world.move_collider(0, [0, 0.1, 0], Q90X)
    solver.update(world, DT)
    assert state(solver)[0].shape == (2, 3)
