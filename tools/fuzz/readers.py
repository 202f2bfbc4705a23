"""The `readers` kind of tools/fuzz/fuzz.py: mutated files of the readers of strangers' files.

Seeds are written by Velmar itself: a USD stage (text and binary), an Alembic body cache, an
OBJ sequence folder and a scene whose "velmar" section drives a body from each; then one of
them is mutated (bytes, or for text stages and scenes hostile asset paths and patterns) and
fed to `velmar info`, `velmar preview` and `velmar run`. A command must end with exit 0 or
one line on standard error and its documented code; a traceback or a refusal of more than
one line is a finding (the harness sees exit code TRACEBACK_EXIT or MULTILINE_EXIT).
"""

import contextlib
import io
import json
import os
import random
import shutil
import traceback

TRACEBACK_EXIT = 70
MULTILINE_EXIT = 71

HOSTILE_ASSETS = ["/etc/passwd", "/proc/self/environ", "../../secret.usda", "fifo", "/dev/zero",
                  "`\"${X}\"`", "http://example.com/a.usda", "frames", "a" * 5000, ""]
HOSTILE_PATTERNS = ["/*/*/*/*/*/*/*/*", "../*.obj", "frames/*", "*/*.obj", "/dev/zero",
                    "frames/[", "frames/walk_####.obj", "fifo", "/etc/*", "*" * 300]


def seeds(work):
    """Seed files in `work`; returns their paths by kind."""
    import velmar

    sim = velmar.Simulation.from_scene(velmar.presets.example_path("flag"))
    paths = {"usda": os.path.join(work, "stage.usda"), "usdc": os.path.join(work, "stage.usdc"),
             "objs": os.path.join(work, "frames")}
    with sim.record(usd=paths["usda"]):
        sim.step(2)
    with sim.record(usd=paths["usdc"], obj_dir=paths["objs"]):
        sim.step(2)
    paths["abc"] = os.path.join(work, "walker.abc")
    shutil.copy(os.path.join(os.path.dirname(velmar.presets.example_path("flag")), "walker.abc"),
                paths["abc"])
    os.mkfifo(os.path.join(work, "fifo"))
    return paths


def mutate_bytes(rng, data):
    from fuzz import mutate  # the harness's own mutations, shared

    return mutate(rng, data)


def hostile_stage(rng, text):
    """A text stage naming hostile layers, or its bytes mutated."""
    if rng.random() < 0.5:
        return mutate_bytes(rng, text.encode())
    asset = rng.choice(HOSTILE_ASSETS)
    arc = rng.choice([f"(\n    subLayers = [@{asset}@]\n)\n",
                      f'def "r" (references = @{asset}@</Cloths>)\n{{\n}}\n',
                      f'def "p" (payload = @{asset}@)\n{{\n}}\n'])
    lines = text.split("\n", 1)
    return (lines[0] + "\n" + arc + (lines[1] if arc.startswith("def") else "")).encode()


def body_scene(rng, work, paths):
    source = rng.choice(["alembic", "obj_sequence"])
    if source == "alembic":
        value = rng.choice(["walker.abc", "fifo", "/dev/zero", "stage.usda", "frames"])
    else:
        value = rng.choice(HOSTILE_PATTERNS + [os.path.basename(p) for p in
                                               sorted(os.listdir(paths["objs"]))[:3]])
        if isinstance(value, str) and value.endswith(".obj") and "*" not in value:
            value = [os.path.join("frames", value)]
    scene = json.load(open(os.path.join(os.path.dirname(__import__("velmar").presets
                                                        .example_path("flag")), "flag.json")))
    scene["velmar"] = {"bodies": {"body": {source: value, "fps": rng.choice([30, 60, 0.001])}}}
    if rng.random() < 0.3:
        scene.setdefault("physics", {}).setdefault("collision", {})["thickness"] = \
            rng.choice([1.0, 1000.0, 1e308, 0.05])
    path = os.path.join(work, "scene.json")
    with open(path, "w") as f:
        json.dump(scene, f)
    return path


def run_command(argv, log):
    """One command in process: its exit code, or os._exit with a finding's code."""
    from velmar import cli

    log.write(f"velmar {' '.join(a[:80] for a in argv)}\n")
    log.flush()
    said = io.StringIO()
    try:
        with contextlib.redirect_stderr(said):
            code = cli.main(argv)
    except SystemExit as stop:
        code = stop.code
    except BaseException:
        log.write(traceback.format_exc())
        log.flush()
        os._exit(TRACEBACK_EXIT)
    lines = said.getvalue().strip().splitlines()
    if code not in (0, None) and len(lines) != 1:
        log.write(f"exit {code} with {len(lines)} lines:\n{said.getvalue()}")
        log.flush()
        os._exit(MULTILINE_EXIT)
    log.write(f"  exit {code}\n")
    return code


def run_readers(seed, work, log):
    rng = random.Random(seed)
    paths = seeds(work)
    for step in range(4):
        kind = rng.choice(["usda", "usdc", "abc", "objs", "body"])
        out = os.path.join(work, "out.png")
        if kind == "usda":
            case = os.path.join(work, "case.usda")
            with open(case, "wb") as f:
                f.write(hostile_stage(rng, open(paths["usda"]).read()))
        elif kind in ("usdc", "abc"):
            case = os.path.join(work, f"case.{kind}")
            with open(case, "wb") as f:
                f.write(mutate_bytes(rng, open(paths[kind], "rb").read()))
        elif kind == "objs":
            case = os.path.join(work, "case-frames")
            shutil.rmtree(case, ignore_errors=True)
            shutil.copytree(paths["objs"], case)
            victim = os.path.join(case, rng.choice(sorted(os.listdir(case))))
            with open(victim, "rb") as f:
                data = mutate_bytes(rng, f.read())
            with open(victim, "wb") as f:
                f.write(data)
        else:
            case = body_scene(rng, work, paths)
            run_command(["run", case, "--frames", "1"], log)
            continue
        run_command(["info", case], log)
        run_command(["preview", case, "-o", out, "--size", "32x32"], log)
    log.write(f"{step} done\n")
