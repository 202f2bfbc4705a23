"""Input built to hurt: special files handed to loaders, documents nested or sized to exhaust
the stack or memory, bytes that are not text, counters at their limit, and methods called on
None. Each must end in a clear Python exception (or the loader's documented failure), never in a
crash, a hang or unbounded memory. Calls that used to crash or hang run in a child process."""

import json
import math
import os
import subprocess
import sys
import textwrap

import pytest

import _velmar_core as vc
from test_state_files import state_file

PARTICLE = ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0), 1.0)


def run_child(script, timeout=60):
    """Runs Python code in a child with at most 2 GiB of address space (unless under
    AddressSanitizer, which reserves far more for its own bookkeeping); returns its stdout."""
    prelude = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        prelude = ""
    run = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)],
                         capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, f"child ended with {run.returncode}: {run.stderr[-2000:]}"
    return run.stdout


# ---- special files ----

# Each loader called on `path`, printing what it gave or raised.
LOADER_CALLS = textwrap.dedent("""
    import _velmar_core as vc

    def outcome(call):
        try:
            result = call()
            return repr(result if not isinstance(result, tuple) else result[0])
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    def scene_with_mesh():
        with open(scene, "w") as f:
            f.write('{"type": "scene", "fabrics": [{"type": "mesh", "material": {"compliance": {}}, "path": "%s"}]}' % path)
        return vc.SceneLoader.load_scene(scene, vc.Solver(), vc.World())

    calls = {
        "material": lambda: vc.ConfigLoader.load_material(path, vc.ClothMaterial(0.1, 0, 0, 0)),
        "physics": lambda: vc.ConfigLoader.load_physics(path, vc.Solver(), vc.World()),
        "scene": lambda: vc.SceneLoader.load_scene(path, vc.Solver(), vc.World()),
        "header": lambda: vc.SceneLoader.get_scene_header(path),
        "state": lambda: vc.StateSerializer.load(path, vc.Solver(), vc.World()),
        "state_info": lambda: vc.StateSerializer.get_state_info(path),
        "obj": lambda: vc.OBJLoader.load(path),
        "mesh_collider": lambda: vc.World().add_mesh_collider(path, 0.5, "m"),
        "scene_mesh": scene_with_mesh,
    }
    for name, call in calls.items():
        print(name, "=", outcome(call))
""")


def expected_refusals(path):
    opening = f"RuntimeError: Could not open file: {path}"
    return {
        "material": opening, "physics": opening, "scene": opening, "header": opening,
        "state": "RuntimeError: File not found.", "state_info": "RuntimeError: File not found.",
        "obj": "False",
        "mesh_collider": f"RuntimeError: Could not load mesh: {path}",
        "scene_mesh": f"RuntimeError: SceneLoader: could not load OBJ: {path}",
    }


@pytest.fixture(params=["fifo", "/dev/zero", "directory"])
def special_path(request, tmp_path):
    if request.param == "fifo":
        path = tmp_path / "fifo"
        os.mkfifo(path)  # nobody ever writes: reading it would block for good
        return str(path)
    if request.param == "directory":
        return str(tmp_path)
    return request.param


def test_loaders_refuse_what_is_not_a_regular_file(tmp_path, special_path):
    out = run_child(f"path = {special_path!r}\nscene = {str(tmp_path / 'scene.json')!r}\n"
                    + LOADER_CALLS, timeout=120)
    got = dict(line.split(" = ", 1) for line in out.splitlines() if " = " in line)
    assert got == expected_refusals(special_path)


@pytest.mark.parametrize("library", ["fifo", "/dev/zero", "missing.mtl"])
def test_material_libraries_are_never_read(tmp_path, library):
    if library == "fifo":
        library = str(tmp_path / "fifo")
        os.mkfifo(library)
    obj = tmp_path / "m.obj"
    obj.write_text(f"mtllib {library}\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n")
    out = run_child(f"""
        import _velmar_core as vc
        ok, positions, indices = vc.OBJLoader.load({str(obj)!r})
        print(ok, indices)
    """)
    assert out.splitlines()[-1] == "True [0, 1, 2]"
    # A library that is missing is still reported, as the OBJ library words it.
    assert ("Material file [ missing.mtl ] not found" in out) == (library == "missing.mtl")


