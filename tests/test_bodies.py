"""Clothing on moving bodies: deforming mesh colliders, contact tested along each particle's
path, attachments swept with their collider, bodies read from Alembic caches and OBJ sequences,
and pins and attachments by list or named group. Inside/outside is judged by the generalised
winding number, never by the engine's own contact code."""

import json
import math
import pathlib

import numpy as np
import pytest

import _velmar_core as vc
import velmar

DT = 1.0 / 60.0
Q90X = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]  # grid y -> world z


def winding(points, vertices, triangles):
    """Generalised winding number of each point with respect to a closed triangle mesh (van
    Oosterom and Strackee's solid angle per triangle): about 1 inside, 0 outside."""
    tri = np.asarray(vertices)[np.asarray(triangles)]
    a, b, c = (tri[None, :, k] - np.asarray(points)[:, None] for k in range(3))
    la, lb, lc = (np.linalg.norm(x, axis=2) for x in (a, b, c))
    det = np.einsum("ptk,ptk->pt", a, np.cross(b, c))
    dots = (np.einsum("ptk,ptk->pt", a, b) * lc + np.einsum("ptk,ptk->pt", b, c) * la +
            np.einsum("ptk,ptk->pt", c, a) * lb)
    return np.arctan2(det, la * lb * lc + dots).sum(axis=1) / (2 * np.pi)


def tube(radius, start, end, sides=16, rings=2):
    """A closed tube along x from start to end: vertices (V, 3), outward triangles (T, 3)."""
    angles = 2 * np.pi * (np.arange(sides) + 0.5) / sides
    vertices = [[x, radius * np.cos(a), radius * np.sin(a)]
                for x in np.linspace(start, end, rings) for a in angles]
    triangles = []
    for r in range(rings - 1):
        for k in range(sides):
            a, b = r * sides + k, r * sides + (k + 1) % sides
            triangles += [[a, b, a + sides], [b, b + sides, a + sides]]
    for x, ring in ((start, 0), (end, rings - 1)):
        centre = len(vertices)
        vertices.append([x, 0.0, 0.0])
        for k in range(sides):
            a, b = ring * sides + k, ring * sides + (k + 1) % sides
            triangles.append([centre, a, b] if ring == 0 else [centre, b, a])
    return np.array(vertices, dtype=float), np.array(triangles)


def plane(size, rows):
    """A square floor mesh at y = 0 of rows x rows vertices."""
    xs = np.linspace(-size / 2, size / 2, rows)
    vertices = np.array([[x, 0.0, z] for z in xs for x in xs])
    triangles = []
    for r in range(rows - 1):
        for c in range(rows - 1):
            a = r * rows + c
            triangles += [[a, a + rows, a + 1], [a + 1, a + rows, a + rows + 1]]
    return vertices, np.array(triangles)


