#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR LIBDIR BINDIR CC CMAKE cli|no-cli
# Each check prints what it verified; the first failed one stops the test.
# With no-cli the build has no command line, so only its checks are left out.
set -euo pipefail
build=$1 source=$2 libdir=$3 bindir=$4 cc=$5 cmake=$6 cli=${7:-cli}
case $cli in cli|no-cli) ;; *) echo "install_test.sh: last argument must be cli or no-cli, not '$cli'" >&2; exit 2 ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR CMAKE_PREFIX_PATH

fail() { echo "FAIL: $*" >&2; exit 1; }
version=$(sed -n 's/^#define VORLIX_VERSION_STRING "\(.*\)"$/\1/p' "$source/include/vorlix.h")
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
[ -n "$version" ] || fail "no VORLIX_VERSION_STRING in $source/include/vorlix.h"
ok() { echo "ok: $*"; }

# An 8x6 binary PPM: the decoder reads it, and it needs no tool to make.
input=$work/in.ppm
{ printf 'P6\n8 6\n255\n'; for _ in $(seq 48); do printf '\x40\x80\xc0'; done; } >"$input"

# check_layout ROOT: the files and links a consumer relies on.
check_layout() {
  local root=$1 lib=$1/$libdir
  local files=(include/vorlix.h "$libdir/pkgconfig/vorlix.pc" "$libdir/cmake/vorlix/vorlixConfig.cmake"
               "$libdir/cmake/vorlix/vorlixConfigVersion.cmake" "$libdir/cmake/vorlix/vorlixTargets.cmake")
  [ "$cli" = no-cli ] || files+=("$bindir/vorlix")
  for f in "${files[@]}"; do
    [ -f "$root/$f" ] || fail "$root/$f not installed"
  done
  [ -f "$lib/libvorlix.so.$version" ] && [ ! -L "$lib/libvorlix.so.$version" ] || fail "libvorlix.so.$version missing"
  [ "$(readlink "$lib/libvorlix.so.$major")" = libvorlix.so.$version ] || fail "libvorlix.so.$major is not a link to libvorlix.so.$version"
  [ "$(readlink "$lib/libvorlix.so")" = libvorlix.so.$major ] || fail "libvorlix.so is not a link to libvorlix.so.$major"
  readelf -d "$lib/libvorlix.so.$version" | grep -q "SONAME.*\[libvorlix\.so\.$major\]" || fail "SONAME is not libvorlix.so.$major"
  ok "layout under $root"
}

# run_consumer PROGRAM LIBDIR: resizes the PPM and checks the file it wrote
# as well as the report it printed; then a failure must carry the message.
run_consumer() {
  local program=$1 lib=$2 out=$work/out-$(basename "$1").png report expected
  report=$(LD_LIBRARY_PATH=$lib "$program" "$input" "$out" 4 4)
  expected="{\"width\":4,\"height\":3,\"format\":\"png\",\"file_size\":$(stat -c %s "$out")}"
  [ "$report" = "$expected" ] || fail "$program printed '$report', expected '$expected'"
  [ "$(head -c 8 "$out" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$out is not a PNG"
  local status=0 err
  err=$(LD_LIBRARY_PATH=$lib "$program" "$work/missing.ppm" "$out" 4 4 2>&1 >/dev/null) || status=$?
  [ "$status" = 1 ] || fail "$program exited $status on a missing input"
  [ "$err" = "resize_one: Failed to inspect or load image '$work/missing.ppm': can't fopen" ] ||
    fail "$program said '$err' on a missing input"
  # Sides are digits only, from 1 to 65535: anything else is a usage error
  # that runs nothing.
  local side
  for side in " 5" "+5" "5 " "-5" "5x" "" "0" "65536" "99999999999999999999"; do
    rm -f "$out"
    status=0
    LD_LIBRARY_PATH=$lib "$program" "$input" "$out" "$side" 4 >/dev/null 2>&1 || status=$?
    [ "$status" = 2 ] || fail "$program exited $status on the side '$side'"
    [ ! -e "$out" ] || fail "$program wrote $out for the side '$side'"
  done
  ok "$program resized a file, reported a failure and refused malformed sides"
}

c_flags=(-std=c99 -Wall -Wextra -pedantic -Werror)

# 1. A plain prefix.
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
check_layout "$prefix"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion vorlix)" = "$version" ] || fail "pkg-config --modversion"
# shellcheck disable=SC2046
"$cc" "${c_flags[@]}" "$source/examples/resize_one.c" $(pkg-config --cflags --libs vorlix) -o "$work/pc_consumer"
run_consumer "$work/pc_consumer" "$prefix/$libdir"
unset PKG_CONFIG_PATH

