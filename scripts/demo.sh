#!/usr/bin/env bash
# Builds the library and resizes sample images that it makes itself.
source "$(dirname "$0")/common.sh"
# shellcheck disable=SC2046
ensure_packages $(base_packages) googletest libgtest-dev
mkdir -p "$VORLIX_ROOT/build"
echo "== building into build/demo"
build "$VORLIX_ROOT/build/demo" -DVORLIX_BUILD_TESTS=ON
out="$VORLIX_ROOT/out/demo"
mkdir -p "$out"
"$VORLIX_ROOT/build/demo/tests/vorlix_sample" "$out"
echo "== outputs in $out"
