#!/usr/bin/env python3
"""Start-up: the time from starting the host to the end of its reply to a refused first request
("SignDocument" before a context exists), against the floor program that reads one frame and
writes a fixed reply. A browser starts the host for every session, so this is on the user's path.
A second floor row is the same program loading the shared libraries the host loads (JsonCpp and
the COM run time) without calling them.

Both programs are started alternately, RUNS times each (default 200), in one run of this script;
the figure is the ratio of the medians. Timed to the end of the reply, as the browser sees it (what
a process does after its last reply is not waited for by anybody). Peak resident sets from separate runs through rss_probe.
With --service, a second host row has the default signing service registered, so that the host
loads it at start (its libraries, not the key, which is read at the first signature).

usage: host_startup.py BUILD_DIR [RUNS] [--service]
"""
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


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = args[0]
    runs = int(args[1]) if len(args) > 1 else 200
    request = benchlib.frame({"id": 1, "context": "c", "method": "SignDocument", "data": {"doc": "QQ=="}})
    host = [os.path.join(build, "host", "signbridge-host")]
    floor = [os.path.join(build, "bench", "floor_host")]
    with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as with_service:
        programs = [("floor program", floor, dict(os.environ, XDG_CONFIG_HOME=empty))]
        libraries = os.path.join(build, "bench", "floor_host_libraries")
        if os.path.exists(libraries):
            programs.append(("floor program, host's libraries", [libraries], dict(os.environ, XDG_CONFIG_HOME=empty)))
        programs.append(("signbridge-host", host, dict(os.environ, XDG_CONFIG_HOME=empty)))
        if "--service" in sys.argv and register_default_service(build, with_service):
            programs.append(("signbridge-host, default service", host, dict(os.environ, XDG_CONFIG_HOME=with_service)))
        probe = os.path.join(build, "bench", "rss_probe")
        rss = {}
        for name, argv, env in programs:  # warms the page cache; the peak resident sets
            rss[name] = max(benchlib.run(argv, request, env, probe=probe).peak_rss for _ in range(5))
        times = {name: [] for name, _, _ in programs}
        for i in range(runs):
            order = programs if i % 2 == 0 else list(reversed(programs))
            for name, argv, env in order:
                result = benchlib.run(argv, request, env)
                if result.first_reply is None:
                    sys.exit(f"{name} gave no reply (exit {result.exit_code})")
                times[name].append(result.first_reply)
    base = benchlib.median(times["floor program"])
    print(f"start to the end of the first reply (a refused request), median of {runs}, interleaved:")
    for name, _, _ in programs:
        m = benchlib.median(times[name])
        print(f"  {name:34} {m * 1e3:8.3f} ms  {m / base:5.2f}x  peak RSS {benchlib.mib(rss[name]):5.1f} MiB")


if __name__ == "__main__":
    main()
