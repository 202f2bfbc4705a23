#!/usr/bin/env bash
# Sanitizer run: builds the engine with AddressSanitizer and UndefinedBehaviorSanitizer
# (VELMAR_SANITIZE=ON) into build/sanitize of this checkout and runs the pytest suite against
# that build. Any memory error or undefined behaviour ends the run with a report. Needs the
# toolchain and venv of tools/bootstrap.sh (VELMAR_VENV may point to another checkout's venv).
# Usage: tools/sanitize.sh [pytest args...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/sanitize"
# shellcheck source=tools/dev_env.sh
source "$ROOT/tools/dev_env.sh"
# Undefined behaviour must stop the run, not just print a line among the test output.
configure_build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined"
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