# ---- OBJ faces ----


def polygon_obj(path, corners):
    """A convex polygon on the unit circle with the given number of corners, as one face."""
    lines = [f"v {math.cos(2 * math.pi * k / corners)} {math.sin(2 * math.pi * k / corners)} 0"
             for k in range(corners)]
    lines.append("f " + " ".join(str(k + 1) for k in range(corners)))
    path.write_text("# polygon\n" + "\n".join(lines) + "\n")


def test_a_huge_polygon_is_refused_naming_its_line(tmp_path):
    obj = tmp_path / "huge.obj"
    polygon_obj(obj, 100_000)
    out = run_child(f"""
        import _velmar_core as vc
        print(vc.OBJLoader.load({str(obj)!r})[0])
    """, timeout=30)
    assert out.splitlines()[-1] == "False"


def test_huge_polygon_error_text(tmp_path, capfd):
    obj = tmp_path / "big.obj"
    polygon_obj(obj, 257)
    assert vc.OBJLoader.load(str(obj)) == (False, [], [])
    assert "OBJ Error: Face with 257 corners on line 259; at most 256 are accepted" in (
        capfd.readouterr().err)


def test_the_largest_accepted_polygon_is_triangulated(tmp_path):
    obj = tmp_path / "ok.obj"
    polygon_obj(obj, 256)
    ok, positions, indices = vc.OBJLoader.load(str(obj))
    assert ok and len(positions) == 256
    assert len(indices) == 3 * (256 - 2)  # a convex n-gon splits into n - 2 triangles
    assert sorted(set(indices)) == list(range(256))


# ---- JSON documents ----


def nested(depth, leaf="1"):
    return "[" * depth + leaf + "]" * depth


@pytest.mark.parametrize("key", ["rows", "cols"])
def test_deep_nesting_in_a_scene_is_refused(tmp_path, key):
    path = tmp_path / "deep.json"
    fabric = f'{{"type": "grid", "{key}": {nested(100_000)}}}'
    path.write_text(f'{{"type": "scene", "fabrics": [{fabric}]}}')
    out = run_child(f"""
        import _velmar_core as vc
        for call in (lambda: vc.SceneLoader.load_scene({str(path)!r}, vc.Solver(), vc.World()),
                     lambda: vc.SceneLoader.get_scene_header({str(path)!r})):
            try:
                call()
            except RuntimeError as e:
                print(e)
    """)
    assert out.splitlines() == [f"Invalid JSON in {path}: nested deeper than 512 levels"] * 2


@pytest.mark.parametrize("key", ["substeps", "iterations"])
def test_deep_nesting_in_a_preset_is_refused(tmp_path, key):
    path = tmp_path / "deep.json"
    path.write_text(f'{{"{key}": {nested(100_000)}}}')
    with pytest.raises(RuntimeError, match="nested deeper than 512 levels"):
        vc.ConfigLoader.load_physics(str(path), vc.Solver(), vc.World())


def test_nesting_up_to_the_limit_is_read(tmp_path):
    # 1 level for the document, 511 for the extra key: exactly 512 loads, 513 does not.
    material = tmp_path / "m.json"
    for depth, accepted in ((511, True), (512, False)):
        material.write_text(json.dumps({"compliance": {"structural": 0.5}})[:-1]
                            + f', "notes": {nested(depth, chr(34) + "[{" + chr(34))}}}')
        target = vc.ClothMaterial(0.1, 0, 0, 0)
        if accepted:
            vc.ConfigLoader.load_material(str(material), target)
            assert target.structural_compliance == 0.5
        else:
            with pytest.raises(RuntimeError, match="nested deeper than 512 levels"):
                vc.ConfigLoader.load_material(str(material), target)


@pytest.mark.parametrize("call", [
    lambda p: vc.ConfigLoader.load_material(p, vc.ClothMaterial(0.1, 0, 0, 0)),
    lambda p: vc.SceneLoader.get_scene_header(p),
], ids=["preset", "scene"])
def test_invalid_utf8_is_a_runtime_error(tmp_path, call):
    path = tmp_path / "bad.json"
    path.write_bytes(b'{"type": "scene", "name": "caf\xe9 \xff", "fabrics": []}')
    with pytest.raises(RuntimeError) as caught:
        call(str(path))
    message = str(caught.value)
    assert message.startswith(f"Invalid JSON in {path}: ")
    assert "\\xE9" in message


