#!/usr/bin/env bash
# Times the properties reader on files of 8,000 to 800,000 keys against a bare line split of the same bytes, in
# one run. Usage: bench/settings/run.sh   (BUILD_DIR overrides the build folder)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}

# An optimised build without sanitizers: figures from a debug build say nothing.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENABLE_SANITIZERS=OFF -DBUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" -j2 bench_settings >/dev/null
"$build/bench/settings/bench_settings"
