#!/usr/bin/env bash
# Makes the xlsx harnesses' seeds from the workbook fixtures: whole packages, and the sheet, shared strings and
# styles parts joined by two NUL bytes. Usage: make-seeds.sh <folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../data/workbook"
out=$1
mkdir -p "$out/xlsx_package" "$out/xlsx_parts"
for book in "$fixtures"/*.xlsx; do
    name=$(basename "$book" .xlsx)
    # Built to hit the limits, these cost a second or more a run and would slow every mutation of them.
    [[ "$name" == padded || "$name" == widened ]] && continue
    cp "$book" "$out/xlsx_package/"
    unzip -l "$book" >/dev/null 2>&1 || continue
    {
        unzip -p "$book" xl/worksheets/sheet1.xml 2>/dev/null || true
        printf '\0\0'
        unzip -p "$book" xl/sharedStrings.xml 2>/dev/null || true
        printf '\0\0'
        unzip -p "$book" xl/styles.xml 2>/dev/null || true
    } >"$out/xlsx_parts/$name"
done
