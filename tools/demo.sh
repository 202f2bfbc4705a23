#!/usr/bin/env bash
# Sets up whatever is missing, builds Velmar and runs the demo scene.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/tools/bootstrap.sh"
cd "$ROOT"
exec "$ROOT/.venv/bin/python" "$ROOT/examples/demo.py" "$@"
