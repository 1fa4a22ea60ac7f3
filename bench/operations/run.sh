#!/usr/bin/env bash
# Times the Create Users batch and the two exports through the real window (offscreen) against tessaron-cloudsim
# on loopback, each against its bare requests, in one run; the same batch through tessaron (its test build, which
# differs only in trusting the test CA and reaching the simulator); the preview of an Update sheet of existing users
# through tessaron against the bare GETs of the whole user list plus the sheet's read; and how fast tessaron
# --version answers; the preview of a sync (tessaron sync, no --apply) of a roster against the same bare GETs plus
# the roster's read; and the batch through the core with its journal against the same without it; prints wall time,
# processor time and peak memory per task.
# Usage: bench/operations/run.sh [batch-rows] [export-users] [handsets]   (BUILD_DIR overrides the build folder;
# ONLY=link runs only the part over the distant link and the sequential requests on loopback, ONLY=http2 only the
# choice of HTTP version over that link, ONLY=window only the window's batch over it beside tessaron's, ONLY=sync
# only the sync preview against its references, ONLY=users only the update preview and the users export against
# theirs)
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
ninja -C "$build" -j2 bench_operations tessaron-cloudsim tessaron-delayrelay tessaron tessaron-testcli >/dev/null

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
    ratio_line "batch with journal / without, wall" "batch with journal, $rows rows" \
        "batch without journal, $rows rows" 2 1.05
    ratio_line "batch with journal / without, processor" "batch with journal, $rows rows" \
        "batch without journal, $rows rows" 3 -
    ratio_line "Export Devices List / bare POST, wall" "Export Devices List, $handsets" "bare POST handset list" 2 2
    ratio_line "Export Devices List / bare POST, processor" "Export Devices List, $handsets" "bare POST handset list" 3 -
    ratio_line "Export Devices List / bare POST, peak memory" "Export Devices List, $handsets" "bare POST handset list" 4 2
    users_ratio_lines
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
# The preview of a sync: the roster compared with every user of the cloud, nothing sent.
sync_lines() {
    "$bench" sync-input "$rows" "$users" "$work/Roster.xlsx"
    start_sim "$users" 0
    measure "bare GET x$pages" "$bench" bare-get "$data/ca.pem" "$port" "$pages"
    measure "SyncUsers roster read, $rows rows" "$bench" read-sync "$work/Roster.xlsx"
    measure "tessaron sync, $rows rows" env TESSARON_TOKEN=bench-made-up-token TESSARON_TEST_CA_FILE="$data/ca.pem" \
        TESSARON_TEST_CONNECT_TO="::127.0.0.1:$port" "$build/tests/cli/tessaron-testcli" sync "$work/Roster.xlsx" \
        --absent keep --cloud acme --no-store --quiet
    ratio_sum_line "sync preview / (bare GETs + roster read), wall" "tessaron sync, $rows rows" "bare GET x$pages" \
        "SyncUsers roster read, $rows rows" 2 1.2
    ratio_sum_line "sync preview / (bare GETs + roster read), processor" "tessaron sync, $rows rows" \
        "bare GET x$pages" "SyncUsers roster read, $rows rows" 3 -
}
if [[ ${ONLY:-} == sync ]]; then
    echo "task                                  wall      processor  peak RSS   own report"
    sync_lines
    exit 0
fi
# The users part: the preview of an Update sheet of existing users and the users export, each against the bare
# GETs of the whole user list (the preview plus the sheet's read).
preview_task="tessaron update --preview, $rows rows"
read_task="UpdateUser sheet read, $rows rows"
users_lines() {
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
}
users_ratio_lines() {
    ratio_line "Export Users List / bare GETs, wall" "Export Users List, $users users" "bare GET x$pages" 2 1.15
    ratio_line "Export Users List / bare GETs, processor" "Export Users List, $users users" "bare GET x$pages" 3 -
    ratio_sum_line "update --preview / (bare GETs + sheet read), wall" "$preview_task" "bare GET x$pages" \
        "$read_task" 2 1.15
    ratio_sum_line "update --preview / (bare GETs + sheet read), processor" "$preview_task" "bare GET x$pages" \
        "$read_task" 3 -
}
if [[ ${ONLY:-} == users ]]; then
    "$bench" update-input "$rows" "$users" "$work/UpdateUser.xlsx"
    echo "task                                  wall      processor  peak RSS   own report"
    users_lines
    users_ratio_lines
    echo "$(awk '{ print "load average " $1 ", " $2 ", " $3 }' /proc/loadavg) (of $(nproc) processors)"
    exit 0
