"""The release wheels, each installed into a fresh venv of its own Python with only PyPI's
dependencies and nothing of the build machine's toolchain in sight.

Skipped unless VELMAR_WHEELHOUSE names a folder of wheels (tools/check_wheels.sh sets it, and
the interpreters as VELMAR_PYTHON_3_11 ...). Run with --confcutdir=tests/wheels: the driver
needs no velmar of its own.
"""

import hashlib
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

WHEELHOUSE = os.environ.get("VELMAR_WHEELHOUSE")
MINORS = os.environ.get("VELMAR_WHEEL_MINORS", "3.11 3.12 3.13 3.14").split()

pytestmark = pytest.mark.skipif(not WHEELHOUSE, reason="no VELMAR_WHEELHOUSE of wheels to check")

# What a manylinux wheel may take from the system; anything else has to travel in the wheel.
SYSTEM_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0",
    "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2", "linux-vdso.so.1",
}


def interpreter(minor):
    variable = f"VELMAR_PYTHON_{minor.replace('.', '_')}"
    if not os.environ.get(variable):
        pytest.fail(f"no interpreter for CPython {minor}: set {variable}")
    return os.environ[variable]


def wheel_for(minor):
    tag = "cp" + minor.replace(".", "")
    found = sorted(Path(WHEELHOUSE).glob(f"velmar-*-{tag}-{tag}-*.whl"))
    assert len(found) == 1, f"want one {tag} wheel in {WHEELHOUSE}, found {found}"
    return found[0]


def hidden_env(venv, home):
    """The environment of a user who has the wheel and nothing else: no toolchain on PATH, no
    PYTHONPATH or LD_LIBRARY_PATH, a HOME without ~/.cache/velmar-toolchain. pip keeps its
    index settings (the machine's pip.conf may name the index)."""
    env = {
        "PATH": f"{venv}/bin:/usr/local/bin:/usr/bin:/bin",
        "HOME": str(home),
        "LANG": "C.UTF-8",
        "TMPDIR": os.environ.get("TMPDIR", "/tmp"),
    }
    env.update({k: v for k, v in os.environ.items() if k.startswith("PIP_")})
    user_conf = Path.home() / ".config" / "pip" / "pip.conf"
    if "PIP_CONFIG_FILE" not in env and user_conf.is_file():
        env["PIP_CONFIG_FILE"] = str(user_conf)
    return env


class Install:
    def __init__(self, minor, root, pip_cache):
        self.minor = minor
        self.wheel = wheel_for(minor)
        self.venv = root / "venv"
        self.home = root / "home"
        self.scratch = root / "scratch"
        self.home.mkdir()
        self.scratch.mkdir()
        self.env = hidden_env(self.venv, self.home)
        self.env["PIP_CACHE_DIR"] = str(pip_cache)
        self.run(interpreter(minor), "-m", "venv", str(self.venv))
        self.run(self.python, "-m", "pip", "install", "-q", str(self.wheel))

    @property
    def python(self):
        return str(self.venv / "bin" / "python")

    def run(self, *args, **kwargs):
        done = subprocess.run(args, cwd=self.scratch, env=self.env, capture_output=True,
                              text=True, **kwargs)
        assert done.returncode == 0, f"{args} failed:\n{done.stdout}\n{done.stderr}"
        return done.stdout

    def module_path(self):
        out = self.run(self.python, "-c", "import _velmar_core; print(_velmar_core.__file__)")
        return Path(out.strip())


@pytest.fixture(scope="session")
def installs(tmp_path_factory):
    """Installs each wheel once, on first use."""
    pip_cache = tmp_path_factory.mktemp("pip-cache")
    made = {}

    def get(minor):
        if minor not in made:
            made[minor] = Install(minor, tmp_path_factory.mktemp(f"py{minor}"), pip_cache)
        return made[minor]

    return get


@pytest.fixture(scope="session")
def drapes(installs):
    """Each wheel's `velmar run` of the drape: the folder it wrote into."""
    made = {}

    def get(minor):
        if minor not in made:
            install = installs(minor)
            out = install.scratch / "out"
            out.mkdir()
            install.run(str(install.venv / "bin" / "velmar"), "run", "drape", "--frames", "10",
                        "--abc", "out/drape.abc", "--npz", "out/drape.npz")
            made[minor] = out
        return made[minor]

    return get


@pytest.mark.parametrize("minor", MINORS)
def test_wheel_has_a_manylinux_tag_for_its_python(minor):
    name = wheel_for(minor).name
    tag = "cp" + minor.replace(".", "")
    platforms = re.fullmatch(rf"velmar-[0-9.]+-{tag}-{tag}-(.+)\.whl", name).group(1).split(".")
    # manylinux2014 is the older name of manylinux_2_17.
    glibcs = [17 if p == "manylinux2014_x86_64" else int(re.fullmatch(r"manylinux_2_(\d+)_x86_64",
                                                                        p).group(1))
              for p in platforms]
    # RHEL/Rocky 8 (glibc 2.28) is the oldest Linux the studio runs.
    assert max(glibcs) <= 28 and "manylinux_2_28_x86_64" in platforms, name
    with zipfile.ZipFile(wheel_for(minor)) as wheel:
        names = wheel.namelist()
    assert f"_velmar_core.cpython-{tag[2:]}-x86_64-linux-gnu.so" in names
    assert "velmar/data/examples/drape.json" in names


