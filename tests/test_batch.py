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

from velmar import batch, cli  # noqa: E402
from velmar.batch import load_manifest, run_sweep  # noqa: E402
from velmar.simulation import Simulation  # noqa: E402
from velmar.batch import sweep_from_dict  # noqa: E402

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
    # A batch run's NPZ is read like `velmar run --npz`'s: the same keys.
    sim = Simulation.from_scene(tmp_path / "scene.json")
    with sim.record(npz=tmp_path / "run.npz"):
        sim.step(2)
    with np.load(tmp_path / "run.npz") as run_npz, np.load(out / sweep.runs[0].id / "positions.npz") as one:
        assert set(one.files) == set(run_npz.files)
        assert list(one["cloth_names"]) == ["flag"] and one["cloth_ranges"].tolist() == [[0, 36]]
    # Manifest columns keep the parameters' types: a preset name selects like the string it is.
    silk = manifest[manifest["param.material"] == "silk"]
    assert sorted(silk["param.wind_speed"]) == [0.0, 4.0, 8.0]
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
    assert "dashboard: http://" in done.stderr
    assert "2 runs: 2 ok, 0 failed, 0 already complete" in done.stdout
    assert len(load_manifest(tmp_path / "out")) == 2

    (tmp_path / "bad.toml").write_text('[sweep]\nscene = "scene.json"\n[parameters]\nwindy = [1]\n')
    bad = velmar("batch", "bad.toml", "-o", "out", cwd=tmp_path)
    assert bad.returncode == 3 and "unknown parameter 'windy'" in bad.stderr
    usage = velmar("batch", "sweep.toml", "-o", "out", "--workers", "0", cwd=tmp_path)
    assert usage.returncode == 2


def one_line(capsys, argv, code):
    assert cli.main([str(a) for a in argv]) == code
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1 and "Traceback" not in err, err
    return err


def sweep_toml(tmp_path):
    (tmp_path / "scene.json").write_text(json.dumps(SCENE))
    (tmp_path / "sweep.toml").write_text(
        '[sweep]\nscene = "scene.json"\nframes = 2\n\n[parameters]\nwind_speed = [1.0]\n')
    return tmp_path / "sweep.toml"


@pytest.mark.parametrize("module", ["distributed", "dask"])
def test_without_the_extra_batch_says_what_to_install_and_writes_nothing(tmp_path, capsys,
                                                                        monkeypatch, module):
    monkeypatch.setitem(sys.modules, module, None)  # an import of it now fails
    err = one_line(capsys, ["batch", sweep_toml(tmp_path), "-o", tmp_path / "out"], 5)
    assert f"needs {module}" in err and "velmar[batch]" in err
    assert not (tmp_path / "out").exists()
    with pytest.raises(batch.ExtraMissing, match=module):
        run_sweep(sweep_toml(tmp_path), tmp_path / "out2", progress=False)


