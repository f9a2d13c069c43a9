#!/usr/bin/env python3
"""Start-up: the time from starting the host to the end of its reply to a refused first request
("SignDocument" before a context exists), against the floor program that reads one frame and
writes a fixed reply. A browser starts the host for every session, so this is on the user's path.
A second floor row is the same program loading the shared libraries the host loads (JsonCpp and
the COM run time) without calling them.

The programs are run in rounds, one run of each per round in turn (the order reversed every other
round), so that a change in the machine's load falls on all of them alike; each figure is the
median over the rounds. Timed to the end of the reply, as the browser sees it (what a process does
after its last reply is not waited for by anybody). Beside the wall time, the processor time of
each run (user + system, from the kernel's accounting of the ended child) is given: on a loaded
machine it moves far less than the wall time. Peak resident sets from separate runs through
rss_probe. With --service, a further host row has the default signing service registered, so that
the host loads it at start (its libraries, not the key, which is read at the first signature).

usage: host_startup.py BUILD_DIR [RUNS] [--service] [--host NAME=BUILD_DIR]...

--host adds the signbridge-host of another build (for example one of an earlier commit) to the
same rounds; its ratio is given against the floor and against BUILD_DIR's host.
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402


def register_default_service(build, config):
    service = os.path.join(build, "services", "openssl", "libsignbridge-openssl-service.so")
    if not os.path.exists(service):
        return False
    components = os.path.join(config, "signbridge", "components")
    os.makedirs(components, exist_ok=True)
    import ctypes
    clsid = ctypes.CDLL(service).SignbridgeComponentClsid
    clsid.restype = ctypes.c_char_p
    with open(os.path.join(components, "TarvServiceLibrary.TarvService.json"), "w") as f:
        json.dump({"progId": "TarvServiceLibrary.TarvService", "clsid": clsid().decode(), "library": service,
                   "settings": {}}, f)
    return True


def host_program(build):
    path = os.path.join(build, "host", "signbridge-host")
    if not os.access(path, os.X_OK):
        sys.exit(f"no host program at {path}")
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("runs", nargs="?", type=int, default=200)
    parser.add_argument("--service", action="store_true")
    parser.add_argument("--host", action="append", default=[], metavar="NAME=BUILD_DIR")
    args = parser.parse_args()

    request = benchlib.frame({"id": 1, "context": "c", "method": "SignDocument", "data": {"doc": "QQ=="}})
    with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as with_service:
        plain = dict(os.environ, XDG_CONFIG_HOME=empty)
        programs = [("floor program", [os.path.join(args.build, "bench", "floor_host")], plain)]
        libraries = os.path.join(args.build, "bench", "floor_host_libraries")
        if os.path.exists(libraries):
            programs.append(("floor program, host's libraries", [libraries], plain))
        programs.append(("signbridge-host", [host_program(args.build)], plain))
        if args.service and register_default_service(args.build, with_service):
            programs.append(("signbridge-host, default service", [host_program(args.build)],
                             dict(os.environ, XDG_CONFIG_HOME=with_service)))
        for entry in args.host:
            name, sep, build = entry.partition("=")
            if not sep or not name or not build:
                sys.exit(f"--host wants NAME=BUILD_DIR, not {entry!r}")
            programs.append((f"host {name}", [host_program(build)], plain))

        probe = os.path.join(args.build, "bench", "rss_probe")
        rss = {}
        for name, argv, env in programs:  # warms the page cache; the peak resident sets
            rss[name] = max(benchlib.run(argv, request, env, probe=probe).peak_rss for _ in range(5))
        times = {name: [] for name, _, _ in programs}
        for i in range(args.runs):
            order = programs if i % 2 == 0 else list(reversed(programs))
            for name, argv, env in order:
                result = benchlib.run(argv, request, env)
                if result.first_reply is None:
                    sys.exit(f"{name} gave no reply (exit {result.exit_code})")
                times[name].append((result.first_reply, result.cpu))

    print(f"start to the end of the first reply (a refused request), median of {args.runs} interleaved rounds:")
    for index, label in ((0, "wall time"), (1, "processor time")):
        medians = {name: benchlib.median(v[index] for v in values) for name, values in times.items()}
        floor = medians["floor program"]
        host = medians["signbridge-host"]
        print(f" {label}")
        for name, _, _ in programs:
            line = f"  {name:34} {medians[name] * 1e3:8.3f} ms  {medians[name] / floor:5.2f}x"
            if index == 0:
                line += f"  peak RSS {benchlib.mib(rss[name]):5.1f} MiB"
            if name.startswith("host "):
                line += f"  {medians[name] / host:6.3f}x signbridge-host"
            print(line)


if __name__ == "__main__":
    main()
