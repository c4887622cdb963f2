#!/usr/bin/env bash
# Fuzzes the library with libFuzzer (clang, AddressSanitizer and UBSan).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# runs each target (info exact fit percent intake colour webp heif by default) for SECONDS (60), one
# after another, in build/fuzz (VORLIX_FUZZ_DIR selects another folder). The
# corpus each target grows is kept in FOLDER/corpus/TARGET between runs; a
# crash, leak, timeout or memory blow-up is written to FOLDER/findings/ and
# makes the script fail; slow and large inputs are kept there but tolerated.
# Seeds: the tests' fixture images, the files of the corpus folder
# (VORLIX_CORPUS_DIR of the build, ../shared/corpus unless told) up to
# 64 KiB when that folder exists, and the committed regression inputs.
source "$(dirname "$0")/common.sh"
# libclang-rt-dev brings the libFuzzer runtime of the distribution's clang
# (libclang-rt-14-dev on Debian 12).
# shellcheck disable=SC2046
ensure_packages $(base_packages) clang libclang-rt-dev python3

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(info exact fit percent intake colour webp heif)
dir=${VORLIX_FUZZ_DIR:-$VORLIX_ROOT/build/fuzz}
mkdir -p "$dir"

echo "== building the fuzz targets in $dir"
# shellcheck disable=SC2046
CC=clang CXX=clang++ cmake -S "$VORLIX_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(common_cmake_args) \
  -DVORLIX_FUZZ=ON -DVORLIX_SANITIZE=ON -DVORLIX_BUILD_TESTS=OFF -DVORLIX_BUILD_TOOLS=OFF \
  -DVORLIX_BUILD_PYTHON=OFF -DVORLIX_BUILD_FUZZ_REPLAY=OFF >"$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log" >&2; exit 1; }
build_targets=(vorlix_fuzz_seed_images)
for t in "${targets[@]}"; do build_targets+=("vorlix_fuzz_$t"); done
cmake --build "$dir" -j "$JOBS" --target "${build_targets[@]}" >"$dir.build.log" 2>&1 ||
  { tail -n 60 "$dir.build.log" >&2; exit 1; }

echo "== seeding"
rm -rf "$dir/seeds"
mkdir -p "$dir/seeds/images" "$dir/findings"
"$dir/fuzz/vorlix_fuzz_seed_images" "$dir/seeds/images" >/dev/null
corpus=$(cache_value "$dir" VORLIX_CORPUS_DIR)
if [ -n "$corpus" ] && [ -d "$corpus" ]; then
  find "$corpus" -type f ! -name '*.md' -size -65k -print0 | while IFS= read -r -d '' f; do
    cp "$f" "$dir/seeds/images/corpus-$(echo "$f" | md5sum | cut -c1-12)"
  done
fi
python3 "$VORLIX_ROOT/fuzz/make_seeds.py" "$dir/seeds/images" "$dir/seeds" "${targets[@]}"

# A file may claim an image of up to VORLIX_MAX_SOURCE_PIXELS and costs its
# decode: seconds, and gigabytes under the sanitizers. Such slow or large
# inputs are kept in findings/ and counted; a crash, a sanitizer report or a
# leak fails the run.
status=0
passed=0
for t in "${targets[@]}"; do
  echo "== fuzzing $t for ${seconds}s"
  mkdir -p "$dir/corpus/$t"
  log="$dir/findings/$t.log"
  # The heif target replays the AVIFs too (kept apart for valgrind: fuzz/CMakeLists.txt).
  replayed=("$VORLIX_ROOT/fuzz/regressions/$t")
  [ "$t" != heif ] || replayed+=("$VORLIX_ROOT/fuzz/regressions/avif")
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 LSAN_OPTIONS=suppressions=$VORLIX_ROOT/scripts/lsan.supp \
     "$dir/fuzz/vorlix_fuzz_$t" -fork=1 -ignore_ooms=1 -ignore_timeouts=1 -max_total_time="$seconds" \
       -max_len=65536 -timeout=60 -rss_limit_mb=3072 -artifact_prefix="$dir/findings/$t-" \
       "$dir/corpus/$t" "$dir/seeds/$t" "${replayed[@]}" >"$log" 2>&1; then
    # the last progress line: executions so far, slow and large inputs, time
    grep -E '^#[0-9]+: ' "$log" | tail -n 1 | sed -E 's/^#([0-9]+):.*oom\/timeout\/crash: ([0-9\/]+).*/\1 executions, oom\/timeout\/crash \2/'
    passed=$((passed + 1))
  else
    echo "fuzz target $t found a fault:" >&2
    grep -A 40 -E 'ERROR: |runtime error|broken protocol' "$log" | head -n 60 >&2 || tail -n 40 "$log" >&2
    status=1
  fi
done
echo "fuzz: $passed passed, $((${#targets[@]} - passed)) failed"
exit $status
