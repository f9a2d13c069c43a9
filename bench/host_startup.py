#!/usr/bin/env python3
"""Whole-process time of the host from start to the reply of one (refused) request, against the
floor program that reads one frame and writes a fixed reply. A browser starts the host for every
connection, so this is on the user's path.

The programs are run in rounds, one run of each per round in turn, so that a change in the
machine's load falls on all of them alike; each figure is the median over the rounds. Beside the
wall time, the processor time of each run (user + system, from the kernel's accounting of the
ended child) is given: on a loaded machine it moves far less than the wall time.

usage: host_startup.py BUILD_DIR [RUNS] [--host NAME=BUILD_DIR]...

--host adds the signbridge-host of another build (for example one of an earlier commit) to the
same rounds; its ratio is given against the floor and against BUILD_DIR's host.
"""
import argparse
import os
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import time


def frame(text):
    data = text.encode()
    return struct.pack("<I", len(data)) + data


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_once(argv, payload, env):
    """Wall time and processor time of one run."""
    cpu = children_cpu()
    start = time.perf_counter()
    proc = subprocess.run(argv, input=payload, stdout=subprocess.PIPE, env=env, check=False)
    elapsed = time.perf_counter() - start
    cpu = children_cpu() - cpu
    if len(proc.stdout) < 4:
        sys.exit(f"{argv[0]} gave no reply (exit {proc.returncode})")
    return elapsed, cpu


def host_program(build):
    path = os.path.join(build, "host", "signbridge-host")
    if not os.access(path, os.X_OK):
        sys.exit(f"no host program at {path}")
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("runs", nargs="?", type=int, default=200)
    parser.add_argument("--host", action="append", default=[], metavar="NAME=BUILD_DIR")
    args = parser.parse_args()

    programs = [("floor program", os.path.join(args.build, "bench", "floor_host")),
                ("signbridge-host", host_program(args.build))]
    for entry in args.host:
        name, sep, build = entry.partition("=")
        if not sep or not name or not build:
            sys.exit(f"--host wants NAME=BUILD_DIR, not {entry!r}")
        programs.append((f"host {name}", host_program(build)))

    request = frame('{"id":1,"context":"c","method":"SignDocument","data":{"doc":"QQ=="}}')
    times = {name: [] for name, _ in programs}
    with tempfile.TemporaryDirectory() as config:
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        for _ in range(10):  # warm the page cache
            for _, path in programs:
                run_once([path], request, env)
        for _ in range(args.runs):
            for name, path in programs:
                times[name].append(run_once([path], request, env))

    print(f"startup to first reply, median of {args.runs} interleaved rounds:")
    for index, label in ((0, "wall time"), (1, "processor time")):
        medians = {name: statistics.median(v[index] for v in values) for name, values in times.items()}
        floor = medians["floor program"]
        host = medians["signbridge-host"]
        print(f" {label}")
        for name, _ in programs:
            line = f"  {name:<22} {medians[name] * 1e3:8.3f} ms"
            if name != "floor program":
                line += f"  {medians[name] / floor:5.2f}x floor"
            if name not in ("floor program", "signbridge-host"):
                line += f"  {medians[name] / host:6.3f}x signbridge-host"
            print(line)


if __name__ == "__main__":
    main()