def engine_cloth(world, solver, rows, cols, spacing, corner):
    cloth = vc.Cloth("c", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(rows, cols, spacing, cloth, solver, corner, Q90X)
    world.add_cloth(cloth)
    return cloth


# ---- continuous contact ----

ROD_SPEED = 10.0


@pytest.mark.parametrize("kind", ["rigid mesh", "deforming mesh", "capsule"])
@pytest.mark.parametrize("thickness", [0.0, 0.01])
def test_fast_rod_carries_every_particle_of_its_path(kind, thickness):
    """A 1 cm rod swiping through a free 40 cm cloth at 10 m/s (15 substeps) pushes the
    particles in its path ahead of it; none is left behind it or inside it."""
    world, solver = vc.World(), vc.Solver()
    world.set_thickness(thickness)
    solver.set_continuous_contact(True)
    engine_cloth(world, solver, 21, 21, 0.02, [-0.2, 0.0, -0.2])
    start = solver.get_positions_copy()
    path = np.abs(start[:, 2]) < 1e-9
    y0 = 0.05
    rest, triangles = tube(0.005, -0.3, 0.3)
    rest = rest + [0.0, y0, 0.0]
    rod = None
    if kind == "capsule":
        world.add_capsule_collider([-0.3, y0, 0.0], [0.3, y0, 0.0], 0.005, 0.3, "rod")
    else:
        rod = vc.MeshCollider(rest, triangles, 0.3)
        world.add_collider(rod)
    height = y0
    for _ in range(1):  # the rod ends 12 cm beyond the cloth's plane
        height -= ROD_SPEED * DT
        if kind == "deforming mesh":
            rod.set_vertices(rest + [0.0, height - y0, 0.0])
        elif kind == "rigid mesh":
            world.move_collider(0, [0.0, height - y0, 0.0], [0.0, 0.0, 0.0, 1.0])
        else:
            world.move_collider(0, [0.0, height, 0.0], [0.0, 0.0, 0.0, 1.0])
        solver.update(world, DT)
    end = solver.get_positions_copy()[path]
    behind = end[:, 1] > height
    touching = np.hypot(end[:, 1] - height, end[:, 2]) < 0.005 + thickness + 1e-3
    assert not np.any(behind & ~touching)
    inside = winding(end, rest + [0.0, height - y0, 0.0], triangles)
    assert np.all(np.abs(inside) < 0.5)


def test_swept_contact_leaves_slow_contacts_exactly_as_they_were():
    """Where no path crosses a surface the swept test resolves exactly what the end-of-substep
    test does: a cloth draped on a sphere and a floor ends bit for bit the same."""
    results = []
    for continuous in (False, True):
        world, solver = vc.World(), vc.Solver()
        solver.set_continuous_contact(continuous)
        engine_cloth(world, solver, 12, 12, 0.05, [-0.275, 0.5, -0.275])
        world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
        world.add_sphere_collider([0.0, 0.25, 0.0], 0.2, 0.5, "ball")
        world.add_plane_collider([0.0, 0.0, 0.0], [0.0, 1.0, 0.0], 0.5, "floor")
        for _ in range(40):
            solver.update(world, DT)
        results.append(solver.get_positions_copy())
    np.testing.assert_array_equal(results[0], results[1])


# ---- deforming colliders ----

@pytest.mark.parametrize("motion", ["lift", "slide"])
def test_deforming_floor_carries_resting_cloth_without_flinging_it(motion):
    """A floor mesh whose vertices rise (or slide) under resting cloth carries it along with
    its own motion and lets it settle when it stops."""
    world, solver = vc.World(), vc.Solver()
    solver.set_continuous_contact(True)
    thickness = world.get_thickness()
    engine_cloth(world, solver, 10, 10, 0.05, [-0.225, thickness, -0.225])
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    rest, triangles = plane(2.0, 5)
    floor = vc.MeshCollider(rest, triangles, 0.8)
    world.add_collider(floor)
    for _ in range(20):
        solver.update(world, DT)
    settled = solver.get_positions_copy()
    span, frames = 0.3, 60
    axis = 1 if motion == "lift" else 0
    offset = 0.0
    for frame in range(1, frames + 30):
        # Eased so that the floor never accelerates faster than gravity could follow.
        t = min(frame / frames, 1.0)
        offset = span * (1 - math.cos(math.pi * t)) / 2
        shift = np.zeros(3)
        shift[axis] = offset
        floor.set_vertices(rest + shift)
        solver.update(world, DT)
        p = solver.get_positions_copy()
        height = p[:, 1] - (offset if motion == "lift" else 0.0)
        assert height.min() > -1e-6, frame
        assert height.max() < thickness + 0.01, frame
    moved = (solver.get_positions_copy() - settled).mean(axis=0)
    assert moved[axis] == pytest.approx(span, abs=0.02)
    # At rest once the floor is.
    before = solver.get_positions_copy()
    solver.update(world, DT)
    np.testing.assert_allclose(solver.get_positions_copy(), before, atol=1e-4)


def bent_arm(angle, rest, elbow=0.3):
    """The arm tube's vertices with the forearm turned up by `angle` about the elbow (z axis),
    blended over 4 cm around it."""
    weight = np.clip((rest[:, 0] - (elbow - 0.02)) / 0.04, 0.0, 1.0)[:, None]
    c, s = math.cos(angle), math.sin(angle)
    turn = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    pivot = np.array([elbow, 0.0, 0.0])
    bent = pivot + (rest - pivot) @ turn.T
    return (1 - weight) * rest + weight * bent


def sleeve_obj(path, radius, start, end, rows, around):
    with open(path, "w") as obj:
        for x in np.linspace(start, end, rows):
            for k in range(around):
                a = 2 * np.pi * k / around
                obj.write(f"v {x} {radius * np.cos(a)} {radius * np.sin(a)}\n")
        obj.write("g cuff\n")
        obj.write("f 1 2 3\n")  # names the first ring's first vertices; the rest follow
        obj.write("g sleeve\n")
        for r in range(rows - 1):
            for k in range(around):
                a, b = r * around + k + 1, r * around + (k + 1) % around + 1
                obj.write(f"f {a} {b} {a + around}\nf {b} {b + around} {a + around}\n")


def test_bending_tube_carries_a_sleeve(tmp_path):
    """An arm bending at the elbow keeps its sleeve around it: the sleeve, attached at its
    shoulder end, never enters the arm and follows the forearm up."""
    rest, triangles = tube(0.04, 0.0, 0.6, sides=16, rings=31)
    rest = rest + [0.0, 1.0, 0.0]
    sleeve = tmp_path / "sleeve.obj"
    sleeve_obj(sleeve, 0.06, 0.03, 0.57, 19, 16)
    sim = velmar.Simulation()
    sim.world.set_thickness(0.01)
    sim.add_mesh_cloth("sleeve", sleeve, origin=(0.0, 1.0, 0.0))
    frames = 60
    pose = lambda frame, time: bent_arm(0.5 * math.pi * min(frame / frames, 1.0),  # noqa: E731
                                        rest - [0, 1, 0]) + [0, 1, 0]
    sim.add_body("arm", pose, triangles=triangles)
    shoulder = sim.particles("sleeve", range(16))
    sim.attach(shoulder, "arm", to="surface")
    assert sim.groups["sleeve"]["cuff"] == [0, 1, 2]
    for frame in range(frames + 20):
        sim.step()
        p = sim.positions_copy()
        inside = winding(p, sim.colliders["arm"].get_vertices(), triangles)
        assert np.all(np.abs(inside) < 0.5), frame
    # The far half of the sleeve went up with the forearm, around it.
    wrist = sim.cloth_positions("sleeve")[-16:].mean(axis=0)
    assert wrist[1] > 1.0 + 0.1
    hand = sim.colliders["arm"].get_vertices()[-1]  # the forearm's end cap
    assert abs(wrist[0] - hand[0]) < 0.08


# ---- attachments ----

@pytest.mark.parametrize("swept", [False, True])
def test_attachments_follow_a_moving_collider_through_the_substeps(swept):
    """Swept, a particle attached to a moving sphere travels with it through the frame (its
    last substep's velocity is the sphere's); unswept it jumps to the frame's end placement at
    once and then stands."""
    world, solver = vc.World(), vc.Solver()
    solver.set_swept_attachments(swept)
    solver.add_particle(vc.Particle([0.0, 0.5, 0.0]))
    world.add_sphere_collider([0.0, 0.0, 0.0], 0.1, 0.5, "ball")
    ball = world.get_colliders()[0]
    solver.add_attachment_local(0, ball, [0.0, 0.5, 0.0])
    speed = 3.0
    for frame in range(1, 4):
        world.move_collider(0, [speed * DT * frame, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0])
        solver.update(world, DT)
    h = DT / solver.get_substeps()
    particle = solver.get_particles()[0]
    velocity = (np.asarray(particle.get_position()) - particle.get_old_position()) / h
    assert velocity[0] == pytest.approx(speed if swept else 0.0, abs=1e-6)
    assert particle.get_position()[0] == pytest.approx(3 * speed * DT)


def test_surface_attachment_follows_a_deforming_triangle():
    world, solver = vc.World(), vc.Solver()
    solver.add_particle(vc.Particle([0.25, 0.1, 0.25]))
    rest = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    mesh = vc.MeshCollider(rest, [[0, 2, 1]], 0.0)  # normal +y
    world.add_collider(mesh)
    corners, weights = mesh.nearest_surface_points([[0.25, 0.1, 0.25]])
    np.testing.assert_array_equal(np.sort(corners[0]), [0, 1, 2])
    np.testing.assert_allclose(weights[0] @ rest[corners[0]], [0.25, 0.0, 0.25])
    solver.add_surface_attachments([0], mesh, corners, weights, [0.1])
    # The triangle stretches and rises; the point a quarter along each edge rises with it,
    # 0.1 off the surface.
    mesh.set_vertices(rest * [2.0, 1.0, 2.0] + [0.0, 0.5, 0.0])
    solver.update(world, DT)
    np.testing.assert_allclose(solver.get_particles()[0].get_position(), [0.5, 0.6, 0.5],
                               atol=1e-9)


# ---- bodies from files ----

def write_cache(path, seconds_per_sample, samples, triangles):
    exporter = vc.AlembicExporter()
    exporter.set_seconds_per_sample(seconds_per_sample)
    count = len(samples[0])
    assert exporter.open(str(path), ["body"], samples[0], [np.ravel(triangles).tolist()],
                         [list(range(count))])
    for k, sample in enumerate(samples[1:], start=1):
        exporter.write_frame(sample, k * seconds_per_sample)
    exporter.close()


TETRA = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
TETRA_FACES = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])


