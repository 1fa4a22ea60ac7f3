#!/usr/bin/env bash
# Tests the Windows program under Wine, headless: runs the cross-built test suites, installs build-windows' installer silently into a fresh private
# WINEPREFIX, then the installed tessaron.exe answers --version, checks a workbook named "Übersicht März.xlsx", sends
# a Create batch to the Linux cloud simulator (the log workbook is read back), refuses a server whose certificate
# names another host, one from an unknown CA and an expired one (exit 5), and exports through tinyproxy with
# BasicAuth; the window starts on Xvfb and shows its form, and the uninstaller leaves the user's folder. The
# simulator's CA reaches the Windows root store the way a real one does: Wine fills that store from the host's CA bundle, here a copy with the
# test CA added, bind-mounted in a private mount namespace; the simulator listens on port 443 of a private network
# namespace. Needs root (for the namespaces) and a build for the service domain localhost:
#   scripts/windows.sh localhost && scripts/windows-test.sh
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
if [[ $(id -u) -ne 0 ]]; then
    echo "windows-test.sh needs root for its private mount and network namespaces" >&2
    exit 2
fi
domain=$(sed -n 's/^SERVICE_DOMAIN:STRING=//p' build-windows/CMakeCache.txt 2>/dev/null || true)
if [[ "$domain" != localhost ]]; then
    echo "build-windows is not a build for the service domain localhost: run scripts/windows.sh localhost first" >&2
    exit 2
fi
installer=$(ls build-windows/Tessaron-Utility-*-setup.exe)

# The Linux peers: the simulator and the sample workbook writer, from a Release tree of their own.
cmake -S . -B build-windows-peers -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSERVICE_DOMAIN=localhost \
    >/dev/null
ninja -C build-windows-peers -j4 tessaron-cloudsim tessaron-sample-workbook >/dev/null

