#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer, UBSan) in build-fuzz/ and runs them on their seeds.
#   tests/fuzz/run.sh [seconds] [name ...]   each named harness (default: all) for the given seconds (default 120)
#   tests/fuzz/run.sh --smoke                every harness briefly, fixed seed and bounded runs: a regression fails
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
smoke=0
seconds=120
if [[ "${1:-}" == --smoke ]]; then
    smoke=1
    shift
elif [[ $# -gt 0 ]]; then
    seconds=$1
    shift
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZERS=ON \
    -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" -j"$(nproc)" fuzzers >/dev/null

names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
    for source in "$here"/fuzz_*.cpp; do
        name=$(basename "$source" .cpp)
        names+=("${name#fuzz_}")
    done
fi

# Seeds that are made from fixtures rather than kept in the tree.
"$here/make-seeds.sh" "$build/seeds"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
mkdir -p "$build/artifacts"
for name in "${names[@]}"; do
    corpora=()
    [[ -d "$here/corpus/$name" ]] && corpora+=("$here/corpus/$name")
    [[ -d "$build/seeds/$name" ]] && corpora+=("$build/seeds/$name")
    if [[ $smoke -eq 1 ]]; then
        # Every seed, then a fixed number of mutations from a fixed seed. libFuzzer writes new inputs into the first
        # folder it is given: a scratch one, so that nothing is added to the seeds in the tree.
        rm -rf "$build/smoke/$name"
        mkdir -p "$build/smoke/$name"
        corpora=("$build/smoke/$name" "${corpora[@]}")
        options=(-seed=1 -runs=2000 -rss_limit_mb=2560 -timeout=30)
    else
        mkdir -p "$build/corpus/$name"
        corpora=("$build/corpus/$name" "${corpora[@]}")
        options=(-max_total_time="$seconds" -rss_limit_mb=2560 -timeout=30 -print_final_stats=1)
    fi
    echo "== fuzz_$name"
    if ! "$build/tests/fuzz/fuzz_$name" "${corpora[@]}" "${options[@]}" -artifact_prefix="$build/artifacts/$name-" \
        >"$build/fuzz_$name.log" 2>&1; then
        status=1
        grep -E "ERROR|SUMMARY|crash-|timeout-|oom-|leak-" "$build/fuzz_$name.log" | head -n 20 ||
            tail -n 20 "$build/fuzz_$name.log"
    fi
    grep -E "^Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb" "$build/fuzz_$name.log" || true
done
exit "$status"
