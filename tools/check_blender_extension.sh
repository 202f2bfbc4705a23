#!/usr/bin/env bash
# Packs the Blender extension with the wheels in dist/ (tools/build_wheels.sh first) into
# dist/velmar_blender-*.zip, then installs that zip in headless Blender (the venv of
# tools/blender_env.sh) and simulates through it: the one Blender test that needs the wheels,
# so tools/test.sh skips it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
.venv/bin/python tools/build_blender_extension.py
exec .venv/bin/python -m pytest -q -p no:cacheprovider tests/test_blender.py -k packed_extension_installs "$@"