def tetra_at(time):
    """The moving tetrahedron of the cache tests: off along a curve, so that a blend of two
    samples differs from the curve between them."""
    return TETRA + [time, time * time, 0.0]


@pytest.mark.parametrize("fps", [24.0, 60.0])
def test_alembic_body_is_read_back_at_the_simulation_rate(tmp_path, fps):
    """A cache sampled 24 times a second drives a body at 24 and at 60 frames a second: each
    frame's vertices are the cache's, blended between the two samples around the frame's
    time."""
    cache = tmp_path / "body.abc"
    samples = [tetra_at(k / 24.0) for k in range(13)]
    write_cache(cache, 1.0 / 24.0, samples, TETRA_FACES)
    reader = vc.AlembicMeshReader(str(cache))
    np.testing.assert_allclose(reader.get_sample_times(), np.arange(13) / 24.0)
    np.testing.assert_array_equal(reader.get_triangles(), TETRA_FACES)
    sim = velmar.Simulation(fps=fps)
    sim.add_grid_cloth("far", 2, 2, 0.1, origin=(5.0, 5.0, 5.0))  # the clock runs with cloth
    body = sim.add_body("body", cache)
    for frame in range(1, 21):
        sim.step()
        time = frame / fps
        k = min(int(time * 24.0), 11)
        t = min(time * 24.0 - k, 1.0)
        expected = (1 - t) * samples[k] + t * samples[k + 1]
        np.testing.assert_allclose(body.get_vertices(), expected, atol=1e-6)


