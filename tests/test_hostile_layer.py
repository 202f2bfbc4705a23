"""The velmar layer against hostile input: frames that never end, interrupts, names that leave
their folder, inputs too large to expand or read, special files, and errors that must be one
line with an exit code rather than a traceback."""

import copy
import json
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import time
import zipfile
import zlib
from pathlib import Path

import numpy as np
import pytest

import velmar
from velmar import cli
from velmar.batch import SweepError, load_sweep

SCENE = {
    "type": "scene", "name": "small",
    "physics": {"substeps": 4, "iterations": 2, "gravity": [0, -9.81, 0]},
    "fabrics": [{"name": "sheet", "type": "grid", "rows": 6, "cols": 6, "spacing": 0.1,
                 "translation": [-0.25, 0.9, -0.25], "rotation": [0.7071068, 0, 0, 0.7071068]}],
    "colliders": [{"type": "sphere", "name": "ball", "center": [0, 0.35, 0], "radius": 0.3},
                  {"type": "plane", "name": "ground"}],
}


def write_scene(folder, **changes):
    doc = copy.deepcopy(SCENE)
    for key, value in changes.items():
        doc[key] = value
    path = Path(folder) / "scene.json"
    path.write_text(json.dumps(doc))
    return path


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                OMP_NUM_THREADS="1")


