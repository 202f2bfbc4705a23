#!/usr/bin/env bash
# Developer loop: incremental CMake build into build/dev of this checkout, then pytest against
# it (no install). Needs the toolchain and .venv from tools/bootstrap.sh (VELMAR_VENV may point
# to another checkout's venv). Usage: tools/dev_build.sh [pytest args...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VELMAR_VENV:-$ROOT/.venv}"
CACHE="${VELMAR_TOOLCHAIN_CACHE:-$HOME/.cache/velmar-toolchain}"
export PATH="$VENV/bin:$CACHE/alembic-1.8.9/bin:$PATH"
# Several checkouts (git worktrees) share one compiler cache, so a fresh checkout builds fast.
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$ROOT/build/dev/build.ninja" ]; then
  cmake -S "$ROOT" -B "$ROOT/build/dev" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$CACHE/alembic-1.8.9" -DPython_EXECUTABLE="$VENV/bin/python" \
    -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" -DVELMAR_WARNINGS_AS_ERRORS=ON "${LAUNCHER[@]}" >/dev/null
fi
cmake --build "$ROOT/build/dev" -j"${VELMAR_JOBS:-2}"
cd "$ROOT"
PYTHONPATH="$ROOT/build/dev:$ROOT/python" exec "$VENV/bin/python" -m pytest -q "$@"
