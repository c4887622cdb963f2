#!/usr/bin/env bash
# Benchmarks the library against stb called directly and against the peers
# (ImageMagick, GraphicsMagick, libvips, Pillow), the command and the Python
# package on whole folders on every core, and regenerates
# docs/benchmarks.md and docs/benchmarks.png. Not part of the tests: it takes
# several minutes. The corpus is the build's VORLIX_CORPUS_DIR (set
# VORLIX_CORPUS_DIR in the environment to choose another); without it the
# benchmark measures its own images only.
#
#   scripts/bench.sh                    every table, then the page
#   scripts/bench.sh --only quality,... only these tables (names below), then
#                                       the page, the other tables taken from
#                                       the last run that made them
#   scripts/bench.sh --quick            the speed-beside-quality, colour,
#                                       format and colour-cost tables only,
#                                       fewer rounds: minutes
#   scripts/bench.sh --list             the tables' names
#
# Each table records when, at which commit and in how long it was measured
# (build/bench/results/stamps/); the page says so.
source "$(dirname "$0")/common.sh"
tables=(stb instructions peers folders intake quality floor fit-all colour formats colour-cost memory)
only="" quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=${2:?--only needs a comma-separated list of tables}; shift 2 ;;
    --only=*) only=${1#--only=}; shift ;;
    --quick) quick=1; only=${only:-quality,colour,formats,colour-cost}; shift ;;
    --list) printf '%s\n' "${tables[@]}"; exit 0 ;;
    *) echo "bench.sh: unknown argument '$1' (--only LIST, --quick, --list)" >&2; exit 2 ;;
  esac
done
for t in ${only//,/ }; do
  [[ " ${tables[*]} " == *" $t "* ]] || { echo "bench.sh: no table '$t' (--list names them)" >&2; exit 2; }
done
wanted() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }
# Rounds of each timed comparison; --quick takes fewer.
rounds=${VORLIX_BENCH_ROUNDS:-$([ "$quick" = 1 ] && echo 3 || echo 5)}
# shellcheck disable=SC2046
ensure_packages $(base_packages) libbenchmark-dev python3 python3-pil imagemagick \
  graphicsmagick libvips-tools gnuplot-nox valgrind parallel time python3-distributed libjpeg-turbo-progs \
  libheif-examples webp libavif-bin
