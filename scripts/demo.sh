#!/usr/bin/env bash
# Builds the library, the command line and the sample-image maker (no
# tests, so no googletest), makes a few sample images and runs the `vorlix` command
# line over them, printing each step and what it produced.
source "$(dirname "$0")/common.sh"
# shellcheck disable=SC2046
ensure_packages $(base_packages)
mkdir -p "$VORLIX_ROOT/build"
echo "== building into build/demo"
build "$VORLIX_ROOT/build/demo" -DVORLIX_BUILD_TESTS=OFF -DVORLIX_BUILD_DEMO=ON
cli=$VORLIX_ROOT/build/demo/tools/vorlix
out=$VORLIX_ROOT/out/demo
rm -rf "$out"
mkdir -p "$out/samples"
cd "$out"

echo "== making sample images in samples/"
"$VORLIX_ROOT/build/demo/tests/support/vorlix_demo_images" samples | sed 's/^/   /'

# show ARGS...: prints the command line, then runs it.
show() {
  echo "\$ vorlix $*"
  "$cli" "$@"
}

# resize OUTPUT ARGS...: runs a resizing command and reports the file it wrote.
resize() {
  local output=$1
  shift
  show "$@"
  echo "   wrote $output: $("$cli" info "$output")"
}

echo
echo "== info on each sample"
for f in samples/photo.jpg samples/badge.png samples/grey.png; do
  show info "$f"
done

echo
echo "== fit, thumbnail, percent"
resize fit-320x320.jpg fit samples/photo.jpg fit-320x320.jpg 320 320
resize thumbnail-64.png thumbnail samples/badge.png thumbnail-64.png 64
resize grey-150pct.png percent samples/grey.png grey-150pct.png 150

echo
echo "== exact 96x48 with each filter"
for filter in point triangle catmullrom lanczos3; do
  resize "exact-$filter.png" --filter "$filter" exact samples/badge.png "exact-$filter.png" 96 48
done

echo
echo "== batch: every sample fitted into 100x100"
show batch samples batch 100 100
for f in batch/*; do
  echo "   $f: $("$cli" info "$f")"
done

echo
echo "== batch on 2 workers into JPEG, never enlarging: the 200x200 badge keeps its size"
show batch -j 2 --format jpg --shrink-only samples batch-jpg 250x250
for f in batch-jpg/*; do
  echo "   $f: $("$cli" info "$f")"
done

echo
echo "== a failure: the library's message and exit status 1"
status=0
show exact samples/missing.png never.png 10 10 || status=$?
echo "   exit status $status"

echo
echo "== everything is in $out"
