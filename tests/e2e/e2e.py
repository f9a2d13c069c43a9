#!/usr/bin/env python3
"""End-to-end tests: a web page in a real headless browser asks for signatures through the
signbridge extension, the browser starts the host, the host calls a signing service.

  e2e.py [--browser chromium|firefox] --build DIR
        host, services and the extension's builds from a build tree (the host manifest in the
        browser's user folder: the Chromium profile's, or ~/.mozilla in a scratch home folder)
  e2e.py [--browser chromium|firefox] --installed
        the host, services, extension builds and browser manifests installed by the package

Chromium is driven over its DevTools protocol (browser.py), Firefox over Marionette (firefox.py);
the extension is the build for that browser (extension/build.py), the Firefox add-on installed
for the run only. Prints one line per case and finally "N passed, M failed, K skipped" (a case that cannot run here
says why and is not counted as passed); exits non-zero on any failure.
"""

import argparse
import base64
import functools
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser  # noqa: E402
from firefox import Firefox  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HOST_NAME = "org.signbridge.host"
PROG_ID = "TarvServiceLibrary.TarvService"
EMULATOR_CLSID = "{5B1D6C1E-7A0B-4F0E-9E1A-3C7E51A0E001}"
DEFAULT_SERVICE_CLSID = "{6D1F4C52-8E0B-4A57-B3C9-2F7E91A04D86}"
E_FAIL = -2147467259
MiB = 1 << 20
SIGNER_NAME = "Иванова Анна Сергеевна"
FIREFOX_ID = "extension@signbridge.org"


class ChromiumFacts:
    """What Chromium says and allows (tests/e2e measured them; see the extension's README)."""
    name = "chromium"
    user_manifest_dir = None  # the profile's NativeMessagingHosts
    system_manifest = "/etc/chromium/native-messaging-hosts/%s.json" % HOST_NAME
    not_found = "Specified native messaging host not found."
    reply_too_large = re.compile(re.escape("Error when communicating with the native messaging host."))
    # The longest request the browser passes on: 64 MiB of JSON.
    request_limit = 64 * MiB


class FirefoxFacts:
    name = "firefox"
    user_manifest_dir = ".mozilla/native-messaging-hosts"  # below the home folder
    system_manifest = "/usr/lib/mozilla/native-messaging-hosts/%s.json" % HOST_NAME
    # The same text when the manifest is missing, broken, or does not admit the add-on.
    not_found = "No such native application %s" % HOST_NAME
    reply_too_large = re.compile(r"Native application tried to send a message of 1048577 bytes, "
                                 r"which exceeds the limit of 1048576 bytes\.")
    # Firefox throws "allocation size overflow" for a message of more than 2^31/12 bytes of JSON.
    request_limit = (1 << 31) // 12


FACTS = {"chromium": ChromiumFacts, "firefox": FirefoxFacts}

TEST_PAGE = """<!doctype html><meta charset="utf-8"><title>signbridge e2e</title>
<script src="/signbridge.js"></script>
<script>
// Runs one request and reports how it settled, as plain data.
window.call = async (method, data, opts) => {
  const sb = window.sb || (window.sb = new SignBridge({extensionWaitMs: 1500}));
  try {
    return {reply: await sb.request(method, data, opts)};
  } catch (e) {
    return {error: {name: e.name, code: e.code, detail: e.detail, message: e.message}};
  }
};
// Runs requests in a row; stops at the first that does not settle with a reply.
window.session = async (steps) => {
  const out = [];
  for (const [method, data, opts] of steps) {
    const r = await window.call(method, data, opts);
    out.push(r);
    if (r.error) break;
  }
  return out;
};
// Runs `count` sessions (create, sign, close) one right after another, alternating between this
// page's SignBridge object and a new one; with `refusedFirst` each begins with a request the host
// refuses before a context exists (after which it ends). Resolves with what went wrong (empty when
// nothing did).
window.backToBack = async (count, refusedFirst) => {
  const wrong = [];
  const steps = [['CreateBinaryBase64CryptoContext'], ['SignDocument', {doc: 'AAAA'}], ['CloseCryptoContext']];
  if (refusedFirst) steps.unshift(['SignHashDocument', {hash: 'AAAA'}]);
  for (let i = 0; i < count; i++) {
    const sb = i % 2 ? new SignBridge() : (window.sb || (window.sb = new SignBridge()));
    for (const [method, data] of steps) {
      try {
        const reply = await sb.request(method, data);
        const wanted = refusedFirst && method === 'SignHashDocument' ? SignBridge.E_FAIL : 0;
        if (reply.data.result !== wanted) wrong.push([i, method, reply.data.error]);
      } catch (e) {
        wrong.push([i, method, e.code]);
        break;
      }
    }
  }
  return wrong;
};
// Starts a session (opens a context and leaves it open) in this page, then in `frames` new frames
// of it, one after another; resolves with how each first request settled: 0, or the error's code
// and message.
window.openSessions = async (frames) => {
  const steps = [['CreateBinaryBase64CryptoContext']];
  const outcome = (r) => r[0].error ? [r[0].error.code, r[0].error.message] : r[0].reply.data.result;
  const out = [outcome(await window.session(steps))];
  for (let i = 0; i < frames; i++) {
    const n = await window.openFrame(location.href);
    out.push(outcome(await window.inOpenFrame(n, {e2eSteps: steps})));
  }
  return out;
};
// In a frame: runs the steps (or the named function of this page) its parent posts and posts the
// results back.
window.addEventListener('message', async (e) => {
  if (!e.data || e.source !== window.parent || !(e.data.e2eSteps || e.data.e2eCall)) return;
  const result = e.data.e2eSteps ? await window.session(e.data.e2eSteps)
                                 : await window[e.data.e2eCall[0]](...e.data.e2eCall[1]);
  e.source.postMessage({e2eResult: result, tag: e.data.tag}, '*');
});
// Frames opened by openFrame, by number.
window.e2eFrames = [];
// Opens url in a new frame of this page; resolves with the frame's number once it has loaded.
window.openFrame = (url, sandbox) => new Promise((resolve) => {
  const frame = document.createElement('iframe');
  if (sandbox) frame.sandbox = sandbox;
  frame.onload = () => resolve(window.e2eFrames.push(frame) - 1);
  frame.src = url;
  document.body.append(frame);
});
// Posts a task ({e2eSteps} or {e2eCall: [name, args]}) to frame number n; resolves with its result.
window.inOpenFrame = (n, task) => new Promise((resolve) => {
  const frame = window.e2eFrames[n];
  const tag = String(Math.random());
  addEventListener('message', function answer(e) {
    if (e.source !== frame.contentWindow || !e.data || e.data.tag !== tag) return;
    removeEventListener('message', answer);
    resolve(e.data.e2eResult);
  });
  frame.contentWindow.postMessage({...task, tag}, '*');
});
// Opens url in a frame of this page, runs the steps there, removes the frame and resolves with the
// steps' results.
window.inFrame = async (url, steps, sandbox) => {
  const n = await window.openFrame(url, sandbox);
  const result = await window.inOpenFrame(n, {e2eSteps: steps});
  window.e2eFrames[n].remove();
  return result;
};
</script>
"""


