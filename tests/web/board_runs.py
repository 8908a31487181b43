"""Runs inside the simulated board for the page's browser tests: the
board's nginx serves the device's update page (web/) and the updater's
status document, as the device's web server does, and three real updates
run one after the other: a failed fetch (nothing served), a refused package
(a version older than the device's) and a good run. While each runs, the
document as nginx serves it is mirrored into DIR/NAME/update_status.json
(DIR is exported to the host, which shows the page in a browser).

    board_runs.py DIR [NAME...]
    board_runs.py --mirror DIR -- COMMAND...
        the page and the mirror into DIR/update_status.json while COMMAND
        (an update) runs; exits with COMMAND's status (scripts/board-demo)

Each run waits for the host: DIR/NAME/ready is written when the run is set
up, the run starts once DIR/NAME/go exists, and DIR/NAME/end holds
{"status": EXIT STATUS, "page": PAGE SERVED} when it ended; the next run
starts once DIR/NAME/seen exists."""
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WEB = os.path.join(REPO, "web")
BUILD = os.path.dirname(os.environ.get("BOARD_UPDATE", os.path.join(REPO, "build", "host", "update")))
HOME = "/run/board/page-nginx"
PORT = 8088
PAGE = "http://127.0.0.1:%d/" % PORT
TFTP = "/srv/board/tftp/Program.bin"
WAIT = 300  # seconds a run waits for the host at most
CONFIG = """daemon on; worker_processes 1; pid {home}/nginx.pid; error_log {home}/error.log;
events {{ worker_connections 16; }}
http {{
    include /etc/nginx/mime.types;
    access_log off;
{temp_paths}
    server {{
        listen 127.0.0.1:{port};
        root {web};
        location = /update_status.json {{
            alias /tmp/update_status.json;
            add_header Cache-Control no-store;
        }}
    }}
}}
"""


def start_nginx():
    os.makedirs(HOME, exist_ok=True)
    config = os.path.join(HOME, "nginx.conf")
    with open(config, "w") as f:
        # Every temporary folder of nginx in its home: the board's root is
        # read-only.
        temp_paths = "\n".join("    %s_temp_path %s/%s;" % (kind, HOME, kind)
                                for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        f.write(CONFIG.format(home=HOME, port=PORT, web=WEB, temp_paths=temp_paths))
    subprocess.run(["/usr/sbin/nginx", "-c", config, "-p", HOME], check=True)


def stop_nginx():
    subprocess.run(["/usr/sbin/nginx", "-c", os.path.join(HOME, "nginx.conf"), "-p", HOME, "-s", "stop"])


def served(path):
    try:
        with urllib.request.urlopen(PAGE + path, timeout=5) as answer:
            return answer.read()
    except OSError:
        return None


class Mirror:
    """Copies the document as nginx serves it into FOLDER, whole (a new file
    renamed over the old one), whenever it changed."""

    def __init__(self, folder):
        self.target = os.path.join(folder, "update_status.json")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def once(self, last=None):
        data = served("update_status.json")
        if data and data != last:
            with open(self.target + ".new", "wb") as f:
                f.write(data)
            os.replace(self.target + ".new", self.target)
        return data or last

    def _run(self):
        last = None
        while not self._stop.is_set():
            last = self.once(last)
            time.sleep(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.once()


def wait_file(path):
    deadline = time.monotonic() + WAIT
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)


def package(pub):
    """A package of kernel, program and web images and this build's updater
    on the TFTP server, public version PUB."""
    work = "/var/tmp/page"
    os.makedirs(work, exist_ok=True)
    images = []
    for flag, name, size in (("--kernel", "uImage.bin", 3), ("--program", "program.img", 12),
                             ("--web", "activex.img", 2)):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size << 20))
        images += [flag, path]
    with open("/proc/board_type") as f:
        board = f.read().strip()
    subprocess.run([os.path.join(BUILD, "tools", "pkgtool"), "create", "-o", TFTP, "--inner", "NVRHI3536" + pub,
                    "--pub", pub, "--board", board, "--cpu", os.uname().machine, *images,
                    "--updater", os.path.join(BUILD, "update")], check=True, stdout=subprocess.DEVNULL)


def nothing_served():
    if os.path.exists(TFTP):
        os.unlink(TFTP)


SCENARIOS = {
    "failed-fetch": nothing_served,
    "refused": lambda: package("B1016P04"),
    "good": lambda: package("B1016P06"),
}


def main(argv):
    if len(argv) > 4 and argv[1] == "--mirror" and argv[3] == "--":
        start_nginx()
        try:
            mirror = Mirror(argv[2])
            status = subprocess.call(argv[4:])
            mirror.stop()
        finally:
            stop_nginx()
        return status
    if len(argv) < 2 or argv[1].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    folder = argv[1]
    names = argv[2:] or list(SCENARIOS)
    bin_dir = "/var/tmp/page/bin"
    os.makedirs(bin_dir, exist_ok=True)
    shutil.copy(os.path.join(BUILD, "update"), os.path.join(bin_dir, "update"))
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])  # started by its name, as on the device
    start_nginx()
    try:
        for name in names:
            run_dir = os.path.join(folder, name)
            os.makedirs(run_dir, exist_ok=True)
            SCENARIOS[name]()
            open(os.path.join(run_dir, "ready"), "w").close()
            wait_file(os.path.join(run_dir, "go"))
            mirror = Mirror(run_dir)
            done = subprocess.run(["update", "-tftp", "127.0.0.1", "all"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            mirror.stop()
            page = served("index.html") == open(os.path.join(WEB, "index.html"), "rb").read()
            # Whole or not at all: the host takes it as soon as the name is there.
            end = os.path.join(run_dir, "end")
            with open(end + ".new", "w") as f:
                json.dump({"status": done.returncode, "page": page}, f)
            os.replace(end + ".new", end)
            print("%s: exit status %d" % (name, done.returncode), flush=True)
            wait_file(os.path.join(run_dir, "seen"))
    finally:
        stop_nginx()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