# ---- counters and sizes ----


def test_a_frame_counter_at_its_limit_is_refused(tmp_path, capfd):
    path = tmp_path / "s.bin"
    solver, world = vc.Solver(), vc.World()
    solver.add_particle(vc.Particle([0.0, 0.0, 0.0]))
    for frame in (2**31 - 1, 2**32 - 1):
        path.write_bytes(state_file(particles=[PARTICLE], frame=frame, time=3.0))
        assert vc.StateSerializer.load(str(path), solver, world) is False
        assert f"Frame counter out of range: {frame}" in capfd.readouterr().out
        assert (solver.get_frame(), solver.get_time()) == (0, 0.0)  # nothing restored
        assert vc.StateSerializer.get_state_info(str(path)).frame == frame  # header as stored


def test_the_largest_loadable_frame_advances_once_then_stops(tmp_path):
    path = tmp_path / "s.bin"
    path.write_bytes(state_file(particles=[PARTICLE], frame=2**31 - 2))
    solver, world = vc.Solver(), vc.World()
    solver.add_particle(vc.Particle([0.0, 0.0, 0.0]))
    assert vc.StateSerializer.load(str(path), solver, world)
    solver.update(world, 1 / 60)
    assert solver.get_frame() == 2**31 - 1
    with pytest.raises(OverflowError, match="frame counter"):
        solver.update(world, 1 / 60)
    assert solver.get_frame() == 2**31 - 1


def test_an_oversized_state_file_is_refused_before_reading(tmp_path, capfd):
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(64 << 30)  # sparse: 64 GiB that take no disk space
    assert vc.StateSerializer.load(str(path), vc.Solver(), vc.World()) is False
    assert "State file too large for this set-up" in capfd.readouterr().out
    assert vc.StateSerializer.get_state_info(str(path)).particle_count == 0


def scene_file(tmp_path, fabrics):
    path = tmp_path / "scene.json"
    path.write_text(json.dumps({"type": "scene", "physics": {"substeps": 3},
                                "fabrics": fabrics}))
    return str(path)


INLINE = {"compliance": {}}


def test_a_scene_asking_for_too_many_particles_is_refused_up_front(tmp_path):
    path = scene_file(tmp_path, [
        {"name": "small", "rows": 10, "cols": 10, "material": INLINE},
        {"name": "huge", "rows": 30000, "cols": 1000, "material": INLINE},
    ])
    solver, world = vc.Solver(), vc.World()
    with pytest.raises(RuntimeError, match="^Fabric 'huge' brings the scene to 30000100 "
                                           "particles, more than the limit of 10000000"):
        vc.SceneLoader.load_scene(path, solver, world)
    assert solver.get_substeps() == 15 and world.get_cloths() == []  # nothing changed


@pytest.mark.parametrize("limit, accepted", [(99, False), (100, True)])
def test_the_particle_limit_is_the_callers(tmp_path, limit, accepted):
    path = scene_file(tmp_path, [{"name": "sheet", "rows": 10, "cols": 10, "material": INLINE}])
    solver = vc.Solver()
    if accepted:
        vc.SceneLoader.load_scene(path, solver, vc.World(), max_particles=limit)
        assert len(solver.get_particles()) == 100
    else:
        with pytest.raises(RuntimeError, match="'sheet'"):
            vc.SceneLoader.load_scene(path, solver, vc.World(), max_particles=limit)


def test_mesh_fabrics_count_towards_the_limit(tmp_path):
    obj = tmp_path / "quad.obj"
    obj.write_text("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n")
    path = scene_file(tmp_path, [
        {"name": "grid", "rows": 2, "cols": 2, "material": INLINE},
        {"name": "shirt", "type": "mesh", "path": str(obj), "material": INLINE},
    ])
    with pytest.raises(RuntimeError, match="^Fabric 'shirt' brings the scene to 8 particles"):
        vc.SceneLoader.load_scene(path, vc.Solver(), vc.World(), max_particles=7)