def extension_id(manifest_path):
    import hashlib
    key = json.load(open(manifest_path))["key"]
    digest = hashlib.sha256(base64.b64decode(key)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


class Server:
    """Serves the page API and the test page on 127.0.0.1."""

    def __init__(self, root):
        handler = functools.partial(_QuietHandler, directory=root)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def rewrite_zip(source, target, replace):
    """Copies the zip archive source to target with the entries in replace ({name: bytes}) replaced."""
    with zipfile.ZipFile(source) as zin, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            zout.writestr(info, replace.get(info.filename, zin.read(info.filename)))


class Environment:
    """A scratch folder with the component registry, the extension copy and the web root."""

    def __init__(self, args):
        self.args = args
        self.facts = FACTS[args.browser]
        self.firefox = args.browser == "firefox"
        self.dir = tempfile.mkdtemp(prefix="sb-e2e-")
        self.config = os.path.join(self.dir, "config")
        self.components = os.path.join(self.config, "signbridge", "components")
        os.makedirs(self.components)
        self.www = os.path.join(self.dir, "www")
        os.makedirs(self.www)
        shutil.copy(os.path.join(ROOT, "extension", "page-api", "signbridge.js"), self.www)
        shutil.copy(os.path.join(ROOT, "extension", "origins.js"), self.www)
        shutil.copy(os.path.join(ROOT, "extension", "requests.js"), self.www)
        for folder in ("demo", "page-api"):
            shutil.copytree(os.path.join(ROOT, "extension", folder), os.path.join(self.www, folder))
        with open(os.path.join(self.www, "test.html"), "w") as f:
            f.write(TEST_PAGE)
        self.server = Server(self.www)
        self.origin = "http://127.0.0.1:%d" % self.server.port
        # The extension's build for this browser, allowing exactly this test's origin (so
        # http://localhost:port is refused).
        builds = args.extension or ("/usr/share/signbridge/extension" if args.installed
                                    else os.path.join(args.build, "extension"))
        settings = json.dumps({"allowedOrigins": [self.origin]}).encode()
        self.profile = os.path.join(self.dir, "profile")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        if self.firefox:
            self.extension = os.path.join(self.dir, "signbridge.xpi")
            rewrite_zip(os.path.join(builds, "firefox", "signbridge.xpi"), self.extension, {"settings.json": settings})
            with zipfile.ZipFile(self.extension) as z:
                self.extension_id = json.loads(z.read("manifest.json"))["browser_specific_settings"]["gecko"]["id"]
            # A fixed internal address of the add-on, so that its pages can be opened.
            self.addon_uuid = str(uuid.uuid4())
            self.user_manifest = os.path.join(self.home, self.facts.user_manifest_dir, HOST_NAME + ".json")
        else:
            self.extension = os.path.join(self.dir, "extension")
            shutil.copytree(os.path.join(builds, "chromium"), self.extension)
            with open(os.path.join(self.extension, "settings.json"), "wb") as f:
                f.write(settings)
            self.extension_id = extension_id(os.path.join(self.extension, "manifest.json"))
            self.user_manifest = os.path.join(self.profile, "NativeMessagingHosts", HOST_NAME + ".json")
        self.journal = os.path.join(self.dir, "journal.jsonl")
        # Firefox reads the user's host manifests below HOME; Chromium below its profile. The scripted
        # pinentry stand-in answers the default service's dialogs (tests/pinentry_standin.cpp); DISPLAY
        # gives the service a session to ask in (the stand-in never opens it).
        self.pinentry_script = os.path.join(self.dir, "pinentry-script")
        self.pinentry_record = os.path.join(self.dir, "pinentry-record")
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.config, SB_PINENTRY_SCRIPT=self.pinentry_script,
                        SB_PINENTRY_RECORD=self.pinentry_record, DISPLAY=":99")
        if self.firefox:
            self.env["HOME"] = self.home
        if args.installed:
            self.host = "/usr/bin/signbridge-host"
            self.emulator = "/usr/lib/signbridge/libsb_emulator.so"
            self.default_service = "/usr/lib/signbridge/libsignbridge-openssl-service.so"
        else:
            self.host = os.path.join(args.build, "host", "signbridge-host")
            self.emulator = os.path.join(args.build, "services", "emulator", "libsb_emulator.so")
            self.default_service = os.path.join(args.build, "services", "openssl",
                                                "libsignbridge-openssl-service.so")
        self.pinentry = None if args.installed else os.path.join(args.build, "tests", "sb_pinentry_standin")
        # A signing key and its self-signed certificate for the default service.
        self.key = os.path.join(self.dir, "signer.key")
        self.certificate = os.path.join(self.dir, "signer.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                        "-out", self.certificate, "-utf8", "-subj", "/CN=%s/O=signbridge e2e" % SIGNER_NAME,
                        "-days", "2"], check=True, capture_output=True)
        self.browser = None

    # --- browser side -------------------------------------------------------------------------
    def start_browser(self):
        log = os.path.join(self.dir, self.facts.name + ".log")
        if self.firefox:
            self.browser = Firefox(env=self.env, profile=self.profile, log_path=log, prefs={
                "extensions.webextensions.uuids": json.dumps({self.extension_id: self.addon_uuid})})
            installed = self.browser.install_addon(self.extension)
            expect(installed == self.extension_id, "the add-on carries its ID", installed)
            self.browser.navigate(self.origin + "/test.html")
        else:
            self.browser = Browser(self.extension, env=self.env, user_data_dir=self.profile, log_path=log)
            self.browser.open_page(self.origin + "/test.html")

    def open_extension_page(self, page):
        """Opens one of the extension's own pages in the current tab."""
        if self.firefox:
            self.browser.open_privileged("moz-extension://%s/%s" % (self.addon_uuid, page))
        else:
            self.browser.navigate("chrome-extension://%s/%s" % (self.extension_id, page))

    def other_tab(self, url):
        """A tab of its own for the block (see Browser.other_tab); url may be one of the extension's
        own pages (a name such as "options.html")."""
        if "://" not in url:
            if self.firefox:
                return self.browser.other_tab("moz-extension://%s/%s" % (self.addon_uuid, url), privileged=True)
            url = "chrome-extension://%s/%s" % (self.extension_id, url)
        return self.browser.other_tab(url)

    def set_allowed_origins(self, origins):
        """Sets the user's list of allowed origins, as the options page does (None: back to the
        shipped list), from an extension page in a tab of its own; the current page stays open."""
        with self.other_tab("options.html"):
            self.js("""(async (origins) => {
                if (origins === null) await chrome.storage.local.remove('allowedOrigins');
                else await chrome.storage.local.set({allowedOrigins: origins});
                return true; })(%s)""" % json.dumps(origins))

    def js(self, expression, timeout=60):
        return self.browser.evaluate(expression, timeout=timeout)

    def session(self, steps, timeout=90):
        return self.js("window.session(%s)" % json.dumps(steps), timeout=timeout)

    # --- host registration --------------------------------------------------------------------
    def install_user_manifest(self, path=None):
        if path is None and not self.args.installed:
            # The way a user registers the host: for Chromium into this profile's folder, for
            # Firefox where it reads it for this (scratch) home folder.
            tool = os.path.join(self.args.build, "tools", "signbridge")
            where = [] if self.firefox else ["--dir", os.path.dirname(self.user_manifest)]
            out = subprocess.run([tool, "install-browser", "--browser", self.facts.name, "--host", self.host] + where,
                                 check=True, capture_output=True, text=True, env=self.env).stdout
            expect(self.user_manifest in out, "install-browser wrote the manifest the browser reads", out)
            return
        os.makedirs(os.path.dirname(self.user_manifest), exist_ok=True)
        manifest = {"name": HOST_NAME, "description": "signbridge signing host", "path": path or self.host,
                    "type": "stdio"}
        if self.firefox:
            manifest["allowed_extensions"] = [self.extension_id]
        else:
            manifest["allowed_origins"] = ["chrome-extension://%s/" % self.extension_id]
        with open(self.user_manifest, "w") as f:
            json.dump(manifest, f)

    def remove_user_manifest(self):
        if os.path.exists(self.user_manifest):
            os.remove(self.user_manifest)

    # --- signing service ----------------------------------------------------------------------
    def use_emulator(self, script=None, journal=True):
        """Registers the emulator for the user with the given script (and a fresh journal)."""
        if os.path.exists(self.journal):
            os.remove(self.journal)
        settings = {}
        if script is not None:
            settings["script"] = script
        if journal:
            settings["journal"] = self.journal
        self._register({"progId": PROG_ID, "clsid": EMULATOR_CLSID, "library": self.emulator,
                        "settings": settings})

    def use_default_service(self, consent="allow"):
        """Registers the default service for the user, with the test key. The signing cases sign with
        the policy's consent; "ask" asks through the pinentry stand-in."""
        settings = {"key": {"source": "pem", "keyFile": self.key, "certificateFile": self.certificate},
                    "consent": consent}
        if consent == "ask":
            settings["pinentry"] = self.pinentry
        self._register({"progId": PROG_ID, "clsid": DEFAULT_SERVICE_CLSID, "library": self.default_service,
                        "settings": settings})

    def script_pinentry(self, answers):
        """The stand-in's answers, one line per dialog; the record of what it showed starts anew."""
        with open(self.pinentry_script, "w") as f:
            f.write(answers)
        if os.path.exists(self.pinentry_record):
            os.remove(self.pinentry_record)

    def pinentry_dialogs(self):
        if not os.path.exists(self.pinentry_record):
            return []
        with open(self.pinentry_record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def _register(self, entry):
        with open(os.path.join(self.components, PROG_ID + ".json"), "w") as f:
            json.dump(entry, f)

    def journal_calls(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        if self.browser:
            self.browser.close()
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def expect(condition, message, *details):
    if not condition:
        raise AssertionError(message + ("" if not details else ": " + " | ".join(repr(d)[:400] for d in details)))


def replies_ok(results, count):
    expect(len(results) == count and all("reply" in r for r in results), "every request gets a reply", results)
    for r in results:
        expect(r["reply"]["data"]["result"] == 0, "result 0", r)
    return [r["reply"]["data"] for r in results]


def wait_for(condition, what, timeout=20):
    """Waits until condition() is true (checking every 50 ms), at most timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited %s s in vain: %s" % (timeout, what))
        time.sleep(0.05)


def host_processes(host):
    out = subprocess.run(["pgrep", "-f", "-x", host + "( .*)?"], capture_output=True, text=True)
    return [p for p in out.stdout.split()]


# ------------------------------------------------------------------------------------------
# Cases. Each gets the environment with a browser whose page is loaded.

def case_binary_session(env):
    """create, sign a document with verification, sign a hash, close: one port, one host process."""
    env.use_emulator()
    doc = base64.b64encode("Договор № 7".encode("utf-8")).decode()
    results = env.session([
        ["CreateBinaryBase64CryptoContext"],
        ["SignDocument", {"doc": doc, "options": {"certificate": "MIIC", "mimeType": "application/pdf"}}],
        ["SignHashDocument", {"hash": "q83vEjRWeJA=", "options": {"certificate": "MIIC"}}],
        ["CloseCryptoContext"],
    ])
    data = replies_ok(results, 4)
    expect(data[1]["signature"] and all(k in data[1] for k in ("tprepare", "tsign", "tverify", "tall")),
           "SignDocument reply has the signature and the times", data[1])
    expect(data[2]["signature"] and "tsign" not in data[2], "SignHashDocument reply", data[2])
    calls = env.journal_calls()
    methods = [c["method"] for c in calls]
    expect(methods.count("Connect") == 1, "the whole session ran in one host process", methods)
    for wanted in ("CreateBinaryContext", "SignData", "VerifyData", "SignHash", "VerifyHash", "CloseContext"):
        expect(wanted in methods, "service saw " + wanted, methods)
    sign = next(c for c in calls if c["method"] == "SignData")
    expect(sign["args"][0]["text"] == doc and sign["args"][1]["text"] == "application/pdf",
           "document and options reach the service unchanged", sign["args"][:2])
    # The host ended after the close: the next request starts a new process.
    again = env.session([["CreateBinaryBase64CryptoContext"], ["CloseCryptoContext"]])
    replies_ok(again, 2)
    expect([c["method"] for c in env.journal_calls()].count("Connect") == 2, "a new session starts a new host")


def case_xml_session(env):
    env.use_emulator()
    xml = '<?xml version="1.0"?><doc><p Id="a">text</p></doc>'
    xslt = '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"/>'
    results = env.session([
        ["CreateXmlCryptoContext"],
        ["SignDocumentWithTransform", {"doc": xml, "xslt": xslt,
                                       "options": {"elementUri": "#a", "documentTitle": "Заявление",
                                                   "certificate": "MIIC"}}],
        ["CloseCryptoContext"],
    ])
    data = replies_ok(results, 3)
    expect(data[1]["signature"], "XML signature returned", data[1])
    calls = env.journal_calls()
    sign = next(c for c in calls if c["method"] == "SignXml")
    expect(sign["args"][0]["text"] == xml and sign["args"][1]["text"] == "#a", "XML inputs reach the service", sign)
    titles = [c["args"][1]["text"] for c in calls
              if c["method"] == "SetParameter" and c["args"][0]["text"] == "TarvTitleDocument"]
    expect(titles == ["Заявление"], "option text arrives as UTF-8", titles)
    expect("VerifyXml" in [c["method"] for c in calls], "signature verified")


def case_service_error(env):
    """A COM error with a description reaches the page as the host's reply; the session goes on."""
    env.use_emulator({"SignData": [{"hresult": "0x80090016", "description": "Ключ не найден"}, {}]})
    results = env.session([
        ["CreateBinaryBase64CryptoContext"],
        ["SignDocument", {"doc": "AAAA"}],
        ["SignDocument", {"doc": "AAAA"}],
        ["CloseCryptoContext"],
    ])
    expect(len(results) == 4 and all("reply" in r for r in results), "every request answered", results)
    failed = results[1]["reply"]["data"]
    expect(failed["result"] == E_FAIL and failed["error"] == "COM ERROR: Ключ не найден",
           "the service's error text reaches the page", failed)
    expect(results[2]["reply"]["data"]["result"] == 0, "the same session signs afterwards", results[2])
    # With rejectOnFailure the same reply rejects the promise with the host's text.
    env.use_emulator({"CreateBinaryContext": {"hresult": "0x80004005", "description": "Токен не вставлен"}})
    r = env.js("""(async () => { const s = new SignBridge({rejectOnFailure: true});
        try { await s.request('CreateBinaryBase64CryptoContext'); return 'resolved'; }
        catch (e) { return {code: e.code, message: e.message, result: e.reply.data.result}; }
        finally { s.dispose(); } })()""")
    expect(r == {"code": "SIGNING_FAILED", "message": "COM ERROR: Токен не вставлен", "result": E_FAIL},
           "a failure reply rejects when asked to", r)


def case_large_document(env):
    """A 48 MB document travels page -> extension -> host and is signed and verified (in Firefox
    about 35 s on a 2-core machine: it writes a request into the host's pipe slowly)."""
    size = 48 * 1000 * 1000
    if os.path.exists(env.default_service):
        env.use_default_service()
        options = "{mimeType: 'application/octet-stream', certificate: %s}" % json.dumps(open(env.certificate).read())
    else:
        env.use_emulator(journal=False)
        options = "{certificate: 'MIIC'}"
    started = time.monotonic()
    r = env.js("""(async () => {
        const doc = 'QUJD'.repeat(%d);
        const out = await window.session([['CreateBinaryBase64CryptoContext'],
            ['SignDocument', {doc, options: %s}, {timeoutMs: 400000}], ['CloseCryptoContext']]);
        return out; })()""" % (size // 4, options), timeout=420)
    data = replies_ok(r, 3)
    expect(data[1]["signature"] and "tverify" in data[1], "the document was signed and verified", data[1])
    return "%.1f s for the 48 MB request" % (time.monotonic() - started)


def case_long_texts_in_parts(env):
    """Long texts go from the content script to the worker in parts and reach the host as the page
    sent them: a character outside the basic plane where a part would end, two long texts in one
    request (the emulator signs a hash with the hash itself, decoded as the host decodes request
    texts)."""
    env.use_emulator({"SignHash": {"signature": {"echo": "hash"}}}, journal=False)
    part = 256 * 1024
    hash_text = "a" * (part - 1) + "\U00010000" + "Ж" * 1000 + "b" * part + "\U00010000"
    r = env.js("""(async (hash, extra) => window.session([['CreateBinaryBase64CryptoContext'],
        ['SignHashDocument', {hash, extra}], ['CloseCryptoContext']]))(%s, %s)""" %
               (json.dumps(hash_text), json.dumps("c" * (part + 1))))
    data = replies_ok(r, 3)
    expected = hash_text.encode("utf-8").decode("cp1251")
    expect(data[1]["signature"] == expected, "the long text arrived whole",
           len(data[1]["signature"]), len(expected))


def case_reply_too_large(env):
    """Replies of exactly 1 MiB arrive; one byte more fails the port; the page is told and can go on."""
    # The emulator signs a hash with the hash itself, so a hash of n letters gets the reply
    # {"context":"c","data":{"result":0,"signature":"AAA…"},"id":"r"} of n + envelope bytes.
    env.use_emulator({"SignHash": {"signature": {"echo": "hash"}}}, journal=False)
    envelope = len('{"context":"c","data":{"result":0,"signature":""},"id":"r"}')
    r = env.js("""(async (lengths) => {
        if (!await new SignBridge().isAvailable()) return 'no extension';
        const answers = [];
        const got = (id) => new Promise((resolve) => addEventListener('message', function seen(e) {
          if (e.source !== window || !e.data || e.data.channel !== 'signbridge-extension') return;
          const m = e.data;
          if ((m.type === 'reply' && m.reply.id === id) || (Array.isArray(m.ids) && m.ids.includes(id))) {
            removeEventListener('message', seen);
            resolve(m.type === 'reply' ? {length: JSON.stringify(m.reply).length} : {code: m.code, message: m.message});
          }
        }));
        const send = (request) => { const answer = got(request.id);
          postMessage({channel: 'signbridge-page', type: 'request', request}, location.origin); return answer; };
        for (const n of lengths) {
          await send({id: 'create', context: 'c', method: 'CreateBinaryBase64CryptoContext'});
          answers.push(await send({id: 'r', context: 'c', method: 'SignHashDocument', data: {hash: 'A'.repeat(n)}}));
          postMessage({channel: 'signbridge-page', type: 'close'}, location.origin);
          await new Promise((r) => setTimeout(r, 200));
        }
        return answers; })(%s)""" % json.dumps([MiB - envelope, MiB - envelope + 1]))
    expect(isinstance(r, list) and r[0] == {"length": MiB}, "a reply of exactly 1 MiB arrives", r)
    expect(r[1].get("code") == "HOST_COMMUNICATION" and env.facts.reply_too_large.fullmatch(r[1]["message"]),
           "a reply one byte longer fails with the browser's own text", r[1])
    # With the page API, and the next request starts a fresh host process.
    env.use_emulator({"SignHash": {"signature": {"repeat": "AB", "count": 600000}}}, journal=False)
    results = env.session([["CreateBinaryBase64CryptoContext"], ["SignHashDocument", {"hash": "AAAA"}]])
    expect(len(results) == 2 and results[1].get("error", {}).get("code") == "HOST_COMMUNICATION",
           "over-limit reply rejected", results)
    env.use_emulator()
    replies_ok(env.session([["CreateBinaryBase64CryptoContext"], ["CloseCryptoContext"]]), 2)


def case_request_too_large(env):
    """Over the browser's limit the browser throws inside the extension; the page is answered, not
    left waiting, and the session goes on."""
    env.use_emulator(journal=False)
    # The request's JSON: {"id":"…","context":"signbridge","method":"SignDocument","data":{"doc":"…"}}
    r = env.js("""(async () => {
        const out = await window.session([['CreateBinaryBase64CryptoContext'],
            ['SignDocument', {doc: 'A'.repeat(%d)}, {timeoutMs: 300000}]]);
        out.push(await window.call('CloseCryptoContext'));
        return out.map(x => x.error ? x.error.code : x.reply.data.result); })()""" % (env.facts.request_limit + 16),
               timeout=320)
    if env.facts.name == "firefox" and r == [0, 0, 0]:
        # Firefox's limit is not fixed: the same build has also passed a request of this size on to
        # the host (extension/README.md). Answered and the session still usable is the contract.
        return "Firefox passed the request on this time; the host answered it"
    expect(r == [0, "REQUEST_TOO_LARGE", 0], "oversized request rejected, session usable", r)


def case_host_not_installed(env):
    if os.path.exists(env.facts.system_manifest):
        return "skipped: the host is installed for every user on this machine"
    env.remove_user_manifest()
    try:
        r = env.js("window.call('CreateBinaryBase64CryptoContext')")
        expect(r.get("error", {}).get("code") == "HOST_NOT_FOUND"
               and r["error"]["detail"] == env.facts.not_found, "host not found", r)
    finally:
        env.install_user_manifest()


def case_host_exited(env):
    """A host that ends without replying: the page is told, and the next request starts anew."""
    dead = os.path.join(env.dir, "dead-host.sh")
    with open(dead, "w") as f:
        f.write("#!/bin/sh\nsleep 0.3\nexit 3\n")  # ends without a reply, after the request arrived
    os.chmod(dead, 0o755)
    env.install_user_manifest(dead)
    try:
        r = env.js("window.call('CreateBinaryBase64CryptoContext')")
        expect(r.get("error", {}).get("code") == "HOST_EXITED"
               and r["error"]["detail"] == "Native host has exited.", "host exit reported", r)
    finally:
        env.install_user_manifest()
    env.use_emulator({"SignData": {"delayMs": 1500}}, journal=False)
    r = env.js("""(async () => { const a = await window.session([['CreateBinaryBase64CryptoContext'],
        ['SignDocument', {doc: 'AAAA'}, {timeoutMs: 300}]]);
        const b = await window.call('SignDocument', {doc: 'AAAA'});
        window.sb.disconnect();
        return a.concat([b]).map(x => x.error ? x.error.code : x.reply.data.result); })()""")
    expect(r == [0, "TIMEOUT", 0], "a timed-out request rejects; the late reply is dropped", r)


def case_back_to_back_sessions(env):
    """Sessions one right after another (create, sign, close), alternating between one SignBridge
    object and a new one: the first request after a close starts a new host every time and never
    reaches the one that is ending; in the page alone, then in the page and two frames at once, then
    after a first request that the host refuses (it ends after that, too)."""
    env.use_emulator(journal=False)
    count = 25
    r = env.js("window.backToBack(%d)" % count, timeout=180)
    expect(r == [], "%d sessions in a row in the page" % count, r)
    count = 12
    r = env.js("""(async (count) => {
        const frames = [await window.openFrame(location.href), await window.openFrame(location.href)];
        const results = await Promise.all([window.backToBack(count),
            ...frames.map((n) => window.inOpenFrame(n, {e2eCall: ['backToBack', [count]]}))]);
        frames.forEach((n) => window.e2eFrames[n].remove());
        return results; })(%d)""" % count, timeout=300)
    expect(r == [[], [], []], "%d sessions in a row in the page and in two frames at once each" % count, r)
    r = env.js("window.backToBack(%d, true)" % count, timeout=180)
    expect(r == [], "%d sessions in a row, each after a refused first request" % count, r)


def case_origin_first(env):
    """The extension writes the page's origin ahead of the page's own texts: a request whose text
    breaks the host's reading after the page's own members (a lone surrogate, nesting deeper than
    the host reads) is never signed without the origin. Members named by numbers, which JavaScript
    keeps ahead of all others, are refused."""
    env.use_emulator()
    deep = "[" * 100 + "]" * 100
    breakers = [("a lone surrogate", "'\\ud800'"), ("nesting too deep", deep)]
    for what, value in breakers:
        env.use_emulator()
        r = env.js("""(async () => window.session([['CreateBinaryBase64CryptoContext'],
            ['SignDocument', {doc: 'AAAA', note: %s, options: {mimeType: 'text/plain'}}],
            ['CloseCryptoContext']]))()""" % value)
        calls = env.journal_calls()
        origins = [c["args"][1]["text"] for c in calls
                   if c["method"] == "SetParameter" and c["args"][0]["text"] == "TarvOrigin"]
        signed = [c for c in calls if c["method"] == "SignData"]
        expect(not signed or origins == [env.origin], "never signed without the origin: " + what, r, calls)
    r = env.js("""(async () => [await window.call('SignDocument', {0: '\\ud800', doc: 'AAAA'}),
        await window.call('SignDocument', {doc: 'AAAA', options: {7: 'x'}})])()""")
    expect([x.get("error", {}).get("code") for x in r] == ["BAD_REQUEST", "BAD_REQUEST"]
           and "named by numbers" in r[0]["error"]["message"], "members named by numbers are refused", r)


def case_origin_removed(env):
    """Taking an origin off the list reaches its open pages: a request waiting in its session is
    answered ORIGIN_NOT_ALLOWED at once and its host ends; its next request is refused without a
    reload; allowed again, the same page works again."""
    env.use_emulator({"SignData": {"delayMs": 60000}})
    env.js("""(window.waiting = window.session([['CreateBinaryBase64CryptoContext'], ['SignDocument', {doc: 'AAAA'}]]),
               true)""")
    wait_for(lambda: "SignData" in [c["method"] for c in env.journal_calls()], "the request reached the service")
    try:
        env.set_allowed_origins(["http://localhost:%d" % env.server.port])
        r = env.js("window.waiting", timeout=30)
        expect(len(r) == 2 and r[0]["reply"]["data"]["result"] == 0
               and r[1].get("error", {}).get("code") == "ORIGIN_NOT_ALLOWED"
               and "was removed" in r[1]["error"]["message"] and env.origin in r[1]["error"]["message"],
               "the waiting request is answered at once", r)
        wait_for(lambda: not host_processes(env.host), "the session's host ended")
        r = env.js("window.call('CreateBinaryBase64CryptoContext')")
        expect(r.get("error", {}).get("code") == "ORIGIN_NOT_ALLOWED"
               and "is not allowed" in r["error"]["message"], "a new session of the page is refused", r)
        expect([c["method"] for c in env.journal_calls()].count("Connect") == 1, "no second host was started",
               env.journal_calls())
    finally:
        env.set_allowed_origins(None)
    env.use_emulator()
    replies_ok(env.session([["CreateBinaryBase64CryptoContext"], ["CloseCryptoContext"]]), 2)


def case_host_limits(env):
    """A tab may have 4 hosts running and an origin 8; one more is refused with TOO_MANY_HOSTS, and a
    session that ends makes room at once."""
    env.use_emulator(journal=False)
    url = env.origin + "/test.html"
    r = env.js("window.openSessions(4)")
    expect(r[:4] == [0, 0, 0, 0] and r[4][0] == "TOO_MANY_HOSTS" and r[4][1].startswith("This tab already has 4 "),
           "the fifth host of a tab is refused", r)
    r = env.js("""(async () => [await window.call('CloseCryptoContext'),
        await window.inOpenFrame(3, {e2eSteps: [['CreateBinaryBase64CryptoContext']]})])()""")
    expect(r[0]["reply"]["data"]["result"] == 0 and r[1][0]["reply"]["data"]["result"] == 0,
           "a closed session makes room at once", r)
    with env.other_tab(url):
        r = env.js("window.openSessions(3)")
        expect(r == [0, 0, 0, 0], "another tab of the origin has hosts of its own", r)
        with env.other_tab(url):
            r = env.js("window.openSessions(0)")
            expect(r[0][0] == "TOO_MANY_HOSTS" and r[0][1].startswith("The pages of %s already have 8 " % env.origin),
                   "the ninth host of an origin is refused", r)


def case_origin_not_allowed(env):
    """A page from an origin outside the list gets a refusal; the host is never started."""
    env.use_emulator()
    other = "http://localhost:%d/test.html" % env.server.port
    env.browser.navigate(other)
    try:
        r = env.js("window.call('CreateBinaryBase64CryptoContext')")
        expect(r.get("error", {}).get("code") == "ORIGIN_NOT_ALLOWED", "refused", r)
        # The message itself says which origin was refused and where to allow it.
        message = r["error"]["message"]
        way = "about:addons" if env.firefox else "chrome://extensions"
        expect("http://localhost:%d " % env.server.port in message and "options page" in message and way in message,
               "the refusal names the origin and how to allow it in this browser", message)
        expect(env.journal_calls() == [], "nothing reached the host", env.journal_calls())
    finally:
        env.browser.navigate(env.origin + "/test.html")


def case_frames(env):
    """A page in a frame is served when its own origin is allowed, whatever the top page's origin; a
    sandboxed frame, whose origin is opaque, is refused at once."""
    env.use_emulator(journal=False)
    steps = [["CreateBinaryBase64CryptoContext"], ["CloseCryptoContext"]]
    allowed = env.origin + "/test.html"
    other = "http://localhost:%d/test.html" % env.server.port
    cases = [
        # top page, framed page, sandbox attribute, expected outcome in the frame, a word of its message
        (allowed, allowed, "", "served", ""),
        (other, allowed, "", "served", ""),
        (allowed, other, "", "ORIGIN_NOT_ALLOWED", "http://localhost:%d " % env.server.port),
        (allowed, allowed, "allow-scripts", "ORIGIN_NOT_ALLOWED", "sandboxed frames"),
    ]
    try:
        for top, framed, sandbox, wanted, says in cases:
            env.browser.navigate(top)
            r = env.js("window.inFrame(%s, %s, %s)" % (json.dumps(framed), json.dumps(steps), json.dumps(sandbox)))
            if wanted == "served":
                replies_ok(r, 2)
            else:
                error = r[0].get("error", {})
                # A frame the extension cannot reach would end as EXTENSION_MISSING after the wait for
                # the extension; the refusal's own code shows it was judged at once.
                expect(error.get("code") == wanted and says in error["message"],
                       "a frame is judged by its own origin", top, framed, sandbox, r)
    finally:
        env.browser.navigate(env.origin + "/test.html")


def case_requests_without_id(env):
    """A page that posts requests the host could not answer (no id, an id of another kind, no
    context) gets nothing started; the next requests of the page are answered as usual, and one
    with timeoutMs 0 settles when the host ends without a reply."""
    env.use_emulator()
    r = env.js("""(async () => {
        const seen = [];
        addEventListener('message', (e) => {
          if (e.source === window && e.data && e.data.channel === 'signbridge-extension' && e.data.type !== 'pong')
            seen.push(e.data);
        });
        if (!await new SignBridge().isAvailable()) return 'no extension';
        const raw = (request) => postMessage({channel: 'signbridge-page', type: 'request', request}, location.origin);
        raw({context: 'c', method: 'CreateBinaryBase64CryptoContext'});
        raw({id: null, context: 'c', method: 'CreateBinaryBase64CryptoContext'});
        raw({id: {n: 1}, context: 'c', method: 'CreateBinaryBase64CryptoContext'});
        raw({id: NaN, context: 'c', method: 'CreateBinaryBase64CryptoContext'});
        raw({id: 'no-context', method: 'CreateBinaryBase64CryptoContext'});
        raw('not an object');
        await new Promise((r) => setTimeout(r, 500));
        return seen.map((m) => [m.type, m.ids, m.code]); })()""")
    expect(r == [["failed", ["no-context"], "BAD_REQUEST"]], "only the request with an id is answered", r)
    expect(env.journal_calls() == [], "no host was started for them", env.journal_calls())
    # The same page goes on: its session is answered as usual.
    replies_ok(env.session([["CreateBinaryBase64CryptoContext"], ["CloseCryptoContext"]]), 2)
    # A host that ends without replying: the request is failed even without a time limit.
    dead = os.path.join(env.dir, "dead-host.sh")
    with open(dead, "w") as f:
        f.write("#!/bin/sh\nsleep 0.3\nexit 3\n")
    os.chmod(dead, 0o755)
    env.install_user_manifest(dead)
    try:
        r = env.js("""Promise.race([window.call('CreateBinaryBase64CryptoContext', undefined, {timeoutMs: 0}),
                                    new Promise((r) => setTimeout(() => r('never settled'), 8000))])""")
        expect(isinstance(r, dict) and r.get("error", {}).get("code") == "HOST_EXITED", "settled", r)
    finally:
        env.install_user_manifest()


def case_request_bookkeeping(env):
    """The extension's check of a page's request and its table of waiting requests, run by its own
    code in the browser over requests of every shape."""
    r = env.js("""(async () => {
        await import('/requests.js');
        const { requestProblem, PendingRequests } = globalThis.SignBridgeRequests;
        const shapes = [
          // request, accepted
          [{id: 'a-1', context: 'c', method: 'M'}, true],
          [{id: 7, context: null}, true],
          [{id: 0, context: 'c'}, true],
          [{context: 'c'}, false],
          [{id: undefined, context: 'c'}, false],
          [{id: null, context: 'c'}, false],
          [{id: {n: 1}, context: 'c'}, false],
          [{id: [1], context: 'c'}, false],
          [{id: true, context: 'c'}, false],
          [{id: NaN, context: 'c'}, false],
          [{id: Infinity, context: 'c'}, false],
          [{id: 10n, context: 'c'}, false],
          [{id: 'x'}, false],
          [null, false], [undefined, false], ['text', false], [42, false], [[{id: 1, context: 'c'}], false],
        ];
        const wrong = [];
        shapes.forEach(([request, accepted], i) => {
          let problem;
          try { problem = requestProblem(request); } catch (e) { problem = 'threw ' + e; }
          if ((problem === null) !== accepted || (problem !== null && typeof problem !== 'string')) wrong.push([i, problem]);
        });
        // What browsers throw for a message over their limit, and what they say otherwise.
        const { isSizeRefusal } = globalThis.SignBridgeRequests;
        const sizes = [['Message exceeded maximum allowed size of 64MiB.', true], ['allocation size overflow', true],
                       ['Native host has exited.', false], ['', false]].filter(([text, is]) => isSizeRefusal(text) !== is);
        if (sizes.length) wrong.push(['size refusal', sizes]);
        // The table keeps usable ids only, tells 1 from '1', and take() empties it without throwing.
        const book = new PendingRequests();
        const added = [undefined, null, {n: 1}, NaN, 10n, 'a', 1, '1', 'a'].map((id) => book.add(id));
        const deleted = [book.delete({n: 1}), book.delete(undefined), book.delete('1')];
        const left = book.take();
        return {wrong, added, deleted, left, size: book.size}; })()""")
    expect(r["wrong"] == [], "requests accepted or refused as listed", r["wrong"])
    expect(r["added"] == [False, False, False, False, False, True, True, True, True], "usable ids kept", r)
    expect(r["deleted"] == [False, False, True] and r["left"] == ["a", 1] and r["size"] == 0,
           "ids taken out as kept", r)


def case_origin_entries(env):
    """How the options page and the allow-list read an entry: the form matched, or what is wrong."""
    table = [
        # entry, normalised form or a word of the error
        ["https://sign.example.org", "https://sign.example.org"],
        ["  HTTPS://Sign.Example.org:443/ ", "https://sign.example.org"],
        ["http://127.0.0.1:8000", "http://127.0.0.1:8000"],
        ["http://127.0.0.1:80", "http://127.0.0.1"],
        ["http://127.0.0.1:*", "http://127.0.0.1:*"],
        ["http://[::1]:8080", "http://[::1]:8080"],
        ["https://пример.рф", "https://xn--e1afmkfd.xn--p1ai"],
        ["127.0.0.1:8000", "error: has no scheme: write http://127.0.0.1:8000 or https://127.0.0.1:8000"],
        ["sign.example.org", "error: has no scheme"],
        ["https://sign.example.org/sign", "error: has a path"],
        ["https://sign.example.org?a=1", "error: has a path or query"],
        ["ftp://sign.example.org", "error: only pages from http:// and https://"],
        ["https://*.example.org", "error: only the port may be *"],
        ["http://127.0.0.1:0", "error: a port is a number from 1 to 65535"],
        ["http://127.0.0.1:65536", "error: a port is a number from 1 to 65535"],
        ["http://127.0.0.1:", "error: a port is a number"],
        ["https://user@sign.example.org", "error: names a user"],
        ["http://300.1.2.3", "error: not a valid name or address"],
        ["null", "error: has no scheme"],
        ["", "error: is empty"],
        # What a browser reads otherwise than it is typed is refused, saying how it is read.
        ["https://xn--e1afmkfd.xn--p1ai", "https://xn--e1afmkfd.xn--p1ai"],
        ["https://ПРИМЕР.рф:*", "https://xn--e1afmkfd.xn--p1ai:*"],
        ["https://evil.example\\.good.example:*", "error: has a backslash"],
        ["https://sign.example.org:00443", "error: which a browser reads as 443"],
        ["http://127.0.0.1:08000", "error: which a browser reads as 8000"],
        ["http://127.1:8000", "error: which a browser reads as 127.0.0.1: write http://127.0.0.1:8000"],
        ["http://0x7f.0.0.1:*", "error: which a browser reads as 127.0.0.1: write http://127.0.0.1:*"],
        ["http://2130706433", "error: which a browser reads as 127.0.0.1"],
        ["http://[0:0::1]", "error: which a browser reads as [::1]"],
        ["https://\uff45vil.example", "error: which a browser reads as evil.example"],
        ["https://sign\u3002example.org", "error: which a browser reads as sign.example.org"],
        ["https://sign%2eexample.org", "error: has a %-escape"],
        ["https://sign.exa\tmple.org", "error: has a space or a control character"],
    ]
    r = env.js("""(async (table) => {
        const { normaliseOrigin } = await import('/origins.js');
        return table.map(([entry]) => { const n = normaliseOrigin(entry); return n.origin || 'error: ' + n.error; });
        })(%s)""" % json.dumps(table))
    wrong = [[row[0], row[1], got] for row, got in zip(table, r)
             if not (got == row[1] if not row[1].startswith("error: ") else got.startswith("error: ") and row[1][7:] in got)]
    expect(not wrong, "entries read as listed", wrong)


def case_options_page(env):
    """The options page refuses a list with a line that is no origin, saying what is wrong, and saves
    the normalised forms otherwise."""
    env.open_extension_page("options.html")
    try:
        r = env.js("""(async () => {
            const box = document.getElementById('origins');
            // The page takes input once it has shown the list in force.
            for (let i = 0; i < 200 && box.disabled; i++) await new Promise((r) => setTimeout(r, 50));
            const entries = () => [...document.querySelectorAll('#entries li')].map((li) => li.textContent);
            const save = async (text) => {
              box.value = text;
              box.dispatchEvent(new Event('input'));
              document.getElementById('save').click();
              await new Promise((r) => setTimeout(r, 300));
              return {status: document.getElementById('status').textContent, entries: entries(), box: box.value,
                      stored: (await chrome.storage.local.get('allowedOrigins')).allowedOrigins || null};
            };
            const refused = await save('127.0.0.1:8000\\nhttps://sign.example.org\\nhttps://evil.example\\\\.sign.example.org');
            const saved = await save('HTTPS://Sign.Example.org:443/\\n\\nhttp://127.0.0.1:*\\nhttps://sign.example.org');
            document.getElementById('reset').click();
            await new Promise((r) => setTimeout(r, 300));
            return {refused, saved, afterReset: (await chrome.storage.local.get('allowedOrigins')).allowedOrigins || null};
            })()""")
    finally:
        env.browser.navigate(env.origin + "/test.html")
    refused = r["refused"]
    expect(refused["status"].startswith("Not saved: line 1 (127.0.0.1:8000) has no scheme: write http://127.0.0.1:8000")
           and refused["stored"] is None, "a line without a scheme is refused and said why", refused)
    expect(refused["entries"][1].startswith("✓ https://sign.example.org"), "good lines shown as matched", refused)
    expect(refused["entries"][2] == "✗ line 3: https://evil.example\\.sign.example.org has a backslash (\\), which a "
           "browser reads as \"/\": the host would end before it" and "line 3 (https://evil.example\\.sign.example.org) "
           "has a backslash" in refused["status"], "a line the browser reads otherwise is refused, saying why", refused)
    saved = r["saved"]
    expect(saved["status"] == "Saved." and saved["stored"] == ["https://sign.example.org", "http://127.0.0.1:*"]
           and saved["box"] == "https://sign.example.org\nhttp://127.0.0.1:*", "the normalised forms are saved", saved)
    expect(r["afterReset"] is None, "the shipped list is back", r)


def case_origin_matching(env):
    """The allow-list's matching rules, run by the extension's own code in the browser."""
    table = [
        # origin of the page, allowed list, expected
        ["https://sign.example.org", ["https://sign.example.org"], True],
        ["https://sign.example.org", ["https://sign.example.org/"], True],
        ["https://sign.example.org", ["https://SIGN.example.org"], True],
        ["https://sign.example.org:8443", ["https://sign.example.org"], False],
        ["http://sign.example.org", ["https://sign.example.org"], False],
        ["https://evil.sign.example.org", ["https://sign.example.org"], False],
        ["https://sign.example.org.evil.com", ["https://sign.example.org"], False],
        ["http://127.0.0.1:5000", ["http://127.0.0.1:*"], True],
        ["http://127.0.0.1", ["http://127.0.0.1:*"], True],
        ["https://127.0.0.1:5000", ["http://127.0.0.1:*"], False],
        ["http://127.0.0.2:5000", ["http://127.0.0.1:*"], False],
        ["http://localhost:5000", ["http://*:*", "*", "http://*"], False],
        ["null", ["null"], False],
        ["file://", ["file://"], False],
        ["https://sign.example.org", [], False],
    ]
    r = env.js("""(async (table) => {
        const { isOriginAllowed } = await import('/origins.js');
        return table.map(([origin, list]) => isOriginAllowed(origin, list)); })(%s)""" % json.dumps(table))
    wrong = [row for row, got in zip(table, r) if got != row[2]]
    expect(not wrong, "origins matched as listed", wrong)


def case_default_service(env):
    """The default service signs for real: a binary session whose signatures check out with openssl."""
    if not os.path.exists(env.default_service):
        return "skipped: the default service is not built"
    env.use_default_service()
    document = "Счёт № 12 от 1 марта".encode("utf-8")
    doc = base64.b64encode(document).decode()
    digest = base64.b64encode(hashlib.sha256(document).digest()).decode()
    cert = open(env.certificate).read()
    results = env.session([
        ["CreateBinaryBase64CryptoContext"],
        ["SignDocument", {"doc": doc, "options": {"mimeType": "text/plain", "certificate": cert}}],
        ["SignHashDocument", {"hash": digest, "options": {"certificate": cert}}],
        ["CloseCryptoContext"],
    ])
    data = replies_ok(results, 4)
    for signature in (data[1]["signature"], data[2]["signature"]):
        sig = os.path.join(env.dir, "sig.der")
        content = os.path.join(env.dir, "doc.bin")
        with open(sig, "wb") as f:
            f.write(base64.b64decode(signature))
        with open(content, "wb") as f:
            f.write(document)
        check = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig, "-content",
                                content, "-CAfile", env.certificate, "-out", os.devnull],
                               capture_output=True, text=True)
        expect(check.returncode == 0, "openssl accepts the signature over the document", check.stderr)
    # An XML session with the same key; xmlsec1 checks the signature placed into the document, and
    # refuses it once the signed text is changed.
    xml = '<?xml version="1.0" encoding="UTF-8"?><Doc><Data Id="d">Сумма 100</Data></Doc>'
    xslt = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
            '<xsl:template match="/"><xsl:copy-of select="."/></xsl:template></xsl:stylesheet>')
    results = env.session([
        ["CreateXmlCryptoContext"],
        ["SignDocumentWithTransform", {"doc": xml, "xslt": xslt, "options": {"elementUri": "#d", "certificate": cert}}],
        ["CloseCryptoContext"],
    ])
    data = replies_ok(results, 3)
    signed = xml.replace("</Doc>", data[1]["signature"] + "</Doc>")
    for text, verifies in ((signed, True), (signed.replace("Сумма 100", "Сумма 900"), False)):
        path = os.path.join(env.dir, "signed.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        check = subprocess.run(["xmlsec1", "--verify", "--trusted-pem", env.certificate, "--id-attr:Id", "Data", path],
                               capture_output=True, text=True)
        expect((check.returncode == 0) == verifies,
               "xmlsec1 accepts the XML signature" if verifies else "xmlsec1 refuses a changed document",
               check.stderr[-600:])


def case_timestamped_signature(env):
    """The default service with a time-stamping authority: the page gets a CAdES-T signature whose
    token `openssl ts -verify` accepts (the local authority of testing/, on 127.0.0.1)."""
    if not os.path.exists(env.default_service):
        return "skipped: the default service is not built"
    script = os.path.join(ROOT, "testing", "local_tsa.py")
    folder = os.path.join(env.dir, "tsa")
    tsa = subprocess.Popen([sys.executable, script, "serve", folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(tsa.stdout.readline().split()[1])
        env._register({"progId": PROG_ID, "clsid": DEFAULT_SERVICE_CLSID, "library": env.default_service,
                       "settings": {"key": {"source": "pem", "keyFile": env.key, "certificateFile": env.certificate},
                                    "consent": "allow",
                                    "timestamp": {"urls": ["http://127.0.0.1:%d/tsa" % port],
                                                  "trustAnchorsFile": os.path.join(folder, "tsa-ca.pem")}}})
        document = "Договор № 17, подписан с меткой времени".encode("utf-8")
        results = env.session([
            ["CreateBinaryBase64CryptoContext"],
            ["SignDocument", {"doc": base64.b64encode(document).decode(),
                              "options": {"mimeType": "text/plain", "certificate": open(env.certificate).read()}}],
            ["CloseCryptoContext"],
        ])
        data = replies_ok(results, 3)
        files = {name: os.path.join(env.dir, name)
                 for name in ("ts-sig.der", "ts-doc.bin", "ts-token.der", "ts-value.bin")}
        with open(files["ts-sig.der"], "wb") as f:
            f.write(base64.b64decode(data[1]["signature"]))
        with open(files["ts-doc.bin"], "wb") as f:
            f.write(document)
        checks = [
            ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", files["ts-sig.der"], "-content",
             files["ts-doc.bin"], "-CAfile", env.certificate, "-out", os.devnull],
            [sys.executable, script, "extract-cms", files["ts-sig.der"], files["ts-token.der"], files["ts-value.bin"]],
            ["openssl", "ts", "-verify", "-data", files["ts-value.bin"], "-in", files["ts-token.der"], "-token_in",
             "-CAfile", os.path.join(folder, "tsa-ca.pem")],
        ]
        for command in checks:
            check = subprocess.run(command, capture_output=True, text=True)
            expect(check.returncode == 0, " ".join(command[:3]) + " accepts the time-stamped signature", check.stderr)
        with open(os.path.join(folder, "requests.log")) as f:
            expect(f.read() == "/tsa direct\n", "one request reached the authority")
    finally:
        tsa.stdin.close()
        tsa.wait(timeout=30)


CONSENT_DOCUMENT = "Договор поставки № 5\nПоставщик: ООО Ромашка\nПокупатель: ООО Лютик\n"


def consent_ready(env):
    if not os.path.exists(env.default_service):
        return "skipped: the default service is not built"
    if not env.pinentry or not os.path.exists(env.pinentry):
        return "skipped: the pinentry stand-in is not built"
    return None


def case_consent_approved(env):
    """The default service asks before signing; the user (the stand-in) approves and the page gets the
    signature. The dialog showed the page's origin as the browser reports it, not what the page wrote."""
    skipped = consent_ready(env)
    if skipped:
        return skipped
    env.use_default_service(consent="ask")
    env.script_pinentry("ok\n")
    doc = base64.b64encode(CONSENT_DOCUMENT.encode("utf-8")).decode()
    results = env.session([
        ["CreateBinaryBase64CryptoContext"],
        ["SignDocument", {"doc": doc, "options": {"mimeType": "text/plain", "documentTitle": "Договор № 5",
                                                  "showResult": False, "origin": "https://forged.example"}}],
        ["CloseCryptoContext"],
    ])
    data = replies_ok(results, 3)
    expect(data[1]["signature"], "signed after the approval", data[1])
    dialogs = env.pinentry_dialogs()
    expect(len(dialogs) == 1 and dialogs[0]["command"] == "CONFIRM", "one consent dialog", dialogs)
    desc = dialogs[0]["desc"]
    for part in ("Сайт: " + env.origin + "\n", "Документ: «Договор № 5»", "Подписант: CN=" + SIGNER_NAME,
                 "SHA-256: " + hashlib.sha256(CONSENT_DOCUMENT.encode("utf-8")).hexdigest(),
                 "Текст документа:\nДоговор поставки № 5\nПоставщик: ООО Ромашка"):
        expect(part in desc, "the dialog shows " + part.split(":")[0], desc)
    expect("forged" not in desc, "the page cannot choose the origin shown", desc)


def case_consent_refused(env):
    """The user refuses: nothing is signed and the page's promise gets the refusal text."""
    skipped = consent_ready(env)
    if skipped:
        return skipped
    env.use_default_service(consent="ask")
    env.script_pinentry("cancel\n")
    doc = base64.b64encode(CONSENT_DOCUMENT.encode("utf-8")).decode()
    r = env.js("""(async () => { const s = new SignBridge({rejectOnFailure: true});
        try {
          await s.request('CreateBinaryBase64CryptoContext');
          const reply = await s.request('SignDocument', {doc: %s, options: {mimeType: 'text/plain'}});
          return {signed: reply.data.signature};
        } catch (e) { return {code: e.code, message: e.message, result: e.reply && e.reply.data.result,
                              signature: (e.reply && e.reply.data.signature) || null}; }
        finally { s.dispose(); } })()""" % json.dumps(doc))
    expect(r == {"code": "SIGNING_FAILED", "message": "COM ERROR: Пользователь отказался от подписи",
                 "result": E_FAIL, "signature": None}, "the refusal rejects the promise with its text", r)
    expect([d["answer"] for d in env.pinentry_dialogs()] == ["cancel"], "the user was asked once",
           env.pinentry_dialogs())


def case_extension_missing(env):
    """A browser without the extension: the page API says so instead of waiting."""
    if env.firefox:
        # The same Firefox with the add-on removed, then installed again.
        env.browser.command("Addon:Uninstall", {"id": env.extension_id})
        try:
            env.browser.navigate(env.origin + "/test.html")
            r = env.js("window.call('CreateBinaryBase64CryptoContext')")
            expect(r.get("error", {}).get("code") == "EXTENSION_MISSING", "extension missing reported", r)
        finally:
            env.browser.install_addon(env.extension)
        return None
    empty = os.path.join(env.dir, "no-extension")
    os.makedirs(empty, exist_ok=True)
    with open(os.path.join(empty, "manifest.json"), "w") as f:
        json.dump({"manifest_version": 3, "name": "empty", "version": "1"}, f)
    browser = Browser(empty, env=env.env)
    try:
        browser.open_page(env.origin + "/test.html")
        r = browser.evaluate("window.call('CreateBinaryBase64CryptoContext')")
        expect(r.get("error", {}).get("code") == "EXTENSION_MISSING", "extension missing reported", r)
    finally:
        browser.close()


def case_demo_page(env):
    """The demo page signs its text with the default service and shows the verified signature."""
    if not os.path.exists(env.default_service):
        return "skipped: the default service is not built"
    env.use_default_service()
    env.browser.navigate(env.origin + "/demo/index.html")
    r = env.js("""(async () => {
        document.getElementById('certificate').value = %s;
        document.getElementById('sign').click();
        const verdict = document.getElementById('verdict');
        for (let i = 0; i < 200 && !verdict.className; i++) await new Promise(r => setTimeout(r, 50));
        return [verdict.className, verdict.textContent, document.getElementById('output').textContent]; })()"""
               % json.dumps(open(env.certificate).read()))
    expect(r[0] == "ok" and "verifies" in r[1], "demo signed and verified", r)
    # The clipboard as a user's focused window has it (granted over Chromium's DevTools protocol).
    clipboard = not env.firefox
    if clipboard:
        env.browser.send("Browser.grantPermissions", {"origin": env.origin,
                                                      "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        env.browser.send("Emulation.setFocusEmulationEnabled", {"enabled": True}, env.browser.session)
    shown = env.js("""(async () => {
        const $ = (id) => document.getElementById(id);
        const link = $('download');
        const saved = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
        let binary = '';
        for (const b of saved) binary += String.fromCharCode(b);
        let clipboard = null;
        if (%s) {
          $('copy').click();
          for (let i = 0; i < 40 && !$('copied').textContent; i++) await new Promise(r => setTimeout(r, 50));
          clipboard = await navigator.clipboard.readText();
        }
        return {signer: $('signer').textContent, organisation: $('organisation').textContent,
                times: $('times').textContent, file: link.download, saved: btoa(binary),
                signature: $('output').textContent, copied: $('copied').textContent,
                clipboard, hidden: $('result').hidden}; })()""" % json.dumps(clipboard))
    expect(shown["signer"] == SIGNER_NAME and shown["organisation"] == "(signbridge e2e)",
           "the signer's name from the certificate", shown["signer"], shown["organisation"])
    expect(re.fullmatch(r"Times: preparing \d+\.\d{3} s, signing \d+\.\d{3} s, verifying \d+\.\d{3} s, "
                        r"in all \d+\.\d{3} s\.", shown["times"]), "the phase times", shown["times"])
    expect(shown["file"] == "text.txt.p7s" and shown["saved"] == shown["signature"] and shown["signature"],
           "the download is the signature's bytes", shown["file"])
    expect(not shown["hidden"], "the result is shown", shown)
    if clipboard:
        expect(shown["copied"] == "Copied." and shown["clipboard"] == shown["signature"],
               "the copy button copies the signature", shown["copied"], shown["clipboard"][:40])
    else:
        return "the copy button is tried in Chromium only"


def case_package_registration(env):
    """The package installed both builds of the extension, registered the host with every browser
    (Firefox for exactly the add-on it ships) and the default service for every user."""
    shipped = "/usr/share/signbridge/extension"
    chromium_id = extension_id(os.path.join(shipped, "chromium", "manifest.json"))
    with zipfile.ZipFile(os.path.join(shipped, "firefox", "signbridge.xpi")) as z:
        firefox_id = json.loads(z.read("manifest.json"))["browser_specific_settings"]["gecko"]["id"]
    expect(firefox_id == FIREFOX_ID, "the Firefox build carries the project's add-on ID", firefox_id)
    manifests = [("/etc/chromium/native-messaging-hosts", "allowed_origins", "chrome-extension://%s/" % chromium_id),
                 ("/etc/opt/chrome/native-messaging-hosts", "allowed_origins", "chrome-extension://%s/" % chromium_id),
                 ("/etc/opt/edge/native-messaging-hosts", "allowed_origins", "chrome-extension://%s/" % chromium_id),
                 ("/usr/lib/mozilla/native-messaging-hosts", "allowed_extensions", FIREFOX_ID)]
    for folder, member, admitted in manifests:
        m = json.load(open(os.path.join(folder, HOST_NAME + ".json")))
        expect(m["name"] == HOST_NAME and m["path"] == "/usr/bin/signbridge-host", "manifest in " + folder, m)
        expect(m.get(member) == [admitted] and len(m) == 5, "exactly the shipped extension may start the host", m)
    entry = json.load(open("/etc/signbridge/components/%s.json" % PROG_ID))
    expect(entry["library"] == env.default_service and os.path.exists(entry["library"]), "service registered", entry)
    # The machine's own view (the scratch user configuration has no entry of its own here).
    doctor = subprocess.run(["signbridge", "doctor"], capture_output=True, text=True,
                            env=dict(env.env, XDG_CONFIG_HOME=os.path.join(env.dir, "empty-config")))
    # A machine whose only pinentry draws on a terminal (a test machine without a desktop) has that
    # said too: a browser-started service could not ask its user there.
    findings = [line for line in doctor.stdout.splitlines() if line.startswith(("PROBLEM", "MISSING"))]
    others = [line for line in findings
              if "no signing key is set" not in line and "shows its dialog on a terminal only" not in line]
    expect(any("no signing key is set" in line for line in findings) and not others and
           ("%d thing%s fixing." % (len(findings), " needs" if len(findings) == 1 else "s need")) in doctor.stdout,
           "doctor finds only the key missing (and a terminal-only pinentry)", doctor.stdout)


def case_managed_policy(env):
    """Firefox: an administrator's list (a managed-storage manifest, as an enterprise policy would
    give it) wins over the shipped one, and a refused page is told to ask the administrator."""
    folder = os.path.join(env.home, ".mozilla", "managed-storage")
    os.makedirs(folder, exist_ok=True)
    policy = os.path.join(folder, env.extension_id + ".json")
    with open(policy, "w") as f:
        json.dump({"name": env.extension_id, "description": "signbridge allow-list", "type": "storage",
                   "data": {"allowedOrigins": ["http://localhost:%d" % env.server.port]}}, f)
    env.use_emulator()

    def reload_addon():
        # A fresh background script reads the allow-list anew.
        env.browser.command("Addon:Uninstall", {"id": env.extension_id})
        env.browser.install_addon(env.extension)

    reload_addon()
    try:
        env.browser.navigate(env.origin + "/test.html")
        r = env.js("window.call('CreateBinaryBase64CryptoContext')")
        expect(r.get("error", {}).get("code") == "ORIGIN_NOT_ALLOWED" and "administrator" in r["error"]["message"],
               "the policy's list replaces the shipped one", r)
        expect(env.journal_calls() == [], "nothing reached the host", env.journal_calls())
        env.browser.navigate("http://localhost:%d/test.html" % env.server.port)
        replies_ok(env.session([["CreateBinaryBase64CryptoContext"], ["CloseCryptoContext"]]), 2)
    finally:
        os.remove(policy)
        reload_addon()
        env.browser.navigate(env.origin + "/test.html")


BUILT_CASES = [case_binary_session, case_xml_session, case_service_error, case_large_document,
               case_long_texts_in_parts, case_reply_too_large, case_request_too_large, case_host_not_installed, case_host_exited,
               case_back_to_back_sessions, case_origin_first, case_origin_removed, case_host_limits,
               case_origin_not_allowed, case_frames, case_requests_without_id, case_request_bookkeeping,
               case_origin_matching, case_origin_entries, case_options_page, case_default_service, case_demo_page,
               case_consent_approved, case_consent_refused, case_extension_missing, case_timestamped_signature]
INSTALLED_CASES = [case_package_registration, case_binary_session, case_back_to_back_sessions, case_default_service, case_service_error,
                   case_timestamped_signature]
# Firefox: the same, and what only Firefox has.
CASES = {"chromium": {"built": BUILT_CASES, "installed": INSTALLED_CASES},
         "firefox": {"built": BUILT_CASES + [case_managed_policy], "installed": INSTALLED_CASES}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=sorted(FACTS), default="chromium")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--extension", help="the extension's builds (default: BUILD/extension, or the installed ones)")
    parser.add_argument("--installed", action="store_true")
    parser.add_argument("-k", dest="only", default="", help="run only the cases whose name contains one of these "
                        "comma-separated words")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    env = Environment(args)
    passed = failed = skipped = 0
    scope = "installed" if args.installed else "built"
    label = scope if args.browser == "chromium" else args.browser + " " + scope
    try:
        if args.installed:
            if not os.path.exists(env.facts.system_manifest):
                print("FAIL [%s] the package installed no manifest at %s" % (label, env.facts.system_manifest))
                failed += 1
        else:
            env.install_user_manifest()
        env.start_browser()
        for case in CASES[args.browser][scope]:
            name = case.__name__[len("case_"):]
            if args.only and not any(part in name for part in args.only.split(",")):
                continue
            started = time.monotonic()
            try:
                # A fresh page: the previous page's session and host process end with it.
                env.browser.navigate(env.origin + "/test.html")
                note = case(env)
                if note and note.startswith("skipped"):
                    skipped += 1
                    print("skip [%s] %s - %s" % (label, name, note[len("skipped"):].lstrip(": ")))
                else:
                    passed += 1
                    print("ok   [%s] %s (%.1f s)%s" % (label, name, time.monotonic() - started,
                                                      " - " + note if note else ""))
            except Exception as e:  # noqa: BLE001 - every failure is reported, then the next case runs
                failed += 1
                print("FAIL [%s] %s: %s" % (label, name, e))
                if not isinstance(e, AssertionError):
                    traceback.print_exc()
            sys.stdout.flush()
    finally:
        env.close()
    # The browser has closed every port: every host ends once it sees its input end. Wait for
    # that (a loaded machine may take a while), then no host may be left running.
    deadline = time.monotonic() + 10
    left = host_processes(env.host)
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = host_processes(env.host)
    if left:
        failed += 1
        print("FAIL [%s] host processes left after the browser closed: %s" % (label, left))
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
