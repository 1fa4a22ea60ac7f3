#!/usr/bin/env bash
# Builds the service benchmarks without sanitizers: 1,000 sequential POSTs through our layer and through
# python3-requests against the local simulator, then the masking of secrets in large response texts against a bare
# search. The simulator gets an ECDSA certificate made for this run: an RSA key makes the server's half of every
# handshake the bottleneck, which hides the client's cost.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$top"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DENABLE_SANITIZERS=OFF -DBUILD_BENCHMARKS=ON >/dev/null
ninja -C build-bench -j2 bench_requests bench_masking >/dev/null

certs="$(mktemp -d)"
trap 'rm -rf "$certs"' EXIT
domain="tessaron.com"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 2 \
    -subj "/CN=Tessaron Bench CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -subj "/CN=*.app.$domain" \
    -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:*.app.%s,DNS:*.%s\n' "$domain" "$domain" >"$certs/server.ext"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
    -sha256 -days 2 -extfile "$certs/server.ext" -out "$certs/server.pem" 2>/dev/null

build-bench/bench/service/bench_requests "$certs" bench/service/bench_requests.py "${1:-1000}"
build-bench/bench/service/bench_masking