"$cmake" -S "$source/examples" -B "$work/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(vorlix)"; }
grep -qx "vorlix_DIR:PATH=$prefix/$libdir/cmake/vorlix" "$work/cmake_consumer/CMakeCache.txt" ||
  fail "find_package found another vorlix: $(grep vorlix_DIR "$work/cmake_consumer/CMakeCache.txt")"
"$cmake" --build "$work/cmake_consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
run_consumer "$work/cmake_consumer/resize_one" "$prefix/$libdir"

# The package accepts requests of the same major version up to its own: its
# own, the major's first release; not the next minor, nor the next major, nor
# (from 1.0 on) the major before.
accepted="$major.$minor $major.0"
refused="$major.$((minor + 1)) $((major + 1)).0"
[ "$major" -gt 0 ] && refused="$refused $((major - 1)).0"
mkdir -p "$work/version"
for request in $accepted $refused; do
  printf 'cmake_minimum_required(VERSION 3.14)\nproject(v NONE)\nfind_package(vorlix %s REQUIRED)\n' "$request" \
    >"$work/version/CMakeLists.txt"
  rm -rf "$work/version/b"
  if "$cmake" -S "$work/version" -B "$work/version/b" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then found=yes; else found=no; fi
  case " $accepted " in *" $request "*) want=yes ;; *) want=no ;; esac
  [ "$found" = "$want" ] || fail "find_package(vorlix $request) found=$found"
done
ok "find_package version rules"

# The installed command line finds the library installed beside it.
if [ "$cli" = cli ]; then
  resolved=$(ldd "$prefix/$bindir/vorlix" | awk -v lib="libvorlix.so.$major" '$1 == lib {print $3}')
  [ "$(readlink -f "$resolved")" = "$(readlink -f "$prefix/$libdir/libvorlix.so.$major")" ] ||
    fail "installed vorlix loads '$resolved', not the library of $prefix/$libdir"
  [ "$("$prefix/$bindir/vorlix" --version | head -n 1)" = "vorlix $version" ] || fail "installed vorlix --version"
  "$prefix/$bindir/vorlix" thumbnail "$input" "$work/thumb.png" 2 >/dev/null || fail "installed vorlix thumbnail"
  [ -s "$prefix/share/man/man1/vorlix.1" ] || fail "the man page is not installed under share/man/man1"
  ok "installed command line"
else
  # A build without tools/ must not install a command line left from elsewhere.
  [ ! -e "$prefix/$bindir/vorlix" ] || fail "$prefix/$bindir/vorlix installed by a build without tools/"
  echo "skipped: the command line is not part of this build"
fi

# 2. A staged install for packaging: everything under DESTDIR, the files
# still naming the final prefix, which a sysroot-aware pkg-config maps back.
stage=$work/stage final=/opt/vorlix-install-test
[ ! -e "$final" ] || fail "$final exists already"
DESTDIR=$stage "$cmake" --install "$build" --prefix "$final" >"$work/stage.log"
[ ! -e "$final" ] || fail "DESTDIR install wrote into $final"
check_layout "$stage$final"
grep -qx "prefix=$final" "$stage$final/$libdir/pkgconfig/vorlix.pc" || fail "staged vorlix.pc does not name $final"
# shellcheck disable=SC2046
"$cc" "${c_flags[@]}" "$source/examples/resize_one.c" \
  $(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_PATH=$stage$final/$libdir/pkgconfig pkg-config --cflags --libs vorlix) \
  -o "$work/staged_consumer"
run_consumer "$work/staged_consumer" "$stage$final/$libdir"
echo "install and consume: all checks passed"
