"""A headless Chromium driven over the DevTools protocol on --remote-debugging-pipe.

The browser reads commands on its fd 3 and writes replies and events on its fd 4, each JSON
message terminated by a NUL byte. Only the Python standard library is used and no TCP port is
opened for the protocol.
"""

import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

CHROMIUM = os.environ.get("SB_CHROMIUM", "/usr/lib/chromium/chromium")


class BrowserError(Exception):
    pass


class Browser:
    """One Chromium process with a fresh profile and the given unpacked extension loaded."""

    def __init__(self, extension_dir, env=None, user_data_dir=None, log_path=None):
        self.user_data_dir = user_data_dir or tempfile.mkdtemp(prefix="sb-profile-")
        os.makedirs(self.user_data_dir, exist_ok=True)
        self._owns_profile = user_data_dir is None
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        args = [
            CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--password-store=basic", "--load-extension=" + extension_dir,
            "--user-data-dir=" + self.user_data_dir, "--remote-debugging-pipe", "about:blank",
        ]

        def child_fds():
            # Move the pipe ends to fds 3 and 4 without clobbering one with the other. The
            # descriptors made here are closed again before exec unless kept, so they are passed
            # on with close_fds=False; the pipes' own ends are close-on-exec.
            r = os.dup(to_browser_r)
            w = os.dup(from_browser_w)
            os.dup2(r, 3)
            os.dup2(w, 4)
            os.close(r)
            os.close(w)

        self._log = open(log_path or os.devnull, "ab")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log,
                                     env=env, preexec_fn=child_fds, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next_id = 1
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._replies = {}
        self._closed = False
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()
        self.session = None

    def _read_loop(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                message = json.loads(raw)
                if "id" in message:
                    with self._cond:
                        self._replies[message["id"]] = message
                        self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def send(self, method, params=None, session_id=None, timeout=60):
        with self._lock:
            message_id = self._next_id
            self._next_id += 1
        message = {"id": message_id, "method": method, "params": params or {}}
        if session_id:
            message["sessionId"] = session_id
        data = json.dumps(message).encode() + b"\0"
        view = memoryview(data)
        while view:
            written = os.write(self._to_browser, view)
            view = view[written:]
        deadline = time.monotonic() + timeout
        with self._cond:
            while message_id not in self._replies:
                if self._closed:
                    raise BrowserError("the browser closed the DevTools pipe")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BrowserError("no DevTools reply to %s within %s s" % (method, timeout))
                self._cond.wait(left)
            reply = self._replies.pop(message_id)
        if "error" in reply:
            raise BrowserError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def open_page(self, url):
        """Opens a new tab at url, attaches to it and waits until the document has loaded."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.target = target
        self.navigate(url)

    @contextlib.contextmanager
    def other_tab(self, url):
        """Opens url in a tab of its own, in which evaluate runs until the block ends; then closes
        that tab and goes back to the one before (whose page goes on running meanwhile)."""
        saved = (self.session, self.target)
        self.open_page(url)
        try:
            yield
        finally:
            try:
                self.send("Target.closeTarget", {"targetId": self.target})
            finally:
                self.session, self.target = saved

    def navigate(self, url):
        self.send("Page.navigate", {"url": url}, self.session)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            state = self.evaluate("document.readyState + ' ' + location.href", timeout=10)
            if state.startswith("complete ") and state[len("complete "):].startswith(url.split("#")[0]):
                return
            time.sleep(0.05)
        raise BrowserError("page did not load: " + url)

    def evaluate(self, expression, timeout=60):
        """Evaluates expression in the page, awaiting a promise; returns its JSON value."""
        result = self.send("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True,
            "timeout": int(timeout * 1000)}, self.session, timeout=timeout + 5)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError("page script failed: %s" % text)
        return result["result"].get("value")

    def close(self):
        try:
            if self.proc.poll() is None:
                try:
                    self.send("Browser.close", timeout=5)
                except BrowserError:
                    pass
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            os.close(self._to_browser)
            self._reader.join(timeout=5)
            os.close(self._from_browser)
            self._log.close()
            if self._owns_profile:
                shutil.rmtree(self.user_data_dir, ignore_errors=True)
