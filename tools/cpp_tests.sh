#!/usr/bin/env bash
# Builds and runs the engine's C++ tests (tests/cpp: the executor, the continuous collision
# kernels, the fabric conversions, the constraint set, the planners, the scene section) in
# build/cpp-tests. Needs the toolchain and .venv from tools/bootstrap.sh.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/dev_env.sh
source "$ROOT/tools/dev_env.sh"
BUILD="$ROOT/build/cpp-tests"
configure_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELMAR_WARNINGS_AS_ERRORS=ON \
  -DVELMAR_BUILD_TESTS=ON
cmake --build "$BUILD" --target velmar_cpp_tests -j"${VELMAR_JOBS:-2}"
ctest --test-dir "$BUILD" --output-on-failure