fi
if [[ -z ${ONLY:-} ]]; then
"$bench" input "$rows" "$work/CreateUser.xlsx"
# The Update sheet names existing users of the generated cloud (user001@example.com ...).
"$bench" update-input "$rows" "$users" "$work/UpdateUser.xlsx"
echo "task                                  wall      processor  peak RSS   own report"
start_sim 0 0
measure "bare POST x$rows" "$bench" bare-post "$data/ca.pem" "$port" "$rows"
start_sim 0 0
measure "Create Users batch, $rows rows" "$bench" create "$data/ca.pem" "$port" "$work/CreateUser.xlsx"
# The journal's cost: the same batch through the core with and without it, side by side (goal: within 1.05x).
start_sim 0 0
measure "batch without journal, $rows rows" "$bench" batch-without-journal "$data/ca.pem" "$port" \
    "$work/CreateUser.xlsx"
rm -f "$work/Create User Log.xlsx"
start_sim 0 0
measure "batch with journal, $rows rows" "$bench" batch "$data/ca.pem" "$port" "$work/CreateUser.xlsx"
start_sim 0 0
measure "tessaron create, $rows rows" env TESSARON_TOKEN=bench-made-up-token TESSARON_TEST_CA_FILE="$data/ca.pem" \
    TESSARON_TEST_CONNECT_TO="::127.0.0.1:$port" "$build/tests/cli/tessaron-testcli" create "$work/CreateUser.xlsx" \
    --cloud acme --no-store --quiet
users_lines
start_sim 0 "$handsets"
measure "bare POST handset list" "$bench" bare-devices "$data/ca.pem" "$port"
measure "Export Devices List, $handsets" "$bench" devices "$data/ca.pem" "$port" "$work/devices.xlsx"
# Start-up: the mean of 20 runs of tessaron --version (goal: under 50 ms).
"$build/cli/tessaron" --version >/dev/null
begin=$(date +%s%N)
for _ in $(seq 20); do "$build/cli/tessaron" --version >/dev/null; done
echo "tessaron --version                    $(( ($(date +%s%N) - begin) / 20000000 )) ms per run (mean of 20)"
ratio_lines
sync_lines
fi

