#!/usr/bin/env bash
# The toolchain of the release wheels, so that they install on any Linux with glibc 2.28 or newer
# (RHEL/Rocky 8 and 9 among them) although this machine has 2.36: Zig's clang from PyPI's
# `ziglang`, compiling against the glibc 2.28 headers and symbol versions Zig ships and linking
# LLVM's libc++ statically, and the libraries the module links (Imath, tinyobjloader, Alembic;
# nlohmann JSON's headers) built from Debian's sources with that same compiler, static and PIC.
# Everything lives in the toolchain cache, built once:
#   tools/manylinux.sh                 builds what is missing
#   source tools/manylinux.sh; manylinux_cmake_args   (after the build) prints the pip -C arguments
# Sourced by tools/build_wheels.sh. Sources come from the Debian mirror apt uses, checksum verified.

ML_ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=tools/toolchain.sh
source "$ML_ROOT_DIR/tools/toolchain.sh"
# Never more than three compile jobs on a shared machine unless told otherwise.
ML_JOBS="${VELMAR_JOBS:-3}"

ML_GLIBC=2.28
ML_TARGET="x86_64-linux-gnu.$ML_GLIBC"
ML_ZIG_VERSION=0.17.1
ML_HOME="$CACHE/manylinux_$ML_GLIBC"
ML_ZIG_DIR="$ML_HOME/ziglang-$ML_ZIG_VERSION"
ML_ZIG="$ML_ZIG_DIR/ziglang/zig"
ML_BIN="$ML_HOME/bin"
ML_PREFIX="$ML_HOME/prefix"
# Zig's own cache (its libc++, the glibc stubs): kept, so a warm build compiles only Velmar.
export ZIG_GLOBAL_CACHE_DIR="$ML_HOME/zig-cache"
export ZIG_LOCAL_CACHE_DIR="$ML_HOME/zig-cache"

# name, Debian pool path, SHA-256 (from each package's .dsc).
ML_IMATH=(imath-3.1.6 i/imath/imath_3.1.6.orig.tar.gz
  ea5592230f5ab917bea3ceab266cf38eb4aa4a523078d46eac0f5a89c52304db)
ML_TINYOBJ=(tinyobjloader-2.0.0rc10 "t/tinyobjloader/tinyobjloader_2.0.0~rc10+dfsg.orig.tar.xz"
  a20c0b2aac17d91e84cd40a302d93c0c26020952269c389cdf32d8529eb8d829)
ML_JSON=(nlohmann-json-3.11.2 n/nlohmann-json3/nlohmann-json3_3.11.2.orig.tar.gz
  d69f9deb6a75e2580465c6c4c5111b89c4dc2fa94e3a85fcd2ffcd9a143d9273)
ML_ALEMBIC=(alembic-$ALEMBIC_VERSION "a/alembic-graphics/alembic-graphics_$ALEMBIC_VERSION.orig.tar.gz"
  "$ALEMBIC_SHA256")

