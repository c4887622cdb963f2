#!/usr/bin/env bash
# Benchmarks the library against stb called directly and against the peers
# (ImageMagick, GraphicsMagick, libvips, Pillow), the command and the Python
# package on whole folders on every core, and regenerates
# docs/benchmarks.md and docs/benchmarks.png. Not part of the tests: it takes
# several minutes. The corpus is the build's VORLIX_CORPUS_DIR (set
# VORLIX_CORPUS_DIR in the environment to choose another); without it the
# benchmark measures its own images only.
source "$(dirname "$0")/common.sh"
# shellcheck disable=SC2046
ensure_packages $(base_packages) libbenchmark-dev python3 python3-pil imagemagick \
  graphicsmagick libvips-tools gnuplot-nox valgrind parallel time python3-distributed libjpeg-turbo-progs
mkdir -p "$VORLIX_ROOT/build"
dir=$VORLIX_ROOT/build/bench
echo "== building into build/bench"
build "$dir" -DVORLIX_BUILD_TESTS=OFF -DVORLIX_BUILD_BENCH=ON
bench=$dir/bench/vorlix_bench
[ -x "$bench" ] || { echo "vorlix_bench was not built (Google Benchmark missing?)" >&2; exit 1; }
# One core for every single-threaded measurement: the last one, unless told.
core=${VORLIX_BENCH_CORE:-$(($(nproc) - 1))}
results=$dir/results
mkdir -p "$results"
echo "== vorlix against stb called directly (core $core)"
taskset -c "$core" "$bench" --pairs="${VORLIX_BENCH_PAIRS:-11}" \
  --json="$results/bench.json" | tee "$results/bench.txt"
# Debian's python3, which has Debian's Pillow, even when another comes first on PATH.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
echo "== instructions executed (callgrind)"
"$py" "$VORLIX_ROOT/bench/instructions.py" --bench "$bench" --workdir "$dir/bench/work" \
  --json "$results/instructions.json"
echo "== the peers"
"$py" "$VORLIX_ROOT/bench/peers/peers.py" --bench "$bench" --workdir "$dir/bench/work" \
  --core "$core" --rounds "${VORLIX_BENCH_ROUNDS:-3}" --json "$results/peers.json"
corpus=$(sed -n 's/^VORLIX_CORPUS_DIR:[A-Z]*=//p' "$dir/CMakeCache.txt")
if [ -d "$corpus/photos/large" ] && [ -d "$corpus/photos/kodak" ]; then
  echo "== folders on every core: the command against the peers"
  "$py" "$VORLIX_ROOT/bench/peers/folders.py" --cli "$dir/tools/vorlix" --corpus "$corpus" \
    --out "$results/folders"
  echo "== the photo intake on JPEG folders: the command against a Pillow pool and vipsthumbnail"
  "$py" "$VORLIX_ROOT/bench/peers/intake.py" --cli "$dir/tools/vorlix" --corpus "$corpus" \
    --out "$results/folders" --repeat "${VORLIX_BENCH_ROUNDS:-3}"
  echo "== speed beside quality: the photo folders against both Pillow recipes and vipsthumbnail"
  "$py" "$VORLIX_ROOT/bench/peers/quality.py" --cli "$dir/tools/vorlix" --corpus "$corpus" \
    --out "$results/folders" --rounds "${VORLIX_BENCH_ROUNDS:-3}"
  if [ -x "$dir/bench/vorlix_floor" ]; then
    echo "== the floor of the photo path, stage by stage (core $core)"
    taskset -c "$core" "$dir/bench/vorlix_floor" "$corpus"/photos/large/*.jpg | tee "$results/folders/floor.txt"
  fi
  echo "== the Python package's fit_all on every core"
  counts=""
  for c in 1 2 4 8; do [ "$c" -lt "$(nproc)" ] && counts="$counts$c,"; done
  "$py" "$VORLIX_ROOT/bench/fit_all.py" --library "$dir/src/libvorlix.so.0" --corpus "$corpus" \
    --cores "${counts}all" --rss --dask --json "$results/fit_all.json"
else
  echo "== no corpus photos in '$corpus': the folder workloads are left out"
  rm -rf "$results/folders" "$results/fit_all.json"
fi
echo "== the command's memory: its estimate against measured peaks, bombs in a 6G cgroup"
VORLIX_CORPUS_DIR="$corpus" "$py" "$VORLIX_ROOT/bench/memory.py" "$dir/tools/vorlix" \
  | tee "$results/memory.md"
echo "== writing docs/benchmarks.md"
mkdir -p "$VORLIX_ROOT/docs"
"$py" "$VORLIX_ROOT/bench/report.py" --bench "$results/bench.json" --peers "$results/peers.json" \
  --instructions "$results/instructions.json" \
  --folders "$results/folders" --fit-all "$results/fit_all.json" \
  --out "$VORLIX_ROOT/docs/benchmarks.md" \
  --chart "$VORLIX_ROOT/docs/benchmarks.png"
echo "== done: docs/benchmarks.md"
