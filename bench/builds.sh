#!/usr/bin/env bash
# Measures builds of the library against the default one: each variant is
# built from this source tree, compared with the default build pair by pair
# in one vorlix_bench process (--candidate), and run over every file of the
# corpus and of the benchmark's fixtures to prove the outputs byte-identical.
#
# Usage: bench/builds.sh OUTDIR CORE RESULT.json [VARIANT...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: builds.sh OUTDIR CORE RESULT.json [VARIANT...]}
core=${2:?core}
result=${3:?result}
shift 3
variants=("$@")
[ ${#variants[@]} -eq 0 ] && variants=(O2 lto pgo stb-v3)
corpus=${VORLIX_CORPUS:-$root/../shared/corpus}
jobs=$(nproc)
mkdir -p "$out"
pairs=${VORLIX_BUILDS_PAIRS:-7}
filter=${VORLIX_BUILDS_FILTER:-'^(W1_fit_800x600_jpg|W2_fit_800x600_png|W3_thumb256_catmullrom|W4_batch_300x300_png|W5_exact_2560x1920_png|W6_percent50_jpg|C_kodak_batch_300x300_png|C_large_rachel_fit_800x600_jpg)/'}

configure_build() {  # DIR [CMAKE_ARGS...]
  local dir=$1
  shift
  cmake -S "${source:-$root}" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVORLIX_BUILD_TESTS=OFF -DVORLIX_SUBDIRS=bench \
    "$@" >"$dir.configure.log" 2>&1 || { tail -30 "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -30 "$dir.build.log"; return 1; }
}

# VORLIX_BUILDS_REPORT_ONLY=1 only gathers the results already in OUTDIR.
report_only=${VORLIX_BUILDS_REPORT_ONLY:-0}
echo "== default build"
[ "$report_only" = 1 ] || configure_build "$out/base"
bench=$out/base/bench/vorlix_bench
base=$out/base/src/libvorlix.so
work=$out/work
corpus_args=(--corpus="$corpus")
[ -d "$corpus/photos" ] || corpus_args=(--no-corpus)

# Trains a profiling build on the images the benchmark makes itself.
train() {  # LIBRARY
  local w
  for w in W1_fit_800x600_jpg W3_thumb256_catmullrom W4_batch_300x300_png W5_exact_2560x1920_png W6_percent50_jpg; do
    "$bench" --child=once --workload="$w" --side=a --library="$1" --workdir="$work" --no-corpus
  done
}

build_variant() {  # NAME
  local dir=$out/$1
  case $1 in
    O2) configure_build "$dir" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" ;;
    lto) configure_build "$dir" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON ;;
    pgo)
      rm -rf "$dir"
      configure_build "$dir" -DCMAKE_C_FLAGS="-fprofile-generate -fprofile-update=single" \
        -DCMAKE_CXX_FLAGS="-fprofile-generate -fprofile-update=single"
      train "$dir/src/libvorlix.so"
      # Same folder, same object paths: the profiles are found beside the objects.
      configure_build "$dir" -DCMAKE_C_FLAGS="-fprofile-use -fprofile-correction -Wno-missing-profile" \
        -DCMAKE_CXX_FLAGS="-fprofile-use -fprofile-correction -Wno-missing-profile"
      ;;
    pgo-partial)
      # As pgo, but code the training never ran (progressive JPEG, which the
      # build cannot make) is optimised as without a profile, not for size.
      rm -rf "$dir"
      configure_build "$dir" -DCMAKE_C_FLAGS="-fprofile-generate -fprofile-update=single" \
        -DCMAKE_CXX_FLAGS="-fprofile-generate -fprofile-update=single"
      train "$dir/src/libvorlix.so"
      local use="-fprofile-use -fprofile-partial-training -fprofile-correction -Wno-missing-profile"
      configure_build "$dir" -DCMAKE_C_FLAGS="$use" -DCMAKE_CXX_FLAGS="$use"
      ;;
    stb-v3)
      # The whole stb translation unit for x86-64-v3 (AVX2, BMI2, FMA), no
      # contraction of floating-point expressions: the most a decoder chosen
      # at run time from the CPU's features could gain.
      configure_build "$dir" -DCMAKE_C_FLAGS="-march=x86-64-v3 -ffp-contract=off" ;;
    # What the decoder's hardening costs: the same build without one part of it.
    no-zeroed-alloc | no-zeroed-stack)
      rm -rf "$dir.src"
      mkdir -p "$dir.src"
      tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$dir.src" -xf -
      if [ "$1" = no-zeroed-alloc ]; then
        sed -i 's/^#define STBI_MALLOC(size) calloc(1, (size))$/#define STBI_MALLOC(size) malloc(size)/' "$dir.src/src/stb.c"
        grep -q '^#define STBI_MALLOC(size) malloc(size)$' "$dir.src/src/stb.c"
      else
        sed -i 's/^\( *target_compile_options(vorlix_stb PRIVATE -ftrivial-auto-var-init=zero)\)$/#\1/' "$dir.src/src/CMakeLists.txt"
        grep -q '^# *target_compile_options(vorlix_stb PRIVATE -ftrivial-auto-var-init=zero)$' "$dir.src/src/CMakeLists.txt"
      fi
      source=$dir.src configure_build "$dir"
      ;;
    *) echo "unknown variant $1" >&2; return 1 ;;
  esac
}

