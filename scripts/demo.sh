#!/usr/bin/env bash
# Tries the utility without a cloud: a demo build that trusts a local test CA and sends every request to
# the local cloud simulator (service domain "localhost", which libcurl resolves to the loopback address),
# the simulator on port 443 with a few hundred users and handsets, and the utility started in demo/. The demo
# build's tessaron (build-demo/cli/tessaron) reaches the same simulator while the window is open.
# With no display TESSARON_XVFB=1 starts the window on a virtual display all the same.
# Usage: scripts/demo.sh [--latency MS] [--rate-limit N] [--busy-every K]   (a distant or busy cloud; see
# tools/cloudsim/README.md)
set -euo pipefail
busy=()
while (($#)); do
    case "$1" in
    --latency | --rate-limit | --busy-every)
        if [[ $# -lt 2 || ! "$2" =~ ^[0-9]{1,7}$ ]]; then
            echo "demo: $1 needs a whole number" >&2
            exit 2
        fi
        busy+=("$1" "$2")
        shift 2
        ;;
    *)
        echo "usage: scripts/demo.sh [--latency MS] [--rate-limit N] [--busy-every K]" >&2
        exit 2
        ;;
    esac
done
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "${TESSARON_XVFB:-}" != 1 ]]; then
    echo "No display: the utility is a desktop program and needs a desktop session." >&2
    echo "Run this in a terminal of the desktop, or log in with 'ssh -X' to show it on your own screen." >&2
    exit 1
fi
scripts/setup.sh

demo="$top/demo"
mkdir -p "$demo"
if [[ ! -f "$demo/ca.pem" ]]; then
    # A CA of this machine's own that only the demo build trusts, and the simulator's certificate.
    openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=Tessaron Utility demo CA" \
        -keyout "$demo/ca.key" -out "$demo/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=demo.localhost" \
        -keyout "$demo/server.key" -out "$demo/server.csr" 2>/dev/null
    printf 'subjectAltName=DNS:demo.localhost,DNS:demo.app.localhost\n' > "$demo/server.ext"
    openssl x509 -req -in "$demo/server.csr" -CA "$demo/ca.pem" -CAkey "$demo/ca.key" -CAcreateserial \
        -days 825 -extfile "$demo/server.ext" -out "$demo/server.pem" 2>/dev/null
fi
printf '%s' "demo-token" > "$demo/token.txt"

cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DSERVICE_DOMAIN=localhost -DEXTRA_CA_FILE="$demo/ca.pem" >/dev/null
ninja -C build-demo -j"$(nproc)" tessaron-utility tessaron tessaron-cloudsim tessaron-sample-workbook
cp -f run/NewTessaronLogo.png "$demo/"
build-demo/tools/tessaron-sample-workbook "$demo/Sample Users.xlsx"

# Port 443 is privileged: the simulator needs root.
sudo=""
if [[ $(id -u) -ne 0 ]]; then
    sudo="sudo"
    echo "The simulator listens on port 443, which takes root: sudo may ask for your password."
    if ! sudo -v; then
        echo "demo: sudo gave no root rights, so the simulator cannot listen on port 443. Nothing was started." >&2
        exit 1
    fi
fi
if (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; then
    echo "demo: another program already listens on port 443 of this machine (see: sudo ss -ltnp 'sport = :443')." >&2
    echo "Stop it and start the demo again. Nothing was started." >&2
    exit 1
fi

# Files the simulator writes are made here first, so that they belong to the user even when it runs as root.
rm -f "$demo/requests.jsonl"
: > "$demo/requests.jsonl"
$sudo build-demo/tools/tessaron-cloudsim --address 127.0.0.1 --port 443 --cloud demo --domain localhost \
    --cert "$demo/server.pem" --key "$demo/server.key" --token-file "$demo/token.txt" \
    --generate 300,200 --log "$demo/requests.jsonl" ${busy[@]+"${busy[@]}"} > "$demo/simulator.out" 2>&1 &
simulator=$!
cleanup() {
    $sudo kill "$simulator" 2>/dev/null || true
    wait "$simulator" 2>/dev/null || true
    # Started with sudo, the demo's files go back to the user who asked for it.
    if [[ $(id -u) -eq 0 && -n "${SUDO_UID:-}" ]]; then
        chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$demo" build-demo
    fi
}
trap cleanup EXIT

running() {
    local state
    state=$(ps -o stat= -p "$simulator" 2>/dev/null) && [[ "$state" != Z* ]]
}
for ((tenths = 0; tenths < 150; ++tenths)); do
    grep -q '^Serving' "$demo/simulator.out" && break
    if ! running; then
        echo "demo: the simulator stopped before it listened:" >&2
        sed 's/^/  /' "$demo/simulator.out" >&2
        exit 1
    fi
    sleep 0.1
done
if ! grep -q '^Serving' "$demo/simulator.out"; then
    echo "demo: the simulator did not listen on port 443 within 15 seconds; its output:" >&2
    sed 's/^/  /' "$demo/simulator.out" >&2
    exit 1
fi
cat "$demo/simulator.out"

echo "In the window type:  Cloud URL: demo   Admin Security Token: demo-token   Input Excel File Path: Sample Users.xlsx"
echo "From another terminal, while the window is open:  cd demo && ../build-demo/cli/tessaron export-users Users.xlsx --cloud demo --token-stdin < token.txt"
cd "$demo"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    xvfb-run -a "$top/build-demo/tessaron-utility"
else
    "$top/build-demo/tessaron-utility"
fi