PATTERN_FOLDER = ["walk_0001.obj", "walk_0002.obj", "walk_01.obj", "walk_a.obj",
                  "Walk_0003.obj", ".walk_0004.obj", "x1.obj", "x[1].obj", "walk_0010.obj"]


@pytest.mark.parametrize("pattern", ["walk_####.obj", "walk_*.obj", "walk_000[!1].obj",
                                     "walk_?.obj", "*", "[Ww]alk_*1.obj", "x[1].obj",
                                     "x[1.obj", "walk_00[0-1]?.obj", "[]x]*"])
def test_an_obj_pattern_matches_as_shell_wildcards_do(tmp_path, pattern):
    import fnmatch
    import re

    for name in PATTERN_FOLDER:
        (tmp_path / name).write_text("")
    # "#" stands for a digit; the rest as the shell's fnmatch reads it.
    shell = re.compile(fnmatch.translate(re.sub("#", "[0-9]", pattern)))
    expected = sorted(str(tmp_path / n) for n in PATTERN_FOLDER if shell.match(n))
    if not expected:
        with pytest.raises(FileNotFoundError, match="no OBJ files match"):
            vc.SceneLoader.matching_files(str(tmp_path / pattern))
        return
    assert vc.SceneLoader.matching_files(str(tmp_path / pattern), within=str(tmp_path)) == \
        expected
    with pytest.raises(ValueError, match=f"matches more than {len(expected) - 1} files"):
        vc.SceneLoader.matching_files(str(tmp_path / pattern), max_files=len(expected) - 1)


