#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite (build/asan); with --valgrind, builds a plain
# optimised copy and runs the suite under valgrind's memcheck instead
# (build/valgrind). Any memory error, leak or undefined behaviour fails.
source "$(dirname "$0")/common.sh"
mode=asan
[ "${1:-}" = --valgrind ] && { mode=valgrind; shift; }
# shellcheck disable=SC2046
ensure_packages $(base_packages) googletest libgtest-dev python3 python3-mypy valgrind
mkdir -p "$VORLIX_ROOT/build"
dir=$VORLIX_ROOT/build/$mode
echo "== building with $mode checks in $dir"
if [ "$mode" = asan ]; then
  build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_SANITIZE=ON
  # Hosts that are not built with the sanitizers (the Python interpreter, the
  # installed-package consumer) load the runtime through the library, after
  # their own start: allowed, and the interpreter's own leaks are not ours.
  export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export LSAN_OPTIONS=suppressions=$VORLIX_ROOT/scripts/lsan.supp
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  # The benchmark measures time and memory of processes it starts itself;
  # under memcheck it measures memcheck.
  build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_VALGRIND=ON -DVORLIX_BUILD_BENCH=OFF
fi
echo "== running the tests under $mode"
cd "$dir"
ctest --output-on-failure -j "$JOBS" "$@"
