#!/usr/bin/env python3
"""Inject small faults into the physics, contact and file code one at a time and report which
ones the tests let through. None may survive: a surviving fault is a behaviour no test checks.

Each fault is an exact edit (file, text, replacement). The tree is copied first (sources,
tests, build files; never .git, build or .venv), so the checkout itself is never touched, and
in the copy the file is restored after its run, in `finally`, so an interrupted run leaves
nothing changed. For each fault the copy is rebuilt incrementally (tools/dev_build.sh into the
copy's build/dev, with this checkout's .venv) and the fault's tests run (with --suite: the whole
Python suite). A fault whose text is not found is reported NOT APPLIED, loudly, and counts as
neither caught nor survived: the code it aimed at has changed and the entry must be re-aimed.

Usage: tools/inject_faults.py [--suite] [--only NAME,...] [--work DIR] [--keep] [--list]
Exit code: 0 when every applied fault was caught and every fault applied, 1 otherwise.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
COPIED = ("CMakeLists.txt", "cmake", "src", "python", "tests", "tools", "data", "pyproject.toml",
          ".clang-format", "README.md", "examples", "benchmarks", "docs")
TEST_SECONDS = 1800

# name, file, text, replacement, tests (pytest arguments)
FAULTS = [
    # --- the three the suite once missed ---
    ("ccd-put-back-not-handed-to-colliders", "src/engine/continuous_contact_phase.cpp",
     "if ((moved.position - particle.position).squaredNorm() > limit * limit) particle = moved;",
     "if (false) particle = moved;", ["tests/test_continuous_collision.py"]),
    ("grid-bending-half-rigidity", "src/scene/fabric_builder.cpp",
     "const double k = fabric::kGridHingeCalibration;",
     "const double k = 0.5 * fabric::kGridHingeCalibration;", ["tests/test_fabric_model.py"]),
    ("stretch-limit-off", "src/engine/constraint_phase.cpp",
     "            set_.limit_stretch(g, block.begin, block.end, p);\n", "",
     ["tests/test_fabric_model.py"]),
    ("grid-warp-without-limit", "src/scene/fabric_builder.cpp",
     "solver.add_fabric_distance(id(r, c), id(r + 1, c), warp_edge, tau, m.max_strain);",
     "solver.add_fabric_distance(id(r, c), id(r + 1, c), warp_edge, tau, kNoLimit);",
     ["tests/test_fabric_model.py"]),
    # --- math kernels ---
    ("xpbd-drops-lambda", "src/math/xpbd.h",
     "const double dlambda = (-c - alpha * lambda) / (w + alpha);",
     "const double dlambda = (-c) / (w + alpha);",
     ["tests/test_constraints.py", "tests/test_solver.py"]),
    ("compliance-scaled-by-h", "src/math/xpbd.h", "return compliance / (h * h);",
     "return compliance / h;", ["tests/test_constraints.py", "tests/test_solver.py"]),
    ("rotation-turns-backwards", "src/math/math_types.h",
     "return v + q.w() * t + qv.cross(t);", "return v + q.w() * t - qv.cross(t);",
     ["tests/test_colliders.py", "tests/test_collider_motion.py", "tests/test_world.py"]),
    ("stretch-limit-keeps-velocity", "src/math/xpbd.h", "        o1 += w1 * keep;\n",
     "", ["tests/test_fabric_model.py", "tests/test_constraints.py"]),
    # --- scene and state files ---
    ("fabric-mass-triples", "src/scene/fabric_builder.cpp",
     "const double share = 0.5 * (pb - pa).cross(pc - pa).norm() * density / 3.0;",
     "const double share = 0.5 * (pb - pa).cross(pc - pa).norm() * density;",
     ["tests/test_fabric_model.py", "tests/test_textile.py"]),
    ("state-thickness-not-restored", "src/scene/state_serializer.cpp",
     "    world.set_thickness(thickness);\n", "", ["tests/test_state_files.py"]),
    ("alembic-names-keep-slash", "src/io/alembic_exporter.cpp",
     "std::replace(name.begin(), name.end(), '/', '_');", "", ["tests/test_alembic.py"]),
    ("engine-temporary-named-at-once", "src/io/atomic_file.cpp",
     "if (!open_unnamed(directory)) {", "if (true) {", ["tests/test_save_targets.py"]),
    # --- the velmar layer's readers and checks ---
    ("quaternion-overflows", "python/velmar/arrays.py",
     "norm = float(np.linalg.norm(q / largest)) * largest if largest > 0.0 else 0.0",
     "norm = float(np.linalg.norm(q))", ["tests/test_hostile_layer.py"]),
    ("read-regular-ignores-limit", "python/velmar/files.py",
     "if info.st_size > limit:", "if False:",
     ["tests/test_hostile_layer.py", "tests/test_readback.py", "tests/test_untrusted_files.py"]),
    ("stage-reads-outside-its-folder", "python/velmar/recordings/stages.py",
     "    if not _inside(folder, target):", "    if False:", ["tests/test_untrusted_files.py"]),
    ("stage-clips-unchecked", "python/velmar/recordings/stages.py",
     "assets = list(current.GetCompositionAssetDependencies()) + _clip_assets(current)",
     "assets = list(current.GetCompositionAssetDependencies())",
     ["tests/test_untrusted_files.py"]),
    ("child-without-memory-limit", "python/velmar/recordings/isolation.py",
     "        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))", "        pass",
     ["tests/test_untrusted_files.py"]),
    ("child-chatter-shown", "python/velmar/recordings/isolation.py", "stdout=said, stderr=said,",
     "stdout=None, stderr=None,", ["tests/test_untrusted_files.py"]),
    ("body-pattern-walks-folders", "python/velmar/simulation/bodies.py",
     "    if glob.has_magic(folder):", "    if False:", ["tests/test_untrusted_files.py"]),
    ("thickness-unbounded", "python/velmar/simulation/scene.py",
     "thickness > MAX_THICKNESS_RATIO * edge", "thickness > 1e12 * edge",
     ["tests/test_untrusted_files.py"]),
    ("pins-held-twice", "python/velmar/simulation/pins.py", "if distinct and k in seen:",
     "if False:", ["tests/test_untrusted_files.py"]),
    ("refusal-of-several-lines", "python/velmar/cli/main.py", "{' '.join(str(e).split())}",
     "{e}", ["tests/test_untrusted_files.py"]),
    ("recording-head-blocks-on-fifo", "python/velmar/recordings/readback.py",
     'head = files.read_head(path, 8, "recording")  # never waits on a FIFO',
     'head = open(path, "rb").read(8)', ["tests/test_untrusted_files.py",
                                         "tests/test_readback.py", "tests/test_preview.py"]),
]


def copy_tree(work: Path) -> Path:
    # Named like the checkout, so the shared compiler cache (relative to the parent) hits.
    tree = work / ROOT.name
    tree.mkdir(parents=True, exist_ok=True)
    for name in COPIED:
        source = ROOT / name
        if source.is_dir():
            shutil.copytree(source, tree / name, dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
        elif source.exists():
            shutil.copy2(source, tree / name)
    return tree


def run_tests(tree: Path, tests: list[str], log) -> tuple[bool, float]:
    env = dict(os.environ, VELMAR_VENV=str(ROOT / ".venv"),
               CCACHE_BASEDIR=str(tree.parent), VELMAR_JOBS=os.environ.get("VELMAR_JOBS", "3"))
    started = time.monotonic()
    try:
        done = subprocess.run([str(tree / "tools" / "dev_build.sh"), "-x", "-q", "-p",
                               "no:cacheprovider", *tests], cwd=tree, env=env, stdout=log,
                              stderr=subprocess.STDOUT, timeout=TEST_SECONDS)
        passed = done.returncode == 0
    except subprocess.TimeoutExpired:
        passed = False  # a hang is caught too
    return passed, time.monotonic() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--suite", action="store_true", help="run the whole Python suite for "
                                                             "every fault")
    parser.add_argument("--only", help="comma-separated fault names")
    parser.add_argument("--work", help="folder for the copy of the tree (default: a temporary "
                                       "one)")
    parser.add_argument("--keep", action="store_true", help="keep the copy afterwards")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    args = parser.parse_args()
    chosen = [f for f in FAULTS if not args.only or f[0] in args.only.split(",")]
    if args.list:
        for name, file, *_ in chosen:
            print(f"{name:40} {file}")
        return 0
    work = Path(args.work or tempfile.mkdtemp(prefix="velmar-faults-"))
    tree = copy_tree(work)
    results = []
    log_path = work / "inject_faults.log"
    try:
        with open(log_path, "w") as log:
            print("building the copy (baseline)...", flush=True)
            baseline, _ = run_tests(tree, ["tests/test_module.py"], log)
            if not baseline:
                print(f"the unchanged copy does not build or pass; see {log_path}")
                return 1
            for name, file, text, replacement, tests in chosen:
                target = tree / file
                original = target.read_text() if target.exists() else None
                if original is None or original.count(text) != 1:
                    found = "missing file" if original is None else \
                        f"text found {original.count(text)} times"
                    print(f"!!! NOT APPLIED  {name}: {file}: {found}; re-aim this entry",
                          flush=True)
                    results.append({"fault": name, "outcome": "not applied", "why": found})
                    continue
                log.write(f"\n===== {name} ({file}) =====\n")
                log.flush()
                try:
                    target.write_text(original.replace(text, replacement))
                    passed, seconds = run_tests(
                        tree, ["tests"] if args.suite else tests, log)
                finally:
                    target.write_text(original)
                outcome = "SURVIVED" if passed else "caught"
                print(f"{outcome:9} {name} ({seconds:.0f} s)", flush=True)
                results.append({"fault": name, "outcome": outcome.lower(),
                                "seconds": round(seconds, 1)})
            # The copy rebuilt as it was, so a kept copy is the checkout again.
            run_tests(tree, ["tests/test_module.py"], log)
    finally:
        kept_log = Path(tempfile.gettempdir()) / f"{work.name}.log"
        if log_path.exists():
            shutil.copy(log_path, kept_log)
            print(f"log: {kept_log}")
        if not args.keep and args.work is None:
            shutil.rmtree(work, ignore_errors=True)
    survived = [r["fault"] for r in results if r["outcome"] == "survived"]
    skipped = [r["fault"] for r in results if r["outcome"] == "not applied"]
    print(json.dumps({"faults": len(results), "caught": len(results) - len(survived) -
                      len(skipped), "survived": survived, "not_applied": skipped}))
    return 1 if survived or skipped else 0


if __name__ == "__main__":
    sys.exit(main())