rows=()
[ "$report_only" = 1 ] && rows=("${variants[@]}") && variants=()
for v in "${variants[@]}"; do
  echo "== $v"
  build_variant "$v"
  lib=$out/$v/src/libvorlix.so
  taskset -c "$core" "$bench" --library="$base" --candidate="$lib" --pairs="$pairs" --memory-runs=0 \
    --first-calls=0 --workdir="$work" "${corpus_args[@]}" --benchmark_filter="$filter" \
    --json="$out/$v.json" >"$out/$v.txt" 2>&1 || true
  trees=()
  [ -d "$corpus" ] && trees=(--compare-tree="$corpus")
  "$bench" --library="$base" --candidate="$lib" --workdir="$work" --no-corpus "${trees[@]}" \
    --json="$out/$v.identity.json" >"$out/$v.identity.txt" 2>&1 || true
  tail -n 1 "$out/$v.identity.txt"
  rows+=("$v")
done

python3 - "$out" "$result" "${rows[@]}" <<'EOF'
import json, sys, os
out, result, names = sys.argv[1], sys.argv[2], sys.argv[3:]
what = {
    "O2": "-O2 (the default build is CMake's Release, -O3)",
    "lto": "-O3 with link-time optimisation",
    "pgo": "-O3 with GCC profile-guided optimisation, trained on the benchmark's own images",
    "pgo-partial": "as above with -fprofile-partial-training",
    "stb-v3": "stb compiled for x86-64-v3 (-march=x86-64-v3 -ffp-contract=off)",
    "no-zeroed-alloc": "without the decoder's zeroed allocations (malloc instead of calloc)",
    "no-zeroed-stack": "without -ftrivial-auto-var-init=zero on the stb translation unit",
}
rows, identity = [], {}
for n in names:
    try:
        b = json.load(open(os.path.join(out, n + ".json")))
    except (OSError, ValueError):
        continue
    # vorlix_bench's ratio is default/variant; the page shows variant/default.
    for w in b["workloads"]:
        rows.append(dict(variant=what.get(n, n), baseline="default build (-O3)", workload=w["name"],
                         ratio_median=1 / w["ratio_median"], ratio_p25=1 / w["ratio_p75"],
                         ratio_p75=1 / w["ratio_p25"], identical=w["identical"]))
    try:
        identity[what.get(n, n)] = json.load(open(os.path.join(out, n + ".identity.json")))
    except (OSError, ValueError):
        pass
old = {}
if os.path.exists(result):
    old = json.load(open(result))
# Rows of variants not run this time are kept.
ran = {what.get(n, n) for n in names}
old["rows"] = [r for r in old.get("rows", []) if r["variant"] not in ran] + rows
old["identity"] = {k: v for k, v in old.get("identity", {}).items() if k not in ran}
old["identity"].update(identity)
json.dump(old, open(result, "w"), indent=1)
EOF
echo "== results in $result"