# ---- None as the object of a method ----


def test_every_method_refuses_none_as_its_object():
    # Each method and property of every class is called unbound with None as its object; the
    # child reports anything but a TypeError (a crash ends it with a signal instead).
    out = run_child("""
        import _velmar_core as vc
        checked = 0
        for cls in vars(vc).values():
            if not isinstance(cls, type):
                continue
            for name, member in vars(cls).items():
                if isinstance(member, property) and not name.startswith("__"):
                    calls = [c for c in (member.fget, member.fset) if c is not None]
                elif type(member).__name__ == "instancemethod":
                    calls = [member.__func__]
                else:
                    continue
                for call in calls:
                    checked += 1
                    try:
                        call(None)
                    except TypeError:
                        continue
                    except Exception as e:
                        print("wrong", cls.__name__, name, type(e).__name__)
                        continue
                    print("accepted", cls.__name__, name)
        print("checked", checked)
    """)
    lines = out.splitlines()
    assert lines[:-1] == []
    assert int(lines[-1].split()[1]) > 100  # the sweep reached the whole surface


def test_damaged_alembic_caches_are_refused_without_ending_the_process(tmp_path):
    # The Alembic library trusts a cache's inner offsets, and some damage makes it read through
    # an empty pointer. Bytes changed at random in a small cache (a few of them end a reader
    # that trusts the library): every one is read or refused with RuntimeError, and the
    # process lives on.
    out = run_child(f"""
        import random
        import numpy as np
        import _velmar_core as vc

        exporter = vc.AlembicExporter()
        exporter.set_fabric_uvs([(np.zeros((9, 2)), np.zeros(24, int)),
                                 (np.zeros((8, 2)), np.zeros(18, int))])
        exporter.set_write_normals(True)
        exporter.set_write_velocities(True)
        grid = lambda n, m, x: [[x + c * 0.1, r * 0.1, 0.0] for r in range(n) for c in range(m)]
        def faces(n, m, first):
            out = []
            for r in range(n - 1):
                for c in range(m - 1):
                    a = first + r * m + c
                    out += [a, a + 1, a + m + 1, a, a + m + 1, a + m]
            return out
        points = np.array(grid(3, 3, 0.0) + grid(2, 4, 1.0))
        path = {str(tmp_path / "whole.abc")!r}
        assert exporter.open(path, ["left", "right"], points, [faces(3, 3, 0), faces(2, 4, 9)],
                             [list(range(9)), list(range(9, 17))])
        for k in range(3):
            exporter.write_frame(points + [0.0, -0.01 * k, 0.0], 0.0)
        exporter.close()
        whole = open(path, "rb").read()
        rng = random.Random(1)
        refused = 0
        for _ in range(60):
            data = bytearray(whole)
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(16, len(data))] = rng.randrange(256)
            damaged = {str(tmp_path / "damaged.abc")!r}
            open(damaged, "wb").write(bytes(data))
            for read in (vc.AlembicMeshReader.read_contents, vc.AlembicMeshReader):
                try:
                    read(damaged)
                except RuntimeError as error:
                    refused += 1
                    assert damaged in str(error)
        print(refused)
    """, timeout=300)
    assert int(out) > 0


# ---- a process held to a small address space ----


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit")
def test_frames_run_when_the_address_space_refuses_worker_threads():
    """256 workers' stacks cannot fit in 1 GiB: the pool runs with those that started, where
    it once hung (started workers waiting on slots being destroyed) or aborted."""
    script = textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import _velmar_core as vc
        world, solver = vc.World(), vc.Solver()
        cloth = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
        vc.ClothMesh().init_grid(20, 20, 0.05, cloth, solver)
        world.add_cloth(cloth)
        world.add_force(vc.GravityForce([0, -9.81, 0]))
        solver.set_thread_count(0)
        for _ in range(3):
            solver.update(world, 1 / 60)
        print(solver.get_particles()[0].get_position()[1])
    """)
    env = dict(os.environ, OMP_NUM_THREADS="256")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, env=env)
    assert run.returncode == 0, run.stderr[-2000:]
    # Three frames of free fall from rest moved the sheet down.
    assert float(run.stdout) < 0.0
