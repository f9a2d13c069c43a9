"""Helpers shared by the whole-process benchmarks: running a program with its input, timing it to
its first reply or to its end, its peak resident set, medians of interleaved rounds.

Every figure is a ratio against a floor measured in the same run, round by round in turn with the
program it is compared with: on a machine shared with other work, absolute times move with the
load, ratios of programs measured side by side much less.
"""
import json
import os
import statistics
import struct
import subprocess
import tempfile
import threading
import time


def frame(obj):
    """One native messaging frame holding the compact JSON text of `obj`."""
    text = obj if isinstance(obj, bytes) else json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(text)) + text


def frames_in(data):
    """The texts of the frames in `data`."""
    out, pos = [], 0
    while pos + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, pos)
        out.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


class Run:
    """One run of a program: wall time to the end of its first reply frame and to its end, its
    processor time (user and system, with its children's), its peak resident set (bytes), its output
    and exit code."""

    def __init__(self, first_reply, elapsed, cpu, peak_rss, output, exit_code):
        self.first_reply = first_reply
        self.elapsed = elapsed
        self.cpu = cpu
        self.peak_rss = peak_rss
        self.output = output
        self.exit_code = exit_code


def run(argv, stdin=b"", env=None, cwd=None, probe=None):
    """Runs `argv` with `stdin` (bytes, written through a pipe, or a path of a file to read from).
    With `probe` (the path of rss_probe), the program is started through it and its peak resident
    set is its own; without, the peak is what wait4 says, which counts this script's own resident
    set (see rss_probe.cpp)."""
    from_file = isinstance(stdin, str)
    source = open(stdin, "rb") if from_file else subprocess.PIPE
    report = None
    if probe:
        fd, report = tempfile.mkstemp(prefix="sb-rss-")
        os.close(fd)
        argv = [probe, report] + list(argv)
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=source, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            cwd=cwd)
    writer = None
    if not from_file:
        def feed():
            try:
                proc.stdin.write(stdin)
                proc.stdin.close()
            except (BrokenPipeError, OSError):
                pass
        writer = threading.Thread(target=feed)
        writer.start()
    chunks, have, first_reply = [], 0, None
    fd = proc.stdout.fileno()
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        chunks.append(chunk)
        have += len(chunk)
        if first_reply is None and have >= 4:
            head = b"".join(chunks)
            (n,) = struct.unpack_from("<I", head, 0)
            if have >= 4 + n:
                first_reply = time.perf_counter() - start
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if writer:
        writer.join()
    if from_file:
        source.close()
    proc.stdout.close()
    peak = usage.ru_maxrss * 1024
    if report:
        with open(report) as f:
            fields = f.read().split()
        os.unlink(report)
        if fields:
            peak = int(fields[0]) * 1024
    return Run(first_reply, elapsed, usage.ru_utime + usage.ru_stime, peak, b"".join(chunks), proc.returncode)


def median(values):
    return statistics.median(values)


def mib(n):
    return n / float(1 << 20)


def chromium_environment(e2e, build, targets):
    """Builds `targets` in the build folder `build` and gives the browser tests' environment for
    Chromium with the extension of that build (its browser not started yet)."""
    subprocess.run(["cmake", "--build", build, "--target", *targets], check=True, stdout=subprocess.DEVNULL)

    class Args:
        browser = "chromium"
        installed = False
        extension = None
        only = ""
    Args.build = build
    return e2e.Environment(Args)
