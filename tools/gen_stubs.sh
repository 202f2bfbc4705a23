#!/usr/bin/env bash
# Regenerates the type stubs of _velmar_core (python/_velmar_core-stubs/__init__.pyi) with
# pybind11-stubgen. Uses the developer build in build/dev when there is one (rebuilt first),
# else the module installed in the venv. tests/test_stubs.py fails until the checked-in stubs
# match the module, so run this after changing the bindings.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VELMAR_VENV:-$ROOT/.venv}"
OUT="$ROOT/python/_velmar_core-stubs"
if [ -f "$ROOT/build/dev/build.ninja" ]; then
  cmake --build "$ROOT/build/dev" -j"${VELMAR_JOBS:-2}" >/dev/null
  export PYTHONPATH="$ROOT/build/dev${PYTHONPATH:+:$PYTHONPATH}"
fi
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
"$VENV/bin/python" -m pybind11_stubgen _velmar_core --exit-code -o "$TMP"
mkdir -p "$OUT"
mv "$TMP/_velmar_core.pyi" "$OUT/__init__.pyi"
echo "wrote $OUT/__init__.pyi"
