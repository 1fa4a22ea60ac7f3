#!/usr/bin/env bash
# Runs one GoogleTest program for CTest and ends with 77, which CTest counts as skipped, when the program passed
# but skipped a test. A skip never hides a failure: a program that failed keeps its own status.
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [[ $status -eq 0 ]] && grep -q '^\[  SKIPPED \]' "$log"; then
    exit 77
fi
exit "$status"