@pytest.mark.parametrize("minor", MINORS)
def test_auditwheel_finds_no_symbol_newer_than_glibc_2_28(minor):
    # The driver runs in the packaging tools' venv, auditwheel beside its Python.
    auditwheel = Path(sys.executable).parent / "auditwheel"
    done = subprocess.run([str(auditwheel), "show", str(wheel_for(minor))], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    text = " ".join(done.stdout.split())
    # The versions it lists are those of glibc's libraries the module references.
    versions = [tuple(map(int, v.split("."))) for v in re.findall(r"'GLIBC_([0-9.]+)'", text)]
    assert versions and max(versions) <= (2, 28), text
    assert re.search(r'consistent with the following platform tag: "manylinux_2_(\d+)_x86_64"',
                     text) and int(re.search(r'tag: "manylinux_2_(\d+)', text).group(1)) <= 28
    assert "libstdc++" not in text  # LLVM's libc++ is inside the module


@pytest.mark.parametrize("minor", MINORS)
def test_module_loads_only_system_libraries_and_its_own(minor, installs):
    install = installs(minor)
    module = install.module_path()
    out = install.run("ldd", str(module))
    assert "not found" not in out, out
    for line in out.splitlines():
        name, _, target = line.strip().partition(" => ")
        path = target.split(" (")[0].strip() if target else name.split(" (")[0]
        if Path(path).is_absolute() and install.venv.resolve() in Path(path).resolve().parents:
            continue
        assert Path(name.split(" (")[0]).name in SYSTEM_LIBRARIES, f"{name} comes from {path}"


@pytest.mark.parametrize("minor", MINORS)
def test_command_writes_a_readable_alembic_cache(minor, installs, drapes):
    install, out = installs(minor), drapes(minor)
    abc = out / "drape.abc"
    assert abc.read_bytes()[:5] == b"Ogawa"
    # Read back through the wheel's own Alembic reader: 11 samples (the start and 10 frames) at
    # 60 fps, the last one the positions the NPZ recorded.
    check = (
        "import numpy as np, _velmar_core as vc\n"
        "r = vc.AlembicMeshReader('out/drape.abc')\n"
        "z = np.load('out/drape.npz')\n"
        "assert r.get_sample_count() == 11, r.get_sample_count()\n"
        "assert np.allclose(np.diff(r.get_sample_times()), 1 / 60)\n"
        "last = r.get_sample(10)\n"
        "assert last.shape == (3600, 3) and np.array_equal(last, z['positions'][-1])\n"
        "assert not np.array_equal(last, r.get_sample(0))\n"
    )
    install.run(install.python, "-c", check)
    # Alembic's own tools read it too, where the driver has them (tools/check_wheels.sh).
    if shutil.which("abctree"):
        tree = subprocess.run(["abctree", str(abc)], capture_output=True, text=True, check=True)
        assert "drape_mesh" in tree.stdout


@pytest.mark.parametrize("minor", MINORS)
def test_preview_draws_a_png(minor, installs):
    install = installs(minor)
    install.run(str(install.venv / "bin" / "velmar"), "preview", "drape", "--frames", "5",
                "-o", "x.png")
    data = (install.scratch / "x.png").read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    assert (int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")) == (480, 360)
    # Something drawn: a blank frame would have a handful of colours.
    colours = install.run(install.python, "-c",
                          "from PIL import Image; im = Image.open('x.png').convert('RGB'); "
                          "print(len(im.getcolors(1 << 20)))")
    assert int(colours) > 100


def thread_scene():
    """The scene and recorded hash of the thread test, which the engine must give on every
    Python."""
    path = Path(__file__).parents[1] / "test_thread_determinism.py"
    spec = importlib.util.spec_from_file_location("thread_scene_of_wheels", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("minor", MINORS)
def test_engine_gives_the_recorded_positions(minor, installs):
    scene = thread_scene()
    install = installs(minor)
    install.env["OMP_NUM_THREADS"] = "1"
    try:
        out = install.run(install.python, "-c", scene.SCENE, str(scene.FRAMES), "state.bin")
    finally:
        del install.env["OMP_NUM_THREADS"]
    assert hashlib.sha256(bytes.fromhex(out)).hexdigest() == scene.GOLDEN_POSITIONS_SHA256


def test_drape_is_the_same_on_every_python(drapes):
    first = (drapes(MINORS[0]) / "drape.npz").read_bytes()
    for minor in MINORS[1:]:
        same = (drapes(minor) / "drape.npz").read_bytes() == first
        assert same, f"{minor} differs from {MINORS[0]}"


def another_minor(minor):
    """The Python a wheel's module is offered to instead of its own: the next one along."""
    return MINORS[(MINORS.index(minor) + 1) % len(MINORS)]


@pytest.mark.parametrize("minor", MINORS)
def test_module_refuses_another_python_by_name(minor, tmp_path):
    other = another_minor(minor)
    if other == minor:
        pytest.skip("only one Python to check")
    with zipfile.ZipFile(wheel_for(minor)) as wheel:
        wheel.extractall(tmp_path)
    # Under the name any Python looks for, next to the libraries the wheel carries.
    (module,) = tmp_path.glob("_velmar_core.cpython-*.so")
    module.rename(tmp_path / "_velmar_core.so")
    # Lazy binding lets the loader reach the module's own guard before it trips over a symbol
    # that the other Python lacks.
    probe = (
        "import os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        "    import _velmar_core\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(sys.version)\n"
        "else:\n"
        "    print('imported')\n"
        "    print(sys.version)\n"
    )
    out = subprocess.run([interpreter(other), "-I", "-c", probe], capture_output=True, text=True,
                         check=True, cwd=tmp_path)
    message, version = out.stdout.splitlines()[:2]
    assert version.startswith(other + ".")
    assert message == (
        f"Python version mismatch: module was compiled for Python {minor}, but the interpreter "
        f"version is incompatible: {version}."
    )
