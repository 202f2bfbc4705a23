"""Results must not depend on how many threads the engine runs on, wind included."""

import hashlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# Every source of per-substep work at once: gravity, a gusting wind over every face, a sphere
# the wind presses the sheet against, a pinned top edge and self-contact (default thickness).
# The sheet is large enough that the wind, gravity and integration loops run on the team.
SPHERE_CENTER, SPHERE_RADIUS = (0.47, 0.3, 0.25), 0.2
SCENE = f"SPHERE_CENTER, SPHERE_RADIUS = {SPHERE_CENTER}, {SPHERE_RADIUS}\n" + textwrap.dedent(
    """
    import os
    import sys
    import numpy as np
    import _velmar_core as vc

    rows = cols = 48
    solver, world = vc.Solver(), vc.World()
    solver.set_substeps(8)
    # Exactly this many threads, however busy the machine (automatic mode would use fewer).
    threads = int(os.environ["OMP_NUM_THREADS"])
    solver.set_thread_count(threads)
    cloth = vc.Cloth("sheet", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
    vc.ClothMesh().init_grid(rows, cols, 0.02, cloth, solver)
    for col in range(0, cols, 6):
        pid = cloth.get_particle_id(rows - 1, col)
        solver.add_pin(pid, solver.get_particles()[pid].get_position())
    world.add_cloth(cloth)
    world.add_force(vc.GravityForce(np.array([0.0, -9.81, 0.0])))
    world.add_force(vc.AerodynamicForce(cloth.get_aerofaces(), np.array([1.0, 0.5, 12.0]), 30.0))
    world.add_collider(vc.SphereCollider(np.array(SPHERE_CENTER), SPHERE_RADIUS, 0.3))
    for _ in range(int(sys.argv[1])):
        solver.update(world, 1 / 60)
    assert solver.get_frame_threads() == threads
    positions = np.array([p.get_position() for p in solver.get_particles()])
    assert vc.StateSerializer.save(sys.argv[2], solver, world)
    sys.stdout.write(positions.tobytes().hex())
    """
)

FRAMES = 24

# Positions after FRAMES frames, hashed (sha256 of the float64 bytes). Recorded from the
# one-thread run before the wind stopped using atomic adds, so it also proves that a
# one-thread run still gives the results it always gave. Any intended change of results
# must update it on purpose.
GOLDEN_POSITIONS_SHA256 = "73f426ae71732b6dfe31986c0a629b6bd5ec8f353f812da63045da93434e97a2"


def run_scene(threads, state_path):
    # Passive waiting keeps 8 threads on a small machine from spinning against each other;
    # it changes timing only, never results.
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="passive")
    done = subprocess.run(
        [sys.executable, "-c", SCENE, str(FRAMES), str(state_path)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return bytes.fromhex(done.stdout)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    root = tmp_path_factory.mktemp("threads")
    results = {}
    for threads in (1, 2, 4, 8):
        state = root / f"state-{threads}.bin"
        results[threads] = (run_scene(threads, state), state.read_bytes())
    return results


def test_wind_scene_is_bit_identical_on_1_2_4_and_8_threads(runs):
    positions = {threads: pos for threads, (pos, _) in runs.items()}
    one = np.frombuffer(positions[1], dtype=np.float64).reshape(-1, 3)
    assert one.shape == (48 * 48, 3) and np.isfinite(one).all()
    # The wind has to matter for this to test anything: it blows the sheet well off its
    # plane and onto the sphere (within the default 2 cm thickness of its surface).
    assert np.ptp(one[:, 2]) > 0.05
    assert np.linalg.norm(one - SPHERE_CENTER, axis=1).min() < SPHERE_RADIUS + 0.021
    for threads, pos in positions.items():
        assert pos == positions[1], f"{threads} threads differ from 1 thread"


def test_state_files_are_byte_identical_across_thread_counts(runs):
    states = {threads: state for threads, (_, state) in runs.items()}
    for threads, state in states.items():
        assert state == states[1], f"{threads}-thread state file differs from 1 thread"


def test_positions_match_the_recorded_hash(runs):
    assert hashlib.sha256(runs[1][0]).hexdigest() == GOLDEN_POSITIONS_SHA256


def test_automatic_thread_count_changes_nothing(tmp_path):
    # Left to choose, the engine switches between one thread and a team as it measures which
    # runs faster (and as the machine gets busy); every frame must still match one thread.
    frames = 70  # past the chooser's first measurements and two of its periodic trials
    automatic = SCENE.replace('threads = int(os.environ["OMP_NUM_THREADS"])', "threads = 0")
    automatic = automatic.replace("assert solver.get_frame_threads() == threads\n", "")
    outputs = []
    for script, count in ((automatic, None), (SCENE, "1")):
        env = dict(os.environ)
        env.pop("OMP_NUM_THREADS", None)
        if count:
            env["OMP_NUM_THREADS"] = count
        done = subprocess.run([sys.executable, "-c", script, str(frames), str(tmp_path / "s")],
                              env=env, capture_output=True, text=True, check=True)
        outputs.append(done.stdout)
    assert outputs[0] == outputs[1]
