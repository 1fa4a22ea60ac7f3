#!/usr/bin/env bash
# Times the Create Users batch and the two exports through the real window (offscreen) against tessaron-cloudsim
# on loopback, each against its bare requests, in one run; the same batch through tessaron (its test build, which
# differs only in trusting the test CA and reaching the simulator); the preview of an Update sheet of existing users
# through tessaron against the bare GETs of the whole user list plus the sheet's read; and how fast tessaron
# --version answers; prints wall time, processor time and peak memory per task.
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
ninja -C "$build" -j2 bench_operations tessaron-cloudsim tessaron tessaron-testcli >/dev/null

data="$root/tests/data/service"
bench="$build/bench/operations/bench_operations"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"

# Starts a fresh simulator with the given users and handsets (further arguments go to it) and sets $port once it
# accepts connections (it may name its port before it listens).
start_sim() {
    [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
    "$build/tools/tessaron-cloudsim" --cert "$data/server.pem" --key "$data/server.key" --port 0 \
        --generate "$1,$2" "${@:3}" >"$work/sim.out" 2>&1 &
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

# Ratio lines: each export against its bare requests from the same run, on wall time, processor time and peak
# memory, with the goal each has to meet. The figures come from the records measure.py keeps.
export MEASURE_RECORD="$work/records.tsv"
figure() { awk -F'\t' -v task="$1" -v field="$2" '$1 == task { value = $field } END { print value }' "$MEASURE_RECORD"; }
ratio_line() { # label task reference field goal
    local ours reference
    ours=$(figure "$2" "$4")
    reference=$(figure "$3" "$4")
    awk -v label="$1" -v a="$ours" -v b="$reference" -v goal="$5" 'BEGIN {
        ratio = b > 0 ? a / b : 0
        if (goal == "-") printf "%-52s %6.2fx\n", label, ratio
        else printf "%-52s %6.2fx  (goal <= %sx: %s)\n", label, ratio, goal, ratio <= goal + 0 ? "met" : "NOT met" }'
}
ratio_lines() {
    echo "ratios against the bare requests of this run (wall and memory hold the goals; processor time for reference)"
    ratio_line "Export Users List / bare GETs, wall" "Export Users List, $users users" "bare GET x$pages" 2 1.15
    ratio_line "Export Users List / bare GETs, processor" "Export Users List, $users users" "bare GET x$pages" 3 -
    ratio_line "Export Devices List / bare POST, wall" "Export Devices List, $handsets" "bare POST handset list" 2 2
    ratio_line "Export Devices List / bare POST, processor" "Export Devices List, $handsets" "bare POST handset list" 3 -
    ratio_line "Export Devices List / bare POST, peak memory" "Export Devices List, $handsets" "bare POST handset list" 4 2
    ratio_sum_line "update --preview / (bare GETs + sheet read), wall" "$preview_task" "bare GET x$pages" \
        "$read_task" 2 1.15
    ratio_sum_line "update --preview / (bare GETs + sheet read), processor" "$preview_task" "bare GET x$pages" \
        "$read_task" 3 -
}
# A ratio against the sum of two references: label task reference1 reference2 field goal.
ratio_sum_line() {
    local ours first second
    ours=$(figure "$2" "$5")
    first=$(figure "$3" "$5")
    second=$(figure "$4" "$5")
    awk -v label="$1" -v a="$ours" -v b="$first" -v c="$second" -v goal="$6" 'BEGIN {
        ratio = b + c > 0 ? a / (b + c) : 0
        if (goal == "-") printf "%-52s %6.2fx\n", label, ratio
        else printf "%-52s %6.2fx  (goal <= %sx: %s)\n", label, ratio, goal, ratio <= goal + 0 ? "met" : "NOT met" }'
}

cd "$work"
"$bench" input "$rows" "$work/CreateUser.xlsx"
# The Update sheet names existing users of the generated cloud (user001@example.com ...).
"$bench" update-input "$rows" "$users" "$work/UpdateUser.xlsx"
preview_task="tessaron update --preview, $rows rows"
read_task="UpdateUser sheet read, $rows rows"
echo "task                                  wall      processor  peak RSS   own report"
start_sim 0 0
measure "bare POST x$rows" "$bench" bare-post "$data/ca.pem" "$port" "$rows"
start_sim 0 0
measure "Create Users batch, $rows rows" "$bench" create "$data/ca.pem" "$port" "$work/CreateUser.xlsx"
start_sim 0 0
measure "tessaron create, $rows rows" env TESSARON_TOKEN=bench-made-up-token TESSARON_TEST_CA_FILE="$data/ca.pem" \
    TESSARON_TEST_CONNECT_TO="::127.0.0.1:$port" "$build/tests/cli/tessaron-testcli" create "$work/CreateUser.xlsx" \
    --cloud acme --no-store --quiet
