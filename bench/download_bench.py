#!/usr/bin/env python3
"""The HTTP download against curl(1), on this machine's loopback.

    bench/download_bench.py [BUILD]      (BUILD default: build/host)

Serves one 64 MiB file from two HTTP servers on 127.0.0.1: one paced at
5 MB/s (5,000,000 bytes per second), one as fast as it can send. The bench
program (BUILD/bench/download_bench) runs in a test root of
tests/support/isolate, since the download writes /tmp/Program.bin; for each
server it times UPDATE_DownloadFile and curl(1) in turns (median of the
rounds) and prints their throughput ratio. Goal: at least 0.95 at 5 MB/s.
The unlimited ratio shows the ceiling set by the pause of 1 ms after every
read of the connection.
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIZE = 64 * 1024 * 1024
PACED_RATE = 5_000_000  # bytes per second
CHUNK = 64 * 1024
ROUNDS = 3
GOAL = 0.95


def handler(path, rate):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(SIZE))
            self.end_headers()
            with open(path, "rb") as f:
                if rate is None:
                    self.wfile.flush()
                    self.connection.sendfile(f)
                    return
                start = time.monotonic()
                sent = 0
                while sent < SIZE:
                    data = f.read(CHUNK)
                    self.wfile.write(data)
                    sent += len(data)
                    delay = start + sent / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)

    return Handler


def serve(path, rate):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler(path, rate))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "build", "host"))
    program = os.path.join(build, "bench", "download_bench")
    if not os.path.isfile(program):
        sys.exit("download_bench: no %s; build the project first" % program)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "Program.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(SIZE))
        paced, unlimited = serve(path, PACED_RATE), serve(path, None)
        urls = ["http://127.0.0.1:%d/Program.bin" % s.server_address[1] for s in (paced, unlimited)]
        isolate = os.path.join(repo, "tests", "support", "isolate")
        done = subprocess.run([isolate, "--show", repo, "--show", build, "--", program, str(ROUNDS)] + urls,
                              stdout=subprocess.PIPE, text=True)
        print(done.stdout, end="")
        if done.returncode != 0:
            sys.exit(done.returncode)
    ratios = [float(r) for r in re.findall(r"ratio ([0-9.]+)", done.stdout)]
    print("ratio at 5 MB/s: %.3f (goal >= %.2f: %s)" % (ratios[0], GOAL, "met" if ratios[0] >= GOAL else "MISSED"))
    print("ratio unlimited: %.3f (the ceiling of the 1 ms pause per read of the connection)" % ratios[1])


if __name__ == "__main__":
    main()
