#!/usr/bin/env bash
# Fails when a source file of ours differs from what clang-format makes of it with the repo's .clang-format.
# With --fix, formats them in place instead (the build's `format` target).
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

folders=(app cli settings service workbook operations text platform tools bench tests)
present=()
for folder in "${folders[@]}"; do
    [[ -d "$folder" ]] && present+=("$folder")
done
mapfile -d '' files < <(find "${present[@]}" \( -path tests/data -o -path tests/fuzz/corpus \) -prune -o -type f \
    \( -name '*.h' -o -name '*.hpp' -o -name '*.hh' -o -name '*.hxx' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
    -o -name '*.cxx' -o -name '*.inl' -o -name '*.ipp' \) -print0 | sort -z)
if [[ ${#files[@]} -lt 50 ]]; then
    echo "format: found only ${#files[@]} source files in ${present[*]}: the check would not check" >&2
    exit 1
fi
if [[ "${1:-}" == --fix ]]; then
    clang-format -i "${files[@]}"
    exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "format: the files above differ from clang-format's layout (scripts/check-format.sh --fix, or ninja format)"
    exit 1
fi
echo "format: ${#files[@]} source files as clang-format lays them out"