start_sim "$users" 0
measure "bare GET x$pages" "$bench" bare-get "$data/ca.pem" "$port" "$pages"
measure "$read_task" "$bench" read-update "$work/UpdateUser.xlsx"
measure "$preview_task" env TESSARON_TOKEN=bench-made-up-token TESSARON_TEST_CA_FILE="$data/ca.pem" \
    TESSARON_TEST_CONNECT_TO="::127.0.0.1:$port" "$build/tests/cli/tessaron-testcli" update --preview \
    "$work/UpdateUser.xlsx" --cloud acme --no-store --quiet
# Every row names an existing user: no "not found" among the actions.
/usr/bin/python3 -c 'import collections, openpyxl, sys
rows = openpyxl.load_workbook(sys.argv[1], read_only=True)["Preview"].iter_rows(min_row=2, values_only=True)
print("  preview actions:", dict(collections.Counter(row[2] for row in rows)))' "$work/Update User Preview.xlsx"
measure "Export Users List, $users users" "$bench" users "$data/ca.pem" "$port" "$work/users.xlsx"
start_sim 0 "$handsets"
measure "bare POST handset list" "$bench" bare-devices "$data/ca.pem" "$port"
measure "Export Devices List, $handsets" "$bench" devices "$data/ca.pem" "$port" "$work/devices.xlsx"
# Start-up: the mean of 20 runs of tessaron --version (goal: under 50 ms).
"$build/cli/tessaron" --version >/dev/null
begin=$(date +%s%N)
for _ in $(seq 20); do "$build/cli/tessaron" --version >/dev/null; done
echo "tessaron --version                    $(( ($(date +%s%N) - begin) / 20000000 )) ms per run (mean of 20)"
ratio_lines

# Requests at once (tessaron --jobs): 2,000 Create rows against a simulator 100 ms away. Ideal with eight at once:
# 2,000 x 0.1 s / 8 = 25 s (goal: within 1.15x); one at a time is the reference (ideal 200 s).
jobs_rows=2000
"$bench" input "$jobs_rows" "$work/CreateUser-jobs.xlsx"
jobs_run() { # jobs label [simulator arguments]
    start_sim 0 0 --latency 100 "${@:3}"
    rm -f "$work/Create User Log.xlsx"
    # Exit status 0: every row succeeded.
    measure "$2" env TESSARON_TOKEN=bench-made-up-token \
        TESSARON_TEST_CA_FILE="$data/ca.pem" TESSARON_TEST_CONNECT_TO="::127.0.0.1:$port" \
        "$build/tests/cli/tessaron-testcli" create "$work/CreateUser-jobs.xlsx" --cloud acme --no-store --quiet \
        --jobs "$1" || echo "  $2: some rows failed or were not sent"
}
ideal_line() { # label task ideal-seconds goal
    awk -v label="$1" -v a="$(figure "$2" 2)" -v ideal="$3" -v goal="$4" 'BEGIN {
        ratio = a / ideal
        if (goal == "-") printf "%-52s %6.2fx\n", label, ratio
        else printf "%-52s %6.2fx  (goal <= %sx: %s)\n", label, ratio, goal, ratio <= goal + 0 ? "met" : "NOT met" }'
}
jobs_run 1 "tessaron create --jobs 1, $jobs_rows rows"
jobs_run 8 "tessaron create --jobs 8, $jobs_rows rows"
# The same against a cloud that takes at most 50 requests a second (429 with Retry-After: 1 past that): no row
# may fail, and the whole within 1.1x of 2,000 / 50 = 40 s.
jobs_run 8 "tessaron create --jobs 8, rate limit 50/s" --rate-limit 50
echo "requests at once against a 100 ms cloud (wall against the ideal; processor time for reference)"
ideal_line "tessaron create --jobs 8 / ideal 25 s, wall" "tessaron create --jobs 8, $jobs_rows rows" 25 1.15
ideal_line "tessaron create --jobs 1 / ideal 200 s, wall" "tessaron create --jobs 1, $jobs_rows rows" 200 -
ratio_line "tessaron create --jobs 8 / --jobs 1, wall" "tessaron create --jobs 8, $jobs_rows rows" \
    "tessaron create --jobs 1, $jobs_rows rows" 2 -
ideal_line "tessaron create --jobs 8, rate limit 50/s / ideal 40 s, wall" \
    "tessaron create --jobs 8, rate limit 50/s" 40 1.1
ratio_line "tessaron create --jobs 8 / --jobs 1, processor" "tessaron create --jobs 8, $jobs_rows rows" \
    "tessaron create --jobs 1, $jobs_rows rows" 3 -
