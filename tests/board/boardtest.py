"""Helpers of the board tests (no tests here; the fixtures are in
conftest.py): files, update packages and the board's servers, update runs
and what they leave behind (the log, the launches, the reboot request), raw
writes and reads of the partitions, and the entry programs of
tests/board/programs/, built beside the updater under test. See "Writing
board tests" in sim/README.md."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

from boardconst import BLOCK_SIZE, PAGE_SIZE, UPDATER
from boardmtd import mtd_erase, mtd_read
from boardpkg import BOARD_TYPE, make_package  # noqa: F401 (the board's one package maker)

UPDATE_LOG = "/var/log/update.log"
RATE_FILE = "/tmp/update_rate.log"
# The run's status document, as the device's programs read it.
STATUS_FILE = "/tmp/update_status.json"
# The package's updater and applet host, as every updater names it.
PKG_UPDATER = "/tmp/busybox"
# The names in /tmp that a run claims for itself and removes at its end.
RUN_NAMES = ("memupdate", "busybox", "psResult", "oem", "custom.zip")


# ---- files, packages and servers

def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def image(folder, name, size):
    """A file of `size` random bytes in folder (a path or its text)."""
    path = pathlib.Path(folder) / name
    path.write_bytes(os.urandom(size))
    return path


def damage(path):
    """Changes one byte of a package's data area: the CRC no longer matches."""
    with open(path, "r+b") as f:
        f.seek(4096 + 100)
        byte = f.read(1)
        f.seek(4096 + 100)
        f.write(bytes([byte[0] ^ 0xFF]))


def serve(board, kind, source, name="Program.bin"):
    """Puts a file on the "tftp", "ftp" or "http" server as `name` (folders
    made as needed): source is the bytes or a file to copy. Returns its path."""
    target = os.path.join(board.server_dir(kind), name)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if isinstance(source, bytes):
        with open(target, "wb") as f:
            f.write(source)
    else:
        shutil.copy(source, target)
    return target


# ---- update runs

def update(board, *args, timeout=300, **kwargs):
    """Runs the installed updater (fixture `updater`) by its name."""
    return board.run(["update"] + list(args), timeout=timeout, **kwargs)


def status_doc():
    """The status document as a reader finds it, or None."""
    try:
        with open(STATUS_FILE) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def update_log():
    return read(UPDATE_LOG)


def launches():
    """The commands the run launched to hand over to the package's updater."""
    return re.findall(r"Launch update cmd \((.*)\)\n", update_log())


def assert_reboot(board):
    """Three SIGTERMs to process 1, 6 + 2 + 1 s apart, then the reset hook."""
    terms = board.reboot_requests()
    resets = board.resets()
    assert len(terms) == 3 and len(resets) == 1, (terms, resets)
    assert terms[1] - terms[0] >= 1.9e9 and terms[2] - terms[1] >= 0.9e9
    # Process 1 notes a signal when it handles it, which may be a little
    # after the reset hook was written: the hook comes 1 s after the second.
    assert resets[0] - terms[1] >= 0.9e9
    return terms


def assert_no_reboot(board):
    assert board.reboot_requests() == [] and board.resets() == []


def run_names():
    """The names of RUN_NAMES still in /tmp."""
    return [name for name in RUN_NAMES if os.path.lexists("/tmp/" + name)]


def wait_for(predicate, seconds=60):
    """Polls until predicate holds; False when it did not within `seconds`
    (the deadline only ends a wait that would never end)."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# ---- partitions (boardmtd.mtd_read reads them)

def write_dev(dev, data, offset=0):
    """Erases the blocks that hold the range, then writes data at offset."""
    mtd_erase(dev, offset, len(data))
    fd = os.open(dev, os.O_RDWR)
    try:
        os.pwrite(fd, data, offset)
    finally:
        os.close(fd)


def fill(dev, offset, length, byte=0x00):
    """Writes `byte` over the range (its blocks erased first), so that a
    later erase shows as 0xFF."""
    write_dev(dev, bytes([byte]) * length, offset)


def marker(dev):
    """Writes a page of random bytes at the start of the partition; returns
    them."""
    data = os.urandom(PAGE_SIZE)
    write_dev(dev, data)
    return data


def holds(dev, path):
    """The partition starts with the file's bytes."""
    data = path.read_bytes()
    return mtd_read(dev, 0, len(data)) == data


def erased(dev, length=BLOCK_SIZE):
    return mtd_read(dev, 0, length) == b"\xff" * length


# ---- programs

def run(argv, env=None):
    """Runs argv; returns (status, stdout, stderr), the streams as text with
    their carriage returns kept."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def program_path(name):
    """A program of tests/board/programs/ (board_call, custom_call,
    fetch_call, confirm_call, rate_record) built beside the updater under
    test."""
    path = os.path.join(os.path.dirname(UPDATER), "tests", name)
    if not os.path.isfile(path):
        pytest.fail("no board program at %s: build the project with its tests first" % path)
    return path


class RateRecord:
    """Records every value published in the progress file from its start
    (tests/board/programs/rate_record.cpp): values() lists them in order,
    stop() ends the recording."""

    def __init__(self):
        self.recorder = program_path("rate_record")
        subprocess.run([self.recorder, "start", RATE_FILE], check=True)

    def values(self):
        out = subprocess.run([self.recorder, "list"], check=True, capture_output=True, text=True).stdout
        return [int(line.split()[0]) for line in out.splitlines()]

    def stop(self):
        subprocess.run([self.recorder, "stop", RATE_FILE], check=True)


def call_program(name, *words, log=None, env=None):
    """One call of an entry program (its words, the log stream FILE of
    --log): returns (result, console output of the call, what the program
    printed after the result)."""
    argv = [program_path(name)] + (["--log", log] if log is not None else []) + [str(w) for w in words]
    status, out, err = run(argv, env=env)
    assert status == 0, out + err
    found = re.search(r"\nresult=(-?\d+)\n", out)
    assert found, out + err
    return int(found.group(1)), out[:found.start()], out[found.end():]


def call(*words, log=None, program="board_call"):
    """One call of an entry program that prints nothing after its result:
    returns (result, console output of the call)."""
    return call_program(program, *words, log=log)[:2]
