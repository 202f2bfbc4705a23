#!/usr/bin/env bash
# Sets up the venv that the Blender tests run in (tests/test_blender.py skips without it):
# the CPython that the PyPI `bpy` wheel (Blender as a Python module) is built for, that wheel,
# and velmar built from this checkout for that Python, in the venv's folder velmar/ (not its
# site-packages: put it on PYTHONPATH). Usage:
#   tools/blender_env.sh            (prints the venv's python at the end)
#   tools/blender_env.sh --check    (says whether the venv is there and up to date)
# VELMAR_BPY_VERSION picks the bpy release (5.3.1: Blender 5.3, CPython 3.13);
# VELMAR_BLENDER_VENV the folder (default: the toolchain cache, so CI and every checkout share
# the several hundred MB of bpy). Safe to run again: bpy is installed once, velmar rebuilt
# incrementally, and the venv remembers which sources it was built from (.velmar-sources), so
# the tests can tell a stale build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/toolchain.sh
source "$ROOT/tools/toolchain.sh"
# shellcheck source=tools/wheel_pythons.sh
source "$ROOT/tools/wheel_pythons.sh"

BPY_VERSION="${VELMAR_BPY_VERSION:-5.3.1}"
case "$BPY_VERSION" in
  4.* | 5.0.*) MINOR=3.11 ;;
  *) MINOR=3.13 ;;
esac
VENV="${VELMAR_BLENDER_VENV:-$CACHE/blender-venv-bpy$BPY_VERSION}"

# What the native module is built from. The tests put this checkout's python/ first on the
# path, so only a change to the C++ side makes the build stale.
sources() {
  (cd "$ROOT" && find src cmake CMakeLists.txt -type f -print0 | sort -z | xargs -0 sha1sum |
    sha1sum | cut -d' ' -f1)
}

# --check: prints the venv's python and exits 0 when it is there and built from these sources,
# else says what to run and exits 1.
if [ "${1:-}" = --check ]; then
  if [ ! -x "$VENV/bin/python" ] || [ ! -f "$VENV/.bpy-$BPY_VERSION" ]; then
    echo "no Blender venv at $VENV: run tools/blender_env.sh"
    exit 1
  fi
  if [ "$(cat "$VENV/.velmar-sources" 2>/dev/null)" != "$(sources)" ]; then
    echo "the Blender venv's velmar is older than this checkout: run tools/blender_env.sh"
    exit 1
  fi
  echo "$VENV/bin/python"
  exit 0
fi

step "CPython $MINOR for bpy $BPY_VERSION"
if ! PY=$(find_wheel_python "$MINOR"); then
  echo "no CPython $MINOR found: install it (e.g. pyenv install $MINOR) or set VELMAR_PYTHON_${MINOR/./_}" >&2
  exit 1
fi
echo "    $PY"
done_step

step "venv $VENV"
if [ ! -f "$VENV/.bpy-$BPY_VERSION" ]; then
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  # No usd-core: velmar writes USD through the pxr that Blender brings, as in Blender.
  "$VENV/bin/python" -m pip install -q "bpy==$BPY_VERSION" scikit-build-core \
    "pybind11>=3.0,<4" cmake ninja
  touch "$VENV/.bpy-$BPY_VERSION"
fi
done_step

step "velmar for CPython $MINOR (incremental build)"
if [ "$(cat "$VENV/.velmar-sources" 2>/dev/null)" != "$(sources)" ]; then
  # Into a folder of its own, not the venv: the tests put it on the path, and the test of the
  # packed extension leaves it off, so that velmar comes from the extension's wheel there.
  rm -rf "$VENV/velmar"
  CMAKE_PREFIX_PATH="$ALEMBIC_PREFIX${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}" \
  CMAKE_BUILD_PARALLEL_LEVEL="${VELMAR_JOBS:-$JOBS}" \
    "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps --target "$VENV/velmar" \
      -C build-dir="$ROOT/build/blender-{wheel_tag}" \
      -C cmake.define.VELMAR_WARNINGS_AS_ERRORS=ON "$ROOT"
  # velmar's own dependencies (pyproject.toml) but NumPy: that is the one bpy pins, as the
  # NumPy inside Blender is the one an extension runs with.
  "$VENV/bin/python" -m pip install -q "tqdm>=4.66" "pillow>=10" "imageio>=2.34" \
    "imageio-ffmpeg>=0.5"
  sources >"$VENV/.velmar-sources"
fi
done_step
PYTHONPATH="$VENV/velmar" "$VENV/bin/python" -c \
  'import bpy, velmar; print("    Blender", bpy.app.version_string, "velmar", velmar.__version__)'
echo "$VENV/bin/python"
