#!/usr/bin/env bash
# Builds the library as a Debug build, where stb's own assertions are on
# (no NDEBUG), with only the replay programs of fuzz/, and replays every
# input of fuzz/regressions/ through them (build/debug). A failed assertion
# aborts the replay and fails the run.
source "$(dirname "$0")/common.sh"
# shellcheck disable=SC2046
ensure_packages $(base_packages)
mkdir -p "$VORLIX_ROOT/build"
dir=$VORLIX_ROOT/build/debug
echo "== building the Debug replays in $dir"
build "$dir" -DCMAKE_BUILD_TYPE=Debug -DVORLIX_BUILD_TESTS=OFF -DVORLIX_BUILD_TOOLS=OFF \
  -DVORLIX_BUILD_PYTHON=OFF -DVORLIX_BUILD_FUZZ_REPLAY=ON
echo "== replaying fuzz/regressions/ with stb's assertions on"
cd "$dir"
ctest --output-on-failure -j "$JOBS" -R '^fuzz\.replay\.' "$@"
