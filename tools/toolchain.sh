#!/usr/bin/env bash
# The parts of the set-up that a build of Velmar may need on its own, so that `pip install .`
# and `pip wheel .` (CMakeLists.txt calls this script) find or make the same toolchain as
# tools/bootstrap.sh, which sources it:
#   tools/toolchain.sh apt PACKAGE...   installs the Debian packages among those that are missing
#   tools/toolchain.sh alembic          builds the static PIC Alembic into the toolchain cache
# The cache is ~/.cache/velmar-toolchain (VELMAR_TOOLCHAIN_CACHE overrides it).

CACHE="${VELMAR_TOOLCHAIN_CACHE:-$HOME/.cache/velmar-toolchain}"
JOBS="$(nproc)"

ALEMBIC_VERSION=1.8.9
ALEMBIC_SHA256=8c59c10813feee917d262c71af77d6fa3db1acaf7c5fecfd4104167077403955
ALEMBIC_PREFIX="$CACHE/alembic-$ALEMBIC_VERSION"

step_start=0
step() { step_start=$(date +%s); echo "==> $*"; }
done_step() { echo "    done in $(($(date +%s) - step_start)) s"; }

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
  if [ -z "$uri" ]; then
    echo "cannot find a Debian mirror in the apt configuration" >&2
    exit 1
  fi
  echo "${uri%/}"
}

# Downloads $1 to $2 and checks SHA-256 $3; returns non-zero on any failure.
fetch_verified() {
  local url=$1 out=$2 sha=$3
  curl -fsSL --retry 3 -o "$out.part" "$url" || {
    rm -f "$out.part"
    return 1
  }
  if ! echo "$sha  $out.part" | sha256sum -c --quiet -; then
    echo "checksum mismatch for $url" >&2
    rm -f "$out.part"
    return 1
  fi
  mv "$out.part" "$out"
}

# Installs those of the Debian packages given that are not installed yet.
install_missing_apt() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "    installing: ${missing[*]}"
    sudo_if_needed apt-get update -qq
    DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

alembic_cached() { [ -f "$ALEMBIC_PREFIX/lib/libAlembic.a" ] && [ -x "$ALEMBIC_PREFIX/bin/abcls" ]; }

build_alembic() {
  step "Alembic $ALEMBIC_VERSION"
  if alembic_cached; then
    echo "    cached: $ALEMBIC_PREFIX"
    done_step
    return
  fi
  local mirror tarball src
  mirror=$(debian_mirror)
  mkdir -p "$CACHE/src"
  tarball="$CACHE/src/alembic-graphics_$ALEMBIC_VERSION.orig.tar.gz"
  [ -f "$tarball" ] || fetch_verified "$mirror/pool/main/a/alembic-graphics/alembic-graphics_$ALEMBIC_VERSION.orig.tar.gz" "$tarball" "$ALEMBIC_SHA256" \
    || {
      echo "Alembic source could not be downloaded" >&2
      exit 1
    }
  src=$(mktemp -d "$CACHE/src/alembic-build.XXXX")
  tar -xzf "$tarball" -C "$src" --strip-components=1
  # A build started from inside another CMake build (pip's) must not inherit its settings.
  (unset CMAKE_GENERATOR CMAKE_TOOLCHAIN_FILE CMAKE_PREFIX_PATH CMAKE_BUILD_TYPE CMAKE_ARGS \
    && cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$ALEMBIC_PREFIX.tmp" \
      -DUSE_HDF5=OFF -DUSE_TESTS=OFF -DUSE_BINARIES=ON -DALEMBIC_SHARED_LIBS=OFF \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON >"$src/configure.log" 2>&1 \
    && cmake --build "$src/build" -j"$JOBS" >"$src/build.log" 2>&1 \
    && cmake --install "$src/build" >"$src/install.log" 2>&1) \
    || {
      echo "Alembic build failed; logs in $src" >&2
      exit 1
    }
  # Installed under a temporary name and renamed only when complete, so an interrupted build
  # never leaves a prefix that looks finished to the next build.
  rm -rf "$ALEMBIC_PREFIX"
  mv "$ALEMBIC_PREFIX.tmp" "$ALEMBIC_PREFIX"
  rm -rf "$src"
  done_step
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    apt)
      shift
      install_missing_apt "$@"
      ;;
    alembic) build_alembic ;;
    *)
      echo "usage: $0 apt PACKAGE... | alembic" >&2
      exit 2
      ;;
  esac
fi
