"""The Blender extension (blender/) in Blender itself, headless through the PyPI bpy wheel, in
the venv tools/blender_env.sh sets up (these tests skip without it; VELMAR_BPY_VERSION picks
another Blender): Simulate on a flag pinned at its pole that falls on a block, and a sheet
held by its middle to a sphere that rises, plays back through the Mesh Sequence Cache modifier
the run Velmar makes of the same meshes, vertex for vertex; a Workbench frame shows the cloth;
one run's Alembic, USD and OBJ files show Blender the same front faces; a garment's panels are
its parts; the packed extension installs and runs."""

import json
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPTS = ROOT / "tests" / "blender"


def blender_python() -> str:
    """The bpy venv's interpreter, when it is there and built from these sources."""
    check = subprocess.run(["bash", str(ROOT / "tools" / "blender_env.sh"), "--check"],
                           capture_output=True, text=True)
    if check.returncode != 0:
        pytest.skip(check.stdout.strip() or check.stderr.strip())
    return check.stdout.strip().splitlines()[-1]


@pytest.fixture(scope="module")
def python():
    return blender_python()


def in_blender(python, script, *args, timeout=600):
    # This checkout's pure Python first, then the native module built for bpy's Python.
    built = Path(python).parent.parent / "velmar"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), str(built)]))
    done = subprocess.run([python, str(SCRIPTS / script), str(ROOT), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=timeout)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["abc", "usd"])
def test_simulate_plays_velmars_run_vertex_for_vertex(python, tmp_path, kind):
    got = in_blender(python, "flag_and_sphere.py", tmp_path, kind)
    assert got["result"] == ["FINISHED"] and got["modifier"] == "MESH_SEQUENCE_CACHE"
    assert Path(got["cache"]) == tmp_path / f"scene_velmar.{'abc' if kind == 'abc' else 'usdc'}"
    # The cloths moved (the flag swung down from its pole onto the block, the sheet, its
    # middle attached to the ball, draped over it as it rose) ...
    assert got["moved"]["Flag"] > 0.3 and got["moved"]["Sheet"] > 0.15
    # ... and Blender plays what Velmar computed, to the float32 the cache holds.
    for name, error in got["errors"].items():
        assert error < 1e-6, (name, error)
    assert got["cancel_keeps_cache"]
    # The panel shows each role's settings (each a property the object has), and while a
    # run goes its progress and Cancel in place of Simulate.
    common = ["cache_format", "velmar.simulate"]
    assert got["panel"] == {
        "NONE": ["role", *common], "BODY": ["role", "friction", *common],
        "CLOTH": ["role", "preset", "measured", "density", "stretch_stiffness",
                  "bending_rigidity", "pin_group", "attach_group", "attach_target", *common],
        "running": ["role", "cache_format", "progress", "velmar.cancel"]}
    assert got["unsaved"] == ["Error: save the .blend file first: the cache is written next to "
                              "it\n"]
    # Rendered in Workbench, the last frame shows the cloths where the cache put them.
    assert got["cloth_at_end"] > 0.03 and got["cloth_changed"] > 0.02


@pytest.mark.parametrize("plain", [False, True], ids=["as recorded", "engine order"])
def test_alembic_usd_and_obj_show_blender_the_same_front(python, tmp_path, plain):
    got = in_blender(python, "front_faces.py", tmp_path, *(["plain"] if plain else []))
    assert got["faces"] == {"abc": 28, "usd": 28, "obj": 28}
    assert got["turns"] == [-1, 1]  # the patch's mirrored quad keeps its mirror
    assert got["obj"] == {"shared": 28, "front_differs": 0, "uv_turn_differs": 0}
    # Written in the engine's corner order, Alembic showed Blender the other side of every
    # face, its UVs mirrored; as the layer records it, the same front as USD and OBJ.
    wrong = 28 if plain else 0
    assert got["abc"] == {"shared": 28, "front_differs": wrong, "uv_turn_differs": wrong}
    assert got["shading_against_front"] == {"abc": 0, "usd": 0, "obj": 0}


def test_a_garments_panels_are_its_parts_in_blender(python, tmp_path):
    pytest.importorskip("pythoncdt")
    import velmar
    from test_garments import tube

    # Recorded here (the garments' triangulation library is in this venv, not bpy's).
    sim = velmar.Simulation()
    garment = sim.add_garment("tube", tube(), spacing=0.04)
    with sim.record(abc=tmp_path / "tube.abc"):
        sim.step(1)
    got = in_blender(python, "face_sets.py", tmp_path / "tube.abc")
    # Blender makes a material slot of each Alembic face set: one per panel, on its faces.
    assert got["slots"] == {name: list(range(first, end))
                            for name, (first, end) in garment.welded.faces.items()}


def test_the_extension_packs_its_modules_and_wheels(tmp_path):
    import tomllib
    import zipfile

    build = packer()
    with open(ROOT / "pyproject.toml", "rb") as file:
        release = tomllib.load(file)["project"]["version"]
    wheels = [tmp_path / f"velmar-{release}-{tag}-{tag}-manylinux_2_28_x86_64.whl"
              for tag in ("cp311", "cp313")]
    for wheel in wheels:
        wheel.write_bytes(b"wheel")
    packed = build.main(["--out", str(tmp_path / "out"), *map(str, wheels)])
    with zipfile.ZipFile(packed) as archive:
        names = set(archive.namelist())
        manifest = tomllib.loads(archive.read("blender_manifest.toml").decode())
    modules = {p.name for p in (ROOT / "blender").glob("*.py")}
    assert {"__init__.py", "operators.py", "run.py"} <= modules
    assert names == modules | {"blender_manifest.toml"} | {f"wheels/{w.name}" for w in wheels}
    assert manifest["id"] == "velmar" and manifest["version"] == release
    assert manifest["type"] == "add-on" and manifest["blender_version_min"] == "4.2.0"
    assert manifest["wheels"] == [f"./wheels/{w.name}" for w in wheels]


def packer():
    import importlib.util

    spec = importlib.util.spec_from_file_location(
        "build_blender_extension", ROOT / "tools" / "build_blender_extension.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_packed_extension_installs_and_simulates(python, tmp_path):
    """The extension packed with the wheels in dist/ (CI builds them before it runs this),
    installed from disk; velmar then comes from the wheel it brings, not from this checkout."""
    build = packer()
    try:
        wheels = build.default_wheels(build.version())
    except SystemExit as missing:
        pytest.skip(str(missing))
    packed = build.main(["--out", str(tmp_path / "dist"), *map(str, wheels)])
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([python, str(SCRIPTS / "install_extension.py"), str(packed),
                           str(tmp_path)], capture_output=True, text=True, env=env,
                          timeout=600, cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["install"] == ["FINISHED"] and got["simulate"] == ["FINISHED"]
    assert str(tmp_path / "user") in got["velmar_from"]
    assert got["modifier"] == "MESH_SEQUENCE_CACHE" and "4 frames cached" in got["status"]
