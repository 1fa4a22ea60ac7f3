#!/usr/bin/env bash
# Times the batch preview's own work in one run: the user search's pages parsed, and parsed and kept as the users
# export keeps them (the references), against the same pages parsed, indexed and compared with an Update sheet,
# and its workbook written.
# Usage: bench/operations/preview.sh [users] [rows]   (BUILD_DIR overrides the build folder)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
users=${1:-100000}
rows=${2:-10000}
build=${BUILD_DIR:-$root/build-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# An optimised build without sanitizers: figures from a debug build say nothing.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENABLE_SANITIZERS=OFF -DBUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" -j2 bench_preview >/dev/null

bench="$build/bench/operations/bench_preview"
measure() { /usr/bin/python3 "$root/bench/workbook/measure.py" "$@"; }

cd "$work"
echo "task                                  wall      cpu       peak RSS   own report"
measure "parse $users users' pages" "$bench" parse "$users" "$rows"
measure "export rows of $users users" "$bench" export "$users" "$rows"
measure "preview $rows rows, $users users" "$bench" preview "$users" "$rows"
