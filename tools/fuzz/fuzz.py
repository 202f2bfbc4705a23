#!/usr/bin/env python3
"""On-demand fuzzing of the Python surface, of every loader and of the velmar layer.

Three kinds of cases, each run in a child process that the parent watches:
  calls  random sequences of method calls on the module's classes with hostile arguments
         (None, extreme numbers, odd arrays, special paths such as /dev/zero or a FIFO);
  files  mutated presets, scenes, state files and OBJ files fed to every loader;
  layer  hostile `velmar` command lines (run, info, preview, presets, batch) and
         velmar.batch.load_sweep, on scene files with hostile "velmar" sections, sweep files,
         and mutated NPZ and state files given to info and preview;
  readers  mutated USD stages (text and binary, with hostile layer paths), Alembic body
         caches, OBJ sequence folders and scenes whose "velmar" section drives a body, given
         to info, preview and run (tools/fuzz/readers.py).
A child that dies from a signal is a crash, one that outlives its time limit a hang, and a
layer or readers case whose command ends in a Python traceback instead of one line and an
exit code a traceback (a refusal of more than one line: multiline); the case (seed and kind) is kept under the output directory with the child's last
words, and
`--replay KIND SEED` runs it again in the foreground.

Run as root, the harness re-executes itself inside a private mount namespace with its own
tmpfs /dev holding only the few nodes it needs, so that a save aimed at /dev/null can never
replace the machine's device node.

Usage: PYTHONPATH=build/dev:python python tools/fuzz/fuzz.py [--seconds 300] [--out fuzz-out]
"""

import argparse
import json
import math
import os
import random
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import traceback

NAMESPACE_FLAG = "VELMAR_FUZZ_PRIVATE_DEV"
# Device nodes the cases use (and Python needs): name, major, minor.
DEV_NODES = [("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8), ("urandom", 1, 9)]
CASE_SECONDS = 20  # a case (a batch of calls or one file per loader) finishing later hangs
CALLS_PER_CASE = 300
CHILD_MEMORY = 4 << 30  # the engine's worker threads alone reserve more than 2 GiB


# ---- isolation ----


def enter_private_dev():
    """As root: re-exec inside `unshare --mount` and put a private tmpfs over /dev."""
    if os.geteuid() != 0:
        return
    if os.environ.get(NAMESPACE_FLAG) != "1":
        if not shutil.which("unshare"):
            sys.exit("fuzz: running as root needs unshare(1) for a private /dev; refusing")
        env = dict(os.environ, **{NAMESPACE_FLAG: "1"})
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private",
                               sys.executable, *sys.argv], env)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755,size=64m", "fuzz-dev", "/dev"],
                   check=True)
    for name, major, minor in DEV_NODES:
        os.mknod(f"/dev/{name}", stat.S_IFCHR | 0o666, os.makedev(major, minor))
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, f"/dev/{name}")
    os.mkdir("/dev/shm")


def limit_child():
    import resource
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (CHILD_MEMORY, CHILD_MEMORY))
    resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 20, 256 << 20))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


# ---- hostile values ----