# A cloud 50 ms away: the simulator behind tessaron-delayrelay, which delays every byte by 25 ms each way (a new
# connection's opening round trip included), so that handshakes cost what they cost on a real link.
relay_pid=""
stop_relay() { [[ -n "$relay_pid" ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null || true; relay_pid=""; }
cleanup() { stop_relay; [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"; }
# Starts a relay that delays every byte to the given port by 25 ms each way; sets $link to the relay's port.
start_relay() {
    "$build/tools/tessaron-delayrelay" --to "$1" --delay 25 --for 3600 >"$work/relay.out" 2>&1 &
    relay_pid=$!
    link=""
    for _ in $(seq 100); do
        link=$(sed -n 's/^Relaying 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/relay.out")
        [[ -n "$link" ]] && return 0
        sleep 0.05
    done
    echo "the relay did not start" >&2
    exit 1
}
# Starts a fresh simulator (arguments go to it) behind a fresh relay; sets $link to the relay's port.
start_link() {
    stop_relay
    start_sim 0 0 "$@"
    start_relay "$port"
}
load_line() { awk '{ print "load average " $1 ", " $2 ", " $3 " (of '"$(nproc)"' processors)" }' /proc/loadavg; }
jobs_rows=2000
single_rows=500
window_rows=1000
"$bench" input "$jobs_rows" "$work/CreateUser-jobs.xlsx"
"$bench" input "$single_rows" "$work/CreateUser-single.xlsx"
jobs_run() { # jobs label book [tessaron options...] -- [simulator arguments...]
    local jobs=$1 label=$2 book=$3
    shift 3
    local options=()
    while [[ $# -gt 0 && "$1" != "--" ]]; do options+=("$1"); shift; done
    [[ $# -gt 0 ]] && shift
    start_link "$@"
    rm -f "$work/Create User Log.xlsx"
    # Exit status 0: every row succeeded.
    measure "$label" env TESSARON_TOKEN=bench-made-up-token \
        TESSARON_TEST_CA_FILE="$data/ca.pem" TESSARON_TEST_CONNECT_TO="::127.0.0.1:$link" \
        "$build/tests/cli/tessaron-testcli" create "$book" --cloud acme --no-store --quiet \
        --jobs "$jobs" "${options[@]}" || echo "  $label: some rows failed or were not sent"
}
ideal_line() { # label task ideal-seconds goal
    awk -v label="$1" -v a="$(figure "$2" 2)" -v ideal="$3" -v goal="$4" 'BEGIN {
        ratio = a / ideal
        if (goal == "-") printf "%-60s %6.2fx\n", label, ratio
        else printf "%-60s %6.2fx  (goal <= %sx: %s)\n", label, ratio, goal, ratio <= goal + 0 ? "met" : "NOT met" }'
}

if [[ -z ${ONLY:-} || ${ONLY:-} == link ]]; then
start_link
host=$(sed -n 's/^Serving \([^ ]*\) .*/\1/p' "$work/sim.out")
# The measured round trip: two GETs on one connection; the second costs one round trip and the simulator's work.
/usr/bin/curl -s -o /dev/null -o /dev/null --cacert "$data/ca.pem" --connect-to "::127.0.0.1:$link" \
    -H "Tessaron-Authorization: bench-made-up-token" -w '%{time_total}\n' \
    "https://$host/api/v1/users/search?_skip=0" "https://$host/api/v1/users/search?_skip=0" >"$work/rtt.txt"
echo "link: round trip of a request on a kept connection $(awk 'NR == 2 { printf "%.1f", $1 * 1000 }' \
    "$work/rtt.txt") ms, on a new one with its handshakes $(awk 'NR == 1 { printf "%.1f", $1 * 1000 }' "$work/rtt.txt") ms"
echo "$(load_line) (before the link's runs)"

# Requests at once (tessaron --jobs) over the link: 2,000 Create rows; the least that one round trip per request
# allows is 2,000 x 50 ms / 8 = 12.5 s with eight at once, 100 s one at a time (goal: within 1.15x of each).
# --fresh-connections, a connection and handshakes for each request as from the window, is measured beside them
# (one at a time on 500 rows, a quarter of the time it would take on 2,000).
kept8="tessaron create --jobs 8, $jobs_rows rows"
fresh8="tessaron create --jobs 8 --fresh-connections, $jobs_rows rows"
kept1="tessaron create --jobs 1, $jobs_rows rows"
fresh1="tessaron create --jobs 1 --fresh-connections, $single_rows rows"
limited="tessaron create --jobs 8, rate limit 50/s"
# The floor of this run: the same requests from eight senders with a kept connection each and nothing else, through
# the same relay to a fresh simulator.
floor8="bare POST x$jobs_rows over 8 kept connections"
start_link
measure "$floor8" "$bench" kept-post-jobs "$data/ca.pem" "$link" "$jobs_rows" 8
jobs_run 8 "$kept8" "$work/CreateUser-jobs.xlsx"
jobs_run 8 "$fresh8" "$work/CreateUser-jobs.xlsx" --fresh-connections
jobs_run 1 "$kept1" "$work/CreateUser-jobs.xlsx"
jobs_run 1 "$fresh1" "$work/CreateUser-single.xlsx" --fresh-connections
# The same against a cloud that takes at most 50 requests a second (429 with Retry-After: 1 past that): no row
# may fail, and the whole within 1.1x of 2,000 / 50 = 40 s.
jobs_run 8 "$limited" "$work/CreateUser-jobs.xlsx" -- --rate-limit 50
stop_relay
echo "requests at once against a cloud 50 ms away (wall against the ideal; processor time for reference)"
ideal_line "bare POSTs over 8 kept connections / ideal 12.5 s, wall" "$floor8" 12.5 -
ideal_line "tessaron create --jobs 8 / ideal 12.5 s, wall" "$kept8" 12.5 1.15
ratio_line "tessaron create --jobs 8 / bare POSTs over 8 kept connections, wall" "$kept8" "$floor8" 2 -
ideal_line "tessaron create --jobs 8 --fresh-connections / ideal 12.5 s, wall" "$fresh8" 12.5 -
ideal_line "tessaron create --jobs 1, 2000 rows / ideal 100 s, wall" "$kept1" 100 1.15
ideal_line "tessaron create --jobs 1 --fresh-connections, 500 rows / ideal 25 s" "$fresh1" 25 -
ratio_line "tessaron create --jobs 8, fresh / kept connections, wall" "$fresh8" "$kept8" 2 -
ideal_line "tessaron create --jobs 8, rate limit 50/s / ideal 40 s, wall" "$limited" 40 1.1
ratio_line "tessaron create --jobs 8 / --jobs 1, processor" "$kept8" "$kept1" 3 -
echo "$(load_line) (after the link's runs)"

# Sequential requests on plain loopback, as tessaron --jobs 1 sends them: a kept connection (goal: at least 2,000
# a second) against a connection and a full handshake for each.
loop_count=5000
for kind in kept fresh; do
    start_sim 0 0
    # The driver's own figure: its start-up (a window, offscreen) is no part of the requests.
    "$bench" "$kind-post" "$data/ca.pem" "$port" "$loop_count" 2>"$work/$kind.out" || true
    rate=$(sed -n 's/.* \([0-9]*\) requests\/s$/\1/p' "$work/$kind.out")
    goal=""
    [[ $kind == kept ]] && goal=$(awk -v r="${rate:-0}" 'BEGIN { print (r >= 2000 ? "  (goal >= 2000: met)" : "  (goal >= 2000: NOT met)") }')
    printf '%-60s %6s requests/s%s   %s\n' "sequential POST on loopback, $kind connections" "${rate:-?}" "$goal" \
        "$(tr '\n' ' ' <"$work/$kind.out")"
done
fi

# The HTTP version: the senders sharing one HTTP/2 connection (eight streams at once) against one HTTP/1.1
# connection per sender, both through nghttpx in front of the simulator (the simulator speaks HTTP/1.1 only),
# behind the same 50 ms relay. Besides the transport alone (one libcurl multi handle), tessaron's own client at
# eight senders through the same chain.
if [[ -z ${ONLY:-} || ${ONLY:-} == http2 ]] && ! command -v nghttpx >/dev/null; then
    echo "HTTP version: not measured, nghttpx is missing (scripts/setup.sh installs nghttp2-proxy)"
elif [[ -z ${ONLY:-} || ${ONLY:-} == http2 ]]; then
    h2_pid=""
    stop_h2() { [[ -n "$h2_pid" ]] && kill "$h2_pid" 2>/dev/null && wait "$h2_pid" 2>/dev/null || true; h2_pid=""; }
    cleanup() { stop_h2; stop_relay; [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"; }
    # A fresh simulator behind nghttpx (TLS both sides, the simulator's certificate checked) behind a fresh relay.
    start_h2_link() {
        stop_h2
        stop_relay
        start_sim 0 0
        local sim_host front
        sim_host=$(sed -n 's/^Serving \([^ ]*\) .*/\1/p' "$work/sim.out")
        front=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        nghttpx --conf=/dev/null --workers=1 --no-via --no-ocsp --errorlog-file="$work/nghttpx.log" \
            --frontend="127.0.0.1,$front" --backend="127.0.0.1,$port;;tls;sni=$sim_host" --cacert="$data/ca.pem" \
            "$data/server.key" "$data/server.pem" 2>>"$work/nghttpx.log" &
        h2_pid=$!
        local deadline=$((SECONDS + 20))
        until (exec 3<>"/dev/tcp/127.0.0.1/$front") 2>/dev/null; do
            ((SECONDS < deadline)) && kill -0 "$h2_pid" 2>/dev/null || { echo "nghttpx did not start" >&2; cat "$work/nghttpx.log" >&2; exit 1; }
            sleep 0.1
        done
        start_relay "$front"
    }
    echo "HTTP version over the 50 ms link through nghttpx, $jobs_rows POSTs, eight at once; $(load_line)"
    for round in 1 2; do
        for kind in h2 h1; do
            start_h2_link
            measure "$kind transport, 8 at once, round $round" "$bench" "$kind-post" "$data/ca.pem" "$link" \
                "$jobs_rows" 8 || true
        done
        start_h2_link
        measure "HttpClient, 8 senders, round $round" "$bench" kept-post-jobs "$data/ca.pem" "$link" "$jobs_rows" 8 ||
            true
    done
    stop_h2
    stop_relay
    echo "  ideal: $jobs_rows x 50 ms / 8 = 12.5 s; $(load_line)"
fi

# The window's batch over the same link (offscreen, Run clicked and its dialog answered as a user would), one
# request at a time on a connection of its own, beside tessaron at one and eight jobs on the same sheet.
if [[ -z ${ONLY:-} || ${ONLY:-} == window ]]; then
    "$bench" input "$window_rows" "$work/CreateUser-window.xlsx"
    echo "$window_rows Create rows against a cloud 50 ms away; $(load_line)"
    start_link
    rm -f "$work/Create User Log.xlsx"
    measure "window Create Users, $window_rows rows" "$bench" create "$data/ca.pem" "$link" \
        "$work/CreateUser-window.xlsx"
    jobs_run 1 "tessaron create --jobs 1, $window_rows rows" "$work/CreateUser-window.xlsx"
    jobs_run 8 "tessaron create --jobs 8, $window_rows rows" "$work/CreateUser-window.xlsx"
    stop_relay
    ratio_line "window / tessaron --jobs 1, wall" "window Create Users, $window_rows rows" \
        "tessaron create --jobs 1, $window_rows rows" 2 -
    ratio_line "window / tessaron --jobs 8, wall" "window Create Users, $window_rows rows" \
        "tessaron create --jobs 8, $window_rows rows" 2 -
    echo "$(load_line)"
fi
