#!/usr/bin/env python3
"""A stream of "SignHashDocument" requests in one binary context through the emulated service (no
journal), against the floor program that reads each frame and writes a fixed reply, both fed the
same frames from a file and read through a pipe.

ROUNDS rounds (default 5), the two programs in turn within each; the figure is the ratio of the
median times (time per request, host over floor), with each program's peak resident set and its
processor time per request (user and system), which a loaded machine disturbs less. This script
reads the replies as they come: a program that answers slower than the reader reads wakes the
reader for nearly every reply, and pays for the wake-up in its own system time; a faster one
wakes it for a batch of replies.

usage: host_throughput.py BUILD_DIR [REQUESTS] [ROUNDS]
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402


def main():
    build = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    hash_b64 = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="
    requests = [benchlib.frame({"id": 0, "context": "bench", "method": "CreateBinaryBase64CryptoContext"})]
    requests += [benchlib.frame({"id": i, "context": "bench", "method": "SignHashDocument",
                                 "data": {"hash": hash_b64}}) for i in range(1, count + 1)]
    requests.append(benchlib.frame({"id": count + 1, "context": "bench", "method": "CloseCryptoContext"}))
    with tempfile.TemporaryDirectory() as config:
        # Read from a file, so that the floor is not held back by this script writing a pipe.
        payload = os.path.join(config, "frames.bin")
        with open(payload, "wb") as f:
            f.write(b"".join(requests))
        del requests
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        subprocess.run([os.path.join(build, "tools", "signbridge"), "register", "service",
                        os.path.join(build, "services", "emulator", "libsb_emulator.so")],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        probe = os.path.join(build, "bench", "rss_probe")
        programs = [("floor program", [os.path.join(build, "bench", "floor_host")]),
                    ("signbridge-host", [os.path.join(build, "host", "signbridge-host")])]
        times = {name: [] for name, _ in programs}
        cpu = {name: [] for name, _ in programs}
        rss = {name: 0 for name, _ in programs}
        for i in range(rounds):
            for name, argv in (programs if i % 2 == 0 else list(reversed(programs))):
                result = benchlib.run(argv, payload, env, probe=probe)
                replies = benchlib.frames_in(result.output)
                if len(replies) != count + 2:
                    sys.exit(f"{name}: {len(replies)} replies instead of {count + 2} (exit {result.exit_code})")
                if name != "floor program" and b'"result":0' not in replies[count]:
                    sys.exit(f"{name}: the last signature failed: {replies[count][:200]!r}")
                times[name].append(result.elapsed)
                cpu[name].append(result.cpu)
                rss[name] = max(rss[name], result.peak_rss)
    floor = benchlib.median(times["floor program"])
    host = benchlib.median(times["signbridge-host"])
    print(f"stream of {count} SignHashDocument requests in one context (emulated service), "
          f"median of {rounds} interleaved rounds:")
    for name, _ in programs:
        m = benchlib.median(times[name])
        c = benchlib.median(cpu[name])
        print(f"  {name:18} {count / m:10.0f} requests/s  {c / count * 1e6:6.2f} us processor time per request"
              f"  peak RSS {benchlib.mib(rss[name]):5.1f} MiB")
    print(f"  ratio host/floor {host / floor:6.2f}x (time per request), "
          f"{benchlib.median(cpu['signbridge-host']) / benchlib.median(cpu['floor program']):.2f}x (processor time)")


if __name__ == "__main__":
    main()
