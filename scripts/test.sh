#!/usr/bin/env bash
# Builds everything and runs every test. VORLIX_CLANG=1 in the environment
# builds with clang instead of the default compiler, into build/test-clang.
source "$(dirname "$0")/common.sh"
# shellcheck disable=SC2046
ensure_packages $(base_packages) googletest libgtest-dev python3 python3-pip python3-setuptools python3-wheel python3-venv python3-mypy python3-distributed patchelf
dir=${VORLIX_BUILD_DIR:-$VORLIX_ROOT/build/test}
if [ "${VORLIX_CLANG:-0}" = 1 ]; then
  ensure_packages clang
  export CC=clang CXX=clang++
  dir=${VORLIX_BUILD_DIR:-$VORLIX_ROOT/build/test-clang}
fi
mkdir -p "$VORLIX_ROOT/build"
echo "== building with $("${CXX:-c++}" --version | head -n 1)"
build "$dir" -DVORLIX_BUILD_TESTS=ON
echo "== running the tests"
cd "$dir"
status=0
ctest --output-on-failure -j "$JOBS" "$@" || status=$?
# ctest names a skipped test but not why; the reasons are in its log.
print_skip_reasons Testing/Temporary/LastTest.log
exit "$status"
