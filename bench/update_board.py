#!/usr/bin/env python3
"""A full TFTP update against its raw parts, on the simulated board.

Run inside the board:  sim/board run -- python3 bench/update_board.py [UPDATE]

UPDATE is the built updater (default: $BOARD_UPDATE, else build/host/update
of this checkout, as for the board tests). The package, made by the board's
package maker (sim/guest/boardpkg.py), is the largest the partitions hold:
kernel 8 MiB, program 60 MiB, web 8 MiB, and the updater.

- update: `update -tftp 127.0.0.1 all` from its start to the first SIGTERM to
  process 1, less the fixed 6 s delay in front of it (the reboot sequence
  itself is not timed);
- raw: in the same guest, the busybox tftp fetch of the same file, then the
  erase (flash_eraseall of the updater) and write (nandwrite -p) of the same
  three images from it, one after the other.

The medians of the rounds give the ratio; the goal is at most 1.2. Then the
peak resident size (VmHWM) of every process of the updater is sampled in one
more run of the large package and one of a 1 MiB package; the goal is that
the two peaks lie within 1 MiB of each other.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim", "guest"))
import boardctl  # noqa: E402
from boardconst import PKGTOOL, UPDATER  # noqa: E402
from boarddesc import read_description  # noqa: E402
from boardpkg import make_package  # noqa: E402

MIB = 1024 * 1024
LARGE = {"kernel": 8 * MIB, "program": 60 * MIB, "web": 8 * MIB}
SMALL = {"kernel": 256 * 1024, "program": 512 * 1024, "web": 256 * 1024}
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
REBOOT_DELAY = 6.0
GOAL_RATIO = 1.2
GOAL_RSS_KIB = 1024
WORK = "/var/tmp/bench"
INSTALLED = os.path.join(boardctl.BIN_DIR, "update")
# The installed updater, its relocated copy and the package's updater (both
# in the run's work folder), and the package's updater of an earlier kind.
UPDATER_EXES = re.compile(r"%s|/tmp/update\.\w{6}/(memupdate|busybox)|/tmp/(memupdate|busybox)" % re.escape(INSTALLED))


def find_update():
    path = sys.argv[1] if len(sys.argv) > 1 else UPDATER
    if not os.path.isfile(path):
        sys.exit("update_board: no updater at %s; build the project first" % path)
    return path


def package_of(update, sizes, name):
    """A package of random images of these sizes (by image name) and the
    updater, in WORK."""
    os.makedirs(WORK, exist_ok=True)
    entries = {"updater": update}
    for image, size in sizes.items():
        path = os.path.join(WORK, "%s.%s" % (name, image))
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        entries[image] = path
    return make_package(os.path.join(WORK, name), entries)


def fresh(board, package):
    """A fresh device state with the package on the TFTP server."""
    board.reset(read_description())
    shutil.copy(package, os.path.join(board.server_dir("tftp"), "Program.bin"))


def update_round(board, package):
    fresh(board, package)
    start = time.monotonic_ns()
    proc = subprocess.Popen(["update", "-tftp", "127.0.0.1", "all"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    while not board.reboot_requests():
        if proc.poll() is not None:
            sys.exit("update_board: the update ended with %d before its reboot request" % proc.returncode)
        time.sleep(0.05)
    seconds = (board.reboot_requests()[0] - start) / 1e9 - REBOOT_DELAY
    proc.wait()
    return seconds


def raw_round(board, package, update):
    fresh(board, package)
    shutil.copy(update, "/tmp/busybox")
    images = written_images(package)
    start = time.monotonic()
    run(["tftp", "-g", "-r", "Program.bin", "-l", "/tmp/Program.bin", "127.0.0.1", "-b", "8192"])
    for device, offset, length in images:
        run(["/tmp/busybox", "flash_eraseall", device])
        run(["/usr/sbin/nandwrite", "-p", device, "-g", str(offset), "-l", str(length), "-m", "/tmp/Program.bin"])
    return time.monotonic() - start


def written_images(package):
    """(device, offset, length) of the three images in file table order, as
    the package tool lists them."""
    listed = json.loads(subprocess.run([PKGTOOL, "list", "--json", package], check=True, capture_output=True,
                                       text=True).stdout)
    return [(entry["partition"]["device"], entry["offset"], entry["length"]) for entry in listed["entries"]
            if entry["image"] in LARGE and entry["length"] > 0]


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def peak_rss(board, package):
    """The largest VmHWM (KiB) of the update run's own processes (the first
    updater and the package's updater) and of its flash applets, sampled
    while the run lasts."""
    fresh(board, package)
    peaks = {"update run": 0, "applets": 0}
    done = threading.Event()

    def sample():
        while not done.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    exe = os.readlink("/proc/%s/exe" % pid)
                    if not UPDATER_EXES.fullmatch(exe):
                        continue
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        words = f.read().split(b"\0")
                    with open("/proc/%s/status" % pid) as f:
                        hwm = [int(line.split()[1]) for line in f if line.startswith("VmHWM:")]
                except OSError:
                    continue
                role = "applets" if b"flash_eraseall" in words or b"flashcp" in words else "update run"
                if hwm:
                    peaks[role] = max(peaks[role], hwm[0])
            time.sleep(0.05)
    thread = threading.Thread(target=sample)
    thread.start()
    subprocess.run(["update", "-tftp", "127.0.0.1", "all"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    done.set()
    thread.join()
    return peaks


def main():
    update = find_update()
    shutil.copy(update, INSTALLED)
    board = boardctl.Board()
    board.wait_for_servers()
    large = package_of(update, LARGE, "large.bin")
    small = package_of(update, SMALL, "small.bin")
    print("package: %.1f MiB (kernel 8 MiB, program 60 MiB, web 8 MiB, updater %.1f MiB)" %
          (os.path.getsize(large) / MIB, os.path.getsize(update) / MIB), flush=True)

    updates, raws = [], []
    for n in range(ROUNDS):
        updates.append(update_round(board, large))
        raws.append(raw_round(board, large, update))
        print("round %d: update %.2f s, raw parts %.2f s" % (n + 1, updates[-1], raws[-1]), flush=True)
    ratio = statistics.median(updates) / statistics.median(raws)
    print("median: update %.2f s, raw parts %.2f s" % (statistics.median(updates), statistics.median(raws)))
    print("ratio %.3f (goal <= %.1f)" % (ratio, GOAL_RATIO), flush=True)

    big = peak_rss(board, large)
    little = peak_rss(board, small)
    for label, peaks in (("76 MiB package", big), ("1 MiB package", little)):
        print("peak RSS, %s: update run %d KiB, flash applets %d KiB" %
              (label, peaks["update run"], peaks["applets"]), flush=True)
    growth = max(big.values()) - max(little.values())
    print("peak RSS difference: %d KiB (goal <= %d KiB)" % (growth, GOAL_RSS_KIB))
    board.reset(read_description())
    # The figures are judged against their goals by bench/run's table; a
    # complete measurement succeeds.
    return 0


if __name__ == "__main__":
    sys.exit(main())
