#!/usr/bin/env python3
"""The HTTP download against curl(1) from the board's nginx, paced at a
gigabit and unpaced.

Run inside the board:  sim/board run -- python3 bench/download_board.py [UPDATE]

UPDATE is the built updater (default: $BOARD_UPDATE, else build/armv7/update or
build/host/update of this checkout, by the board); its entry program
tests/fetch_call (beside it) downloads with the updater's own download
(UPDATE_DownloadFile into /tmp/Program.bin). nginx serves one file of
256 MiB on 127.0.0.1 twice: under /paced/ at 125,000,000 bytes a second
(1 Gbit/s, nginx's limit_rate), and unpaced. For each, the download and
`curl -o` take turns (3 rounds, medians) and their throughputs give the
ratio; the goal is at least 0.90 paced. The peak resident size of the
download (its process's maxrss) is given for a 16 MiB file and the 256 MiB
one: the memory stays flat.
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim", "guest"))
from boardconst import UPDATER  # noqa: E402

MIB = 1024 * 1024
SIZE = int(os.environ.get("BENCH_MIB", "256")) * MIB
SMALL = 16 * MIB
RATE = 125_000_000  # bytes a second: 1 Gbit/s
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
GOAL = 0.90
NGINX = "/usr/sbin/nginx"
HOME = "/var/tmp/bench/nginx"
ROOT = "/var/tmp/bench/www"
PORT = 8088
OURS = "/tmp/Program.bin"
THEIRS = "/var/tmp/bench/curl.bin"
CONFIG = """daemon on;
worker_processes 1;
pid {home}/nginx.pid;
error_log {home}/error.log;
events {{ worker_connections 16; }}
http {{
    access_log off;
    sendfile on;
    client_body_temp_path {home}/body;
    proxy_temp_path {home}/proxy;
    fastcgi_temp_path {home}/fastcgi;
    uwsgi_temp_path {home}/uwsgi;
    scgi_temp_path {home}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location /paced/ {{ limit_rate {rate}; }}
    }}
}}
"""


def timed(argv):
    """(seconds, peak resident KiB) of one run of argv, which must succeed."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    if status != 0:
        sys.exit("download_board: %s failed: %s" % (" ".join(argv), out.decode(errors="replace")))
    return seconds, usage.ru_maxrss


def ours(fetch_call, url, size):
    for path in (OURS, "/tmp/download_stat.log"):
        if os.path.exists(path):
            os.unlink(path)
    seconds, rss = timed([fetch_call, "download", url])
    if os.path.getsize(OURS) != size:
        sys.exit("download_board: the download holds %d bytes, not %d" % (os.path.getsize(OURS), size))
    os.unlink(OURS)
    return seconds, rss


def theirs(url, size):
    seconds, rss = timed(["/usr/bin/curl", "-sS", "--fail", "-o", THEIRS, url])
    if os.path.getsize(THEIRS) != size:
        sys.exit("download_board: curl stored %d bytes, not %d" % (os.path.getsize(THEIRS), size))
    os.unlink(THEIRS)
    return seconds, rss


def main():
    if not os.path.exists("/proc/boardsim"):
        sys.exit("download_board: run me inside the simulated board (sim/board run -- ...)")
    update = sys.argv[1] if len(sys.argv) > 1 else UPDATER
    fetch_call = os.path.join(os.path.dirname(update), "tests", "fetch_call")
    if not os.path.isfile(fetch_call):
        sys.exit("download_board: no %s; build the project with its tests first" % fetch_call)
    for folder in (HOME, os.path.join(ROOT, "paced")):
        os.makedirs(folder, exist_ok=True)
    for name, size in (("big.bin", SIZE), ("small.bin", SMALL)):
        with open(os.path.join(ROOT, name), "wb") as f:
            for _ in range(size // MIB):
                f.write(os.urandom(MIB))
        os.link(os.path.join(ROOT, name), os.path.join(ROOT, "paced", name))
    config = os.path.join(HOME, "nginx.conf")
    with open(config, "w") as f:
        f.write(CONFIG.format(home=HOME, root=ROOT, port=PORT, rate=RATE))
    subprocess.run([NGINX, "-c", config, "-p", HOME], check=True, capture_output=True)
    try:
        base = "http://127.0.0.1:%d/" % PORT
        ratios = {}
        for label, path in (("paced at 1 Gbit/s", "paced/big.bin"), ("unpaced", "big.bin")):
            mine, curls, peak = [], [], 0
            for _ in range(ROUNDS):
                seconds, rss = ours(fetch_call, base + path, SIZE)
                mine.append(seconds)
                peak = max(peak, rss)
                curls.append(theirs(base + path, SIZE)[0])
            ratio = statistics.median(curls) / statistics.median(mine)
            ratios[label] = ratio
            print("%s: download %.1f MiB/s, curl -o %.1f MiB/s, ratio %.3f (%d MiB, medians of %d rounds; "
                  "peak RSS of the download %d KiB)" % (label, SIZE / MIB / statistics.median(mine),
                                                        SIZE / MIB / statistics.median(curls), ratio, SIZE // MIB,
                                                        ROUNDS, peak), flush=True)
        small_rss = ours(fetch_call, base + "small.bin", SMALL)[1]
        big_rss = ours(fetch_call, base + "big.bin", SIZE)[1]
        print("peak RSS of the download: %d KiB for %d MiB, %d KiB for %d MiB" % (small_rss, SMALL // MIB, big_rss,
                                                                                 SIZE // MIB))
        print("ratio %.3f (goal at least %.2f paced): %s" % (ratios["paced at 1 Gbit/s"], GOAL,
                                                               "met" if ratios["paced at 1 Gbit/s"] >= GOAL else "NOT met"))
        print("figure paced %.3f" % ratios["paced at 1 Gbit/s"])
        print("figure unpaced %.3f" % ratios["unpaced"])
        print("figure rss_growth_kib %d" % (big_rss - small_rss))
    finally:
        with open(os.path.join(HOME, "nginx.pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
        shutil.rmtree(ROOT, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