def python(code, timeout=60):
    """Run `code` in a child process; a hang fails as a timeout instead of stopping the suite."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=child_env())


def one_line_failure(capsys, argv, code):
    assert cli.main([str(a) for a in argv]) == code
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1 and "Traceback" not in err, err
    return err


# --- frames that never end ----------------------------------------------------------------------


def test_a_huge_thickness_with_a_collider_finishes_its_frames():
    done = python("""
        import _velmar_core as vc
        solver, world = vc.Solver(), vc.World()
        cloth = vc.Cloth("c", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
        vc.ClothMesh().init_grid(4, 4, 0.1, cloth, solver)
        world.add_cloth(cloth)
        world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "ground")
        for thickness in (9e307, 9.5e307, 1.05e308, 1.19e308):
            world.set_thickness(thickness)
            for _ in range(3):
                try:
                    solver.update(world, 1 / 60)
                except ValueError:
                    pass  # refused, which is an answer; never a frame without end
        print("done")
    """, timeout=30)
    assert "done" in done.stdout, done.stderr


@pytest.mark.parametrize("key, value", [("substeps", 2**31 - 1), ("iterations", 10**6),
                                        ("substeps", 0)])
def test_step_counts_no_frame_can_finish_are_refused_at_load(tmp_path, key, value):
    physics = dict(SCENE["physics"], **{key: value})
    with pytest.raises(ValueError, match=f"{key} must be 1 to 10000"):
        velmar.Simulation.from_scene(write_scene(tmp_path, physics=physics))


def test_a_time_limit_stops_a_frame_that_does_not_end():
    done = python("""
        import _velmar_core as vc
        solver, world = vc.Solver(), vc.World()
        cloth = vc.Cloth("c", vc.ClothMaterial(0.1, 1e-6, 1e-6, 0.01))
        vc.ClothMesh().init_grid(10, 10, 0.1, cloth, solver)
        world.add_cloth(cloth)
        solver.set_substeps(2**31 - 1)
        solver.interrupt_after(0.3)
        try:
            solver.update(world, 1 / 60)
        except RuntimeError as e:
            print("stopped:", e, solver.get_frame())
    """, timeout=30)
    assert "stopped: the frame was interrupted after" in done.stdout, done.stderr
    assert done.stdout.split()[-1] == "0"  # the unfinished frame is not counted


def sigint_by_default():
    """In the child before it starts Python: Ctrl-C as a terminal sends it. A suite started
    with SIGINT ignored (in the background of a script) would hand that on, and Python only
    turns SIGINT into KeyboardInterrupt when it starts with it not ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def long_run(tmp_path, *extra, frames_written=1):
    """`velmar run` of frames that take a while each, started; returns the process once the
    recording has begun (the first OBJ frame is written before stepping) and holds
    ``frames_written`` OBJ frames."""
    physics = dict(SCENE["physics"], substeps=10000, iterations=20)
    scene = write_scene(tmp_path, physics=physics)
    objs = tmp_path / "objs"
    process = subprocess.Popen(
        [sys.executable, "-m", "velmar.cli", "run", str(scene), "--frames", "1000",
         "--obj-dir", str(objs), *map(str, extra)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
        preexec_fn=sigint_by_default)
    deadline = time.monotonic() + 60
    while not (objs.is_dir() and len(list(objs.iterdir())) >= frames_written):
        assert process.poll() is None and time.monotonic() < deadline, process.communicate()
        time.sleep(0.05)
    time.sleep(0.3)  # inside the next frame
    return process


@pytest.mark.parametrize("partial, frames_written", [(False, 1), (True, 1), (True, 3)])
def test_ctrl_c_ends_a_run_inside_a_frame_and_says_what_the_files_keep(tmp_path, partial,
                                                                        frames_written):
    old = tmp_path / "old.npz"
    np.savez(old, marker=np.arange(3))
    process = long_run(tmp_path, "--npz", old, *(["--partial"] if partial else []),
                       frames_written=frames_written)
    process.send_signal(signal.SIGINT)
    try:
        _, err = process.communicate(timeout=10)
    finally:
        process.kill()  # a run that did not stop is not left behind
    assert process.returncode == 130, err
    # The message's count is checked against what the files hold.
    done = int(re.fullmatch(r"velmar run: interrupted after (\d+) of 1000 frames; .*",
                            err.strip()).group(1))
    objs = tmp_path / "objs"
    assert len(list(objs.iterdir())) == done + 1 >= frames_written
    kept = "frame 0 (1 frame)" if done == 0 else f"frames 0 to {done} ({done + 1} frames)"
    with np.load(old) as npz:
        if partial:
            assert len(npz["positions"]) == done + 1
            assert err.strip().endswith(f"; {objs}, {old} keep {kept}")
        else:
            assert "positions" not in npz.files
            assert err.strip().endswith(f"; {old} left as before (run with --partial to keep "
                                        f"{kept}); {objs} holds {kept}")
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_the_batch_time_limit_stops_a_frame_that_does_not_end(tmp_path):
    scene = dict(SCENE, physics=dict(SCENE["physics"], substeps=10000, iterations=10000))
    done = python(f"""
        from velmar.batch import RunSettings, execute_run
        from velmar.batch import Run
        meta = execute_run(Run("r", 0, {{}}, 1, 60.0), {scene!r}, {str(tmp_path)!r},
                           RunSettings(time_limit=0.5))
        print(meta["status"], meta["reason"])
    """, timeout=60)
    assert done.stdout.startswith("failed RunTimeout: run exceeded its time limit"), done.stderr


# --- names and sizes ----------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["../../escaped", "/tmp/velmar-evil", "a/b", "..", "\x01x"])
def test_obj_names_from_cloth_names_stay_in_the_folder(tmp_path, name):
    sim = velmar.Simulation()
    sim.add_grid_cloth(name, 2, 2, 0.1)
    out = tmp_path / "deep" / "er" / "objs"
    with sim.record(obj_dir=out):
        sim.step(1)
    written = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*") if p.is_file())
    assert len(written) == 2 and all(p.parent == Path("deep/er/objs") for p in written)
    assert not Path("/tmp/velmar-evil_00000.obj").exists()


def sweep_file(folder, parameters, **settings):
    scene = write_scene(folder)
    lines = ["[sweep]", f"scene = {json.dumps(str(scene))}", "frames = 1"]
    lines += [f"{k} = {json.dumps(v)}" for k, v in settings.items()]
    lines += ["[parameters]"] + [f'"{k}" = {json.dumps(v)}' for k, v in parameters.items()]
    path = Path(folder) / "sweep.toml"
    path.write_text("\n".join(lines))
    return path


@pytest.mark.parametrize("parameters, settings", [
    ({f"extra.p{i}": list(range(10)) for i in range(9)}, {}),  # 10**9 runs
    ({"gravity": [[0, -9.81, 0]]}, {"mode": "random", "samples": 10**9}),
])
def test_sweeps_too_large_are_refused_before_expanding(tmp_path, parameters, settings):
    path = sweep_file(tmp_path, parameters, **settings)
    done = python(f"""
        from velmar.batch import load_sweep
        try:
            load_sweep({str(path)!r})
        except ValueError as e:
            print(e)
    """, timeout=30)
    assert "more than the 10000 one sweep may have" in done.stdout, done.stderr


def npz_bytes(header: dict, payload: bytes = b"", name="big.npy", flags=0, corrupt=False):
    """A one-member NPZ whose .npy header says what `header` says, whatever the payload."""
    text = repr(header).encode()
    text += b" " * (63 - (10 + len(text)) % 64) + b"\n"
    member = b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text + payload
    path = Path("/tmp") / f"velmar-test-{os.getpid()}.npz"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(name, member)
    data = bytearray(path.read_bytes())
    path.unlink()
    if flags:
        data[6] |= flags  # local header
        central = data.rindex(b"PK\x01\x02")
        data[central + 8] |= flags
    if corrupt:
        data[30 + len(name)] = 0xFF  # the first deflate block of a reserved type
    return bytes(data)


def test_info_reads_npz_headers_not_arrays(tmp_path, capsys):
    path = tmp_path / "claims.npz"
    path.write_bytes(npz_bytes({"descr": "<f8", "fortran_order": False,
                                "shape": (10**14, 3)}))
    assert cli.main(["info", str(path)]) == 0
    assert "big: float64 (100000000000000, 3)" in capsys.readouterr().out


# --- special files as inputs --------------------------------------------------------------------


@pytest.mark.parametrize("where", ["scene", "physics", "zero"])
def test_sweep_inputs_that_are_not_files_are_refused_not_waited_on(tmp_path, where):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    if where == "physics":
        scene = write_scene(tmp_path, physics="fifo")
        path = tmp_path / "sweep.toml"
        path.write_text(f'[sweep]\nscene = "{scene.name}"\n[parameters]\nsubsteps = [2, 3]\n')
    else:
        path = tmp_path / "sweep.toml"
        path.write_text(f'[sweep]\nscene = "{fifo if where == "scene" else "/dev/zero"}"\n')
    done = python(f"""
        from velmar.batch import load_sweep
        try:
            load_sweep({str(path)!r})
        except ValueError as e:
            print(e)
    """, timeout=30)
    assert "not a regular file" in done.stdout, done.stderr


# --- one line, not a traceback ------------------------------------------------------------------

def state_at_last_frame(tmp_path, scene):
    sim = velmar.Simulation.from_scene(scene)
    path = tmp_path / "last.state"
    sim.save_state(path)
    data = bytearray(path.read_bytes())
    data[8:12] = struct.pack("<I", 2**31 - 1)
    data[24:28] = b"\0\0\0\0"
    data[24:28] = struct.pack("<I", zlib.crc32(bytes(data)) & 0xFFFFFFFF)
    path.write_bytes(bytes(data))
    return path


HOSTILE = {
    "seams-string": ("scene", {"velmar": {"seams": "sheet"}}),
    "animations-list": ("scene", {"velmar": {"animations": []}}),
    "attachments-number": ("scene", {"velmar": {"attachments": [5]}}),
    "gravity-text": ("info", {"type": "physics", "gravity": "abc"}),
    "gravity-number": ("info", {"type": "physics", "gravity": 5}),
    "compliance-text": ("info", {"type": "material", "compliance": "soft"}),
    "deep-json": ("info", "[" * 200_000 + "]" * 200_000),
    "npz-corrupt": ("info", npz_bytes({"descr": "<f8", "fortran_order": False, "shape": (4,)},
                                      b"\0" * 32, corrupt=True)),
    "npz-encrypted": ("info", npz_bytes({"descr": "<f8", "fortran_order": False, "shape": (4,)},
                                        b"\0" * 32, flags=1)),
    "npz-huge-header": ("info", npz_bytes({"descr": "<f8", "fortran_order": False,
                                           "shape": (1,), "x": "y" * 50_000})),
    "toml-deep": ("batch", "[sweep]\nscene = " + "[" * 100_000 + "]" * 100_000 + "\n"),
    "scheduler-no-port": ("scheduler", "tcp://localhost"),
    "state-last-frame": ("preview", None),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_inputs_end_in_one_line_and_exit_3(tmp_path, capsys, case):
    kind, content = HOSTILE[case]
    scene = write_scene(tmp_path)
    if kind == "scene":
        argv = ["run", write_scene(tmp_path, **content), "--frames", "1"]
    elif kind == "info":
        path = tmp_path / "input"
        path.write_bytes(content if isinstance(content, bytes) else
                         (content if isinstance(content, str) else json.dumps(content)).encode())
        argv = ["info", path]
    elif kind == "batch":
        (tmp_path / "sweep.toml").write_text(content)
        argv = ["batch", tmp_path / "sweep.toml", "-o", tmp_path / "out"]
    elif kind == "scheduler":
        argv = ["batch", sweep_file(tmp_path, {"substeps": [2]}), "-o", tmp_path / "out",
                "--scheduler", content]
    else:
        argv = ["preview", scene, "--state", state_at_last_frame(tmp_path, scene),
                "--frames", "1", "-o", tmp_path / "x.png"]
    one_line_failure(capsys, argv, 3)


@pytest.mark.parametrize("where, value", [("seam", float("nan")), ("seam", -1.0),
                                          ("attachment", float("inf"))])
def test_bad_compliances_are_refused_at_load(tmp_path, where, value):
    section = ({"seams": [{"a": "sheet", "a_edge": "left", "b": "sheet", "b_edge": "right",
                           "compliance": value}]} if where == "seam" else
               {"attachments": [{"cloth": "sheet", "edge": "top", "collider": "ball",
                                 "compliance": value}]})
    path = tmp_path / "scene.json"
    path.write_text(json.dumps(dict(SCENE, velmar=section)))
    with pytest.raises(ValueError, match="compliance must be a finite number >= 0"):
        velmar.Simulation.from_scene(path)


def test_a_rotation_of_huge_components_is_a_rotation(tmp_path):
    section = {"animations": {"ball": [[0, [0, 0.35, 0], [1e308, 1e308, 0, 0]],
                                       [10, [0, 0.5, 0], [0, 0, 0, 1]]]}}
    sim = velmar.Simulation.from_scene(write_scene(tmp_path, velmar=section))
    sim.step(2)
    assert np.isfinite(sim.positions).all()
    # At frame 0 the ball held the first key's rotation: a quarter turn about x + y, normalised.
    assert np.allclose(velmar.arrays.quaternion([1e308, 1e308, 0, 0]),
                       [0.5 ** 0.5, 0.5 ** 0.5, 0, 0])


# --- outputs checked before the first frame ------------------------------------------------------


def test_a_long_npz_name_that_fits_is_written(tmp_path, capsys):
    target = tmp_path / ("n" * 251 + ".npz")
    assert cli.main(["run", str(write_scene(tmp_path)), "--frames", "2", "--npz",
                     str(target)]) == 0
    with np.load(target) as archive:
        assert archive["positions"].shape == (3, 36, 3)


def test_a_state_name_too_long_is_refused_before_the_run(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "velmar.cli", "run", str(write_scene(tmp_path)),
         "--frames", str(10**8), "--state", str(tmp_path / ("s" * 300))],
        capture_output=True, text=True, timeout=60, env=child_env())
    assert done.returncode == 4, done.stderr
    assert re.search(r"(?i)file name (too long|longer than)", done.stderr)


def test_an_animation_into_a_full_device_is_one_line(tmp_path, capsys, full_device):
    err = one_line_failure(capsys, ["preview", write_scene(tmp_path), "--frames", "2",
                                    "--mp4", full_device], 4)
    assert "cannot write picture" in err
    assert stat.S_ISCHR(os.lstat(full_device).st_mode)


@pytest.fixture
def full_device(tmp_path):
    if os.geteuid() != 0:
        return "/dev/full"
    node = tmp_path / "full"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 7))
    except OSError:
        pytest.skip("cannot create a device node here")
    return str(node)


def test_a_cache_named_like_an_option_is_read_as_a_file(tmp_path, capsys, monkeypatch):
    sim = velmar.Simulation(engine_units=True)
    sim.add_grid_cloth("cloth", 2, 2, 0.1)
    with sim.record(abc=tmp_path / "run.abc"):
        sim.step(1)
    monkeypatch.chdir(tmp_path)
    os.rename("run.abc", "-h")
    assert cli.main(["info", "./-h"]) == 0
    out = capsys.readouterr().out
    assert "/cloth_xform/cloth_mesh: PolyMesh" in out and "usage" not in out
