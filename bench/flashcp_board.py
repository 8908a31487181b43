#!/usr/bin/env python3
"""flashcp against the raw MTD operations, on the simulated board.

Run inside the board:  sim/board run -- python3 bench/flashcp_board.py [UPDATE]

UPDATE is the built updater (default: $BOARD_UPDATE, else build/armv7/update or
build/host/update of this checkout, by the board, as for the board tests).
Each round copies an 8 MiB image into the program partition with
`update flashcp` (erase, write, read back and compare), and does the same work
with raw operations in the same guest: MEMERASE of the blocks, `dd` of the
image onto the device and `dd` of the range back. Both run with the same
8 KiB transfer size. The medians of the rounds give the ratio; the goal is at
most 1.15.
"""
import fcntl
import os
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim", "guest"))
from boardconst import BLOCK_SIZE, MEMERASE, UPDATER  # noqa: E402

DEVICE = "/dev/mtd5"  # the program partition
IMAGE_SIZE = 8 * 1024 * 1024
ROUNDS = 7
GOAL = 1.15


def find_update():
    if not os.path.isfile(UPDATER):
        sys.exit("flashcp_board: no updater at %s; build the project first" % UPDATER)
    return UPDATER


def raw_round(image, readback):
    """MEMERASE block by block (as flashcp erases), then dd."""
    start = time.monotonic()
    fd = os.open(DEVICE, os.O_RDWR)
    try:
        for offset in range(0, IMAGE_SIZE, BLOCK_SIZE):
            fcntl.ioctl(fd, MEMERASE, struct.pack("=II", offset, BLOCK_SIZE))
    finally:
        os.close(fd)
    subprocess.run(["dd", "if=" + image, "of=" + DEVICE, "bs=8k"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["dd", "if=" + DEVICE, "of=" + readback, "bs=8k", "count=%d" % (IMAGE_SIZE // 8192)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def flashcp_round(update, image):
    start = time.monotonic()
    subprocess.run([update, "flashcp", image, DEVICE], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    update = sys.argv[1] if len(sys.argv) > 1 else find_update()
    if not os.path.exists("/proc/boardsim"):
        sys.exit("flashcp_board: run me inside the simulated board (sim/board run -- ...)")
    image = "/tmp/flashcp_bench.img"
    readback = "/tmp/flashcp_bench.back"
    with open(image, "wb") as f:
        f.write(os.urandom(IMAGE_SIZE))

    raw, tool = [], []
    for _ in range(ROUNDS):
        raw.append(raw_round(image, readback))
        tool.append(flashcp_round(update, image))
    with open(readback, "rb") as back, open(image, "rb") as img:
        if back.read() != img.read():
            sys.exit("flashcp_board: the raw read-back differs from the image")
    os.unlink(image)
    os.unlink(readback)

    raw_s, tool_s = statistics.median(raw), statistics.median(tool)
    ratio = tool_s / raw_s
    print("flashcp %d MiB into %s: %.3f s; raw erase + dd write + dd read: %.3f s (medians of %d rounds)"
          % (IMAGE_SIZE >> 20, DEVICE, tool_s, raw_s, ROUNDS))
    print("ratio %.3f (goal at most %.2f): %s" % (ratio, GOAL, "met" if ratio <= GOAL else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
