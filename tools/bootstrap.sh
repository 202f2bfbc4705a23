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
CACHE="${VELMAR_TOOLCHAIN_CACHE:-$HOME/.cache/velmar-toolchain}"
JOBS="$(nproc)"

PY_VERSIONS=(3.14.7 3.14.6 3.14.5 3.14.4)
declare -A PY_SHA256=(
  [3.14.7]=3b48dac8fb59f62eaa67ac83c1eb12bda1b7a08406dd286e252c11a66be27f81
  [3.14.6]=143b1dddefaec3bd2e21e3b839b34a2b7fb9842272883c576420d605e9f30c63
  [3.14.5]=7e32597b99e5d9a39abed35de4693fa169df3e5850d4c334337ffd6a19a36db6
  [3.14.4]=d923c51303e38e249136fc1bdf3568d56ecb03214efdef48516176d3d7faaef8
)
ALEMBIC_VERSION=1.8.9
ALEMBIC_SHA256=8c59c10813feee917d262c71af77d6fa3db1acaf7c5fecfd4104167077403955

APT_PACKAGES=(build-essential cmake pkg-config curl xz-utils libssl-dev zlib1g-dev libffi-dev
  libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev libzstd-dev libimath-dev
  libeigen3-dev nlohmann-json3-dev libtinyobjloader-dev doctest-dev)

step_start=0
step() { step_start=$(date +%s); echo "==> $*"; }
done_step() { echo "    done in $(( $(date +%s) - step_start )) s"; }

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# The Debian mirror apt already uses; never hard-code a registry host.
debian_mirror() {
  local uri=""
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    uri=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v security | head -n1 || true)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(grep -E '^deb ' /etc/apt/sources.list | grep -v security | awk '{for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' | head -n1 || true)
  fi
  if [ -z "$uri" ]; then echo "cannot find a Debian mirror in the apt configuration" >&2; exit 1; fi
  echo "${uri%/}"
}

# Downloads $1 to $2 and checks SHA-256 $3; returns non-zero on any failure.
fetch_verified() {
  local url=$1 out=$2 sha=$3
  curl -fsSL --retry 3 -o "$out.part" "$url" || { rm -f "$out.part"; return 1; }
  if ! echo "$sha  $out.part" | sha256sum -c --quiet -; then
    echo "checksum mismatch for $url" >&2; rm -f "$out.part"; return 1
  fi
  mv "$out.part" "$out"
}

install_apt_packages() {
  step "apt packages"
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "    installing: ${missing[*]}"
    sudo_if_needed apt-get update -qq
    DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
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

build_alembic() {
  step "Alembic $ALEMBIC_VERSION"
  ALEMBIC_PREFIX="$CACHE/alembic-$ALEMBIC_VERSION"
  if [ -f "$ALEMBIC_PREFIX/lib/libAlembic.a" ] && [ -x "$ALEMBIC_PREFIX/bin/abcls" ]; then
    echo "    cached: $ALEMBIC_PREFIX"; done_step; return
  fi
  local mirror tarball src
  mirror=$(debian_mirror)
  mkdir -p "$CACHE/src"
  tarball="$CACHE/src/alembic-graphics_$ALEMBIC_VERSION.orig.tar.gz"
  [ -f "$tarball" ] || fetch_verified "$mirror/pool/main/a/alembic-graphics/alembic-graphics_$ALEMBIC_VERSION.orig.tar.gz" "$tarball" "$ALEMBIC_SHA256" \
    || { echo "Alembic source could not be downloaded" >&2; exit 1; }
  src=$(mktemp -d "$CACHE/src/alembic-build.XXXX")
  tar -xzf "$tarball" -C "$src" --strip-components=1
  (cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$ALEMBIC_PREFIX" \
      -DUSE_HDF5=OFF -DUSE_TESTS=OFF -DUSE_BINARIES=ON -DALEMBIC_SHARED_LIBS=OFF \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON >"$src/configure.log" 2>&1 \
    && cmake --build "$src/build" -j"$JOBS" >"$src/build.log" 2>&1 \
    && cmake --install "$src/build" >"$src/install.log" 2>&1) \
    || { echo "Alembic build failed; logs in $src" >&2; exit 1; }
  rm -rf "$src"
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
