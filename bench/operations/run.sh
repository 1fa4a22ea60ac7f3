#!/usr/bin/env bash
# Times the Create Users batch and the two exports through the real window (offscreen) against tessaron-cloudsim
# on loopback, each against its bare requests, in one run; prints wall time and peak memory per task.
# Usage: bench/operations/run.sh [batch-rows] [export-users] [handsets]   (BUILD_DIR overrides the build folder)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rows=${1:-10000}
users=${2:-100000}
handsets=${3:-20000}
pages=$(( (users + 49) / 50 ))
build=${BUILD_DIR:-$root/build-bench}
work=$(mktemp -d)
sim_pid=""
cleanup() { [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# An optimised build without sanitizers: figures from a debug build say nothing.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENABLE_SANITIZERS=OFF -DBUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" -j2 bench_operations tessaron-cloudsim >/dev/null

data="$root/tests/data/service"
bench="$build/bench/operations/bench_operations"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"

# Starts a fresh simulator with the given users and handsets and sets $port once it accepts connections (it may
# name its port before it listens).
start_sim() {
    [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
    "$build/tools/tessaron-cloudsim" --cert "$data/server.pem" --key "$data/server.key" --port 0 \
        --generate "$1,$2" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    port=""
    # Generating a large cloud takes a while before it listens.
    local deadline=$((SECONDS + 180))
    while ((SECONDS < deadline)); do
        kill -0 "$sim_pid" 2>/dev/null || break
        [[ -n "$port" ]] || port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.out")
        if [[ -n "$port" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "the simulator did not start" >&2
    cat "$work/sim.out" >&2
    exit 1
}

measure() { /usr/bin/python3 "$root/bench/workbook/measure.py" "$@"; }

cd "$work"
"$bench" input "$rows" "$work/CreateUser.xlsx"
echo "task                                  wall      peak RSS   own report"
start_sim 0 0
measure "bare POST x$rows" "$bench" bare-post "$data/ca.pem" "$port" "$rows"
start_sim 0 0
measure "Create Users batch, $rows rows" "$bench" create "$data/ca.pem" "$port" "$work/CreateUser.xlsx"
start_sim "$users" 0
measure "bare GET x$pages" "$bench" bare-get "$data/ca.pem" "$port" "$pages"
measure "Export Users List, $users users" "$bench" users "$data/ca.pem" "$port" "$work/users.xlsx"
start_sim 0 "$handsets"
measure "bare POST handset list" "$bench" bare-devices "$data/ca.pem" "$port"
measure "Export Devices List, $handsets" "$bench" devices "$data/ca.pem" "$port" "$work/devices.xlsx"