mkdir -p "$VORLIX_ROOT/build"
dir=$VORLIX_ROOT/build/bench
echo "== building into build/bench"
build "$dir" -DVORLIX_BUILD_TESTS=OFF -DVORLIX_BUILD_BENCH=ON
bench=$dir/bench/vorlix_bench
[ -x "$bench" ] || { echo "vorlix_bench was not built (Google Benchmark missing?)" >&2; exit 1; }
# One core for every single-threaded measurement: the last one, unless told.
core=${VORLIX_BENCH_CORE:-$(($(nproc) - 1))}
results=$dir/results
mkdir -p "$results/stamps" "$results/folders"
commit=$(git -C "$VORLIX_ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$VORLIX_ROOT" diff --quiet HEAD 2>/dev/null || commit="$commit+changes"
# stamp TABLE START: when, at which commit and in how long TABLE was measured.
stamp() {
  local now
  now=$(date +%s)
  printf '%s %s %s %s\n' "$commit" "$(date -u -d "@$2" '+%Y-%m-%dT%H:%M')" "$(date -u -d "@$now" '+%H:%M')" \
    "$((now - $2))" >"$results/stamps/$1"
}
# Debian's python3, which has Debian's Pillow, even when another comes first on PATH.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
corpus=$(sed -n 's/^VORLIX_CORPUS_DIR:[A-Z]*=//p' "$dir/CMakeCache.txt")
photos=0
[ -d "$corpus/photos/large" ] && [ -d "$corpus/photos/kodak" ] && photos=1
if wanted stb; then
  echo "== vorlix against stb called directly (core $core)"
  start=$(date +%s)
  taskset -c "$core" "$bench" --pairs="${VORLIX_BENCH_PAIRS:-11}" \
    --json="$results/bench.json" | tee "$results/bench.txt"
  stamp stb "$start"
fi
if wanted instructions; then
  echo "== instructions executed (callgrind)"
  start=$(date +%s)
  "$py" "$VORLIX_ROOT/bench/instructions.py" --bench "$bench" --workdir "$dir/bench/work" \
    --json "$results/instructions.json"
  stamp instructions "$start"
fi
if wanted peers; then
  echo "== the peers"
  start=$(date +%s)
  "$py" "$VORLIX_ROOT/bench/peers/peers.py" --bench "$bench" --workdir "$dir/bench/work" \
    --core "$core" --rounds "${VORLIX_BENCH_ROUNDS:-3}" --json "$results/peers.json"
  stamp peers "$start"
fi
if [ "$photos" = 1 ]; then
  if wanted folders; then
    echo "== folders on every core: the command against the peers"
    start=$(date +%s)
    "$py" "$VORLIX_ROOT/bench/peers/folders.py" --cli "$dir/tools/vorlix" --corpus "$corpus" \
      --out "$results/folders"
    stamp folders "$start"
  fi
  if wanted intake; then
    echo "== the photo intake on JPEG folders: the command against a Pillow pool and vipsthumbnail"
    start=$(date +%s)
    "$py" "$VORLIX_ROOT/bench/peers/intake.py" --cli "$dir/tools/vorlix" --corpus "$corpus" \
      --out "$results/folders" --repeat "${VORLIX_BENCH_ROUNDS:-3}"
    stamp intake "$start"
  fi
  if wanted quality; then
    echo "== speed beside quality: F1, F3 and F2 against both Pillow recipes, vipsthumbnail and fit_all, -j 15 and 4"
    start=$(date +%s)
    "$py" "$VORLIX_ROOT/bench/peers/quality.py" --cli "$dir/tools/vorlix" --library "$dir/src/libvorlix.so.0" \
      --corpus "$corpus" --out "$results/folders" --rounds "$rounds" --jobs "$(nproc),4"
    stamp quality "$start"
  fi
  if wanted floor && [ -x "$dir/bench/vorlix_floor" ]; then
    echo "== the floor of the photo path, stage by stage (core $core)"
    start=$(date +%s)
    taskset -c "$core" "$dir/bench/vorlix_floor" "$corpus"/photos/large/*.jpg | tee "$results/folders/floor.txt"
    stamp floor "$start"
  fi
  if wanted fit-all; then
    echo "== the Python package's fit_all on every core"
    start=$(date +%s)
    counts=""
    for c in 1 2 4 8; do [ "$c" -lt "$(nproc)" ] && counts="$counts$c,"; done
    VORLIX_INTAKE="$dir/tools/intake/libvorlix_intake.so.0" \
      "$py" "$VORLIX_ROOT/bench/fit_all.py" --library "$dir/src/libvorlix.so.0" --corpus "$corpus" \
      --cores "${counts}all" --rss --dask --json "$results/fit_all.json"
    stamp fit-all "$start"
  fi
  if wanted colour; then
    echo "== colour: the colour samples into 400x400 against a Little CMS reference (CIEDE2000)"
    start=$(date +%s)
    "$py" "$VORLIX_ROOT/bench/peers/colour.py" --cli "$dir/tools/vorlix" --corpus "$corpus" \
      --out "$results/folders"
    stamp colour "$start"
  fi
  if wanted formats; then
    echo "== formats: F4, phone-style HEIC, P3 JPEG, WebP and AVIF, into JPEG and WebP on every core"
    start=$(date +%s)
    "$py" "$VORLIX_ROOT/bench/peers/formats.py" --cli "$dir/tools/vorlix" --corpus "$corpus" \
      --out "$results/folders" --cache "$dir/bench/work/f4" --rounds "$rounds"
    stamp formats "$start"
  fi
  if wanted colour-cost; then
    echo "== what colour conversion costs on F1, F3 and P3 photos"
    start=$(date +%s)
    "$py" "$VORLIX_ROOT/bench/peers/colour_cost.py" --cli "$dir/tools/vorlix" --corpus "$corpus" \
      --out "$results/folders" --f4 "$dir/bench/work/f4/jpg" --rounds "$rounds"
    stamp colour-cost "$start"
  fi
else
  echo "== no corpus photos in '$corpus': the folder workloads are left out"
  rm -rf "$results/folders" "$results/fit_all.json"
  mkdir -p "$results/folders"
fi
if wanted memory; then
  echo "== the command's memory: its estimate against measured peaks, bombs in a 6G cgroup"
  start=$(date +%s)
  VORLIX_CORPUS_DIR="$corpus" "$py" "$VORLIX_ROOT/bench/memory.py" "$dir/tools/vorlix" \
    | tee "$results/memory.md"
  stamp memory "$start"
fi
if [ ! -r "$results/bench.json" ]; then
  echo "== no results of the table 'stb' yet: run scripts/bench.sh once whole before --only" >&2
  exit 1
fi
echo "== writing docs/benchmarks.md"
mkdir -p "$VORLIX_ROOT/docs"
"$py" "$VORLIX_ROOT/bench/report.py" --bench "$results/bench.json" --peers "$results/peers.json" \
  --instructions "$results/instructions.json" \
  --folders "$results/folders" --fit-all "$results/fit_all.json" --stamps "$results/stamps" \
  --out "$VORLIX_ROOT/docs/benchmarks.md" \
  --chart "$VORLIX_ROOT/docs/benchmarks.png"
echo "== done: docs/benchmarks.md"