def test_obj_sequence_body_and_refused_topology(tmp_path):
    def write(path, vertices, faces):
        with open(path, "w") as obj:
            obj.writelines(f"v {x} {y} {z}\n" for x, y, z in vertices)
            obj.writelines(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in faces)

    for k in range(3):
        write(tmp_path / f"walk_{k:04d}.obj", tetra_at(k / 10.0), TETRA_FACES)
    sim = velmar.Simulation(fps=20.0)
    sim.add_grid_cloth("far", 2, 2, 0.1, origin=(5.0, 5.0, 5.0))
    body = sim.add_body("body", tmp_path / "walk_####.obj", fps=10.0)
    sim.step(3)  # 0.15 s: halfway between the second and third file
    np.testing.assert_allclose(body.get_vertices(), (tetra_at(0.1) + tetra_at(0.2)) / 2,
                               atol=1e-6)
    write(tmp_path / "walk_0003.obj", TETRA[:3], TETRA_FACES[:1])
    with pytest.raises(ValueError, match="does not share the topology"):
        sim.add_body("other", tmp_path / "walk_####.obj")
    assert list(sim.colliders) == ["body"]


def empty_cache(path):
    exporter = vc.AlembicExporter()
    assert exporter.open(str(path), [], np.zeros((0, 3)), [], [])
    exporter.close()


def cut(path, keep):
    data = path.read_bytes()
    path.write_bytes(data[:keep(len(data))])


