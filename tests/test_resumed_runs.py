"""A run resumed from a state file, or one whose team changes size between frames, must give the
bytes of the run that never stopped: whatever the contact passes keep from frame to frame has to
be in the state file or rebuilt from it."""

import hashlib
import struct
import zlib

import numpy as np
import pytest

import velmar

FLAT = [np.sin(np.pi / 4), 0.0, 0.0, np.cos(np.pi / 4)]  # grid rows along world z
SIDE = 16
PUSHED_AT = 3  # after the first look for crossings, well before the next one


def pushed_sheets():
    """Two sheets 3 cm apart with no gravity; after frame 3 a patch of the upper one is moved
    6 cm down from Python, through the lower one, for the untangling to find at its next look."""
    sim = velmar.Simulation(gravity=(0.0, 0.0, 0.0))
    sim.solver.set_thread_count(1)
    sim.add_grid_cloth("low", SIDE, SIDE, 0.02, origin=(0.0, 0.5, 0.0), rotation=FLAT)
    sim.add_grid_cloth("high", SIDE, SIDE, 0.02, origin=(0.05, 0.53, 0.05), rotation=FLAT)
    return sim


def push(sim):
    if sim.frame == PUSHED_AT:
        rows, cols = np.meshgrid(np.arange(6, 10), np.arange(6, 10), indexing="ij")
        sim.cloth_positions("high")[(rows * SIDE + cols).ravel(), 1] -= 0.06


def crossings_by_frame(sim, frames):
    counts = []
    for _ in range(frames):
        sim.step(1, on_frame=push)
        counts.append(sim.solver.count_crossings(sim.world))
    return counts


FRAMES = 14


@pytest.fixture(scope="module")
def through(tmp_path_factory):
    """The run that never stopped, and the state it saved after frame 5."""
    sim = pushed_sheets()
    crossings_by_frame(sim, 5)
    saved = sim.positions.copy()
    path = tmp_path_factory.mktemp("resume") / "at5.state"
    sim.save_state(path)
    counts = crossings_by_frame(sim, FRAMES - 5)
    return path, saved, sim.positions.copy(), counts


def test_resuming_between_looks_untangles_on_the_saving_runs_frame(through):
    path, saved, final, counts = through
    # The patch went through at frame 3 and is taken back out by the look at frame 8, three
    # frames after the save: the resumed run must wait for that same look.
    assert counts[0] > 0 and counts[-1] == 0
    resumed = pushed_sheets()
    resumed.load_state(path)
    np.testing.assert_array_equal(resumed.positions, saved)
    assert crossings_by_frame(resumed, FRAMES - 5) == counts
    assert resumed.positions.tobytes() == final.tobytes()


def test_a_state_file_without_the_schedule_still_loads_and_looks_at_once(tmp_path, through):
    # What an older version wrote: everything up to the multipliers. Its crossings are found at
    # the first frame after loading, since nothing says when the last look was.
    path = through[0]
    data = path.read_bytes()
    tag = data.rfind(b"UNTG")
    assert tag == len(data) - 20
    old = tmp_path / "old.state"
    old.write_bytes(with_crc(data[:tag]))
    resumed = pushed_sheets()
    resumed.load_state(old)
    np.testing.assert_array_equal(resumed.positions, through[1])
    # The run that kept its schedule still has the patch through the other sheet on that frame;
    # this one has looked and is taking it out (it need not be out within one frame).
    first = crossings_by_frame(resumed, 3)
    assert through[3][0] > 0 and first[0] < through[3][0] / 2 and first[-1] == 0


def with_crc(data):
    data = bytearray(data)
    data[24:28] = bytes(4)
    data[24:28] = struct.pack("<I", zlib.crc32(bytes(data)))
    return bytes(data)


def sleeve_hashes(threads_by_frame=None, resume_at=None, tmp_path=None):
    sim = velmar.Simulation.from_scene(velmar.presets.example_path("sleeve"))
    hashes = []
    for frame in range(12):
        if threads_by_frame is not None:
            sim.solver.set_thread_count(threads_by_frame[frame])
        if frame == resume_at:
            sim.save_state(tmp_path / "sleeve.state")
            sim = velmar.Simulation.from_scene(velmar.presets.example_path("sleeve"))
            sim.load_state(tmp_path / "sleeve.state")
            sim.solver.set_thread_count(threads_by_frame[frame])
        sim.step(1)
        hashes.append(hashlib.sha256(sim.positions.tobytes()).hexdigest())
    return hashes


@pytest.mark.parametrize("threads, resume_at", [
    ([1, 1, 3, 3, 3, 2, 2, 2, 4, 4, 4, 4], None),  # as the automatic count changes it
    ([2] * 12, 2),
    ([2] * 12, 7),
], ids=["team-resized", "resumed-at-2", "resumed-at-7"])
def test_the_sleeve_repeats_its_run(tmp_path, threads, resume_at):
    # Self-contact candidates kept from earlier frames coloured the fast pass differently from
    # candidates found afresh, so a resumed run or a new team size took another path.
    assert sleeve_hashes(threads, resume_at, tmp_path) == sleeve_hashes([1] * 12)
