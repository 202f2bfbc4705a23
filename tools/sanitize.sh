#!/usr/bin/env bash
# Sanitizer run: builds the engine with AddressSanitizer and UndefinedBehaviorSanitizer
# (VELMAR_SANITIZE=ON) into build/sanitize of this checkout and runs the pytest suite against
# that build. Any memory error or undefined behaviour ends the run with a report. Needs the
# toolchain and venv of tools/bootstrap.sh (VELMAR_VENV may point to another checkout's venv).
# Usage: tools/sanitize.sh [pytest args...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VELMAR_VENV:-$ROOT/.venv}"
CACHE="${VELMAR_TOOLCHAIN_CACHE:-$HOME/.cache/velmar-toolchain}"
BUILD="$ROOT/build/sanitize"
export PATH="$VENV/bin:$CACHE/alembic-1.8.9/bin:$PATH"
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  # Undefined behaviour must stop the run, not just print a line among the test output.
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" \
    -DCMAKE_PREFIX_PATH="$CACHE/alembic-1.8.9" -DPython_EXECUTABLE="$VENV/bin/python" \
    -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" "${LAUNCHER[@]}" >/dev/null
fi
cmake --build "$BUILD" -j"${VELMAR_JOBS:-2}"
# Python itself is not instrumented, so the ASan runtime must be loaded before anything else,
# and the C++ runtime with it: ASan looks up the real __cxa_throw when it starts, and Python
# does not load libstdc++ until the module is imported. Python keeps its interned objects alive
# to the end, so leak reports would be noise. Reports go to files as well as stderr, since a test
# that captures stderr would otherwise swallow the one that ends the run.
PRELOAD="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
REPORTS="$BUILD/reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:log_path=$REPORTS/asan}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan}"
cd "$ROOT"
status=0
LD_PRELOAD="$PRELOAD" PYTHONPATH="$BUILD:$ROOT/python" "$VENV/bin/python" -m pytest -q "$@" || status=$?
if compgen -G "$REPORTS/*" >/dev/null; then
  echo "sanitizer reports:" && ls "$REPORTS" && head -n 40 "$REPORTS"/*
  status=1
fi
exit "$status"
