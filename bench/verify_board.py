#!/usr/bin/env python3
"""The flash writer's read-back check against the write alone, on the
simulated board with its NAND chip timed like a real one.

Run inside the board:  sim/board run -- python3 bench/verify_board.py [UPDATE]

UPDATE is the built updater (default: $BOARD_UPDATE, else build/armv7/update or
build/host/update of this checkout, by the board, as for the board tests). The NAND driver is loaded with
the delays of a real chip (25 us to read a page, 200 us to program one,
2 ms to erase a block): untimed, the emulated chip reads a page about as
slowly as it programs one. Each round writes the same image into the kernel
partition twice, in turns: once through the flash writer
(UPDATE_WriteFlashSingle by the board entry program: erase, write, read back
and compare; the time the call took inside the program), once with the
same two commands alone (`flash_eraseall` of the
updater, then the board's `nandwrite -p`); a plain `dd` read of the range
shows what the read-back costs at the least. The medians of the rounds give the ratio; the goal
is at most 1.15.
"""
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim", "guest"))
from boardconst import BLOCK_SIZE, MTD_BLOCKS, UPDATER  # noqa: E402

DEVICE = "/dev/mtd4"  # the kernel partition
IMAGE_SIZE = (MTD_BLOCKS[4] - 4) * BLOCK_SIZE - 1000
DELAYS = "25,200,2"
ROUNDS = 5
GOAL = 1.15
NAND = 2


def timed(args):
    """Seconds that args took."""
    start = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def writer_call(args):
    """Seconds that the board entry program's call took, without its own
    process start (an update calls the writer inside its process)."""
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace").stdout
    found = re.search(r"^result=0\nseconds=([0-9.]+)$", out, re.M)
    if not found:
        sys.exit("verify_board: %s failed:\n%s" % (" ".join(args), out))
    return float(found.group(1))


def main():
    if not os.path.exists("/proc/boardsim"):
        sys.exit("verify_board: run me inside the simulated board (sim/board run -- ...)")
    update = sys.argv[1] if len(sys.argv) > 1 else UPDATER
    board_call = os.path.join(os.path.dirname(update), "tests", "board_call")
    for path in (update, board_call):
        if not os.path.isfile(path):
            sys.exit("verify_board: no %s; build the project with its tests first" % path)
    import boardctl
    import boarddesc
    board = boardctl.Board()
    desc = boarddesc.changed_description(boarddesc.read_description(), {"nand_delays": DELAYS})
    board.load_flash([], boarddesc.nand_faults(desc))

    # The single-image writer: the same erase, write and read-back as in an
    # update without the three root probes (shell commands) before them,
    # which the write alone does not have. It runs the applets from
    # /bin/busybox: for the benchmark that is the updater (so the busybox
    # applets on PATH are too: the other tools are named by their paths).
    host = "/bin/busybox"
    subprocess.run(["/usr/bin/mount", "--bind", update, host], check=True)
    try:
        return measure(board_call, host)
    finally:
        subprocess.run(["/usr/bin/umount", host], check=True)


def measure(board_call, host):
    image = "/tmp/verify_bench.img"
    with open(image, "wb") as f:
        f.write(os.urandom(IMAGE_SIZE))
    verified, alone, read = [], [], []
    for _ in range(ROUNDS):
        verified.append(writer_call([board_call, "single", DEVICE, image, str(NAND), "0", str(IMAGE_SIZE), "0"]))
        alone.append(timed([host, "flash_eraseall", DEVICE]) +
                     timed(["/usr/sbin/nandwrite", "-p", DEVICE, "-g", "0", "-l", str(IMAGE_SIZE), "-m", image]))
        read.append(timed(["/usr/bin/dd", "if=" + DEVICE, "of=/dev/null", "bs=128k", "count=%d" % -(-IMAGE_SIZE // BLOCK_SIZE)]))
    with open(DEVICE, "rb") as dev, open(image, "rb") as img:
        if dev.read(IMAGE_SIZE) != img.read():
            sys.exit("verify_board: the partition does not hold the image")
    os.unlink(image)

    verified_s, alone_s = statistics.median(verified), statistics.median(alone)
    ratio = verified_s / alone_s
    print("verified write of %.1f MiB into %s: %.3f s; erase + write alone: %.3f s; a plain read of the range: "
          "%.3f s (medians of %d rounds, NAND delays %s)" % (IMAGE_SIZE / 1048576, DEVICE, verified_s, alone_s,
                                                             statistics.median(read), ROUNDS, DELAYS))
    print("ratio %.3f (goal at most %.2f): %s" % (ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
