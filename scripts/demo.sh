#!/usr/bin/env bash
# Tries the utility without a cloud: a demo build that trusts a local test CA and sends every request to
# the local cloud simulator (service domain "localhost", which libcurl resolves to the loopback address),
# the simulator on port 443 with a few hundred users and handsets, and the utility started in demo/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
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
ninja -C build-demo tessaron-utility tessaron-cloudsim tessaron-sample-workbook
cp -f run/NewTessaronLogo.png "$demo/"
build-demo/tools/tessaron-sample-workbook "$demo/Sample Users.xlsx"

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"  # port 443 is privileged
$sudo build-demo/tools/tessaron-cloudsim --address 127.0.0.1 --port 443 --cloud demo --domain localhost \
    --cert "$demo/server.pem" --key "$demo/server.key" --token-file "$demo/token.txt" \
    --generate 300,200 --log "$demo/requests.jsonl" &
simulator=$!
trap '$sudo kill $simulator 2>/dev/null || true' EXIT
sleep 1

echo "Cloud URL: demo    Admin Security Token: demo-token    Input workbook: $demo/Sample Users.xlsx"
cd "$demo"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    xvfb-run -a "$top/build-demo/tessaron-utility"
else
    "$top/build-demo/tessaron-utility"
fi
