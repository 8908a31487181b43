"""A full update downloaded from Debian's nginx on the board, as fleets are
served by ordinary web servers: plain HTTP, HTTPS with the board's test
certificate, and a transfer that stalls (nginx's worker frozen) and is
resumed with a Range request that nginx answers with 206."""
import os
import re
import signal
import subprocess
import time

import pytest

from boardctl import PKI, STATE, pids_of
from faultlib import ENV_COPIES, Firmware, Tally, env_state, judge, record_row, run_update
from test_network import WROTE, when_file_grows

NGINX = "/usr/sbin/nginx"
HOME = os.path.join(STATE, "nginx")
ROOT = "/srv/board/nginx"
CONFIG = """daemon on;
worker_processes 1;
pid {home}/nginx.pid;
error_log {home}/error.log;
events {{ worker_connections 64; }}
http {{
    log_format ranges '$request_uri $status $http_range $body_bytes_sent';
    access_log {home}/access.log ranges;
    client_body_temp_path {home}/body;
    proxy_temp_path {home}/proxy;
    fastcgi_temp_path {home}/fastcgi;
    uwsgi_temp_path {home}/uwsgi;
    scgi_temp_path {home}/scgi;
    server {{
        listen 127.0.0.1:8080;
        listen 127.0.0.1:8443 ssl;
        ssl_certificate {pki}/server.crt;
        ssl_certificate_key {pki}/server.key;
        root {root};
        location /slow/ {{ limit_rate 256k; }}
    }}
}}
"""


@pytest.fixture
def nginx():
    """nginx serving ROOT on 127.0.0.1:8080 (HTTP) and :8443 (HTTPS);
    yields the path of its access log."""
    if not os.path.exists(NGINX):
        pytest.fail("no nginx: run scripts/setup --board")
    os.makedirs(HOME, exist_ok=True)
    os.makedirs(os.path.join(ROOT, "slow"), exist_ok=True)
    config = os.path.join(HOME, "nginx.conf")
    with open(config, "w") as f:
        f.write(CONFIG.format(home=HOME, pki=PKI, root=ROOT))
    log = os.path.join(HOME, "access.log")
    open(log, "w").close()
    subprocess.run([NGINX, "-c", config, "-p", HOME], check=True, capture_output=True)
    yield log
    with open(os.path.join(HOME, "nginx.pid")) as f:
        master = int(f.read())
    for pid in workers():
        os.kill(pid, signal.SIGCONT)
    os.kill(master, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while pids_of(lambda pid, argv0, exe: exe == NGINX) and time.monotonic() < deadline:
        time.sleep(0.05)


def workers():
    return pids_of(lambda pid, argv0, exe: exe == NGINX and "worker" in open("/proc/%d/cmdline" % pid).read())


def answers(log):
    """(path, status, range) of nginx's access log."""
    with open(log) as f:
        return [tuple(line.split()[:2]) + (" ".join(line.split()[2:-1]),) for line in f]


@pytest.mark.parametrize("fault, url", [
    ("nginx: HTTP download", "http://127.0.0.1:8080/Program.bin"),
    ("nginx: HTTPS download", "https://localhost:8443/Program.bin"),
], ids=["http", "https"])
def test_update_from_nginx(request, board, updater, nginx, tmp_path, fault, url):
    fw = Firmware(str(tmp_path), updater)
    fw.install_old(board)
    with open(fw.package, "rb") as src, open(os.path.join(ROOT, "Program.bin"), "wb") as dst:
        dst.write(src.read())
    run = run_update(board, ["-skyfile", url, "all", "uboot", "-w"])
    tally = Tally(fault)
    tally.add(*judge(run, fw.partition_states(), {dev: env_state(dev) for dev in ENV_COPIES}, WROTE))
    record_row(request, tally, "success")
    assert answers(nginx) == [("/Program.bin", "200", "-")]


def test_update_from_nginx_resumes_after_a_stall(request, board, updater, nginx, tmp_path):
    fw = Firmware(str(tmp_path), updater)
    fw.install_old(board)
    size = os.path.getsize(fw.package)
    with open(fw.package, "rb") as src, open(os.path.join(ROOT, "slow", "Program.bin"), "wb") as dst:
        dst.write(src.read())

    def freeze():
        for pid in workers():
            os.kill(pid, signal.SIGSTOP)
        time.sleep(45)  # beyond the download's low-speed limit
        for pid in workers():
            os.kill(pid, signal.SIGCONT)
    when_file_grows("/tmp/Program.bin", size * 4 // 10, freeze)
    run = run_update(board, ["-skyfile", "http://127.0.0.1:8080/slow/Program.bin", "all", "uboot", "-w"])
    tally = Tally("nginx: stalled at 40 %, resumed (Range, 206)")
    tally.add(*judge(run, fw.partition_states(), {dev: env_state(dev) for dev in ENV_COPIES}, WROTE))
    record_row(request, tally, "success")
    seen = answers(nginx)
    # The first answer was cut by the stall; the resume asked for the rest.
    assert [s[:2] for s in seen] == [("/slow/Program.bin", "200"), ("/slow/Program.bin", "206")], seen
    assert re.fullmatch(r"bytes=(\d+)-", seen[1][2]) and 0 < int(seen[1][2][6:-1]) < size, seen