work=$(mktemp -d)
cleanup() {
    [[ -z "${simulator:-}" ]] || kill "$simulator" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The cross-built test suites under Wine, in a prefix of their own, with Qt's offscreen platform (set by the tests'
# CMake). A failure is counted with the checks below, and the run goes on to them.
start=$SECONDS
suites=0
TESSARON_WINEPREFIX="$work/unit-prefix" ctest --test-dir build-windows --output-on-failure -j3 || suites=$?
echo "The test suites ran under Wine in $((SECONDS - start)) s"

# Certificates: a test CA with a server certificate for the clouds, one for another host and an expired one, and
# a self-signed one from a CA nobody trusts.
certs="$work/certs"
mkdir -p "$certs"
(
    cd "$certs"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=Tessaron Wine Test CA" \
        -keyout ca.key -out ca.pem 2>/dev/null
    sign() { # NAME SAN [START END]
        openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
        printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$2" >"$1.ext"
        if [[ $# -eq 4 ]]; then
            mkdir -p db && : >db/index && echo 01 >db/serial
            printf '[ca]\ndefault_ca=c\n[c]\ndatabase=db/index\nserial=db/serial\nnew_certs_dir=db\npolicy=p\n' >ca.cnf
            printf 'default_md=sha256\ncopy_extensions=copy\n[p]\ncommonName=supplied\n' >>ca.cnf
            openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -extfile "$1.ext" -startdate "$3" \
                -enddate "$4" -in "$1.csr" -out "$1.pem" 2>/dev/null
        else
            openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile "$1.ext" \
                -out "$1.pem" 2>/dev/null
        fi
    }
    sign good "DNS:*.app.localhost,DNS:*.localhost"
    sign wrongname "DNS:*.app.example.org,DNS:*.example.org"
    sign expired "DNS:*.app.localhost,DNS:*.localhost" 20200101000000Z 20210101000000Z
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=*.app.localhost" \
        -addext "subjectAltName=DNS:*.app.localhost,DNS:*.localhost" -keyout unknown.key -out unknown.pem 2>/dev/null
)
cat /etc/ssl/certs/ca-certificates.crt "$certs/ca.pem" >"$work/bundle.crt"
# A folder and a workbook whose names are not ASCII, as C:\Users\Zoë\Documents would be.
mkdir -p "$work/Zoë"
build-windows-peers/tools/tessaron-sample-workbook "$work/Zoë/Übersicht März.xlsx"
printf '%s' "wine-test-token" >"$work/token.txt"

export TESSARON_SUITES="$suites" TESSARON_SCREEN="${TESSARON_SCREEN:-}" TESSARON_WORK="$work" TESSARON_INSTALLER="$top/$installer" TESSARON_SIMULATOR="$top/build-windows-peers/tools/tessaron-cloudsim"
# Inside, a failed check is counted and the run goes on (no -e).
exec unshare --mount --net --fork bash -uo pipefail -c '
    set -e
    ip link set lo up
    mount --bind "$TESSARON_WORK/bundle.crt" /etc/ssl/certs/ca-certificates.crt
    # curl takes every name under localhost for the loopback itself; tinyproxy asks the system, so these names.
    { cat /etc/hosts; echo "127.0.0.1 acme.app.localhost acme.localhost"; } >"$TESSARON_WORK/hosts"
    mount --bind "$TESSARON_WORK/hosts" /etc/hosts
    # A HOME of its own: Wine links the Windows documents folder into it.
    export HOME="$TESSARON_WORK/home"
    mkdir -p "$HOME"
    export WINEPREFIX="$TESSARON_WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wine=/usr/lib/wine/wine64
    passed=0 failed=0
    # Waits for the programs of the prefix to end, a minute at most: the services of Wine have been seen to stay on.
    settle() { timeout 60 /usr/lib/wine/wineserver -w || { echo "(Wine did not settle: stopped)"; /usr/lib/wine/wineserver -k; }; }
    check() { # DESCRIPTION COMMAND...
        local what="$1"; shift
        if "$@"; then
            echo "ok: $what"; passed=$((passed + 1))
        else
            echo "FAILED: $what"; failed=$((failed + 1)); return 1
        fi
    }
    # The display comes first, before any Wine process: the wineserver and the desktop process it starts connect
    # to the display they find at their start and keep it. Started later, the window joined a desktop of the
    # earlier, displayless runs that was still winding down, and drew nowhere (the screen stayed black).
    # Xvfb names the display it took on descriptor 3 once it accepts connections.
    exec 3< <(Xvfb -displayfd 4 -screen 0 1280x900x24 -fbdir "$TESSARON_WORK" -nolisten tcp 4>&1 >/dev/null 2>&1 & echo "pid $!")
    read -r _ xvfb <&3
    read -r -t 60 display <&3 || { echo "FAILED: Xvfb did not start"; exit 1; }
    export DISPLAY=":$display"
    start=$SECONDS
    "$wine" wineboot --init >/dev/null 2>&1
    set +e
    check "the cross-built test suites pass under Wine" test "$TESSARON_SUITES" -eq 0
    echo "Wine prefix made in $((SECONDS - start)) s"
    start=$SECONDS
    "$wine" "$TESSARON_INSTALLER" /S >/dev/null 2>&1
    settle
    echo "Installer ran in $((SECONDS - start)) s"
    program="$WINEPREFIX/drive_c/Program Files/Tessaron Utility"
    check "the installer put tessaron.exe in Program Files" test -f "$program/tessaron.exe"
    check "the installer put the template beside it" test -f "$program/Tessaron Users Template.xlsx"
    check "the Start-menu entry is there" \
        test -n "$(find "$WINEPREFIX/drive_c" -iname "Tessaron Utility.lnk" -print -quit)"
    # The icon made from the logo at build time, in every size Explorer asks for, in both programs and the installer.
    icon_sizes() {
        wrestool -x --type=14 "$1" >"$TESSARON_WORK/icon.ico" 2>/dev/null
        icotool -l "$TESSARON_WORK/icon.ico" 2>/dev/null | sed -n "s/.*--width=\([0-9]*\).*/\1/p" | sort -n | tr "\n" " "
    }
    for exe in "$program/tessaron-utility.exe" "$program/tessaron.exe" "$TESSARON_INSTALLER"; do
        check "$(basename "$exe") holds the icon at 16 to 256 pixels" test "$(icon_sizes "$exe")" = "16 24 32 48 64 128 256 "
    done
    tessaron() { (cd "$TESSARON_WORK/Zoë" && "$wine" "$program/tessaron.exe" "$@"); }
    answers() { # TEXT ARGUMENTS...: tessaron.exe prints a line starting with TEXT
        local expected="$1"; shift
        tessaron "$@" >"$TESSARON_WORK/answer.out" 2>&1 || true
        grep -q "^$expected" "$TESSARON_WORK/answer.out" || { cat "$TESSARON_WORK/answer.out"; return 1; }
    }
    check "the installed tessaron.exe answers --version" answers "tessaron " --version
    check "check create reads a workbook with a non-ASCII name in a non-ASCII folder" \
        answers "The sheet CreateUser passed the check" check create "Übersicht März.xlsx"

    serve() { # CERT: the simulator on port 443 with that certificate
        [[ -z "${simulator:-}" ]] || { kill "$simulator"; wait "$simulator" 2>/dev/null || true; }
        "$TESSARON_SIMULATOR" --address 127.0.0.1 --port 443 --cert "$TESSARON_WORK/certs/$1.pem" \
            --key "$TESSARON_WORK/certs/$1.key" --domain localhost --token-file "$TESSARON_WORK/token.txt" \
            --generate 20,5 >"$TESSARON_WORK/sim-$1.log" 2>&1 &
        simulator=$!
        for _ in $(seq 100); do
            (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null && return 0
            sleep 0.1
        done
        echo "the simulator did not start"; cat "$TESSARON_WORK/sim-$1.log"; return 1
    }
    serve good
    export TESSARON_TOKEN=wine-test-token
    status=0
    tessaron create "Übersicht März.xlsx" --cloud acme --log "Create Log.xlsx" >"$TESSARON_WORK/create.out" 2>&1 ||
        status=$?
    # The sample holds one row the cloud refuses (a user it has already): three created, one failed, status 1.
    check "a Create batch against the simulator creates three users and reports the one refused" \
        grep -q "^Finished: 3 succeeded, 1 failed" "$TESSARON_WORK/create.out" || cat "$TESSARON_WORK/create.out"
    check "and ends with status 1 for the failed row (status $status)" test "$status" -eq 1
    check "the log workbook, read back, holds the four rows with their status" /usr/bin/python3 -c "
import openpyxl, sys
sheet = openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0]
rows = list(sheet.iter_rows(values_only=True))
status = [i for i, name in enumerate(rows[0]) if name and str(name).strip().lower() == \"status\"]
values = [row[status[0]] for row in rows[1:] if any(row)] if status else []
print(\"log statuses:\", values)
sys.exit(0 if len(values) == 4 and len(set(values)) == 2 else 1)" "$TESSARON_WORK/Zoë/Create Log.xlsx"
    for cert in wrongname unknown expired; do
        serve "$cert"
        status=0
        tessaron create "Übersicht März.xlsx" --cloud acme --log "Refused $cert.xlsx" >"$TESSARON_WORK/$cert.out" 2>&1 ||
            status=$?
        check "a server with the $cert certificate is refused (exit $status)" test "$status" -eq 5 ||
            cat "$TESSARON_WORK/$cert.out"
    done

    # Through tinyproxy on loopback, with BasicAuth: the export goes by the proxy (its CONNECT in the log of it),
    # a wrong proxy password is refused (exit 5), and the password lands in no file of the working folder.
    serve good
    printf "Port 8888\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Connect\nBasicAuth wineuser proxy-s3cret\n" \
        >"$TESSARON_WORK/tinyproxy.conf"
    tinyproxy -d -c "$TESSARON_WORK/tinyproxy.conf" >"$TESSARON_WORK/tinyproxy.log" 2>&1 &
    proxy=$!
    for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8888) 2>/dev/null && break; sleep 0.1; done
    status=0
    TESSARON_PROXY_PASSWORD=proxy-s3cret tessaron export-users "Proxied Users.xlsx" --cloud acme \
        --proxy 127.0.0.1:8888 --proxy-user wineuser >"$TESSARON_WORK/proxied.out" 2>&1 || status=$?
    check "an export through tinyproxy with BasicAuth is written (exit $status)" \
        test "$status" -eq 0 -a -f "$TESSARON_WORK/Zoë/Proxied Users.xlsx" || cat "$TESSARON_WORK/proxied.out"
    check "and went by the proxy" grep -q "CONNECT acme.app.localhost:443" "$TESSARON_WORK/tinyproxy.log"
    status=0
    TESSARON_PROXY_PASSWORD=wrong tessaron export-users "Refused Proxy.xlsx" --cloud acme --proxy 127.0.0.1:8888 \
        --proxy-user wineuser >"$TESSARON_WORK/proxy-refused.out" 2>&1 || status=$?
    check "a proxy that refuses the password ends the run with exit 5 (exit $status)" test "$status" -eq 5 ||
        cat "$TESSARON_WORK/proxy-refused.out"
    check "the proxy password is in no file of the working folder" \
        test -z "$(grep -rl --binary-files=text "proxy-s3cret" "$TESSARON_WORK/Zoë")"
    kill "$proxy" "$simulator" 2>/dev/null || true

    documents=$(find -L "$WINEPREFIX/drive_c/users" -maxdepth 2 -iname Documents -print -quit)
    # The window, started as the Start-menu entry starts it, on the virtual display: it makes its folder in the
    # documents (Wine links them into the private HOME) with the template, and shows the form.
    (cd "$program" && "$wine" "$program/tessaron-utility.exe" --menu-start >"$TESSARON_WORK/window.out" 2>&1) &
    window=$!
    for _ in $(seq 600); do
        [[ -f "$documents/Tessaron Utility/Tessaron Users Template.xlsx" ]] && break
        sleep 0.1
    done
    check "started from the Start menu, the window makes Documents\\Tessaron Utility with the template" \
        test -f "$documents/Tessaron Utility/Tessaron Users Template.xlsx"
    # The window mapped on the display, then the orange tile of the logo, a colour nothing else in the form shows,
    # on the screen (32-bit XWD, blue first), each looked for until it is there, for a minute at most.
    mapped() { xwininfo -name "Tessaron Utility" 2>/dev/null | grep -q "Map State: IsViewable"; }
    for _ in $(seq 600); do mapped && break; sleep 0.1; done
    check "the window is mapped on the display" mapped || cat "$TESSARON_WORK/window.out"
    check "the window shows the form with the logo" /usr/bin/python3 -c "
import struct, sys, time
for _ in range(600):
    d = open(sys.argv[1], \"rb\").read()
    h = struct.unpack(\">25I\", d[:100])
    if d[h[0] + h[19] * 12:].count(bytes((0x51, 0x6f, 0xe7))) > 50:
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)" "$TESSARON_WORK/Xvfb_screen0" || cat "$TESSARON_WORK/window.out"
    [[ -z "$TESSARON_SCREEN" ]] || cp "$TESSARON_WORK/Xvfb_screen0" "$TESSARON_SCREEN"
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    wait "$window" 2>/dev/null || true

    # The uninstaller removes the program and leaves the folder of the user.
    "$wine" "$program/Uninstall.exe" /S >/dev/null 2>&1
    settle
    for _ in $(seq 100); do [[ -e "$program/tessaron.exe" ]] || break; sleep 0.1; done
    check "the uninstaller removes the program" test ! -e "$program/tessaron.exe"
    check "and leaves the folder of the user" test -f "$documents/Tessaron Utility/Tessaron Users Template.xlsx"
    kill "$xvfb" 2>/dev/null || true
    echo "$passed passed, $failed failed"
    [[ $failed -eq 0 ]]
'
