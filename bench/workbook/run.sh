#!/usr/bin/env bash
# Generates a 100,000-row CreateUser workbook and times our reader and writer against openpyxl, a bare inflate
# and plain libxlsxwriter, in one run, then prints one ratio line per goal (on processor time, which other load on
# the machine sways less than wall time). Usage: bench/workbook/run.sh [rows]   (ROUNDS sets the rounds, 5;
# BUILD_DIR overrides the build folder; REFERENCE=<git revision> also times the reader of that revision, built in
# a temporary folder; INSTRUCTIONS=1 also counts the instructions of the reader and the bare inflate with
# callgrind, which a busy machine does not sway at all). "libzip inflate alone" is the floor of our reader: the same parts inflated through
# the library it reads with, the bytes dropped; the goals compare with unzip, whose inflate is slower.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rows=${1:-100000}
build=${BUILD_DIR:-$root/build-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An optimised build without sanitizers: figures from a debug build say nothing.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENABLE_SANITIZERS=OFF -DBUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" -j2 bench_workbook bench_plain_xlsxwriter bench_libzip_inflate >/dev/null
if [[ -n "${REFERENCE:-}" ]]; then
    mkdir "$work/reference"
    git -C "$root" archive "$REFERENCE" | tar -x -C "$work/reference"
    cmake -S "$work/reference" -B "$work/reference-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DENABLE_SANITIZERS=OFF -DBUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
    ninja -C "$work/reference-build" -j2 bench_workbook >/dev/null
fi

book="$work/CreateUser.xlsx"
echo "Generating $rows rows with openpyxl..."
/usr/bin/python3 "$here/generate.py" "$book" "$rows"
ls -l "$book" | awk '{printf "workbook: %.1f MB\n", $5 / 1048576}'
unzip -l "$book" | awk '/xl\/(worksheets|sharedStrings)/ {printf "inflated part %s: %.1f MB\n", $4, $1 / 1048576}'
"$build/bench/workbook/bench_workbook" dump "$book" "$work/table.dump"

export MEASURE_LOG="$work/measure.log"
measure() { /usr/bin/python3 "$here/measure.py" "$@"; }
echo
echo "task                                      wall       CPU      peak RSS   own report"
# unzip exits with 11 when a pattern matches nothing (openpyxl writes no shared strings part).
measure "openpyxl read-only reader" /usr/bin/python3 "$here/openpyxl_read.py" "$book"
# Five rounds each, in turns: this machine's processors run some stretches of seconds markedly slower than others
# (every task alike), and the best of each task is the figure that such stretches leave untouched.
rounds=${ROUNDS:-5}
for round in $(seq "$rounds"); do
    measure "bare inflate (unzip -p) #$round" sh -c "unzip -p '$book' 'xl/worksheets/*.xml' 'xl/sharedStrings.xml' >/dev/null 2>&1 || [ \$? -eq 11 ]"
    measure "our reader #$round" "$build/bench/workbook/bench_workbook" read "$book"
    # The same parts inflated with libzip, which our reader reads through, and dropped: the least it can take.
    measure "libzip inflate alone #$round" "$build/bench/workbook/bench_libzip_inflate" "$book"
    if [[ -n "${REFERENCE:-}" ]]; then
        measure "reader of $REFERENCE #$round" "$work/reference-build/bench/workbook/bench_workbook" read "$book"
    fi
done
# The writers run in turns too; compare the best of each. Both lay the sheet out as a log workbook; ours also checks
# the finished file and renames it into place.
for round in $(seq "$rounds"); do
    measure "our writer (read + write) #$round" "$build/bench/workbook/bench_workbook" write "$book" "$work/ours.xlsx"
    measure "plain libxlsxwriter (load + write) #$round" "$build/bench/workbook/bench_plain_xlsxwriter" \
        "$work/table.dump" "$work/plain.xlsx"
done
/usr/bin/python3 "$here/ratios.py" "$MEASURE_LOG"

if [[ -n "${INSTRUCTIONS:-}" ]]; then
    count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/refs:/ {gsub(",", "", $4); print $4}'; }
    ours=$(count "$build/bench/workbook/bench_workbook" read "$book")
    inflate=$(count unzip -p "$book" 'xl/worksheets/*.xml')
    awk -v ours="$ours" -v inflate="$inflate" 'BEGIN {
        printf "instructions (callgrind): our reader %.0f million, bare inflate %.0f million, ratio %.2fx\n",
            ours / 1e6, inflate / 1e6, ours / inflate }'
fi