@pytest.mark.parametrize("damage, message", [
    (lambda p: p.unlink(), "not found"),
    (lambda p: cut(p, lambda n: n // 2), "incomplete"),
    (lambda p: cut(p, lambda n: n - 1), "incomplete"),
    (lambda p: p.write_text("v 0 0 0\n"), "not an Alembic"),
    (lambda p: empty_cache(p), "no polygon mesh"),
])
def test_unusable_caches_are_refused_before_anything_is_built(tmp_path, damage, message):
    cache = tmp_path / "body.abc"
    write_cache(cache, 1 / 24, [TETRA, TETRA], TETRA_FACES)
    damage(cache)
    with pytest.raises(RuntimeError, match=message):
        vc.AlembicMeshReader(str(cache))
    sim = velmar.Simulation()
    with pytest.raises((RuntimeError, FileNotFoundError), match=message):
        sim.add_body("body", cache)
    assert sim.colliders == {} and sim.world.get_colliders() == []


@pytest.mark.parametrize("vertices, message", [
    (np.zeros((4, 2)), "must be an \\(N, 3\\) array"),
    (np.zeros((3, 3)), "has 4 vertices, got 3"),
    (np.where(np.arange(12).reshape(4, 3) == 7, np.nan, 0.0), "vertex 2 is not finite"),
])
def test_bad_vertices_change_nothing(vertices, message):
    world, solver = vc.World(), vc.Solver()
    solver.add_particle(vc.Particle([0.2, 0.2, 0.2]))
    mesh = vc.MeshCollider(TETRA, TETRA_FACES, 0.5)
    world.add_collider(mesh)
    with pytest.raises(ValueError, match=message):
        mesh.set_vertices(vertices)
    np.testing.assert_array_equal(mesh.get_vertices(), TETRA)
    assert not mesh.is_deformable()


def test_bad_body_frames_stop_the_step_before_anything_moves():
    sim = velmar.Simulation()
    sim.add_grid_cloth("far", 2, 2, 0.1, origin=(5.0, 5.0, 5.0))
    shapes = {0: TETRA, 1: TETRA[:3]}
    sim.add_body("body", lambda frame, time: shapes.get(frame, TETRA), triangles=TETRA_FACES)
    sim.add_sphere("ball", (0, 0, 0), 0.1)
    sim.animate_collider("ball", lambda frame, time: ((frame, 0, 0), None))
    with pytest.raises(ValueError, match="has 3 vertices, the body has 4"):
        sim.step()
    assert sim.frame == 0
    np.testing.assert_array_equal(sim.colliders["ball"].get_position(), [0, 0, 0])


# ---- pins and groups ----

def test_pins_by_list_are_all_or_nothing():
    world, solver = vc.World(), vc.Solver()
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    for k in range(4):
        solver.add_particle(vc.Particle([float(k), 0.0, 0.0]))
    with pytest.raises(IndexError, match="particle index 4 out of range"):
        solver.add_pins([0, 4])
    with pytest.raises(ValueError, match="finite"):
        solver.add_pins([0, 1], [[0, 0, 0], [np.nan, 0, 0]])
    with pytest.raises(ValueError, match=r"\(N, 3\)"):
        solver.add_pins([0, 1], [0, 0, 0])
    solver.update(world, DT)
    assert np.all(solver.get_positions_copy()[:, 1] < 0)  # nothing was pinned
    solver.add_pins([1, 3], [[5.0, 5.0, 5.0], [6.0, 6.0, 6.0]])
    solver.add_pins([0])
    start = solver.get_positions_copy()[0]
    for _ in range(10):
        solver.update(world, DT)
    p = solver.get_positions_copy()
    np.testing.assert_allclose(p[[0, 1, 3]], [start, [5, 5, 5], [6, 6, 6]], atol=1e-9)
    assert p[2, 1] < -0.1


def test_scene_file_pins_groups_and_body_attachments(tmp_path):
    """A scene names particle groups, pins one, and holds another to a body read from an OBJ
    sequence; a group that does not exist is refused."""
    for k in range(2):
        with open(tmp_path / f"box_{k}.obj", "w") as obj:
            box = TETRA * 0.2 + [0.5, 0.45 + k * 0.1, 0.0]
            obj.writelines(f"v {x} {y} {z}\n" for x, y, z in box)
            obj.writelines(f"f {a + 1} {b + 1} {c + 1}\n" for a, b, c in TETRA_FACES)
    scene = {
        "version": "2.0", "type": "scene", "name": "groups",
        "physics": {"substeps": 5, "iterations": 2, "gravity": [0, -9.81, 0],
                    "collision": {"thickness": 0.01}},
        "fabrics": [{"name": "cloth", "type": "grid", "rows": 4, "cols": 4, "spacing": 0.05,
                     "translation": [0.5, 0.5, 0.0]}],
        "velmar": {
            "groups": {"cloth": {"corner": [15], "held": [0]}},
            "bodies": {"box": {"obj_sequence": ["box_0.obj", "box_1.obj"], "fps": 6}},
            "pins": [{"cloth": "cloth", "group": "corner"}],
            "attachments": [{"cloth": "cloth", "group": "held", "collider": "box",
                             "to": "vertex"}],
        },
    }
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(scene))
    sim = velmar.Simulation.from_scene(path)
    corner = sim.positions_copy()[15]
    sim.step(12)  # 0.2 s: the box has risen 0.1 m
    p = sim.positions_copy()
    np.testing.assert_allclose(p[15], corner, atol=1e-6)
    # At its vertex, but kept the scene's thickness off the box's surface.
    assert np.linalg.norm(p[0] - sim.colliders["box"].get_vertices()[0]) < 0.011
    scene["velmar"]["pins"] = [{"cloth": "cloth", "group": "hem"}]
    path.write_text(json.dumps(scene))
    with pytest.raises(ValueError, match="pin 0: cloth 'cloth' has no group 'hem'"):
        velmar.Simulation.from_scene(path)


def test_a_restored_state_resumes_the_body_where_its_source_has_it(tmp_path):
    """State files keep a mesh's placement only; the layer puts a body back where its source
    is at the restored frame, at rest, so the resumed run repeats the original one."""
    rest, triangles = plane(1.0, 4)

    def rising(frame, time):
        return rest + [0.0, 0.2 * time, 0.0]

    def build():
        sim = velmar.Simulation()
        sim.add_grid_cloth("sheet", 6, 6, 0.05, origin=(-0.125, 0.03, -0.125), rotation=Q90X)
        sim.add_body("floor", rising, triangles=triangles)
        return sim

    sim = build()
    sim.step(5)
    sim.save_state(tmp_path / "five.state")
    sim.step(1)
    expected = sim.positions_copy()
    sim.step(4)
    sim.load_state(tmp_path / "five.state")
    np.testing.assert_allclose(sim.colliders["floor"].get_vertices(), rising(5, 5 / 60))
    sim.step(1)
    np.testing.assert_array_equal(sim.positions_copy(), expected)


@pytest.mark.parametrize("source, triangles, error, message", [
    ({"not": "a body"}, None, TypeError, "a body is an Alembic cache"),
    (np.zeros((2, 4, 2)), TETRA_FACES, ValueError, r"\(S, V, 3\)"),
    (np.full((2, 4, 3), np.nan), TETRA_FACES, ValueError, "not finite"),
    (np.zeros((2, 4, 3)), None, ValueError, "needs its triangles"),
    (np.zeros((2, 4, 3)), [[0, 1, 9]], ValueError, "outside the 4 vertices"),
    (lambda frame, time: TETRA, [[0.5, 1, 2]], ValueError, "vertex indices"),
    (lambda frame, time: "no", TETRA_FACES, ValueError, "array of numbers"),
    ("missing_####.obj", None, FileNotFoundError, "no OBJ files match"),
])
def test_unusable_body_sources_add_nothing(tmp_path, monkeypatch, source, triangles, error,
                                           message):
    monkeypatch.chdir(tmp_path)
    sim = velmar.Simulation()
    with pytest.raises(error, match=message):
        sim.add_body("body", source, triangles=triangles)
    assert sim.colliders == {} and sim.world.get_colliders() == []


def test_surface_attachments_are_all_or_nothing():
    solver = vc.Solver()
    solver.add_particle(vc.Particle([0.0, 0.0, 0.0]))
    mesh = vc.MeshCollider(TETRA, TETRA_FACES, 0.5)
    weights = [[1.0, 0.0, 0.0]] * 2
    with pytest.raises(IndexError, match="vertex index 4 out of range for 4 vertices"):
        solver.add_surface_attachments([0, 0], mesh, [[0, 1, 2], [1, 2, 4]], weights)
    with pytest.raises(IndexError, match="particle index 1 out of range"):
        solver.add_surface_attachments([0, 1], mesh, [[0, 1, 2]] * 2, weights)
    with pytest.raises(ValueError, match="finite"):
        solver.add_surface_attachments([0, 0], mesh, [[0, 1, 2]] * 2, [[np.nan, 0, 0]] * 2)
    with pytest.raises(ValueError, match="one number per particle"):
        solver.add_surface_attachments([0, 0], mesh, [[0, 1, 2]] * 2, weights, [0.0])
    world = vc.World()
    world.add_force(vc.GravityForce([0.0, -9.81, 0.0]))
    solver.update(world, DT)
    assert solver.get_positions_copy()[0, 1] < 0  # falls: nothing holds it
    with pytest.raises(ValueError, match="finite"):
        mesh.nearest_surface_points([[np.nan, 0.0, 0.0]])


def test_a_cache_whose_topology_changes_is_refused(tmp_path):
    """tests/data/topology_changes.abc holds one polygon mesh "/m" of four vertices sampled
    twice at 1/24 s: two triangles, then one (written with the Alembic library directly; the
    engine's exporter keeps one topology)."""
    cache = pathlib.Path(__file__).parent / "data" / "topology_changes.abc"
    with pytest.raises(RuntimeError, match="/m changes its topology at sample 1"):
        vc.AlembicMeshReader(str(cache))
    sim = velmar.Simulation()
    with pytest.raises(RuntimeError, match="changes its topology"):
        sim.add_body("body", cache)
    assert sim.colliders == {}