def test_load_manifest_without_pandas_names_the_extra(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(batch.ExtraMissing, match="pandas.*velmar\\[batch\\]"):
        load_manifest(tmp_path)


def test_an_unreachable_scheduler_is_one_line_and_its_own_exit_code(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(batch.pool, "CONNECT_TIMEOUT", 1.0)  # a refused port: nothing will answer
    err = one_line(capsys, ["batch", sweep_toml(tmp_path), "-o", tmp_path / "out",
                            "--scheduler", "tcp://127.0.0.1:9"], 6)
    assert "cannot reach the Dask scheduler tcp://127.0.0.1:9: nothing listens there" in err


@pytest.fixture
def foreign_port():
    """A local port served by something that is not a Dask scheduler, as ``kind`` says:
    "silent" reads and never answers (a dashboard waiting for the rest of a request), "http"
    answers every read with an HTTP error, as a web server does to a binary greeting."""
    import socket

    servers = []

    def serve(kind):
        server = socket.create_server(("127.0.0.1", 0))
        server.settimeout(0.2)
        servers.append(server)

        def talk(conn):
            with conn:
                conn.settimeout(0.2)
                while servers:
                    try:
                        if conn.recv(65536) == b"":
                            return
                    except TimeoutError:
                        continue
                    except OSError:
                        return
                    if kind == "http":
                        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\n\r\n"
                                     b"Bad Request")

        def accept():
            while servers:
                try:
                    conn, _ = server.accept()
                except TimeoutError:
                    continue
                except OSError:
                    return
                threading.Thread(target=talk, args=(conn,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        return f"tcp://127.0.0.1:{server.getsockname()[1]}"

    yield serve
    for server in servers:
        server.close()
    servers.clear()  # every thread ends within its 0.2 s poll


@pytest.mark.parametrize("kind, reason", [
    ("silent", "no answer within 2 s (a dashboard or other service's port? a Dask scheduler "
               "usually listens on 8786)"),
    ("http", "what answered is not a Dask scheduler ("),
])
def test_a_port_that_is_no_scheduler_is_one_line_within_the_limit(tmp_path, capsys, monkeypatch,
                                                                  foreign_port, kind, reason):
    # Dask's own Client(timeout=...) waits minutes on the first and raises a traceback on the
    # second; the limit is shortened here only to keep the test short.
    monkeypatch.setattr(batch.pool, "CONNECT_TIMEOUT", 2.0)
    address = foreign_port(kind)
    err = one_line(capsys, ["batch", sweep_toml(tmp_path), "-o", tmp_path / "out",
                            "--scheduler", address], 6)
    assert f"cannot reach the Dask scheduler {address}: {reason}" in err


def test_a_scheduler_without_workers_gives_up_after_the_stated_wait(tmp_path, capsys):
    with distributed.LocalCluster(n_workers=0, processes=False, protocol="tcp", host="127.0.0.1",
                                  dashboard_address=":0") as empty:
        err = one_line(capsys, ["batch", sweep_toml(tmp_path), "-o", tmp_path / "out",
                                "--scheduler", empty.scheduler_address, "--worker-wait", "0.5"], 7)
    assert "no worker joined" in err and "within 0.5 s" in err
    assert not list((tmp_path / "out").rglob("meta.json")), "no run may be recorded as failed"


def test_a_negative_worker_wait_is_a_usage_error(tmp_path):
    with pytest.raises(SystemExit) as stop:
        cli.main(["batch", str(sweep_toml(tmp_path)), "-o", str(tmp_path / "out"),
                  "--worker-wait", "-1"])
    assert stop.value.code == 2


def test_manifest_columns_keep_one_type_each(tmp_path):
    runs = [{"id": f"r{i}", "index": i, "status": "ok", "frames": 2, "fps": 60,
             "parameters": parameters} for i, parameters in enumerate([
                 {"material": "silk", "substeps": 4, "wind": 1, "pinned": True, "mixed": "a"},
                 {"material": "denim", "substeps": 8, "wind": 2.5, "pinned": False, "mixed": 3},
                 {"substeps": 6, "wind": 0.5, "pinned": True}])]
    batch.write_manifest(tmp_path, runs)
    df = load_manifest(tmp_path).set_index("id")
    assert df.loc["r0", "param.material"] == "silk" and df["param.material"].isna()["r2"]
    assert df["param.substeps"].tolist() == [4, 8, 6] and df["param.substeps"].dtype.kind == "i"
    assert df["param.wind"].dtype.kind == "f" and df["param.wind"].tolist() == [1.0, 2.5, 0.5]
    assert df["param.pinned"].tolist() == [True, False, True]
    # Values of different types share the column as JSON text, as before.
    assert df["param.mixed"].tolist() == ['"a"', "3", "null"]


def test_a_worker_runs_the_engine_on_one_thread():
    sim = Simulation.from_scene(batch_scene_path())
    sim.solver.set_thread_count(2)
    batch.runs._one_engine_thread(sim)
    assert sim.solver.get_thread_count() == 1


def batch_scene_path():
    import tempfile

    folder = Path(tempfile.mkdtemp())
    (folder / "scene.json").write_text(json.dumps(SCENE))
    return folder / "scene.json"
