#!/usr/bin/env bash
# Developer loop: incremental CMake build into build/dev of this checkout, then pytest against
# it (no install). Needs the toolchain and .venv from tools/bootstrap.sh (VELMAR_VENV may point
# to another checkout's venv). Usage: tools/dev_build.sh [pytest args...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/dev_env.sh
source "$ROOT/tools/dev_env.sh"
configure_build "$ROOT/build/dev" -DCMAKE_BUILD_TYPE=Release -DVELMAR_WARNINGS_AS_ERRORS=ON
cmake --build "$ROOT/build/dev" -j"${VELMAR_JOBS:-2}"
cd "$ROOT"
PYTHONPATH="$ROOT/build/dev:$ROOT/python" exec "$VENV/bin/python" -m pytest -q "$@"
