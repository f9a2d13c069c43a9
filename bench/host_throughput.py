#!/usr/bin/env python3
"""Requests per second of the host serving a stream of "SignHashDocument" requests in one binary
context through the emulated service (no journal), against the floor program that reads each
frame and writes a fixed reply.

usage: host_throughput.py BUILD_DIR [REQUESTS]
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time


def frame(obj):
    data = json.dumps(obj).encode()
    return struct.pack("<I", len(data)) + data


def run(argv, payload, env, expected_replies):
    start = time.perf_counter()
    proc = subprocess.run(argv, input=payload, stdout=subprocess.PIPE, env=env, check=False)
    elapsed = time.perf_counter() - start
    replies, pos = 0, 0
    out = proc.stdout
    while pos + 4 <= len(out):
        (n,) = struct.unpack_from("<I", out, pos)
        pos += 4 + n
        replies += 1
    if replies != expected_replies:
        sys.exit(f"{argv[0]}: {replies} replies instead of {expected_replies} (exit {proc.returncode})")
    return elapsed


def main():
    build = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    hash_b64 = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="
    requests = [frame({"id": 0, "context": "bench", "method": "CreateBinaryBase64CryptoContext"})]
    requests += [frame({"id": i, "context": "bench", "method": "SignHashDocument", "data": {"hash": hash_b64}})
                 for i in range(1, count + 1)]
    requests.append(frame({"id": count + 1, "context": "bench", "method": "CloseCryptoContext"}))
    payload = b"".join(requests)
    with tempfile.TemporaryDirectory() as config:
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        subprocess.run([os.path.join(build, "tools", "signbridge"), "register", "service",
                        os.path.join(build, "services", "emulator", "libsb_emulator.so")],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        host = run([os.path.join(build, "host", "signbridge-host")], payload, env, count + 2)
        floor = run([os.path.join(build, "bench", "floor_host")], payload, env, count + 2)
    print(f"stream of {count} SignHashDocument requests in one context (emulated service):")
    print(f"  floor program   {count / floor:10.0f} requests/s")
    print(f"  signbridge-host {count / host:10.0f} requests/s")
    print(f"  ratio floor/host {host / floor:6.2f}x (time per request, host over floor)")


if __name__ == "__main__":
    main()
