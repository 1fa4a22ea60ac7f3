#!/usr/bin/env bash
# Makes the test CA, a server certificate it signs for the simulator's host names, and a self-signed
# certificate for the same names that no client trusts. Test-only keys; run again to renew.
set -euo pipefail
cd "$(dirname "$0")"
domain="${1:-tessaron.com}"
days=36500
san="DNS:*.app.${domain},DNS:*.${domain},DNS:localhost,IP:127.0.0.1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" -subj "/CN=Tessaron Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$work/ca.key" -out ca.pem 2>/dev/null

openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=*.app.${domain}" \
    -keyout server.key -out "$work/server.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
    "$san" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA ca.pem -CAkey "$work/ca.key" -CAcreateserial -CAserial "$work/ca.srl" -sha256 \
    -days "$days" -extfile "$work/server.ext" -out server.pem 2>/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" -subj "/CN=*.app.${domain}" \
    -addext "subjectAltName=$san" -keyout untrusted.key -out untrusted.pem 2>/dev/null
echo "Made ca.pem, server.pem/server.key and untrusted.pem/untrusted.key for ${domain}"
