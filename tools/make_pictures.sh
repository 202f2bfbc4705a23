#!/usr/bin/env bash
# Redraws the README's pictures of the shipped examples (docs/images/*.png, 480 x 360) with
# `velmar preview`. Uses the developer build in build/dev when there is one, else the venv's
# installed package.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VELMAR_VENV:-$ROOT/.venv}"
if [ -f "$ROOT/build/dev/build.ninja" ]; then
  cmake --build "$ROOT/build/dev" -j"${VELMAR_JOBS:-2}" >/dev/null
  export PYTHONPATH="$ROOT/build/dev:$ROOT/python${PYTHONPATH:+:$PYTHONPATH}"
fi
mkdir -p "$ROOT/docs/images"
# example:frames — long enough for each to show what it is about.
for entry in drape:240 flag:150 curtain:180 sleeve:90 carried:150 skirt:150; do
  name=${entry%%:*}
  "$VENV/bin/python" -m velmar.cli preview "$name" --frames "${entry##*:}" \
    -o "$ROOT/docs/images/$name.png"
done
# The garments: each sewn, settled and walking (caches into out/garments).
"$VENV/bin/python" "$ROOT/examples/garments.py" --out "$ROOT/out/garments" \
  --pictures "$ROOT/docs/images"
