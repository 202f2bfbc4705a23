import re
import shutil
import struct
import subprocess

import numpy as np
import pytest

import velmar

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def abcls(*args):
    path = shutil.which("abcls")
    if path is None:
        pytest.skip("Alembic's abcls is not on PATH (tools/dev_build.sh puts it there)")
    result = subprocess.run([path, *args], capture_output=True, text=True, check=True)
    return ANSI.sub("", result.stdout)


@pytest.fixture
def sim():
    sim = velmar.Simulation(fps=30.0, engine_units=True)
    sim.add_grid_cloth("left", 3, 3, 0.1)
    sim.add_grid_cloth("right", 2, 4, 0.1, origin=(1.0, 0.0, 0.0))
    return sim


def test_a_recording_writes_every_format_at_the_run_frame_rate(tmp_path, sim):
    seen = []
    with sim.record(abc=tmp_path / "run.abc", obj_dir=tmp_path / "objs",
                    npz=tmp_path / "run.npz"):
        seen.append(np.array(sim.positions))
        sim.step(4, on_frame=lambda s: seen.append(np.array(s.positions)))

    sampling = abcls("-t", str(tmp_path / "run.abc"))
    assert "Time per cycle: 0.0333333" in sampling and "Max Num Samples: 5" in sampling
    assert struct.pack("<d", 1.0 / 30.0) in (tmp_path / "run.abc").read_bytes()
    assert "P[5]" in abcls("-l", f"{tmp_path / 'run.abc'}/left_xform/left_mesh/.geom")

    assert sorted(p.name for p in (tmp_path / "objs").iterdir()) == sorted(
        f"{name}_{frame:05d}.obj" for name in ("left", "right") for frame in range(5))
    last = (tmp_path / "objs" / "right_00004.obj").read_text().splitlines()
    first_vertex = [float(v) for v in last[0].split()[1:]]
    np.testing.assert_allclose(first_vertex, seen[-1][9], rtol=1e-5, atol=1e-6)

    with np.load(tmp_path / "run.npz") as data:
        np.testing.assert_allclose(data["positions"], np.stack(seen), rtol=1e-6, atol=1e-6)
        np.testing.assert_array_equal(data["frames"], range(5))
        np.testing.assert_allclose(data["times"], np.arange(5) / 30.0)
        assert data["fps"] == 30.0
        assert list(data["cloth_names"]) == ["left", "right"]
        np.testing.assert_array_equal(data["cloth_ranges"], [[0, 9], [9, 17]])
        np.testing.assert_array_equal(data["triangles"], sim.triangles())


@pytest.mark.parametrize("kind", ["abc", "npz", "obj_dir"])
def test_unwritable_targets_raise_with_path_and_reason_before_the_run(tmp_path, sim, kind):
    blocker = tmp_path / "file"
    blocker.write_text("")
    target = blocker / "out" if kind == "obj_dir" else tmp_path / "no" / f"run.{kind}"
    with pytest.raises(velmar.ExportError) as caught:
        sim.record(**{kind: target})
    assert caught.value.path == str(target if kind != "obj_dir" else blocker / "out")
    assert caught.value.reason and str(target.parent) in str(caught.value)
    assert not sim._recordings


def test_a_failed_npz_write_leaves_no_partial_file(tmp_path, sim, monkeypatch):
    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "savez_compressed", fail)
    recording = sim.record(npz=tmp_path / "run.npz")
    sim.step(1)
    with pytest.raises(velmar.ExportError, match="No space left on device"):
        recording.close()
    assert list(tmp_path.iterdir()) == []
