#!/usr/bin/env bash
# Sets up whatever is missing, builds Velmar and runs the whole test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/tools/bootstrap.sh"
# shellcheck disable=SC1091
source "$ROOT/.venv/toolchain.env"
cd "$ROOT"
exec "$ROOT/.venv/bin/python" -m pytest -q "$@"
