"""The host's side of the page's browser runs: the device's update page
(web/) served on the host with a status document mirrored from the board,
and Debian's chromium, headless, driven over the DevTools protocol.

    pagehost.py run DOCUMENT_FOLDER OUT.png -- COMMAND...
        serves the page with DOCUMENT_FOLDER/update_status.json and prints
        its address, runs COMMAND (the board, which mirrors the document
        there), then keeps a screenshot of the page in OUT.png and exits
        with COMMAND's status (scripts/run: the finished update)
"""
import base64
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import websocket

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WEB = os.path.join(REPO, "web")
CHROMIUM = "/usr/bin/chromium"
DOCUMENT = "update_status.json"
# The parts of the page that show a text.
PARTS = ["title", "phase", "percent", "eta", "image", "versions", "cause", "reboot"]


class _Handler(http.server.SimpleHTTPRequestHandler):
    """/FOLDER/update_status.json from the mirror's folder FOLDER, every
    other /FOLDER/PATH (and /PATH) from web/."""

    def __init__(self, *args, documents=None, **kwargs):
        self.documents = documents
        super().__init__(*args, directory=WEB, **kwargs)

    def translate_path(self, path):
        parts = path.split("?", 1)[0].strip("/").split("/")
        if parts[-1] == DOCUMENT:
            return os.path.join(self.documents, *parts)
        if parts[0] and os.path.isdir(os.path.join(self.documents, parts[0])):
            path = "/" + "/".join(parts[1:])
        return super().translate_path(path)

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


class PageServer:
    """The page on 127.0.0.1 at a free port, with the documents of
    `documents` (one folder per run, or the document itself)."""

    def __init__(self, documents):
        handler = functools.partial(_Handler, documents=documents)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Chromium:
    """A headless chromium with a fresh profile and one page, driven over
    the DevTools protocol."""

    def __init__(self, width=720, height=560):
        self.profile = tempfile.mkdtemp(prefix="page-chromium-")
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile,
                 "--remote-debugging-port=0", "--window-size=%d,%d" % (width, height)]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # chromium's sandbox refuses root
        self.proc = subprocess.Popen([CHROMIUM, *flags, "about:blank"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file) or len(open(port_file).read().split()) < 2:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("chromium did not start")
            time.sleep(0.05)
        port, path = open(port_file).read().split()[:2]
        self.browser = websocket.create_connection("ws://127.0.0.1:%s%s" % (port, path), timeout=30)
        self.next_id = 0
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=False)

    def call(self, method, **params):
        """One DevTools command; its result."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if method.split(".")[0] not in ("Target",) and getattr(self, "session", None):
            message["sessionId"] = self.session
        self.browser.send(json.dumps(message))
        while True:
            answer = json.loads(self.browser.recv())
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer["result"]

    def open(self, url):
        self.call("Page.navigate", url=url)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"]
        return result.get("value")

    def shown(self):
        """What the page shows: its state, the texts of its parts (hidden
        ones empty) and the bar's width in percent."""
        shown = self.evaluate("""(function () {
            var out = {state: (document.body && document.body.dataset.state) || null};
            %s.forEach(function (id) {
                var node = document.getElementById(id);
                out[id] = node && !node.hidden ? node.textContent : "";
            });
            var fill = document.getElementById("fill");
            out.bar = fill ? parseFloat(fill.style.width) || 0 : null;
            return out;
        })()""" % json.dumps(PARTS))
        # Between two pages (a navigation) nothing is shown.
        return shown if isinstance(shown, dict) else dict(dict.fromkeys(PARTS, ""), state=None, bar=None)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError, websocket.WebSocketException):
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def wait_shown(browser, predicate, seconds=60):
    """Polls what the page shows until predicate holds; the last seen."""
    deadline = time.monotonic() + seconds
    shown = browser.shown()
    while not (shown and predicate(shown)) and time.monotonic() < deadline:
        time.sleep(0.1)
        shown = browser.shown()
    return shown


def shot(folder, out, language="en"):
    server = PageServer(folder)
    browser = Chromium()
    try:
        browser.open(server.url + "?lang=" + language)
        shown = wait_shown(browser, lambda s: s["state"] in ("done", "failed"), 30)
        browser.screenshot(out)
        return shown
    finally:
        browser.close()
        server.close()


def main(argv):
    if len(argv) > 5 and argv[1] == "run" and argv[4] == "--":
        folder, out = argv[2], argv[3]
        server = PageServer(folder)
        print("the update page, live while the board runs: %s" % server.url, flush=True)
        try:
            status = subprocess.call(argv[5:])
        finally:
            server.close()
        if os.path.exists(os.path.join(folder, DOCUMENT)):
            shown = shot(folder, out)
            print("the page at the end (%s; %s): %s" % (shown["phase"], shown["reboot"] or shown["cause"], out))
        return status
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
