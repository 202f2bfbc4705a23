#!/usr/bin/env bash
# Data-race run: builds the engine with ThreadSanitizer into build/tsan of this checkout and runs
# the given tests (default: the ones that run teams of threads) against that build. Slow: a
# test runs some fifty times longer than usual. Needs the toolchain and venv of
# tools/bootstrap.sh (VELMAR_VENV may point to another checkout's venv).
# Usage: tools/sanitize_threads.sh [pytest args...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/tsan"
# shellcheck source=tools/dev_env.sh
source "$ROOT/tools/dev_env.sh"
configure_build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$BUILD" -j"${VELMAR_JOBS:-2}"
# Python is not instrumented, so the runtime is loaded first. The colouring's OpenMP runtime is
# not instrumented either: ThreadSanitizer cannot see its joins and would report every later
# access as a race, so the colouring runs on one thread here (its groups do not depend on the
# count). The engine's own pool keeps its teams: it reads OMP_NUM_THREADS, not this limit.
export OMP_THREAD_LIMIT=1
REPORTS="$BUILD/reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
export TSAN_OPTIONS="${TSAN_OPTIONS:-log_path=$REPORTS/tsan}"
PRELOAD="$(c++ -print-file-name=libtsan.so) $(c++ -print-file-name=libstdc++.so)"
cd "$ROOT"
# Without test paths among the arguments, the tests of teams of threads (the whole suite also
# forks worker processes, whose other runtimes this sanitizer cannot follow).
case " $* " in
  *" tests"*) ;;
  *) set -- "$@" tests/test_team_schedules.py tests/test_self_contact_order.py ;;
esac
status=0
LD_PRELOAD="$PRELOAD" PYTHONPATH="$BUILD:$ROOT/python" "$VENV/bin/python" -m pytest "$@" || status=$?
if compgen -G "$REPORTS/tsan*" >/dev/null; then
  echo "ThreadSanitizer reports:" && ls "$REPORTS"/tsan* && head -n 60 "$REPORTS"/tsan*
  status=1
fi
exit "$status"
