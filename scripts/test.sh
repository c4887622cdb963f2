#!/usr/bin/env bash
# Builds everything and runs every test.
source "$(dirname "$0")/common.sh"
# shellcheck disable=SC2046
ensure_packages $(base_packages) googletest libgtest-dev python3 python3-pip python3-setuptools python3-wheel python3-venv python3-mypy python3-distributed
mkdir -p "$VORLIX_ROOT/build"
echo "== building"
dir=${VORLIX_BUILD_DIR:-$VORLIX_ROOT/build/test}
build "$dir" -DVORLIX_BUILD_TESTS=ON
echo "== running the tests"
cd "$dir"
ctest --output-on-failure -j "$JOBS" "$@"
