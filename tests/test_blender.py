"""The Blender extension (blender/) in Blender itself, headless through the PyPI bpy wheel, in
the venv tools/blender_env.sh sets up (these tests skip without it): Simulate on a pinned
flag and a sheet falling on an animated sphere plays back, through the Mesh Sequence Cache
modifier, the run Velmar makes of the same meshes, vertex for vertex; a Workbench frame shows
the cloth; and one run's Alembic, USD and OBJ files show Blender the same front faces."""

import json
import os
import subprocess
import sys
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
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    done = subprocess.run([python, str(SCRIPTS / script), str(ROOT), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=timeout)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["abc", "usd"])
def test_simulate_plays_velmars_run_vertex_for_vertex(python, tmp_path, kind):
    got = in_blender(python, "flag_and_sphere.py", tmp_path, kind)
    assert got["result"] == ["FINISHED"] and got["modifier"] == "MESH_SEQUENCE_CACHE"
    assert Path(got["cache"]) == tmp_path / f"scene_velmar.{'abc' if kind == 'abc' else 'usdc'}"
    # The cloths moved (the flag swung down from its pole, the sheet fell on the ball) ...
    assert got["moved"]["Flag"] > 0.3 and got["moved"]["Sheet"] > 0.3
    # ... and Blender plays what Velmar computed, to the float32 the cache holds.
    for name, error in got["errors"].items():
        assert error < 1e-6, (name, error)
    assert got["cancel_keeps_cache"]
    # Rendered, the hanging flag faces the camera: several times the cloth of the first frame.
    assert got["cloth_at_end"] > 3 * got["cloth_at_start"] > 0.0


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
