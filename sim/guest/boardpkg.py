#!/usr/bin/env python3
"""Update packages for the board, made with the build's package tool
(boardconst.PKGTOOL): the one maker of the board tests, the benchmarks and
the main job.

    boardpkg.py OUT [--pub VERSION] [--board TYPE]... NAME=FILE...

NAME is an image the package tool knows by name (`pkgtool --help`: uboot,
config, kernel, program, web, logo, updater, custom, slave-uboot,
slave-kernel, slave-program); the tool puts it at the file table position
of the updater's own board profile. The package is for the board type of
the default board description unless --board names others."""

import argparse
import os
import platform
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boardconst import PKGTOOL  # noqa: E402
from boarddesc import DEFAULTS  # noqa: E402

# One version newer than the board's default version file (B1016P05).
PUB = "B1016P06"
BOARD_TYPE = DEFAULTS["board_type"]


def make_package(path, entries, pub=PUB, boards=(BOARD_TYPE,), force=True):
    """Writes the package `path`: entries maps image names (kernel,
    slave-uboot, ...) to the files they hold; the inner version is
    "NVRHI3536" + pub. The package is for the CPU this runs on (the
    board's). With force (the default: the board tests show what the device
    itself does with a package pkgtool would refuse, a script as its updater
    or an image too large) pkgtool builds what a device would refuse.
    Returns the path."""
    argv = [PKGTOOL, "create", "-o", str(path), "--inner", "NVRHI3536" + pub, "--pub", pub,
            "--cpu", platform.machine()]
    if force:
        argv.append("--force")
    for board in boards:
        argv += ["--board", board]
    for name, source in sorted(entries.items()):
        argv += ["--" + name, str(source)]
    subprocess.run(argv, check=True, capture_output=True)
    return path


def main(argv):
    parser = argparse.ArgumentParser(prog="boardpkg.py", description="Makes an update package for the board.")
    parser.add_argument("out", help="the package file to write")
    parser.add_argument("--pub", default=PUB, help="public version (default %(default)s)")
    parser.add_argument("--board", action="append", help="board type (default %s)" % BOARD_TYPE)
    parser.add_argument("--strict", action="store_true", help="refuse what a device would refuse (no --force)")
    parser.add_argument("entries", nargs="+", metavar="NAME=FILE", help="an image and its file")
    args = parser.parse_args(argv)
    entries = {}
    for word in args.entries:
        name, eq, source = word.partition("=")
        if not eq or not name or not source:
            parser.error("bad entry %r: expected NAME=FILE" % word)
        entries[name] = source
    try:
        make_package(args.out, entries, pub=args.pub, boards=args.board or (BOARD_TYPE,), force=not args.strict)
    except subprocess.CalledProcessError as failed:
        sys.stderr.write(failed.stderr.decode(errors="replace"))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
