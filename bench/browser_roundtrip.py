#!/usr/bin/env python3
"""Browser round trips: time from a page's call into the page API to the resolved promise.

  browser_roundtrip.py [BUILD_DIR] [--runs N]

A headless Chromium loads the signbridge extension and a page on 127.0.0.1; the page measures
with performance.now():
  - open port: "SignHashDocument" on a session whose host is already running (context open);
  - one-shot: the first request of a fresh session, which makes the browser start the host
    ("CreateBinaryBase64CryptoContext"; the session is dropped afterwards);
each the median of N runs (50), for signbridge-host with the emulated service, signbridge-host
with the default service (when built), and the same page talking to echo_host, a program that
writes every frame back.
"""

import json
import os
import statistics
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e  # noqa: E402
import benchlib  # noqa: E402

MEASURE = """(async (runs) => {
  const sb = new SignBridge({timeoutMs: 30000});
  const data = {hash: 'q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA='};
  const open = [], oneShot = [];
  // Warm-up: the first connection also starts the extension's service worker.
  await sb.request('CreateBinaryBase64CryptoContext'); sb.disconnect();
  await new Promise(r => setTimeout(r, 100));
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    await sb.request('CreateBinaryBase64CryptoContext');
    oneShot.push(performance.now() - t0);
    sb.disconnect();
    await new Promise(r => setTimeout(r, 20));
  }
  await sb.request('CreateBinaryBase64CryptoContext');
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const reply = await sb.request('SignHashDocument', data);
    open.push(performance.now() - t0);
    if (reply.data && 'result' in reply.data && reply.data.result !== 0) throw new Error(reply.data.error);
  }
  sb.disconnect();
  return {open, oneShot};
})(%d)"""


def main():
    args = [a for a in sys.argv[1:]]
    runs = 50
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "default"))
    echo = os.path.join(build, "bench", "echo_host")
    env = benchlib.chromium_environment(e2e, build, ["signbridge-host", "signbridge", "sb_emulator", "echo_host"])
    rows = []
    try:
        env.start_browser()
        setups = [("echo host", lambda: env.install_user_manifest(echo)),
                  ("signbridge-host, emulated service", lambda: (env.install_user_manifest(),
                                                                 env.use_emulator(journal=False)))]
        if os.path.exists(env.default_service):
            setups.append(("signbridge-host, default service (RSA 2048)",
                           lambda: (env.install_user_manifest(), env.use_default_service())))
        for name, setup in setups:
            setup()
            env.browser.navigate(env.origin + "/test.html")
            times = env.js(MEASURE % runs, timeout=300)
            rows.append((name, statistics.median(times["open"]), statistics.median(times["oneShot"])))
    finally:
        env.close()
    print("median of %d, milliseconds from the page's call to the resolved promise" % runs)
    print("%-45s %12s %12s" % ("host", "open port", "one-shot"))
    for name, open_port, one_shot in rows:
        print("%-45s %12.2f %12.2f" % (name, open_port, one_shot))
    base = rows[0]
    for name, open_port, one_shot in rows[1:]:
        print("%-45s %11.2fx %11.2fx" % ("ratio to echo: " + name.split(", ")[1], open_port / base[1],
                                         one_shot / base[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
