#!/usr/bin/env bash
# Builds the request benchmark without sanitizers and runs 1,000 sequential POSTs through our layer and
# through python3-requests against the local simulator.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$top"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DENABLE_SANITIZERS=OFF >/dev/null
ninja -C build-bench -j2 bench_requests >/dev/null
build-bench/bench/service/bench_requests tests/data/service bench/service/bench_requests.py "${1:-1000}"
