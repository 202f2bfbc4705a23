"""Sweeps run on a real local Dask cluster against the real engine."""

import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

from velmar.batch import load_manifest, run_sweep  # noqa: E402
from velmar.sweep import sweep_from_dict  # noqa: E402

SCENE = {
    "type": "scene",
    "physics": {"substeps": 4, "iterations": 2, "gravity": [0.0, -9.81, 0.0],
                "environment": {"wind": [0.0, 0.0, 1.0], "air_density": 1.2}},
    "fabrics": [{"name": "flag", "type": "grid", "rows": 6, "cols": 6, "spacing": 0.05,
                 "material": {"density": 0.1, "compliance": {"structural": 1e-6, "shear": 1e-6, "bending": 1e-3}},
                 "pins": {"mode": "top_corners"}}],
    "colliders": [{"type": "plane", "name": "ground", "origin": [0.0, -1.0, 0.0]}],
}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=":0", env={"OMP_NUM_THREADS": "1"},
    ) as cluster, distributed.Client(cluster) as c:
        yield c


def make_sweep(tmp_path, parameters, frames=8, **settings):
    (tmp_path / "scene.json").write_text(json.dumps(SCENE))
    return sweep_from_dict(
        {"sweep": {"scene": "scene.json", "frames": frames, **settings}, "parameters": parameters},
        base_dir=tmp_path,
    )


def test_six_runs_write_positions_meta_and_manifest(tmp_path, client):
    sweep = make_sweep(tmp_path, {"wind_speed": [0.0, 4.0, 8.0], "material": ["silk", "denim"]},
                       record_every=2)
    out = tmp_path / "out"
    result = run_sweep(sweep, out, client=client, progress=False)
    assert result.executed == 6 and not result.failed
    manifest = load_manifest(out)
    assert sorted(manifest["id"]) == sorted(r.id for r in sweep.runs)
    assert set(manifest["status"]) == {"ok"}
    finals = {}
    for run in sweep.runs:
        with np.load(out / run.id / "positions.npz") as data:
            positions = data["positions"]
            assert positions.dtype == np.float32 and positions.shape == (4, 36, 3)
            assert np.isfinite(positions).all()
            assert list(data["frames"]) == [2, 4, 6, 8]
            assert data["triangles"].shape == (2 * 5 * 5, 3)
        meta = json.loads((out / run.id / "meta.json").read_text())
        assert meta["parameters"] == run.parameters and meta["engine_version"]
        finals[(run.parameters["wind_speed"], run.parameters["material"])] = positions[-1]
    # The parameters reached the engine: a stronger wind moves the flag to a different place.
    assert not np.allclose(finals[(0.0, "silk")], finals[(8.0, "silk")])
    assert not np.allclose(finals[(8.0, "silk")], finals[(8.0, "denim")])
    assert not list(out.rglob("*.partial*")), "no temporary file may stay behind"

    # Running the same sweep again finds every run complete and starts nothing at all.
    again = run_sweep(sweep, out, scheduler="tcp://127.0.0.1:9", progress=False)
    assert again.executed == 0 and [r["status"] for r in again.runs] == ["ok"] * 6


def test_failed_runs_are_recorded_and_redone_only_when_asked(tmp_path, client):
    # The third run names a collider the engine does not know: it fails inside the worker.
    sweep = make_sweep(tmp_path, {"colliders.ground.type": ["plane", "sphere", "cylinder"]})
    out = tmp_path / "out"
    result = run_sweep(sweep, out, client=client, progress=False)
    statuses = {r["parameters"]["colliders.ground.type"]: r for r in result.runs}
    assert statuses["plane"]["status"] == statuses["sphere"]["status"] == "ok"
    assert statuses["cylinder"]["status"] == "failed"
    assert "Unknown collider cylinder" in statuses["cylinder"]["reason"]
    assert not (out / statuses["cylinder"]["id"] / "positions.npz").exists()

    assert run_sweep(sweep, out, client=client, progress=False).executed == 0
    assert run_sweep(sweep, out, client=client, progress=False, retry_failed=True).executed == 1


def test_a_run_over_its_time_limit_fails_with_the_reason(tmp_path, client):
    sweep = make_sweep(tmp_path, {"wind_speed": [1.0]}, frames=50)
    result = run_sweep(sweep, tmp_path / "out", client=client, progress=False, time_limit=1e-9)
    assert result.runs[0]["status"] == "failed"
    assert "time limit" in result.runs[0]["reason"]


def test_a_killed_worker_does_not_lose_the_sweep(tmp_path):
    sweep = make_sweep(tmp_path, {"wind_speed": [0.5, 1.0, 1.5, 2.0]}, frames=150,
                       **{"record_every": 10})
    sweep.scene["fabrics"][0].update(rows=24, cols=24)
    killed = threading.Event()
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0",
    ) as cluster, distributed.Client(cluster) as c:

        def kill_a_busy_worker(_meta):
            if killed.is_set():
                return
            busy = [address for address, keys in c.processing().items() if keys]
            if busy:
                pids = c.run(os.getpid, workers=[busy[0]])
                os.kill(pids[busy[0]], signal.SIGKILL)
                killed.set()

        result = run_sweep(sweep, tmp_path / "out", client=c, progress=False,
                           on_run_done=kill_a_busy_worker)
    assert killed.is_set()
    assert [r["status"] for r in result.runs] == ["ok"] * 4


def velmar(*args, cwd):
    script = Path(sys.executable).with_name("velmar")
    command = [str(script)] if script.exists() else [sys.executable, "-m", "velmar.cli"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(command + list(args), capture_output=True, text=True, cwd=cwd, env=env,
                          timeout=300)


def test_the_command_runs_a_sweep_file_and_reports_with_exit_codes(tmp_path):
    (tmp_path / "scene.json").write_text(json.dumps(SCENE))
    (tmp_path / "sweep.toml").write_text(
        '[sweep]\nscene = "scene.json"\nframes = 4\n\n[parameters]\nwind_speed = [0.0, 5.0]\n'
    )
    done = velmar("batch", "sweep.toml", "-o", "out", "--workers", "2", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "2 runs: 2 ok, 0 failed, 0 already complete" in done.stdout
    assert len(load_manifest(tmp_path / "out")) == 2

    (tmp_path / "bad.toml").write_text('[sweep]\nscene = "scene.json"\n[parameters]\nwindy = [1]\n')
    bad = velmar("batch", "bad.toml", "-o", "out", cwd=tmp_path)
    assert bad.returncode == 3 and "unknown parameter 'windy'" in bad.stderr
    usage = velmar("batch", "sweep.toml", "-o", "out", "--workers", "0", cwd=tmp_path)
    assert usage.returncode == 2
