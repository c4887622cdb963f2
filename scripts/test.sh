#!/usr/bin/env bash
# Builds everything and runs every test.
source "$(dirname "$0")/common.sh"
# shellcheck disable=SC2046
ensure_packages $(base_packages) googletest libgtest-dev python3
mkdir -p "$VORLIX_ROOT/build"
echo "== building into build/test"
build "$VORLIX_ROOT/build/test" -DVORLIX_BUILD_TESTS=ON
echo "== running the tests"
cd "$VORLIX_ROOT/build/test"
ctest --output-on-failure -j "$JOBS" "$@"
