"""Helpers of the flash and nvram scenarios (no tests here): raw access to the
board's MTD devices, running the built applets, and the board entry of the
board's entry program into the flash writer and the nvram requests."""
import os
import re
import subprocess

import pytest

from boardconst import UPDATER
from boardmtd import mtd_erase


def read_dev(dev, offset, length):
    with open(dev, "rb") as f:
        f.seek(offset)
        return f.read(length)


def fill(dev, offset, length, byte=0x00):
    """Erases the blocks of the range and writes `byte` over it, so that a
    later erase shows as 0xFF."""
    mtd_erase(dev, offset, length)
    fd = os.open(dev, os.O_RDWR)
    try:
        os.pwrite(fd, bytes([byte]) * length, offset)
    finally:
        os.close(fd)


def run(argv, env=None):
    """Runs argv; returns (status, stdout, stderr), the streams as text with
    their carriage returns kept."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def driver(name="board_call"):
    """A board entry program of tests/board/driver/ (board_call, custom_call,
    fetch_call) built beside the updater under test."""
    path = os.path.join(os.path.dirname(UPDATER), "tests", name)
    if not os.path.isfile(path):
        pytest.fail("no board entry program at %s: build the project with its tests first" % path)
    return path


def call(*words, log=None, program="board_call"):
    """Runs one call of a board entry program: returns (result, console
    output of the call)."""
    argv = [driver(program)] + (["--log", log] if log is not None else []) + [str(w) for w in words]
    status, out, err = run(argv)
    assert status == 0, out + err
    found = re.search(r"^result=(-?\d+)$", out, re.M)
    assert found, out
    return int(found.group(1)), out[:found.start()]
