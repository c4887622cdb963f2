#!/usr/bin/env bash
# deb_test.sh DIR: installs the Debian packages in DIR (scripts/package.sh
# makes them) on this machine with apt-get, runs the command and builds a
# pkg-config consumer and a CMake one against the installed files, then
# purges them and checks that every file they installed is gone. Root only
# (it changes the system): as another user it says so and exits 0. It
# refuses to start when one of the packages is installed already.
set -euo pipefail
dir=$(cd "${1:?usage: deb_test.sh DIR}" && pwd)
source_root=$(cd "$(dirname "$0")/../.." && pwd)
packages=(libvorlix0 libvorlix-dev vorlix)
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "deb_test.sh: skipped: installing packages needs root and apt-get"
  exit 0
fi
debs=()
for p in "${packages[@]}"; do
  found=("$dir/${p}_"*.deb)
  [ -f "${found[0]}" ] || fail "no ${p}_*.deb in $dir"
  debs+=("${found[0]}")
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed" ||
    fail "$p is installed already: this test would remove it (apt-get purge ${packages[*]})"
done
# The library needs the C and C++ runtimes alone; the command, what it links.
depends=$(dpkg-deb -f "${debs[0]}" Depends)
others=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -Ev '^(libc6|libstdc\+\+6|libgcc-s1)$' || true)
[ -z "$others" ] || fail "libvorlix0 depends on $others ($depends)"
depends=$(dpkg-deb -f "${debs[2]}" Depends)
for p in libvorlix0 libjpeg62-turbo libexif12; do
  grep -Eq "(^|, )$p( |,|$)" <<<"$depends" || fail "vorlix does not depend on $p ($depends)"
done
work=$(mktemp -d)
apt_opts=(-y -q -o DPkg::Lock::Timeout=300 -o APT::Sandbox::User=root)
purge() { DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_opts[@]}" "${packages[@]}" >"$work/purge.log" 2>&1; }
cleanup() {
  if dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -q "installed"; then purge || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

# 1. Installed as a user would: apt-get resolves what they depend on.
DEBIAN_FRONTEND=noninteractive apt-get install "${apt_opts[@]}" --no-install-recommends "${debs[@]}" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install"; }
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" | grep -q "install ok installed" || fail "$p is not installed"
  dpkg -L "$p" | while read -r f; do [ -d "$f" ] || echo "$f"; done >"$work/$p.files"
  [ -s "$work/$p.files" ] || fail "dpkg -L $p lists no files"
done
# The loader's cache is brought up to date by the trigger, not by a script.
for p in "${packages[@]}"; do
  for script in preinst postinst prerm postrm; do
    [ ! -e "/var/lib/dpkg/info/$p.$script" ] && [ ! -e "/var/lib/dpkg/info/$p:$(dpkg --print-architecture).$script" ] ||
      fail "$p has a $script script"
  done
done
grep -q "Processing triggers for libc-bin" "$work/install.log" || fail "the ldconfig trigger did not run"
# (Read whole first: grep -q would stop ldconfig early, and pipefail see it.)
cache=$(ldconfig -p)
grep -Eq "libvorlix\.so\.0 .*=> (/usr)?/lib/" <<<"$cache" || fail "the loader's cache has no libvorlix.so.0"
# The symbols file names exactly what the library exports.
symbols=$(dpkg-query --control-show libvorlix0 symbols | sed -n 's/^ \([^@]*\)@.*/\1/p' | sort)
exported=$(nm -D --defined-only /usr/lib/*/libvorlix.so.0 | awk '{print $3}' | sort)
[ -n "$symbols" ] && [ "$symbols" = "$exported" ] || fail "the symbols file lists '$symbols', the library exports '$exported'"
ok "installed: $(cat "$work"/*.files | wc -l) files, libvorlix.so.0 in the loader's cache, its $(wc -l <<<"$symbols") symbols listed"

# 2. The command, found on PATH, with the library from /usr/lib.
version=$(sed -n 's/^#define VORLIX_VERSION_STRING "\(.*\)"$/\1/p' "$source_root/include/vorlix.h")
/usr/bin/vorlix -V >"$work/version" || fail "vorlix -V"
grep -q "$version" "$work/version" || fail "vorlix -V does not name $version: $(cat "$work/version")"
linked=$(ldd /usr/bin/vorlix)
grep -Eq "libvorlix\.so\.0 => (/usr)?/lib/" <<<"$linked" || fail "vorlix does not load /usr/lib's libvorlix.so.0"
input=$work/in.ppm
{ printf 'P6\n8 6\n255\n'; for _ in $(seq 48); do printf '\x40\x80\xc0'; done; } >"$input"
/usr/bin/vorlix fit "$input" "$work/cli.png" 4 4 >/dev/null || fail "vorlix fit"
[ "$(head -c 8 "$work/cli.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "vorlix wrote no PNG"
[ -f /usr/share/man/man1/vorlix.1.gz ] && gzip -t /usr/share/man/man1/vorlix.1.gz || fail "no compressed man page"
ok "vorlix $version ran from /usr/bin and wrote a PNG"

# 3. Consumers of the installed development files, with no path given.
cc=${CC:-cc}
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror "$source_root/examples/resize_one.c" $(pkg-config --cflags --libs vorlix) \
  -o "$work/pc_consumer" || fail "building the pkg-config consumer"
report=$("$work/pc_consumer" "$input" "$work/pc.png" 4 4) || fail "the pkg-config consumer failed"
[ "$report" = "{\"width\":4,\"height\":3,\"format\":\"png\",\"file_size\":$(stat -c %s "$work/pc.png")}" ] ||
  fail "the pkg-config consumer printed '$report'"
cmake -S "$source_root/examples" -B "$work/cmake_consumer" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake_consumer" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "CMake consumer"; }
ok "pkg-config $(pkg-config --modversion vorlix) and find_package(vorlix) consumers built and ran"

# 4. Purged: nothing of theirs is left.
purge || { cat "$work/purge.log" >&2; fail "apt-get purge"; }
for p in "${packages[@]}"; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed" || fail "$p is still installed"
  while read -r f; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f (of $p) is left after purge"
  done <"$work/$p.files"
done
cache=$(ldconfig -p)
! grep -q "libvorlix.so" <<<"$cache" || fail "the loader's cache still names libvorlix"
ok "purged: every file of ${packages[*]} is gone, and the loader's cache forgot libvorlix"
