#!/usr/bin/env bash
# Builds the committed state of the repository, with this working tree's
# bench/ folder, in DIR/src and DIR/build: a stable library to measure while
# the working tree changes under other hands.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: snapshot.sh DIR [CMAKE_ARGS...]}
shift
rm -rf "$dir/src"
mkdir -p "$dir/src"
git -C "$root" archive HEAD | tar -x -C "$dir/src"
rm -rf "$dir/src/bench"
cp -r "$root/bench" "$dir/src/bench"
[ -d "$root/.deps" ] && ln -sfn "$root/.deps" "$dir/src/.deps"
cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DVORLIX_BUILD_TESTS=OFF \
  -DVORLIX_SUBDIRS=bench "$@" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir/build" -j "$(nproc)" >"$dir/build.log" 2>&1 || { tail -40 "$dir/build.log"; exit 1; }
