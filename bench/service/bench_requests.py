#!/usr/bin/env python3
"""The reference client: requests.post without a session, verifying against the given CA bundle."""
import argparse
import socket
import time

import requests
import urllib3.util.connection

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--host", required=True)
parser.add_argument("--ca", required=True)
parser.add_argument("--token", required=True)
parser.add_argument("--count", type=int, default=1000)
args = parser.parse_args()

original = urllib3.util.connection.create_connection


def to_simulator(address, *rest, **kwargs):
    # Every name reaches the simulator on loopback; TLS still checks the certificate against the name.
    return original(("127.0.0.1", args.port), *rest, **kwargs)


urllib3.util.connection.create_connection = to_simulator

ok = 0
start = time.perf_counter()
for i in range(args.count):
    body = {
        "username": f"py{i}@example.com", "firstName": "Bench", "lastName": "User",
        "email": f"py{i}@example.com", "roles": ["USER"], "deviceGroups": ["Lab A"], "enabled": "True",
        "tempPassword": "False", "isIdpUser": "False", "idpUsername": "nan", "password": "Made-up-pw-1",
    }
    response = requests.post(f"https://{args.host}/api/v1/users", json=body,
                             headers={"Tessaron-Authorization": args.token}, verify=args.ca, timeout=60)
    ok += response.status_code == 200
elapsed = time.perf_counter() - start
print(ok, elapsed)
