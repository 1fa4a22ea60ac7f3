#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test in a private
# D-Bus session with an unlocked gnome-keyring, a fresh HOME and Qt on the offscreen platform.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
scripts/setup.sh
# Warnings are errors here, where the compiler is Debian 12's; a user's own build only shows them.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
ninja -C build-test -j"$(nproc)"

sandbox="$(mktemp -d)"
trap 'rm -rf "$sandbox"' EXIT
mkdir -m 700 "$sandbox/home" "$sandbox/runtime"
user_home="$HOME"
export HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/runtime"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The keyring's password only lives for this run.
export KEYRING_PASSWORD="$(head -c 18 /dev/urandom | base64)"
status=0
dbus-run-session -- bash -c '
    printf %s "$KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    unset KEYRING_PASSWORD
    ctest --test-dir build-test --output-on-failure -j2
' 2>&1 | tee "$sandbox/ctest.log" || status=$?

# Every fuzz harness briefly, from its seeds with a fixed seed (a clang tree of its own, build-fuzz/).
fuzz=ok
tests/fuzz/run.sh --smoke || { fuzz=failed; status=1; }

# The Debian package builds (a Release tree of its own, build-package/) and lintian finds no error in it.
package_start=$(date +%s)
if scripts/package.sh; then
    echo "Package built and checked in $(($(date +%s) - package_start)) s"
else
    echo "Package: FAILED"
    status=1
fi

# The Windows program, cross-built for a cloud on this machine and tried under Wine (scripts/windows-test.sh: the
# test suites, the installer, tessaron.exe against the simulator and tinyproxy, the certificate refusals, the
# window). As root (as in CI) a missing toolchain folder is made first: from nothing that took 34 minutes on two
# cores, which a CI run has room for. TESSARON_WINDOWS=skip leaves the Windows part out; the last line says
# whether it ran.
windows="Windows: not built (no toolchain folder here; scripts/windows.sh makes one)"
toolchain=""
for found in "${TESSARON_WINDOWS_TOOLCHAIN:-}" "$user_home"/.cache/tessaron-windows/*; do
    if [[ -n "$found" && -f "$found/stamps/qtbase" ]]; then
        toolchain="$found"
        break
    fi
done
if [[ ${TESSARON_WINDOWS:-} == skip ]]; then
    windows="Windows: left out (TESSARON_WINDOWS=skip)"
elif [[ $(id -u) -ne 0 ]]; then
    [[ -n "$toolchain" ]] && windows="Windows: not tried (scripts/windows-test.sh needs root for its private namespaces)"
else
    windows_start=$(date +%s)
    if HOME="$user_home" TESSARON_WINDOWS_TOOLCHAIN="${toolchain:-${TESSARON_WINDOWS_TOOLCHAIN:-}}" \
        scripts/windows.sh localhost >"$sandbox/windows.log" 2>&1 &&
        scripts/windows-test.sh >>"$sandbox/windows.log" 2>&1; then
        windows="Windows: built and tried under Wine$([[ -z "$toolchain" ]] && echo " (its toolchain made first)") in \
$(($(date +%s) - windows_start)) s, $(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$sandbox/windows.log" | tail -n 1)"
    else
        tail -n 40 "$sandbox/windows.log"
        windows="Windows: FAILED (see above)"
        status=1
    fi
fi

# The last line says how many tests ran, failed and were skipped. As root (as in CI) every test can run, so a skip
# there means a test lost without a word: it fails the run.
summary=$(grep -Eo '[0-9]+ tests? failed out of [0-9]+' "$sandbox/ctest.log" | tail -n 1)
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$sandbox/ctest.log" | paste -sd ' ' -)
if [[ -n "$skipped" && $(id -u) -eq 0 ]]; then
    echo "Skipped as root, where every test must run: $skipped"
    status=1
fi
# Why each skipped: the first line of GoogleTest's skip messages, from CTest's full log of the run.
why() {
    awk -v test="$1" '
        $0 ~ "^[0-9]+/[0-9]+ Testing: " && on { exit }
        $0 == ("Testing: " test) || $0 ~ ("^[0-9]+/[0-9]+ Testing: " test "$") { on = 1; next }
        on && /<end of output>/ { exit }
        on && next_is_reason { print; next_is_reason = 0; next }
        on && /: Skipped$/ { next_is_reason = 1 }' build-test/Testing/Temporary/LastTest.log | sort -u | paste -sd ';' -
}
if [[ -n "$summary" ]]; then
    read -r failed _ _ _ _ all <<<"$summary"
    count=$(wc -w <<<"$skipped")
    reasons=""
    for test in $skipped; do
        reason=$(why "$test" 2>/dev/null) || reason=""
        reasons+="${reasons:+; }$test: ${reason:-no reason given}"
    done
    echo "Tests: $((all - count)) ran, $failed failed, $count skipped${reasons:+ ($reasons)}; fuzz smoke run: $fuzz; $windows"
else
    echo "Tests: none ran (the build or the test set-up failed)"
    [[ $status -ne 0 ]] || status=1
fi
exit "$status"
