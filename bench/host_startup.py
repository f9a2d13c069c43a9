#!/usr/bin/env python3
"""Whole-process time of the host from start to the reply of one (refused) request, against the
floor program that reads one frame and writes a fixed reply. A browser starts the host for every
connection, so this is on the user's path.

usage: host_startup.py BUILD_DIR [RUNS]
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def frame(text):
    data = text.encode()
    return struct.pack("<I", len(data)) + data


def measure(argv, payload, runs, env):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run(argv, input=payload, stdout=subprocess.PIPE, env=env, check=False)
        times.append(time.perf_counter() - start)
        if len(proc.stdout) < 4:
            sys.exit(f"{argv[0]} gave no reply (exit {proc.returncode})")
    return statistics.median(times)


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    request = frame('{"id":1,"context":"c","method":"SignDocument","data":{"doc":"QQ=="}}')
    with tempfile.TemporaryDirectory() as config:
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        host = [os.path.join(build, "host", "signbridge-host")]
        floor = [os.path.join(build, "bench", "floor_host")]
        measure(host, request, 10, env)  # warm the page cache
        floor_median = measure(floor, request, runs, env)
        host_median = measure(host, request, runs, env)
    print(f"startup to first reply, median of {runs}:")
    print(f"  floor program   {floor_median * 1e3:8.3f} ms")
    print(f"  signbridge-host {host_median * 1e3:8.3f} ms")
    print(f"  ratio host/floor {host_median / floor_median:6.2f}x")


if __name__ == "__main__":
    main()
