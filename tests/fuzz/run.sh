#!/usr/bin/env bash
# Builds the xlsx reader's fuzz harnesses with clang (libFuzzer, AddressSanitizer, UBSan) and runs each for the
# given seconds (default 120) on seeds made from the workbook fixtures. Usage: tests/fuzz/run.sh [seconds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-120}
build=${BUILD_DIR:-$root/build-fuzz}
fixtures="$root/tests/data/workbook"

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 >/dev/null

# Seeds: the fixtures for the package harness; their sheet, shared strings and styles parts for the parts one.
mkdir -p "$build/corpus/package" "$build/corpus/parts"
cp "$fixtures"/*.xlsx "$build/corpus/package/"
rm -f "$build/corpus/package/padded.xlsx"
for book in "$fixtures"/*.xlsx; do
    name=$(basename "$book" .xlsx)
    [[ "$name" == padded ]] && continue
    unzip -l "$book" >/dev/null 2>&1 || continue
    {
        unzip -p "$book" xl/worksheets/sheet1.xml 2>/dev/null || true
        printf '\0\0'
        unzip -p "$book" xl/sharedStrings.xml 2>/dev/null || true
        printf '\0\0'
        unzip -p "$book" xl/styles.xml 2>/dev/null || true
    } > "$build/corpus/parts/$name"
done

mkdir -p "$build/artifacts"
for harness in fuzz_xlsx_parts fuzz_xlsx_package; do
    echo "== $harness for $seconds s"
    "$build/$harness" "$build/corpus/${harness#fuzz_xlsx_}" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -timeout=20 -max_len=262144 -print_final_stats=1 -artifact_prefix="$build/artifacts/$harness-" 2>&1 \
        | grep -E "^#[0-9]+ +DONE|ERROR|SUMMARY|stat::number_of_executed_units|crash-|timeout-|oom-" || true
done
