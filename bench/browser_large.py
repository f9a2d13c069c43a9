#!/usr/bin/env python3
"""A large document through the browser: the time from a page's SignDocument call to its reply,
against an extension page that sends the same request straight to the host with connectNative.

  browser_large.py [BUILD_DIR] [--mb 30] [--rounds 3]

A headless Chromium loads the signbridge extension; the host signs with the default service (RSA
2048). Each round, in turn:
  page API   a page on 127.0.0.1 calls sb.request('SignDocument', {doc}) on an open session:
             page -> content script -> service worker -> native port -> host, and the reply back;
  bare       the extension's own page (options.html) posts the same request on a native port it
             opened itself: the browser's native messaging and the host alone (the floor);
Both measure with performance.now() in their page; the document is made in the page ('QUJD'
repeated, MB megabytes of base64), before the clock starts. The figure is the ratio of the medians.
"""

import json
import os
import statistics
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e  # noqa: E402
import benchlib  # noqa: E402

PAGE = """(async (mb, runs) => {
  const doc = 'QUJD'.repeat(mb * 250000);
  const sb = new SignBridge({timeoutMs: 600000});
  const first = await sb.request('CreateBinaryBase64CryptoContext');
  if (first.data.result !== 0) throw new Error(first.data.error);
  const times = [], host = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const reply = await sb.request('SignDocument', {doc, options: {mimeType: 'application/octet-stream'}});
    times.push(performance.now() - t0);
    if (reply.data.result !== 0) throw new Error(reply.data.error);
    host.push(1000 * (reply.data.tprepare + reply.data.tall));
  }
  sb.disconnect();
  return {times, host};
})(%d, %d)"""

BARE = """(async (mb, runs) => {
  const doc = 'QUJD'.repeat(mb * 250000);
  const port = chrome.runtime.connectNative('org.signbridge.host');
  const waiting = [];
  port.onMessage.addListener((reply) => waiting.shift()(reply));
  port.onDisconnect.addListener(() => { while (waiting.length) waiting.shift()(null); });
  const send = (request) => new Promise((resolve) => { waiting.push(resolve); port.postMessage(request); });
  const first = await send({id: 'b-0', context: 'signbridge', method: 'CreateBinaryBase64CryptoContext'});
  if (!first || first.data.result !== 0) throw new Error(JSON.stringify(first));
  const times = [], host = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const reply = await send({id: 'b-' + (i + 1), context: 'signbridge', method: 'SignDocument',
                              data: {doc, options: {mimeType: 'application/octet-stream'}}});
    times.push(performance.now() - t0);
    if (!reply || reply.data.result !== 0) throw new Error(JSON.stringify(reply));
    host.push(1000 * (reply.data.tprepare + reply.data.tall));
  }
  port.disconnect();
  return {times, host};
})(%d, %d)"""


def main():
    args = list(sys.argv[1:])
    options = {"--mb": 30, "--rounds": 3}
    for name in options:
        if name in args:
            i = args.index(name)
            options[name] = int(args[i + 1])
            del args[i:i + 2]
    mb, rounds = options["--mb"], options["--rounds"]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "default"))
    env = benchlib.chromium_environment(e2e, build,
                                        ["signbridge-host", "signbridge", "sb_openssl_service", "browser_extension"])
    results = {"page API": {"times": [], "host": []}, "bare": {"times": [], "host": []}}
    try:
        env.start_browser()
        env.install_user_manifest()
        env.use_default_service()
        for i in range(rounds):
            order = ("page API", "bare") if i % 2 == 0 else ("bare", "page API")
            for name in order:
                if name == "page API":
                    env.browser.navigate(env.origin + "/test.html")
                    got = env.js(PAGE % (mb, 1), timeout=900)
                else:
                    env.open_extension_page("options.html")
                    got = env.js(BARE % (mb, 1), timeout=900)
                for key in ("times", "host"):
                    results[name][key] += got[key]
                print("  round %d %-9s %8.0f ms (host's own signing %5.0f ms)" % (i + 1, name, got["times"][0],
                                                                                  got["host"][0]), flush=True)
    finally:
        env.close()
    page = statistics.median(results["page API"]["times"])
    bare = statistics.median(results["bare"]["times"])
    print("%d MB of base64 in SignDocument, median of %d interleaved rounds, from the call to the reply:" % (mb, rounds))
    print("  page API (page -> content script -> worker -> host)  %8.0f ms" % page)
    print("  extension page with connectNative (the floor)        %8.0f ms" % bare)
    print("  host's own time in the reply (tprepare + tall)       %8.0f ms" %
          statistics.median(results["page API"]["host"] + results["bare"]["host"]))
    print("  ratio page API / floor                               %8.2fx" % (page / bare))
    return 0


if __name__ == "__main__":
    sys.exit(main())
