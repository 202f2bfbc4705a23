"""A running drape, stopped into a scene file and a state file and resumed elsewhere, must go on
exactly as if it had never stopped."""

import json
import math
import struct
import zlib

import numpy as np
import pytest

import _velmar_core as vc
from conftest import positions

DT = 1.0 / 60.0
SAVE_AT = 40
FRAMES = 70
QUARTER_TURN_ABOUT_X = [math.sin(math.pi / 4), 0.0, 0.0, math.cos(math.pi / 4)]
PANEL_OBJ = "v -2 0 -2\nv 2 0 -2\nv 2 0 2\nv -2 0 2\nf 1 3 2\nf 1 4 3\n"


@pytest.fixture
def scene_path(tmp_path):
    panel = tmp_path / "panel.obj"
    panel.write_text(PANEL_OBJ)
    scene = {
        "type": "scene",
        "physics": {"substeps": 5, "iterations": 2, "collision": {"thickness": 0.02}},
        "fabrics": [{
            "name": "drape", "type": "grid", "rows": 15, "cols": 15, "spacing": 0.1,
            "material": {"density": 0.1, "compliance": {"structural": 1e-6, "shear": 1e-6,
                                                        "bending": 0.01}},
            "translation": [-0.7, 0.8, -0.7], "rotation": QUARTER_TURN_ABOUT_X,
        }],
        "colliders": [
            {"type": "sphere", "name": "ball", "center": [0, 0.3, 0], "radius": 0.3,
             "friction": 0.4},
            {"type": "plane", "name": "floor", "origin": [0, -0.5, 0], "friction": 0.6},
            {"type": "mesh", "name": "panel", "path": str(panel), "friction": 0.5},
            {"type": "capsule", "name": "post", "start": [3, 0, 0], "end": [3, 1, 0],
             "radius": 0.1},
        ],
    }
    path = tmp_path / "drape.json"
    path.write_text(json.dumps(scene))
    return str(path)


def set_up(scene_path):
    solver, world = vc.Solver(), vc.World()
    vc.SceneLoader.load_scene(scene_path, solver, world)
    # Forces are not part of scene files: a script adds them again.
    world.add_force(vc.GravityForce(world.get_gravity()))
    return solver, world


def drive(world, frame):
    """The script's collider motion before each frame: the ball drifts every frame; the panel is
    moved once, just before the save, and then left. Moves are to absolute placements, so
    driving a frame twice is the same as once."""
    world.move_collider(0, [0.002 * frame, 0.3, 0.0], [0.0, 0.0, 0.0, 1.0])
    if frame == SAVE_AT + 1:
        world.move_collider(2, [0.0005, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0])


def run(solver, world, first, last):
    frames = []
    for frame in range(first, last + 1):
        drive(world, frame)
        solver.update(world, DT)
        frames.append(positions(solver))
    return frames


def placements(world):
    return [(c.get_name(), tuple(c.get_position()), tuple(c.get_rotation()))
            for c in world.get_colliders()]


def collider_record_offsets(data):
    """Start of every collider record and the end of the collider section, by the layout."""
    (collider_count,) = struct.unpack_from("<I", data, 96)
    offset = 100
    shape_bytes = {0: 32, 1: 48, 2: 56, 3: 0}
    starts = []
    for _ in range(collider_count):
        starts.append(offset)
        offset += 112  # two placements
        (name_size,) = struct.unpack_from("<I", data, offset)
        offset += 4 + name_size
        offset += 1 + 8 + shape_bytes[data[offset]]  # type, friction, shape
    return starts, offset


def main_list_multipliers(data):
    """The multiplier section of a state file, found by walking the file's layout."""
    (particle_count,) = struct.unpack_from("<i", data, 20)
    _, offset = collider_record_offsets(data)
    offset += 56 * particle_count
    (count,) = struct.unpack_from("<I", data, offset)
    return np.frombuffer(data, dtype="<f8", count=count, offset=offset + 4)


@pytest.fixture
def stopped(tmp_path, scene_path):
    """The never-stopped run, with its scene and state saved at SAVE_AT."""
    solver, world = set_up(scene_path)
    run(solver, world, 1, SAVE_AT)
    # Saved with the next frame's moves made but not yet simulated: the file must carry them.
    drive(world, SAVE_AT + 1)
    state = tmp_path / "drape.state"
    scene = tmp_path / "saved_scene.json"
    assert vc.StateSerializer.save(str(state), solver, world)
    vc.SceneExporter.save_scene(str(scene), "drape", solver, world)
    at_save = {"positions": positions(solver), "placements": placements(world),
               "clock": (solver.get_frame(), solver.get_time())}
    later = run(solver, world, SAVE_AT + 1, FRAMES)
    return str(scene), str(state), at_save, later


def resume(scene, state):
    solver, world = set_up(scene)
    assert vc.StateSerializer.load(state, solver, world)
    return solver, world


def test_restore_gives_back_the_exact_state(tmp_path, stopped):
    scene, state, at_save, _ = stopped
    solver, world = resume(scene, state)
    np.testing.assert_array_equal(positions(solver), at_save["positions"])
    assert placements(world) == at_save["placements"]
    assert (solver.get_frame(), solver.get_time()) == at_save["clock"]
    # Saving again reproduces the file byte for byte: old positions, inverse masses, every
    # main-list multiplier and both placements of every collider came back.
    again = tmp_path / "again.state"
    assert vc.StateSerializer.save(str(again), solver, world)
    original = open(state, "rb").read()
    assert again.read_bytes() == original
    lambdas = main_list_multipliers(original)
    assert lambdas.size > 0 and np.count_nonzero(lambdas) > 0


def test_resumed_run_matches_the_run_that_never_stopped(stopped):
    scene, state, _, later = stopped
    solver, world = resume(scene, state)
    resumed = run(solver, world, SAVE_AT + 1, FRAMES)
    for frame, (a, b) in enumerate(zip(later, resumed, strict=True), start=SAVE_AT + 1):
        np.testing.assert_array_equal(b, a, err_msg=f"frame {frame}")


def test_resuming_without_the_pending_moves_would_drift(tmp_path, stopped):
    # Guards the test above: the moves made before the save but not yet simulated matter to
    # these frames. The same file with every previous placement set to the current one (no
    # pending move) must give a different run.
    scene, state, _, later = stopped
    data = bytearray(open(state, "rb").read())
    for start in collider_record_offsets(data)[0]:
        data[start + 56:start + 112] = data[start:start + 56]
    struct.pack_into("<I", data, 24, 0)
    struct.pack_into("<I", data, 24, zlib.crc32(data))
    settled = tmp_path / "settled.state"
    settled.write_bytes(data)
    solver, world = resume(scene, str(settled))
    resumed = run(solver, world, SAVE_AT + 1, FRAMES)
    assert not np.array_equal(resumed[-1], later[-1])
