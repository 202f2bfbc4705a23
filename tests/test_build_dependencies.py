"""How a build from source finds its libraries (cmake/VelmarDependencies.cmake): configure runs
only, nothing is compiled or installed."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TOOLCHAIN = Path(os.environ.get("VELMAR_TOOLCHAIN_CACHE")
                 or Path.home() / ".cache" / "velmar-toolchain")

# The venv's own cmake (requirements-dev) before whatever PATH offers.
CMAKE = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")

pytestmark = pytest.mark.skipif(CMAKE is None, reason="no cmake")


def configure(build, *options, env=None):
    pybind11 = pytest.importorskip("pybind11")
    done = subprocess.run(
        [CMAKE, "-S", str(ROOT), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpybind11_DIR={pybind11.get_cmake_dir()}", *options],
        capture_output=True, text=True, env=env)
    # CMake wraps its messages; one line of words is what a reader sees.
    return done.returncode, " ".join((done.stdout + done.stderr).split())


def debian_owner(config_file):
    """The Debian package that installs a CMake package's config file."""
    if shutil.which("dpkg") is None:
        pytest.skip("not a Debian system")
    done = subprocess.run(["dpkg", "-S", config_file], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"{config_file} is not installed from a Debian package here")
    return done.stdout.split(":")[0]


@pytest.mark.parametrize("package, config_file", [
    ("Eigen3", "Eigen3Config.cmake"),
    ("nlohmann_json", "nlohmann_jsonConfig.cmake"),
    ("tinyobjloader", "tinyobjloader-config.cmake"),
    ("Imath", "ImathConfig.cmake"),
])
def test_a_missing_library_stops_with_the_debian_package_to_install(package, config_file, tmp_path):
    owner = debian_owner(config_file)
    status, output = configure(tmp_path, f"-DCMAKE_DISABLE_FIND_PACKAGE_{package}=TRUE",
                               "-DVELMAR_INSTALL_MISSING=OFF")
    assert status != 0
    assert re.search(rf"needs the Debian packages {re.escape(owner)}: install them with "
                     rf"`apt-get install {re.escape(owner)}`", output), output


def test_alembic_is_found_in_the_toolchain_cache_without_a_prefix_path(tmp_path):
    if not (TOOLCHAIN / "alembic-1.8.9/lib/cmake/Alembic/AlembicConfig.cmake").is_file():
        pytest.skip("no Alembic in the toolchain cache")
    env = {k: v for k, v in os.environ.items() if k != "CMAKE_PREFIX_PATH"}
    env["VELMAR_TOOLCHAIN_CACHE"] = str(TOOLCHAIN)
    status, output = configure(tmp_path, "-DVELMAR_INSTALL_MISSING=OFF", env=env)
    assert status == 0, output
    cache = (tmp_path / "CMakeCache.txt").read_text()
    assert f"Alembic_DIR:PATH={TOOLCHAIN}/alembic-1.8.9/lib/cmake/Alembic" in cache
