# Shared by the Quick start scripts: installs what the build needs (as root,
# on Debian or Ubuntu) and configures and builds one build folder.
# shellcheck shell=bash
set -euo pipefail
VORLIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# JOBS=N in the environment caps the parallel build and test jobs.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian 13 and Ubuntu 24.04 ship a libstb-dev with stb_image_resize2.h;
# elsewhere the build fetches Debian 13's into .deps/.
distro_has_stb2() {
  [ -r /etc/os-release ] || return 1
  local id version
  id=$(. /etc/os-release && echo "${ID:-}")
  version=$(. /etc/os-release && echo "${VERSION_ID:-0}")
  case "$id" in
    debian) [ "${version%%.*}" -ge 13 ] 2>/dev/null ;;
    ubuntu) [ "${version%%.*}" -ge 24 ] 2>/dev/null ;;
    *) return 1 ;;
  esac
}

# ensure_packages PKG...: installs the missing ones when root, otherwise says
# exactly what to install and stops.
ensure_packages() {
  command -v dpkg-query >/dev/null || return 0
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "== installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "vorlix needs these packages: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

base_packages() {
  local pkgs=(g++ make cmake pkg-config ca-certificates libjpeg62-turbo-dev libexif-dev zlib1g-dev liblcms2-dev libwebp-dev libheif-dev)
  distro_has_stb2 && pkgs+=(libstb-dev)
  echo "${pkgs[@]}"
}

# The options every script's build shares: stb is fetched into .deps/ when
# it is not installed; VORLIX_CORPUS_DIR=DIR in the environment names another
# corpus folder; VORLIX_WERROR=1 (CI) fails the build on any warning.
common_cmake_args() {
  # -U drops the folder list that build folders made before the per-folder
  # options still hold in their cache, which configure would refuse.
  local args=(-DVORLIX_FETCH_STB=ON -UVORLIX_SUBDIRS)
  [ -n "${VORLIX_CORPUS_DIR:-}" ] && args+=("-DVORLIX_CORPUS_DIR=$VORLIX_CORPUS_DIR")
  [ "${VORLIX_WERROR:-0}" = 1 ] && args+=(-DVORLIX_WERROR=ON)
  echo "${args[@]}"
}

# cache_value DIR NAME: a value from a configured build folder's cache.
cache_value() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# build DIR [CMAKE_ARGS...]
build() {
  local dir=$1
  shift
  # shellcheck disable=SC2046
  cmake -S "$VORLIX_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release $(common_cmake_args) "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; exit 1; }
  cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1 || { tail -n 60 "$dir.build.log" >&2; exit 1; }
}

# print_skip_reasons LOG: the reason of every skipped test (googletest's
# "Skipped" blocks, unittest's "skipped '...'") in a ctest log, under one
# heading; nothing when none was skipped.
print_skip_reasons() {
  [ -r "$1" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { test = $3 }
    /: Skipped$/ { reason = ""; taking = 1; next }
    taking && /^\[  SKIPPED \]/ { found[++n] = test ": " reason; taking = 0; next }
    taking { reason = reason (reason == "" ? "" : " ") $0; next }
    / \.\.\. skipped / { line = $0; sub(/^ */, "", line); found[++n] = test ": " line }
    END {
      if (n == 0) exit
      print "== skipped, and why"
      for (i = 1; i <= n; i++) print "  " found[i]
    }' "$1"
}
