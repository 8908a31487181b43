#!/usr/bin/python3
"""The simulated board's FTP, HTTP and HTTPS servers, on the loopback only.

    servers.py STATE SRV CERT KEY FTP_FD HTTP_FD HTTPS_FD

The three FD are listening sockets that the caller bound on the loopback
(boardctl.py: 127.0.0.1 ports 21, 80 and 443).

FTP (pyftpdlib) on 127.0.0.1:21 serves SRV read-only to the one account in
STATE/ftp_account.json ({"user": ..., "password": ...}, read at every login,
so a test can change it without a restart). As on a real server, the login
folder is not the root: a session starts in /ftp (SRV/ftp), where a relative
name is looked up; an absolute name is looked up from the root (/ftp/x and
x name the same file).

HTTP on 127.0.0.1:80 and HTTPS on 127.0.0.1:443 (certificate CERT, key KEY)
serve SRV/http with Range support. STATE/http_rules.json maps a path to the
way it is served, read at every request:
    {"status": 404}                   answer with that status
    {"status": 500, "body_bytes": N}  ... with a body of N bytes
    {"redirect": "/other"}            answer 302 with that Location
    {"no_length": true}               no Content-Length; the body ends when
                                      the connection closes
    {"ignore_range": true}            answer a Range request with 200 and
                                      the whole file
    {"stall_after": N, "stall_seconds": T, "stall_times": K}
                                      after N body bytes of a response, stop
                                      sending for T seconds (the first K
                                      responses of the path, default 1)
    {"close_after": N, "times": K}    after N body bytes (0: right after the
                                      headers) close the connection
    {"reset_after": N, "times": K}    ... reset it (TCP RST)
    {"length": L, "times": K}         announce a Content-Length of L, send
                                      the file's bytes (at most L), close
    {"drip_bytes": B, "drip_seconds": T, "times": K}
                                      send B bytes every T seconds
                                      (these four: the first K responses of
                                      the path, default every one)
Each request is appended to STATE/http.log as one JSON line when it ends:
start (CLOCK_MONOTONIC ns), scheme, method, path, range, status, sent (body
bytes), aborted (the client went away).
Logins and downloads over FTP go to STATE/ftp.log the same way.

STATE/servers.ready appears once all three listen.
"""

import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

CHUNK = 16384


def append_json(path, record):
    with open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


class AccountAuthorizer(DummyAuthorizer):
    """The one FTP account of STATE/ftp_account.json, read at every login."""

    def __init__(self, account_file, home):
        super().__init__()
        self.account_file = account_file
        self.home = home

    def reload(self):
        with open(self.account_file) as f:
            account = json.load(f)
        self.user_table = {}
        self.add_user(account["user"], account["password"], self.home, perm="elr")

    def validate_authentication(self, username, password, handler):
        self.reload()
        super().validate_authentication(username, password, handler)


class LoginFolderFS(AbstractedFS):
    """The folder above the account's home is the server's root; a session
    starts in the home, its login folder."""

    def __init__(self, root, cmd_channel):
        super().__init__(os.path.dirname(root), cmd_channel)
        self.cwd = "/" + os.path.basename(root)


def ftp_server(state, root, listener):
    log = os.path.join(state, "ftp.log")

    class Handler(FTPHandler):
        def on_login(self, username):
            append_json(log, {"event": "login", "user": username})

        def on_login_failed(self, username, password):
            append_json(log, {"event": "login_failed", "user": username})

        def on_file_sent(self, file):
            append_json(log, {"event": "sent", "file": file})

        def on_incomplete_file_sent(self, file):
            append_json(log, {"event": "incomplete", "file": file})

    Handler.authorizer = AccountAuthorizer(os.path.join(state, "ftp_account.json"), os.path.join(root, "ftp"))
    Handler.abstracted_fs = LoginFolderFS
    Handler.banner = "board FTP server ready."
    Handler.passive_ports = range(30000, 30100)
    return FTPServer(listener, Handler)


