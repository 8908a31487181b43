#!/usr/bin/env python3
"""pkgtool verify against a plain read of the same package.

    bench/pkgtool_verify.py [PKGTOOL [MIB [DIR]]]

Makes a package of MIB MiB (default 1024) in DIR (default the build tree),
reads it once into the page cache, then times in turns, best of 7 rounds:
a plain read of the file (dd, 256 KiB reads, into /dev/null) and
`pkgtool verify` (the CRC of the data area, the check a release pipeline
runs). The details give `verify --key` (the signature too: the SHA-256 of
the whole file) and `verify --sha256` (every entry's SHA-256 as well).
Prints "figure verify_vs_read RATIO": the read's time over verify's.
"""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    pkgtool = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "host", "tools", "pkgtool")
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    where = sys.argv[3] if len(sys.argv) > 3 else os.path.join(ROOT, "build", "host")
    with tempfile.TemporaryDirectory(prefix="pkgtool_verify-", dir=where) as tmp:
        image = os.path.join(tmp, "data.img")
        block = os.urandom(1 << 20)
        with open(image, "wb") as f:
            for _ in range(mib):
                f.write(block)
        package = os.path.join(tmp, "Program.bin")
        key, pub = os.path.join(tmp, "b.key"), os.path.join(tmp, "b.pub")
        subprocess.run([pkgtool, "keygen", key, pub], check=True, stdout=subprocess.DEVNULL)
        # A position the board's updater does not read: no partition bounds it.
        subprocess.run([pkgtool, "create", "-o", package, "--inner", "BENCH", "--pub", "B1016P06", "--board", "B",
                        "--entry", "9=" + image, "--key", key], check=True, stdout=subprocess.DEVNULL)
        os.unlink(image)
        ways = {
            "read": ["dd", "if=" + package, "of=/dev/null", "bs=256K"],
            "verify": [pkgtool, "verify", package],
            "verify --key": [pkgtool, "verify", "--key", pub, package],
            "verify --sha256": [pkgtool, "verify", "--sha256", package],
        }
        timed(ways["read"])  # into the page cache
        best = {name: float("inf") for name in ways}
        for _ in range(7):
            for name, args in ways.items():
                best[name] = min(best[name], timed(args))
    for name, seconds in best.items():
        print("%-16s %.3f s  %7.0f MiB/s" % (name, seconds, mib / seconds))
    print("times: " + ", ".join("%s %.3f s" % item for item in best.items()) +
          "; verify --key %.3f of the read, verify --sha256 %.3f" % (best["read"] / best["verify --key"],
                                                                      best["read"] / best["verify --sha256"]))
    print("figure verify_vs_read %.3f" % (best["read"] / best["verify"]))


if __name__ == "__main__":
    main()
