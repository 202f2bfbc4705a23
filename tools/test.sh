#!/usr/bin/env bash
# Sets up whatever is missing, builds Velmar and runs the whole test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/tools/bootstrap.sh"
# shellcheck disable=SC1091
source "$ROOT/.venv/toolchain.env"
# The Alembic tests read caches back with Alembic's own tools; never let them skip quietly here.
command -v abcls >/dev/null && command -v abctree >/dev/null \
  || { echo "Alembic's abcls/abctree are missing from the toolchain" >&2; exit 1; }
# Chromium draws the page of `velmar view` in its test; without it that one test skips.
bash "$ROOT/tools/toolchain.sh" apt chromium \
  || echo "Chromium could not be installed: the test of velmar view's page will skip" >&2
cd "$ROOT"
"$ROOT/tools/cpp_tests.sh"
exec "$ROOT/.venv/bin/python" -m pytest -q "$@"