ml_install_zig() {
  step "Zig $ML_ZIG_VERSION (PyPI ziglang) for glibc $ML_GLIBC"
  if [ ! -x "$ML_ZIG" ]; then
    # Any Python with pip: build_wheels.sh hands over its tools venv's (ML_PYTHON).
    local py="${ML_PYTHON:-$(command -v python3)}"
    rm -rf "$ML_ZIG_DIR.tmp"
    "$py" -m pip install -q --no-deps --target "$ML_ZIG_DIR.tmp" "ziglang==$ML_ZIG_VERSION"
    rm -rf "$ML_ZIG_DIR"
    mv "$ML_ZIG_DIR.tmp" "$ML_ZIG_DIR"
  fi
  mkdir -p "$ML_BIN"
  # CMake wants one program per tool: small wrappers that fix the target.
  local tool
  for tool in cc c++; do
    printf '#!/bin/sh\nexec "%s" %s -target %s "$@"\n' "$ML_ZIG" "$tool" "$ML_TARGET" >"$ML_BIN/$tool"
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$ML_ZIG" "$tool" >"$ML_BIN/$tool"
  done
  chmod +x "$ML_BIN"/*
  done_step
}

# The CMake arguments that build with the wrappers against the prefix (as -D options).
ml_cmake_defines() {
  echo "-DCMAKE_C_COMPILER=$ML_BIN/cc -DCMAKE_CXX_COMPILER=$ML_BIN/c++" \
    "-DCMAKE_AR=$ML_BIN/ar -DCMAKE_RANLIB=$ML_BIN/ranlib" \
    "-DCMAKE_PREFIX_PATH=$ML_PREFIX -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF" \
    "-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$ML_PREFIX -DCMAKE_INSTALL_LIBDIR=lib" \
    "-DCMAKE_POLICY_VERSION_MINIMUM=3.5"
}

# ml_build NAME POOL_PATH SHA256 [CMAKE_ARGS...]: fetches, builds and installs one library once.
ml_build() {
  local name=$1 pool=$2 sha=$3
  shift 3
  step "$name for glibc $ML_GLIBC"
  if [ -f "$ML_PREFIX/.done-$name" ]; then
    echo "    cached"
    done_step
    return
  fi
  local tarball src
  mkdir -p "$CACHE/src" "$ML_PREFIX"
  tarball="$CACHE/src/$(basename "$pool")"
  [ -f "$tarball" ] || fetch_verified "$(debian_mirror)/pool/main/$pool" "$tarball" "$sha" \
    || { echo "$name source could not be downloaded" >&2; exit 1; }
  src=$(mktemp -d "$CACHE/src/$name-build.XXXX")
  tar -xf "$tarball" -C "$src" --strip-components=1
  # shellcheck disable=SC2046
  (unset CMAKE_GENERATOR CMAKE_TOOLCHAIN_FILE CMAKE_PREFIX_PATH CMAKE_BUILD_TYPE CMAKE_ARGS \
    && cmake -S "$src" -B "$src/build" $(ml_cmake_defines) "$@" >"$src/configure.log" 2>&1 \
    && cmake --build "$src/build" -j"$ML_JOBS" >"$src/build.log" 2>&1 \
    && cmake --install "$src/build" >"$src/install.log" 2>&1) \
    || { echo "$name build failed; logs in $src" >&2; exit 1; }
  touch "$ML_PREFIX/.done-$name"
  rm -rf "$src"
  done_step
}

manylinux_toolchain() {
  ml_install_zig
  ml_build "${ML_JSON[@]}" -DJSON_BuildTests=OFF -DJSON_Install=ON
  ml_build "${ML_IMATH[@]}" -DBUILD_TESTING=OFF -DPYTHON=OFF -DIMATH_INSTALL_PKG_CONFIG=OFF
  ml_build "${ML_TINYOBJ[@]}"
  ml_build "${ML_ALEMBIC[@]}" -DUSE_HDF5=OFF -DUSE_TESTS=OFF -DUSE_BINARIES=OFF \
    -DALEMBIC_SHARED_LIBS=OFF -DImath_DIR="$ML_PREFIX/lib/cmake/Imath" \
    -DCMAKE_CXX_FLAGS=-Wno-error=date-time  # its version string holds __DATE__, an error to Zig
}

# pip's -C arguments for a wheel built with this toolchain against its prefix only: Debian's
# copies of the same libraries (built for glibc 2.36) are never picked up instead.
manylinux_cmake_args() {
  local d
  for d in "CMAKE_C_COMPILER=$ML_BIN/cc" "CMAKE_CXX_COMPILER=$ML_BIN/c++" "CMAKE_AR=$ML_BIN/ar" \
    "CMAKE_RANLIB=$ML_BIN/ranlib" "VELMAR_INSTALL_MISSING=OFF" \
    "Imath_DIR=$ML_PREFIX/lib/cmake/Imath" "Alembic_DIR=$ML_PREFIX/lib/cmake/Alembic" \
    "tinyobjloader_DIR=$ML_PREFIX/lib/tinyobjloader/cmake" \
    "nlohmann_json_DIR=$ML_PREFIX/share/cmake/nlohmann_json"; do
    echo "-Ccmake.define.$d"
  done
  # Zig links with BIND_NOW; lazy binding, as GCC's default, lets a module loaded by another
  # CPython reach pybind11's version guard and its message before a missing symbol stops it.
  echo "-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS=-Wl,-z,lazy"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  manylinux_toolchain
fi
