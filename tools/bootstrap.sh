#!/usr/bin/env bash
# Sets up everything Velmar needs on a fresh Debian machine, reusing a toolchain cache:
#   - apt build dependencies (only those missing)
#   - CPython 3.14 built from the upstream tarball served by the configured Debian mirror
#   - the Alembic library (static, PIC) and its reader tools
#   - a virtual environment (.venv) with NumPy, pybind11, scikit-build-core, pytest
#   - the velmar package itself, built incrementally
# Prints every step and how long it took. Safe to run again: finished steps are skipped.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# CACHE, JOBS, the mirror, the verified download, the apt step and the Alembic build: shared
# with the package build, which runs them through the same script.
# shellcheck source=tools/toolchain.sh
source "$ROOT/tools/toolchain.sh"

PY_VERSIONS=(3.14.7 3.14.6 3.14.5 3.14.4)
declare -A PY_SHA256=(
  [3.14.7]=3b48dac8fb59f62eaa67ac83c1eb12bda1b7a08406dd286e252c11a66be27f81
  [3.14.6]=143b1dddefaec3bd2e21e3b839b34a2b7fb9842272883c576420d605e9f30c63
  [3.14.5]=7e32597b99e5d9a39abed35de4693fa169df3e5850d4c334337ffd6a19a36db6
  [3.14.4]=d923c51303e38e249136fc1bdf3568d56ecb03214efdef48516176d3d7faaef8
)

APT_PACKAGES=(build-essential cmake pkg-config curl xz-utils libssl-dev zlib1g-dev libffi-dev
  libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev libzstd-dev libimath-dev
  libeigen3-dev nlohmann-json3-dev libtinyobjloader-dev doctest-dev)

install_apt_packages() {
  step "apt packages"
  install_missing_apt "${APT_PACKAGES[@]}"
  done_step
}

find_python() {
  for v in "${PY_VERSIONS[@]}"; do
    if [ -x "$CACHE/python-$v/bin/python3.14" ]; then echo "$CACHE/python-$v"; return 0; fi
  done
  return 1
}

build_python() {
  step "CPython 3.14"
  if PY_PREFIX=$(find_python); then echo "    cached: $PY_PREFIX"; done_step; return; fi
  local mirror src tarball v
  mirror=$(debian_mirror)
  mkdir -p "$CACHE/src"
  for v in "${PY_VERSIONS[@]}"; do
    tarball="$CACHE/src/python3.14_$v.orig.tar.xz"
    if [ -f "$tarball" ] || fetch_verified "$mirror/pool/main/p/python3.14/python3.14_$v.orig.tar.xz" "$tarball" "${PY_SHA256[$v]}"; then
      break
    fi
    tarball=""
  done
  [ -n "$tarball" ] || { echo "no CPython 3.14 tarball could be downloaded" >&2; exit 1; }
  src=$(mktemp -d "$CACHE/src/python-build.XXXX")
  tar -xJf "$tarball" -C "$src" --strip-components=1
  local prefix="$CACHE/python-$v"
  (cd "$src" && ./configure --prefix="$prefix.tmp" --with-ensurepip=install >"$src/configure.log" 2>&1 \
    && make -j"$JOBS" >"$src/make.log" 2>&1 && make install >"$src/install.log" 2>&1) \
    || { echo "CPython build failed; logs in $src" >&2; exit 1; }
  # The prefix is baked into the interpreter, so build into the final name only after success.
  rm -rf "$prefix"; mv "$prefix.tmp" "$prefix" 2>/dev/null || true
  rm -rf "$src"
  PY_PREFIX="$prefix"
  done_step
}

make_venv() {
  step "virtual environment"
  local venv="$ROOT/.venv"
  if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 14)' 2>/dev/null; then
    rm -rf "$venv"
    "$PY_PREFIX/bin/python3.14" -m venv "$venv"
  fi
  local stamp="$venv/.requirements.stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$ROOT/requirements-dev.txt" "$stamp"; then
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q -r "$ROOT/requirements-dev.txt"
    cp "$ROOT/requirements-dev.txt" "$stamp"
  fi
  done_step
}

install_velmar() {
  step "velmar package (incremental build)"
  local venv="$ROOT/.venv"
  CMAKE_PREFIX_PATH="$ALEMBIC_PREFIX${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}" \
    "$venv/bin/python" -m pip install -q --no-build-isolation \
      -C build-dir="$ROOT/build/{wheel_tag}" \
      -C cmake.define.VELMAR_WARNINGS_AS_ERRORS=ON \
      "$ROOT"
  done_step
}

main() {
  local only=${1:-all}
  install_apt_packages
  build_python
  build_alembic
  [ "$only" = toolchain ] && return
  make_venv
  install_velmar
  # Alembic's reader tools are used by the tests.
  echo "export PATH=\"$ALEMBIC_PREFIX/bin:\$PATH\"" >"$ROOT/.venv/toolchain.env"
}

main "$@"