def special_paths(work):
    fifo = os.path.join(work, "fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    link = os.path.join(work, "link")
    if not os.path.lexists(link):
        os.symlink("/dev/null", link)
    return ["/dev/null", "/dev/zero", "/dev/full", fifo, link, work, "", "/nonexistent/x",
            os.path.join(work, "file"), "a" * 5000, os.path.join(work, "\u00e9\u4e2d.json")]


def hostile_values(rng, vc, np, pool, paths):
    numbers = [0, -1, 1, 2**31 - 1, 2**31, -2**31 - 1, 2**63, -2**64, 1e308, -1e-308,
               math.nan, math.inf, -math.inf, 0.5, True]
    arrays = [np.zeros(3), np.full(3, np.nan), np.zeros((2, 3)), np.zeros((0, 3)),
              np.zeros(4), np.arange(12, dtype=np.int32), np.zeros((3, 1)), np.array([]),
              np.zeros(3, dtype=object), np.zeros((5, 3))[::2], np.full(4, 1e308)]
    lists = [[], [0, 1, 2], [-1, 2**40], [[0, 1]], [None], list(range(1000)), ["a", "b"]]
    choice = rng.random()
    if choice < 0.3:
        return rng.choice(numbers)
    if choice < 0.45:
        return rng.choice(arrays)
    if choice < 0.55:
        return rng.choice(lists)
    if choice < 0.7:
        return rng.choice(paths)
    if choice < 0.75:
        return None
    if choice < 0.8:
        return rng.choice(["", "x" * 100000, "\x00", "name"])
    return rng.choice(pool) if pool else None


def surface(vc):
    """(class, name, member) for every public callable of the module's classes."""
    out = []
    for cls in vars(vc).values():
        if not isinstance(cls, type):
            continue
        for name, member in vars(cls).items():
            if name.startswith("__") and name != "__init__":
                continue
            if callable(member) or isinstance(member, (staticmethod, property)):
                out.append((cls, name, member))
    return out


def run_calls(seed, work, log):
    import numpy as np
    import _velmar_core as vc
    rng = random.Random(seed)
    paths = special_paths(work)
    pool = [vc.Solver(), vc.World(), vc.ClothMaterial(0.1, 1e-6, 1e-6, 1e-4),
            vc.Particle([0.0, 0.0, 0.0]), vc.ClothMesh()]
    pool.append(vc.Cloth("c", pool[2]))
    members = surface(vc)
    for step in range(CALLS_PER_CASE):
        cls, name, member = rng.choice(members)
        args = [hostile_values(rng, vc, np, pool, paths) for _ in range(rng.randint(0, 7))]
        if isinstance(member, property):
            # Attributes are written too (material values feed the builders), then read.
            instances = [o for o in pool if isinstance(o, cls)]
            owner = rng.choice(instances) if instances and rng.random() < 0.8 else \
                hostile_values(rng, vc, np, pool, paths)
            if member.fset is not None and rng.random() < 0.5:
                target, args = member.fset, [owner, args[0] if args else None]
            else:
                target, args = member.fget, [owner]
        elif isinstance(member, staticmethod) or name == "__init__":
            target = getattr(cls, name) if name != "__init__" else cls
        else:
            target = getattr(cls, name)
            instances = [o for o in pool if isinstance(o, cls)]
            args.insert(0, rng.choice(instances) if instances and rng.random() < 0.8 else
                        hostile_values(rng, vc, np, pool, paths))
        log.write(f"{step} {cls.__name__}.{name}({', '.join(map(short, args))})\n")
        log.flush()
        try:
            result = target(*args)
        except Exception:
            continue
        if result is not None and len(pool) < 50:
            pool.append(result)


def short(value):
    text = repr(value)
    return text if len(text) < 80 else text[:77] + "..."


# ---- mutated files ----


def seed_files(work):
    """Valid files of every kind, written by the engine itself."""
    import _velmar_core as vc
    solver, world = vc.Solver(), vc.World()
    material = vc.ClothMaterial(0.1, 1e-6, 1e-6, 1e-4)
    cloth = vc.Cloth("sheet", material)
    vc.ClothMesh().init_grid(4, 4, 0.1, cloth, solver)
    world.add_cloth(cloth)
    world.add_sphere_collider([0.0, -1.0, 0.0], 0.5, 0.3, "ball")
    files = {}
    for kind, save in (
        ("material.json", lambda p: vc.ConfigLoader.save_material(p, material, "m")),
        ("physics.json", lambda p: vc.ConfigLoader.save_physics(p, solver, world, "p")),
        ("scene.json", lambda p: vc.SceneExporter.save_scene(p, "s", solver, world)),
        ("state.bin", lambda p: vc.StateSerializer.save(p, solver, world)),
        ("mesh.obj", lambda p: vc.OBJExporter.export_obj(p, cloth, solver)),
    ):
        path = os.path.join(work, "seed-" + kind)
        save(path)
        with open(path, "rb") as f:
            files[kind] = f.read()
    return files


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        op = rng.randrange(8)
        pos = rng.randrange(len(data) + 1)
        if op == 0 and data:
            data[pos % len(data)] ^= 1 << rng.randrange(8)
        elif op == 1:
            data[pos:pos] = bytes([rng.randrange(256)])
        elif op == 2:
            del data[pos:pos + rng.randint(1, 64)]
        elif op == 3:
            data[pos:pos] = rng.choice([b"[" * 5000, b"{\"a\":" * 3000, b"\xff\xfe", b"\x00",
                                        b"f " + b" ".join(b"1" for _ in range(3000)) + b"\n",
                                        b"mtllib /dev/zero\n", b"1e999", b"-2147483649",
                                        b"99999999999999999999", b"\"/dev/zero\""])
        elif op == 4 and data:
            start = rng.randrange(len(data))
            chunk = data[start:start + rng.randint(1, 256)]
            data[pos:pos] = chunk * rng.randint(1, 50)
        elif op == 5:
            del data[pos:]
        elif op == 6 and len(data) >= 4:
            at = rng.randrange(len(data) - 3)
            data[at:at + 4] = struct.pack("<I", rng.choice([0, 1, 2**31 - 1, 2**31, 2**32 - 1]))
        elif op == 7:
            text = data.decode("latin-1")
            for key in ("rows", "cols", "substeps", "iterations", "spacing"):
                text = text.replace(f"\"{key}\": ", f"\"{key}\": {rng.choice(['1e9', '-5', '[[[1]]]', '3000'])}, \"_{key}\": ", 1)
            data = bytearray(text.encode("latin-1"))
    return bytes(data)


def run_files(seed, work, log):
    import _velmar_core as vc
    rng = random.Random(seed)
    files = seed_files(work)
    kind = rng.choice(sorted(files))
    data = mutate(rng, files[kind])
    path = os.path.join(work, "case-" + kind)
    with open(path, "wb") as f:
        f.write(data)
    solver, world = vc.Solver(), vc.World()
    vc.SceneLoader.load_scene(os.path.join(work, "seed-scene.json"), solver, world)
    loaders = [
        lambda: vc.ConfigLoader.load_material(path, vc.ClothMaterial(0.1, 0, 0, 0)),
        lambda: vc.ConfigLoader.load_physics(path, vc.Solver(), vc.World()),
        lambda: vc.SceneLoader.get_scene_header(path),
        lambda: vc.SceneLoader.load_scene(path, vc.Solver(), vc.World(), max_particles=200000),
        lambda: vc.StateSerializer.get_state_info(path),
        lambda: vc.StateSerializer.load(path, solver, world),
        lambda: vc.OBJLoader.load(path),
        lambda: vc.World().add_mesh_collider(path, 0.2, "m"),
    ]
    for i, load in enumerate(loaders):
        log.write(f"{kind} loader {i}\n")
        log.flush()
        try:
            load()
        except Exception:
            pass
    # Whatever loaded must still simulate without crashing.
    try:
        for _ in range(3):
            solver.update(world, 1 / 60)
    except Exception:
        pass


# ---- the velmar layer ----

TRACEBACK_EXIT = 70  # a layer child whose command raised instead of reporting one line
MULTILINE_EXIT = 71  # a readers child whose command refused in more than one line

LAYER_SCENE = {
    "type": "scene", "name": "fuzz",
    "physics": {"substeps": 2, "iterations": 1, "gravity": [0, -9.81, 0]},
    "fabrics": [{"name": "sheet", "type": "grid", "rows": 4, "cols": 4, "spacing": 0.1,
                 "translation": [0, 0.5, 0]}],
    "colliders": [{"type": "sphere", "name": "ball", "center": [0, 0, 0], "radius": 0.2},
                  {"type": "plane", "name": "ground"}],
}


def hostile_json(rng, paths, depth=0):
    """A value of any JSON type, hostile more often than not."""
    choice = rng.random()
    if depth > 2 or choice < 0.4:
        return rng.choice([None, True, 0, -1, 2**31 - 1, 2**63, 1e308, -1e308, 0.5, "",
                           "sheet", "ball", "top", "../../escaped", "/abs/evil", "x" * 300,
                           rng.choice(paths), float("nan"), float("inf")])
    if choice < 0.7:
        return [hostile_json(rng, paths, depth + 1) for _ in range(rng.randint(0, 4))]
    keys = ["a", "b", "a_edge", "b_edge", "a_indices", "b_indices", "cloth", "edge",
            "indices", "collider", "compliance", "ball", "sheet"]
    return {rng.choice(keys): hostile_json(rng, paths, depth + 1)
            for _ in range(rng.randint(0, 4))}


def hostile_scene(rng, paths):
    scene = json.loads(json.dumps(LAYER_SCENE))
    section = {}
    for key in rng.sample(["seams", "attachments", "animations"], rng.randint(1, 3)):
        if rng.random() < 0.5:
            section[key] = hostile_json(rng, paths)
        elif key == "animations":
            section[key] = {"ball": [[rng.choice([0, 1, -1, 2**40]),
                                      hostile_json(rng, paths), hostile_json(rng, paths)]
                                     for _ in range(rng.randint(1, 3))]}
        else:
            section[key] = [{"a": "sheet", "b": "sheet", "cloth": "sheet", "collider": "ball",
                             "a_edge": "left", "b_edge": "right", "edge": "top",
                             "compliance": hostile_json(rng, paths)}]
    scene["velmar"] = section if rng.random() < 0.9 else hostile_json(rng, paths)
    physics = scene["physics"]
    for key in ("substeps", "iterations", "gravity"):
        if rng.random() < 0.2:
            physics[key] = hostile_json(rng, paths)
    if rng.random() < 0.2:
        physics["collision"] = {"thickness": rng.choice([1e308, 9.5e307, 0, -1, 1e-300])}
    if rng.random() < 0.15:
        scene["fabrics"][0]["name"] = rng.choice(["../../escaped", "/abs/evil", "a/b", "", ".."])
    return scene


def hostile_sweep(rng, scene_name, paths):
    lines = ["[sweep]"]
    lines.append(f"scene = {json.dumps(rng.choice([scene_name, 'example:flag', 'fifo', '/dev/zero', rng.choice(paths), 'missing.json']))}")
    for key in rng.sample(["frames", "fps", "mode", "samples", "seed", "record_every",
                           "time_limit", "abc"], rng.randint(0, 4)):
        value = rng.choice([1, 0, -1, 2**31, 10**9, 1e308, '"grid"', '"random"', '"list"',
                            "true", '"x"', "[1]", "nan", "inf"])
        lines.append(f"{key} = {value}")
    lines.append("[parameters]")
    names = ["material", "substeps", "iterations", "gravity", "thickness", "wind_speed",
             "wind_direction", "pins", "colliders.ball.center", "fabrics.0.rows", "a.b.c",
             "material.density", "frames"]
    for name in rng.sample(names, rng.randint(0, 6)):
        count = rng.choice([1, 2, 10, 100])
        value = rng.choice(["2", "1e308", '"silk"', "[0, -9.81, 0]", '"top_corners"', "-1",
                            "2147483647", '{range = [0, 1]}', '"/dev/zero"', "nan"])
        lines.append(f'"{name}" = [{", ".join([value] * count)}]')
    if rng.random() < 0.1:
        lines.append("deep = " + "[" * 5000 + "]" * 5000)
    return "\n".join(lines) + "\n"


def layer_seed_files(work):
    """A valid NPZ and state file of the layer, to mutate."""
    import numpy as np
    import velmar
    scene = os.path.join(work, "seed-scene.json")
    with open(scene, "w") as f:
        json.dump(LAYER_SCENE, f)
    sim = velmar.Simulation.from_scene(scene)
    npz = os.path.join(work, "seed.npz")
    with sim.record(npz=npz):
        sim.step(2)
    state = os.path.join(work, "seed.state")
    sim.save_state(state)
    with open(npz, "rb") as f:
        npz_data = f.read()
    with open(state, "rb") as f:
        state_data = f.read()
    return scene, npz_data, state_data, np


def run_layer(seed, work, log):
    from velmar import cli
    from velmar.batch import SweepError, load_sweep
    rng = random.Random(seed)
    paths = special_paths(work)
    scene_path, npz_data, state_data, _ = layer_seed_files(work)
    hostile = os.path.join(work, "hostile.json")
    with open(hostile, "w") as f:
        json.dump(hostile_scene(rng, paths), f)
    sweep = os.path.join(work, "sweep.toml")
    with open(sweep, "w") as f:
        f.write(hostile_sweep(rng, "hostile.json", paths))
    npz = os.path.join(work, "case.npz")
    with open(npz, "wb") as f:
        f.write(mutate(rng, npz_data))
    state = os.path.join(work, "case.state")
    with open(state, "wb") as f:
        f.write(mutate(rng, state_data))
    outputs = paths + [os.path.join(work, "out.npz"), os.path.join(work, "-h"),
                       os.path.join(work, "n" * 250 + ".npz"), os.path.join(work, "objs")]
    frames = lambda: str(rng.choice([1, 2, 0, -1, 2**31, 10**30]))
    commands = [
        lambda: ["run", hostile, "--frames", frames()] + rng.choice(
            [[], ["--npz", rng.choice(outputs)], ["--abc", rng.choice(outputs)],
             ["--obj-dir", rng.choice(outputs)], ["--state", rng.choice(outputs)],
             ["--fps", rng.choice(["0", "nan", "1e308", "1e-308", "60"])]]),
        lambda: ["info", rng.choice([npz, state, hostile, sweep, "./-h", rng.choice(paths)])],
        lambda: ["preview", rng.choice([scene_path, hostile]), "--state", state,
                 "--frames", rng.choice(["0", "1"]), "-o", rng.choice(outputs)],
        lambda: ["preview", scene_path, "--frames", rng.choice(["1", "2"]),
                 rng.choice(["--gif", "--mp4"]), rng.choice(outputs),
                 "--size", rng.choice(["16x16", "4096x4096", "0x0", "99999999x1", "x"])],
        lambda: ["presets", rng.choice(["silk", "", "../x", "\x00", "x" * 5000])],
        lambda: ["batch", sweep, "-o", os.path.join(work, "batch-out"), "--scheduler",
                 rng.choice(["tcp://localhost", "x", "tcp://[::1]:99999", ":", ""])],
    ]
    for step in range(6):
        if rng.random() < 0.3:
            log.write(f"{step} load_sweep({sweep})\n")
            log.flush()
            try:
                load_sweep(sweep)
            except SweepError:
                pass
            continue
        argv = rng.choice(commands)()
        log.write(f"{step} velmar {' '.join(short(a) for a in argv)}\n")
        log.flush()
        try:
            code = cli.main(argv)
        except SystemExit as stop:
            code = stop.code
        except BaseException:
            log.write(traceback.format_exc())
            log.flush()
            os._exit(TRACEBACK_EXIT)
        log.write(f"  exit {code}\n")


# ---- driver ----


def run_readers(seed, work, log):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import readers

    readers.run_readers(seed, work, log)


def child_main(kind, seed, work, log_path):
    with open(log_path, "w") as log:
        try:
            {"calls": run_calls, "files": run_files, "layer": run_layer,
             "readers": run_readers}[kind](seed, work, log)
        except Exception:
            log.write(traceback.format_exc())


def run_case(kind, seed, out):
    work = tempfile.mkdtemp(prefix=f"{kind}-{seed}-", dir=out)
    log_path = os.path.join(work, "log.txt")
    command = [sys.executable, os.path.abspath(__file__), "--child", kind, str(seed), work,
               log_path]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               preexec_fn=limit_child, start_new_session=True)
    try:
        _, stderr = process.communicate(timeout=CASE_SECONDS)
        outcome = ("crash" if process.returncode < 0 else
                   "traceback" if process.returncode == TRACEBACK_EXIT else
                   "multiline" if process.returncode == MULTILINE_EXIT else "ok")
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        _, stderr = process.communicate()
        outcome = "hang"
    if outcome == "ok":
        shutil.rmtree(work, ignore_errors=True)
        return outcome, None
    with open(os.path.join(work, "stderr.txt"), "wb") as f:
        f.write(stderr or b"")
    last = ""
    if os.path.exists(log_path):
        with open(log_path) as f:
            lines = f.read().splitlines()
            last = lines[-1] if lines else ""
    return outcome, {"kind": kind, "seed": seed, "returncode": process.returncode,
                     "last": last, "dir": work}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--out", default="fuzz-out")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--kinds", default="calls,files,layer,readers")
    parser.add_argument("--replay", nargs=2, metavar=("KIND", "SEED"))
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, seed, work, log = args.child
        child_main(kind, int(seed), work, log)
        return
    enter_private_dev()
    os.makedirs(args.out, exist_ok=True)
    out = os.path.abspath(args.out)
    if args.replay:
        work = tempfile.mkdtemp(prefix="replay-", dir=out)
        child_main(args.replay[0], int(args.replay[1]), work, "/dev/stdout")
        return
    rng = random.Random(args.seed)
    kinds = args.kinds.split(",")
    counts = {k: {"ok": 0, "crash": 0, "hang": 0, "traceback": 0, "multiline": 0}
              for k in kinds}
    findings = []
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        kind = kinds[sum(sum(c.values()) for c in counts.values()) % len(kinds)]
        outcome, finding = run_case(kind, rng.randrange(2**32), out)
        counts[kind][outcome] += 1
        if finding:
            findings.append(finding)
            print(f"{outcome}: {json.dumps(finding)}", flush=True)
    summary = {"seconds": args.seconds, "cases": counts, "findings": findings,
               "calls_per_case": CALLS_PER_CASE, "private_dev": os.environ.get(NAMESPACE_FLAG) == "1"}
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=2)
    print(json.dumps({"cases": counts, "findings": len(findings)}))
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