class HttpRules:
    """The per-path serving rules and how many stalls each path has had."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.text = None
        self.rules = {}
        self.stalls = {}

    def get(self, url_path):
        try:
            with open(self.path) as f:
                text = f.read()
        except FileNotFoundError:
            text = "{}"
        with self.lock:
            if text != self.text:
                self.text = text
                self.rules = json.loads(text or "{}")
                self.stalls = {}
            return dict(self.rules.get(url_path, {}))

    def take_stall(self, url_path, times, kind="stall"):
        """True for the first `times` responses of the path that ask for a
        fault of that kind (times None: always)."""
        with self.lock:
            done = self.stalls.get((url_path, kind), 0)
            if times is not None and done >= times:
                return False
            self.stalls[(url_path, kind)] = done + 1
            return True


def parse_range(header, size):
    """(start, end) inclusive for a single "bytes=" range, None for none,
    or "bad" when it cannot be satisfied."""
    if not header:
        return None
    unit, _, byte_range = header.partition("=")
    if unit.strip() != "bytes" or "," in byte_range:
        return "bad"
    first, _, last = byte_range.strip().partition("-")
    try:
        if first == "":
            count = int(last)
            if count <= 0:
                return "bad"
            return max(size - count, 0), size - 1
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return "bad"
    if start >= size or end < start:
        return "bad"
    return start, min(end, size - 1)


def http_handler(scheme, state, root, rules):
    log = os.path.join(state, "http.log")
    docroot = os.path.realpath(os.path.join(root, "http"))

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "board-http"

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            self.serve(True)

        def do_HEAD(self):
            self.serve(False)

        def answer(self, status, headers=(), text=b""):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(text)
            return len(text)

        def serve(self, body):
            url_path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            record = {"start": time.monotonic_ns(), "scheme": scheme, "method": self.command, "path": url_path,
                      "range": self.headers.get("Range"), "status": None, "sent": 0, "aborted": False}
            try:
                self.serve_path(url_path, body, record)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
                record["aborted"] = True
                self.close_connection = True
            finally:
                append_json(log, record)

        def stall(self, seconds):
            """Sends nothing for that long; ends early when the client goes
            (it sends nothing while it receives a body)."""
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                readable, _, _ = select.select([self.connection.fileno()], [], [],
                                               min(0.1, max(deadline - time.monotonic(), 0)))
                if readable:
                    raise ConnectionResetError("the client went away during the stall")

        def serve_path(self, url_path, body, record):
            rule = rules.get(url_path)
            if "redirect" in rule:
                record["status"] = 302
                self.answer(302, [("Location", rule["redirect"])])
                return
            if "status" in rule:
                record["status"] = int(rule["status"])
                text = b"board: status by rule\n"
                if "body_bytes" in rule:
                    size = int(rule["body_bytes"])
                    text = (text * (size // len(text) + 1))[:size]
                record["sent"] = self.answer(record["status"], text=text)
                return
            file = os.path.realpath(os.path.join(docroot, url_path.lstrip("/")))
            if not file.startswith(docroot + os.sep) or not os.path.isfile(file):
                record["status"] = 404
                self.answer(404, text=b"not found\n")
                return
            size = os.path.getsize(file)
            wanted = None if rule.get("ignore_range") else parse_range(self.headers.get("Range"), size)
            if wanted == "bad":
                record["status"] = 416
                self.answer(416, [("Content-Range", "bytes */%d" % size)])
                return
            start, end = wanted if wanted else (0, size - 1)
            status = 206 if wanted else 200
            record["status"] = status
            times = int(rule["times"]) if "times" in rule else None
            faults = [kind for kind in ("close_after", "reset_after", "length", "drip_bytes")
                      if kind in rule and rules.take_stall(url_path, times, kind)]
            left = end - start + 1
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Accept-Ranges", "bytes")
            if wanted:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
            if rule.get("no_length") or faults:
                self.send_header("Connection", "close")
                self.close_connection = True
            if "length" in faults:
                self.send_header("Content-Length", str(int(rule["length"])))
                left = min(left, int(rule["length"]))
            elif not rule.get("no_length"):
                self.send_header("Content-Length", str(left))
            self.end_headers()
            if not body:
                return
            cut_at = None
            for kind in ("close_after", "reset_after"):
                if kind in faults:
                    cut_at, cut = int(rule[kind]), kind
            if cut_at is not None and cut_at < left:
                left = cut_at
            else:
                cut_at = None
            drip = "drip_bytes" in faults
            stall_at = rule.get("stall_after")
            with open(file, "rb") as f:
                f.seek(start)
                while left > 0:
                    if stall_at is not None and record["sent"] == stall_at:
                        stall_at = None
                        if rules.take_stall(url_path, int(rule.get("stall_times", 1))):
                            self.stall(float(rule.get("stall_seconds", 30)))
                    want = min(int(rule["drip_bytes"]) if drip else CHUNK, left)
                    if stall_at is not None:
                        want = min(want, stall_at - record["sent"])
                    data = f.read(want)
                    if not data:
                        break
                    self.wfile.write(data)
                    record["sent"] += len(data)
                    left -= len(data)
                    if drip and left > 0:
                        self.wfile.flush()
                        self.stall(float(rule.get("drip_seconds", 0.5)))
            if cut_at is not None:
                self.wfile.flush()
                record["cut"] = cut
                if cut == "reset_after":
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                else:
                    self.connection.shutdown(socket.SHUT_RDWR)

    return Handler


def http_server(listener, handler):
    server = ThreadingHTTPServer(listener.getsockname(), handler, bind_and_activate=False)
    server.socket.close()
    server.socket = listener
    server.daemon_threads = True
    return server


def main():
    state, root, cert, key = sys.argv[1:5]
    ftp_socket, http_socket, https_socket = (socket.socket(fileno=int(fd)) for fd in sys.argv[5:8])
    rules = HttpRules(os.path.join(state, "http_rules.json"))

    ftp = ftp_server(state, root, ftp_socket)
    http = http_server(http_socket, http_handler("http", state, root, rules))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    https = http_server(context.wrap_socket(https_socket, server_side=True, do_handshake_on_connect=False),
                        http_handler("https", state, root, rules))
    for server in (http, https):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    with open(os.path.join(state, "servers.ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    ftp.serve_forever()


if __name__ == "__main__":
    main()
