#!/usr/bin/env bash
# Tests the wheels in dist/ (or the folder given): each is installed into a fresh venv of its
# Python with only PyPI's dependencies, away from the toolchain, and runs the drape, a preview,
# the engine's recorded scene and its import guard (tests/wheels/test_wheels.py). Usage:
#   tools/check_wheels.sh [WHEELHOUSE] [pytest args...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/wheel_pythons.sh
source "$ROOT/tools/wheel_pythons.sh"
WHEELHOUSE="$ROOT/dist"
if [ $# -gt 0 ] && [ -d "$1" ]; then
  WHEELHOUSE="$(cd "$1" && pwd)"
  shift
fi
export VELMAR_WHEELHOUSE="$WHEELHOUSE"
export VELMAR_WHEEL_MINORS="${VELMAR_WHEEL_MINORS:-${WHEEL_MINORS[*]}}"
for minor in $VELMAR_WHEEL_MINORS; do
  var="VELMAR_PYTHON_${minor/./_}"
  py=$(find_wheel_python "$minor") || { echo "no CPython $minor to check its wheel with" >&2; exit 1; }
  export "$var=$py"
done
tools_venv
# Only the driver sees Alembic's tools, to read the caches the wheels write.
CACHE="${VELMAR_TOOLCHAIN_CACHE:-$HOME/.cache/velmar-toolchain}"
[ -d "$CACHE/alembic-1.8.9/bin" ] && export PATH="$CACHE/alembic-1.8.9/bin:$PATH"
cd "$ROOT"
exec "$TOOLS_PY" -m pytest -q -p no:cacheprovider --confcutdir=tests/wheels tests/wheels "$@"
