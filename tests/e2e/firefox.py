"""A headless Firefox driven over its Marionette protocol.

Marionette is Firefox's own remote protocol (the one its WebDriver implementation speaks): a TCP
connection on the loopback address, each message "<length>:<json>", the length counting the JSON's
bytes in decimal. A command is [0, id, name, parameters]; its answer [1, id, error, result]. The
browser picks a free port when the profile's marionette.port is 0 and writes it to the profile's
MarionetteActivePort file. Only the Python standard library is used.
"""

import contextlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

FIREFOX = os.environ.get("SB_FIREFOX", "/usr/lib/firefox-esr/firefox-esr")


class BrowserError(Exception):
    pass


class ScriptError(BrowserError):
    pass


def _pref(name, value):
    return "user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value))


class Firefox:
    """One Firefox process with a fresh profile.

    env: the browser's environment; its HOME decides where Firefox reads the user's host
    manifests (HOME/.mozilla/native-messaging-hosts). prefs: extra preferences for the profile.
    """

    def __init__(self, env=None, profile=None, prefs=None, log_path=None):
        self.profile = profile or tempfile.mkdtemp(prefix="sb-firefox-")
        self._owns_profile = profile is None
        os.makedirs(self.profile, exist_ok=True)
        port_file = os.path.join(self.profile, "MarionetteActivePort")
        if os.path.exists(port_file):
            os.remove(port_file)
        settings = {
            "marionette.port": 0,
            "browser.shell.checkDefaultBrowser": False,
            "browser.startup.homepage_override.mstone": "ignore",
            "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.reportingpolicy.firstRun": False,
            "app.update.disabledForTesting": True,
            "extensions.update.enabled": False,
            "browser.safebrowsing.update.enabled": False,
            "network.captive-portal-service.enabled": False,
            "network.connectivity-service.enabled": False,
        }
        settings.update(prefs or {})
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in settings.items():
                f.write(_pref(name, value))
        self._log = open(log_path or os.devnull, "ab")
        environment = dict(env if env is not None else os.environ)
        environment["MOZ_HEADLESS"] = "1"
        self.proc = subprocess.Popen(
            [FIREFOX, "--headless", "--marionette", "--remote-allow-system-access", "--no-remote", "--profile", self.profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log, env=environment)
        self._sock = None
        self._next_id = 1
        self._lock = threading.Lock()
        try:
            self._connect(port_file)
            self.command("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {
                "acceptInsecureCerts": True, "pageLoadStrategy": "normal"}}})
            self.command("WebDriver:SetTimeouts", {"script": 120000, "pageLoad": 30000})
        except Exception:
            self.close()
            raise

    def _connect(self, port_file):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BrowserError("Firefox ended as it started (exit code %s)" % self.proc.returncode)
            try:
                with open(port_file) as f:
                    port = int(f.read().strip())
                self._sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except (OSError, ValueError):
                time.sleep(0.1)
        else:
            raise BrowserError("Firefox opened no Marionette port within 60 s")
        self._buffer = b""
        hello = self._receive(30)
        if hello.get("applicationType") != "gecko":
            raise BrowserError("not a Marionette server: %r" % hello)

    def _receive(self, timeout):
        self._sock.settimeout(timeout)
        while True:
            colon = self._buffer.find(b":")
            if colon > 0:
                length = int(self._buffer[:colon])
                if len(self._buffer) >= colon + 1 + length:
                    raw = self._buffer[colon + 1:colon + 1 + length]
                    self._buffer = self._buffer[colon + 1 + length:]
                    return json.loads(raw)
            try:
                chunk = self._sock.recv(1 << 20)
            except socket.timeout:
                raise BrowserError("no answer from Firefox within %s s" % timeout) from None
            if not chunk:
                raise BrowserError("Firefox closed the Marionette connection")
            self._buffer += chunk

    def command(self, name, params=None, timeout=60):
        with self._lock:
            message_id = self._next_id
            self._next_id += 1
            data = json.dumps([0, message_id, name, params or {}]).encode()
            self._sock.sendall(b"%d:%s" % (len(data), data))
            while True:
                answer = self._receive(timeout)
                if isinstance(answer, list) and len(answer) == 4 and answer[0] == 1 and answer[1] == message_id:
                    break
        error, result = answer[2], answer[3]
        if error:
            text = "%s: %s" % (error.get("error"), error.get("message"))
            if error.get("error") == "javascript error":
                raise ScriptError(text)
            raise BrowserError("%s: %s" % (name, text))
        return result

    # --- what the tests use -------------------------------------------------------------------
    def install_addon(self, path):
        """Installs the add-on at path (an .xpi or a folder) for this run only; returns its ID."""
        return self.command("Addon:Install", {"path": os.path.abspath(path), "temporary": True})["value"]

    def navigate(self, url):
        self.command("WebDriver:Navigate", {"url": url}, timeout=40)

    @contextlib.contextmanager
    def other_tab(self, url, privileged=False):
        """Opens url (with open_privileged when privileged) in a tab of its own, in which evaluate
        runs until the block ends; then closes that tab and goes back to the one before (whose page
        goes on running meanwhile)."""
        original = self.command("WebDriver:GetWindowHandle")["value"]
        handle = self.command("WebDriver:NewWindow", {"type": "tab", "focus": True})["handle"]
        self.command("WebDriver:SwitchToWindow", {"handle": handle, "focus": True})
        try:
            if privileged:
                self.open_privileged(url)
            else:
                self.navigate(url)
            yield
        finally:
            try:
                self.command("WebDriver:CloseWindow")
            finally:
                self.command("WebDriver:SwitchToWindow", {"handle": original, "focus": True})

    def open_privileged(self, url):
        """Loads a page that a web page may not open, such as an add-on's moz-extension:// page, into
        the current tab (from the browser's own context), and waits until it has loaded."""
        self.command("Marionette:SetContext", {"value": "chrome"})
        try:
            self.command("WebDriver:ExecuteScript", {"script": """
                const browser = Services.wm.getMostRecentWindow('navigator:browser').gBrowser.selectedBrowser;
                browser.fixupAndLoadURIString(arguments[0], {
                  triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal()});""", "args": [url]})
        finally:
            self.command("Marionette:SetContext", {"value": "content"})
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if self.evaluate("document.readyState + ' ' + location.href", timeout=10) == "complete " + url:
                    return
            except BrowserError:
                pass
            time.sleep(0.1)
        raise BrowserError("page did not load: " + url)

    def evaluate(self, expression, timeout=60):
        """Evaluates expression in the page, awaiting a promise; returns its JSON value."""
        self.command("WebDriver:SetTimeouts", {"script": int(timeout * 1000)})
        result = self.command("WebDriver:ExecuteScript", {"script": "return (%s);" % expression, "args": []},
                              timeout=timeout + 10)
        return result.get("value") if isinstance(result, dict) else result

    def close(self):
        try:
            if self._sock is not None and self.proc.poll() is None:
                try:
                    self.command("Marionette:Quit", {"flags": ["eForceQuit"]}, timeout=10)
                except (BrowserError, OSError):
                    pass
            if self.proc.poll() is None:
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            if self._sock is not None:
                self._sock.close()
            self._log.close()
            if self._owns_profile:
                shutil.rmtree(self.profile, ignore_errors=True)
