#!/usr/bin/env bash
# Builds the Debian packages libvorlix0, libvorlix-dev and vorlix with CPack
# into out/deb/ (or DIR given as the first argument), with Debian's
# hardening flags, for /usr. As root it installs what the build needs.
# Then lintian checks them (installed when root; LINTIAN=0 skips it); an
# error from lintian fails the script.
source "$(dirname "$0")/common.sh"
dest=${1:-$VORLIX_ROOT/out/deb}
# shellcheck disable=SC2046
ensure_packages $(base_packages) dpkg-dev file
dir=${VORLIX_BUILD_DIR:-$VORLIX_ROOT/build/package}
mkdir -p "$(dirname "$dir")" "$dest"
# The changelog's date: the last commit's, so that two builds of one commit agree.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$VORLIX_ROOT" rev-parse HEAD >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git -C "$VORLIX_ROOT" log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
# Every hardening flag Debian has, bindnow and PIE included.
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
# Given on the command line, not through the environment, which CMake reads
# only on a folder's first configure.
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)
echo "== building the packages in $dir"
rm -rf "$dir/packages"
build "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DVORLIX_DEB_PACKAGES=ON -DVORLIX_BUILD_TESTS=OFF \
  -DVORLIX_BUILD_PYTHON=OFF -DVORLIX_BUILD_TOOLS=ON "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
(cd "$dir" && cpack -G DEB) >"$dir.cpack.log" 2>&1 || { cat "$dir.cpack.log" >&2; exit 1; }
rm -f "$dest"/*.deb
cp "$dir"/packages/*.deb "$dest"/
for deb in "$dest"/*.deb; do
  printf '%s\t%s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
done
# CI runs as root, so lintian is always there; another user without it is told.
[ "${LINTIAN:-1}" = 0 ] || [ "$(id -u)" -ne 0 ] || ensure_packages lintian
if [ "${LINTIAN:-1}" != 0 ] && ! command -v lintian >/dev/null; then
  echo "== lintian is not installed: the packages are not checked (apt-get install lintian)"
elif [ "${LINTIAN:-1}" != 0 ]; then
  echo "== lintian"
  status=0
  lintian --fail-on error --display-info "$dest"/*.deb || status=$?
  [ "$status" = 0 ] || { echo "package.sh: lintian reports errors" >&2; exit "$status"; }
fi
