#!/usr/bin/env bash
# Makes the Python 3.13 virtual environment that holds the peer engine pyPBD (PyPI `pypbd`),
# which has no wheel for the Python 3.14 that Velmar targets. benchmarks/compare.py finds it
# at the same path and skips the peer with a message when it is absent.
#
#   benchmarks/setup_peer.sh [PYTHON3.13]
#
# PEER_VENV overrides the location (default: benchmarks/.peer-venv, ignored by git).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
python="${1:-${PEER_PYTHON:-$HOME/.pyenv/versions/3.13.0/bin/python}}"
venv="${PEER_VENV:-$here/.peer-venv}"
if ! "$python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    echo "need a Python 3.13 interpreter (pyPBD has no newer wheel); got: $python" >&2
    exit 1
fi
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet "pypbd==2.2.2" numpy
"$venv/bin/python" -c 'import pypbd; print("pyPBD ready in", "'"$venv"'")'
