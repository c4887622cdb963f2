#!/usr/bin/env bash
# The address-space sweep in full: every output format, a large and a small
# picture, one vorlix_exact call in a fresh process under each limit from
# 8 MiB to 1 GiB (1 MiB steps to 96 MiB, then 16 MiB steps). Every call must
# either write the same bytes as without a limit or fail with a message and
# leave the old file; a signal fails the sweep. The suite runs a reduced
# form of it (MemoryLimit.*). Plain build only: the sanitizers and valgrind
# need address space of their own.
source "$(dirname "$0")/common.sh"
# shellcheck disable=SC2046
ensure_packages $(base_packages) googletest libgtest-dev
mkdir -p "$VORLIX_ROOT/build"
dir=${VORLIX_BUILD_DIR:-$VORLIX_ROOT/build/test}
echo "== building in $dir"
build "$dir" -DVORLIX_BUILD_TESTS=ON
echo "== sweeping address-space limits"
VORLIX_MEMORY_SWEEP=full "$dir/tests/vorlix_tests" --gtest_filter='MemoryLimit.*' "$@"
