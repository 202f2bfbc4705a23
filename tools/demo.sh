#!/usr/bin/env bash
# Sets up whatever is missing, builds Velmar, then runs the shipped drape example with the
# velmar command: a 60 x 60 cloth falls over a sphere on the ground for 3 seconds. Writes
# out/drape.abc (the motion), out/drape.state (the last frame) and out/drape.png (a picture of
# it). Usage: tools/demo.sh [FRAMES]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/tools/bootstrap.sh"
cd "$ROOT"
FRAMES="${1:-180}"
mkdir -p out
"$ROOT/.venv/bin/velmar" run drape --frames "$FRAMES" --abc out/drape.abc --state out/drape.state
"$ROOT/.venv/bin/velmar" preview drape --state out/drape.state -o out/drape.png
