# Sourced by the developer scripts (dev_build.sh, sanitize.sh) with ROOT set: the venv, the
# toolchain cache, a shared compiler cache, and configure_build for a CMake build folder.
VENV="${VELMAR_VENV:-$ROOT/.venv}"
CACHE="${VELMAR_TOOLCHAIN_CACHE:-$HOME/.cache/velmar-toolchain}"
export PATH="$VENV/bin:$CACHE/alembic-1.8.9/bin:$PATH"
# Several checkouts (git worktrees) share one compiler cache, so a fresh checkout builds fast.
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# configure_build BUILD_DIR [cmake options...]: configures a Ninja build once.
configure_build() {
  local build=$1
  shift
  [ -f "$build/build.ninja" ] && return 0
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$CACHE/alembic-1.8.9" \
    -DPython_EXECUTABLE="$VENV/bin/python" \
    -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" "${LAUNCHER[@]}" "$@" >/dev/null
}
