#!/usr/bin/env bash
# Formats every tracked C and C++ file with clang-format 14 and the tree's
# .clang-format.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists each difference and
#                               fails when any file differs (CI)
source "$(dirname "$0")/common.sh"
ensure_packages clang-format
check=0
[ "${1:-}" = --check ] && check=1
tool=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$tool" ] || { echo "format: clang-format 14 not found" >&2; exit 1; }
version=$("$tool" --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')
[ "$version" = 14 ] || { echo "format: $tool is version $version, the tree is formatted with 14" >&2; exit 1; }
cd "$VORLIX_ROOT"
mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' '*.hpp' '*.cc')
[ ${#files[@]} -gt 0 ] || { echo "format: no tracked C or C++ files" >&2; exit 1; }
if [ "$check" = 1 ]; then
  "$tool" --style=file --dry-run --Werror "${files[@]}"
  echo "format: ${#files[@]} files match .clang-format"
else
  "$tool" --style=file -i "${files[@]}"
  echo "format: ${#files[@]} files formatted"
fi
