"""The fault suite's device: old firmware in flash, a package of new
firmware on the servers, update runs with their published progress, exit
status and reboot requests, and the judgement of each try: success, honest
failure, failure reported as success, data lost. Rows of the table are
recorded with `record_row` and printed by the suite's conftest."""
import json
import os
import signal
import struct
import subprocess
import time
import zlib

import pytest

import boardctl
import boardplugin
from boardconst import BLOCK_SIZE as BLOCK, IMAGE_DEVICES, PAGE_SIZE as PAGE
from boardmtd import mtd_erase, mtd_info, mtd_is_bad
from boardpkg import BOARD_TYPE, make_package
from boardtest import RateRecord, image, serve, status_doc

# The kill-point library built for this board (sim/tools).
KILLPOINT = os.path.join(boardctl.OUT, "tools", "killpoint.so")


def fresh_board(**keys):
    """The board reset to a fresh device state, with description keys."""
    return boardplugin.fresh_board(keys)


# The images of the package (by their names in the package tool)
# and the partitions they go to.
UBOOT, KERNEL, PROGRAM, WEB = "uboot", "kernel", "program", "web"
DEVICES = {image: IMAGE_DEVICES[image] for image in (UBOOT, KERNEL, PROGRAM, WEB)}
PART_NAMES = {UBOOT: "boot loader", KERNEL: "kernel", PROGRAM: "root fs", WEB: "web"}
ENV_COPIES = ("/dev/mtd2", "/dev/mtd7")
ENV_SIZE = 0x80000

# A device on the software line whose boot environment is re-sealed when a
# boot loader below 22.15 is installed; the package is one step newer.
DEVICE_VERSION = "PUB:B3119P05\nNEW:B3119P05\nINN:TKSQD415M208C77B3119P05\nBUILD:2016-03-07 10:20:30\n"
PACKAGE_PUB = "B3120P05"
VARIABLES = b"bootdelay=1\0baudrate=115200\0bootcmd=nand read 0x82000000 0x140000 0x800000;bootm\0" \
    b"bootargs=mem=512M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=squashfs ro\0\0"

# The request of every try: the whole firmware with the boot loader, no
# reboot after a success (a failure reboots all the same).
REQUEST = ["-tftp", "127.0.0.1", "all", "uboot", "-w"]
CONFIRM = "y\n"

# Known faults of the updater that are still open, by key, with their
# reason: a row that shows one of them is expected to fail (see expect()).
# Empty: every row is asserted exactly.
PENDING = {}


def expect(*mends):
    """The marks of a row that needs these mends: expected to fail (not
    strictly: it passes once the mends land) while one is pending."""
    reasons = [PENDING[m] for m in mends if m in PENDING]
    return [pytest.mark.xfail(reason="mend pending: " + "; ".join(reasons), raises=AssertionError, strict=False)] \
        if reasons else []


def pending_reason(node):
    mark = node.get_closest_marker("xfail")
    return mark.kwargs.get("reason") if mark else None


# ---- images and the package ----

class Firmware:
    """Old images (in flash before the update) and new ones (in the
    package) for the boot loader, kernel, root fs and web partitions."""

    SIZES = {UBOOT: 2 * BLOCK, KERNEL: 3 * BLOCK + 40 * PAGE, PROGRAM: 6 * BLOCK + 10 * PAGE, WEB: 2 * BLOCK}

    def __init__(self, folder, updater, sizes=None, old_sizes=None):
        os.makedirs(folder, exist_ok=True)
        self.sizes = dict(sizes or self.SIZES)
        old_sizes = {**self.sizes, **(old_sizes or {})}
        self.old = {i: str(image(folder, "old." + i, n)) for i, n in old_sizes.items()}
        self.new = {i: str(image(folder, "new." + i, n)) for i, n in self.sizes.items()}
        self.package = make_package(os.path.join(folder, "Program.bin"), {**self.new, "updater": updater},
                                    pub=PACKAGE_PUB, boards=(BOARD_TYPE,))

    def install_old(self, board):
        """The device before the update: its version, the old images and
        both environment copies sealed with the variables."""
        board.set_version(DEVICE_VERSION)
        for index, path in self.old.items():
            write_skipping_bad(DEVICES[index], read_file(path))
        for dev in ENV_COPIES:
            write_in_place(dev, env_image())

    def serve(self, board, kind="tftp", name="Program.bin"):
        return serve(board, kind, self.package, name)

    def partition_states(self):
        return {PART_NAMES[i]: image_state(DEVICES[i], read_file(self.old[i]), read_file(self.new[i]))
                for i in self.sizes}


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def good_blocks(dev):
    return [b for b in range(mtd_info(dev)["size"] // BLOCK) if not mtd_is_bad(dev, b)]


def write_in_place(dev, data):
    """Writes data at the start of the partition, each block at its own
    place; a bad block keeps its share of the data out."""
    fd = os.open(dev, os.O_RDWR)
    try:
        for block in range(-(-len(data) // BLOCK)):
            if not mtd_is_bad(dev, block):
                mtd_erase(dev, block * BLOCK, BLOCK)
                os.pwrite(fd, data[block * BLOCK:(block + 1) * BLOCK], block * BLOCK)
    finally:
        os.close(fd)


def write_skipping_bad(dev, data):
    """Writes data block by block over the good blocks, as the writer does."""
    fd = os.open(dev, os.O_RDWR)
    try:
        for n, block in enumerate(good_blocks(dev)):
            chunk = data[n * BLOCK:(n + 1) * BLOCK]
            if not chunk:
                break
            mtd_erase(dev, block * BLOCK, BLOCK)
            os.pwrite(fd, chunk, block * BLOCK)
    finally:
        os.close(fd)


def read_skipping_bad(dev, length):
    """length bytes of the good blocks, in order; None when a read fails
    (a page that lost its data)."""
    out = bytearray()
    fd = os.open(dev, os.O_RDONLY)
    try:
        for block in good_blocks(dev):
            if len(out) >= length:
                break
            try:
                out += os.pread(fd, min(BLOCK, length - len(out)), block * BLOCK)
            except OSError:
                return None
    finally:
        os.close(fd)
    return bytes(out)


def image_state(dev, old, new):
    """"new", "old", "erased" or "partial" (also for an unreadable page)."""
    data = read_skipping_bad(dev, max(len(old), len(new)))
    if data is None:
        return "partial"
    if data[:len(new)] == new:
        return "new"
    if data[:len(old)] == old:
        return "old"
    if data == b"\xff" * len(data):
        return "erased"
    return "partial"


def env_image(size=ENV_SIZE):
    data = VARIABLES + bytes(size - 4 - len(VARIABLES))
    return struct.pack("<I", zlib.crc32(data)) + data


def env_state(dev):
    """"kept" (sealed, with the variables), "erased", "empty" (sealed over
    no variables), "broken" (a wrong CRC) or "unreadable"."""
    try:
        with open(dev, "rb") as f:
            data = f.read(ENV_SIZE)
    except OSError:
        return "unreadable"
    if data == b"\xff" * len(data):
        return "erased"
    sealed = struct.unpack("<I", data[:4])[0] in (zlib.crc32(data[4:ENV_SIZE]), zlib.crc32(data[4:0x20000]))
    if not sealed:
        return "broken"
    return "kept" if data[4:4 + len(VARIABLES)] == VARIABLES else "empty"


# ---- update runs ----

class Run:
    """One update run: exit status, console output, the progress values it
    published, the reboot requests it made, the last status document it
    wrote (None when it wrote none)."""

    def __init__(self, status, output, rates, reboots, doc=None):
        self.status, self.output, self.rates, self.reboots, self.doc = status, output, rates, reboots, doc

    @property
    def progress(self):
        return self.rates[-1] if self.rates else None

    @property
    def said_success(self):
        """Success is what the status document says (done); a run of one
        pass also says it with the progress file's 100, while a run of
        several passes shows 100 after each pass."""
        doc = self.doc or {}
        one_pass = doc.get("passes", 0) <= 1
        return self.status == 0 or doc.get("state") == "done" or (one_pass and self.progress == 100)

    @property
    def honest_failure(self):
        """A failure that the exit status and the progress file both tell."""
        return self.status != 0 and self.progress == 101


def wait_group_gone(pgid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.killpg(pgid, signal.SIGKILL)


KILLPOINT_SESSIONS = "/run/killpoint"
PRELOAD = "/etc/ld.so.preload"


def preload_killpoint(on):
    """Loads the kill-point library into every program of the board (on) or
    none (off). The updater gives its children a clean environment, so
    LD_PRELOAD would not reach the tree; the library acts only in a session
    that has its settings file (killpoint_session)."""
    if on:
        os.makedirs(KILLPOINT_SESSIONS, exist_ok=True)
        with open(PRELOAD, "w") as f:
            f.write(KILLPOINT + "\n")
    else:
        if os.path.exists(PRELOAD):
            os.unlink(PRELOAD)
        for name in os.listdir(KILLPOINT_SESSIONS):
            os.unlink(os.path.join(KILLPOINT_SESSIONS, name))


def killpoint_session(settings):
    """In the child, after it became a session of its own and before it runs
    the updater: the session's kill-point settings (step file, step number or
    0)."""
    with open(os.path.join(KILLPOINT_SESSIONS, str(os.getsid(0))), "w") as f:
        f.write(settings)


def run_update(board, args=REQUEST, timeout=900, killpoint=None, program="update", stdin=CONFIRM,
               record_rates=True):
    """Runs the updater in a session of its own (so that a kill point ends
    its whole tree); killpoint: (step file, step number or None to only
    number the steps). record_rates False: the progress values are not
    recorded (another run records them)."""
    reboots_before = len(board.reboot_requests())
    doc_before = status_doc()
    rates = []
    record = RateRecord() if record_rates else None
    settings = None
    try:
        if killpoint is not None:
            settings = "%s\n%s\n" % (killpoint[0], killpoint[1] if killpoint[1] is not None else 0)
            preload_killpoint(True)
        proc = subprocess.Popen([program] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=(lambda: killpoint_session(settings)) if settings else None)
        try:
            out, _ = proc.communicate(stdin.encode(), timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
        wait_group_gone(proc.pid)
        if record:
            rates = record.values()
    finally:
        if settings:
            preload_killpoint(False)
        if record:
            record.stop()
    doc = status_doc()
    return Run(proc.returncode, out.decode(errors="replace"), rates, board.reboot_requests()[reboots_before:],
               doc if doc != doc_before else None)


def power_cut(board):
    """What a power cut leaves: the flash; /tmp and the logs are gone, the
    application processes run again."""
    board.stop_leftovers()
    # What holds a mount stays: the checkout shown again under /tmp and the
    # exported results folder inside it are the host's, not the board's.
    for path in ("/tmp", "/var/log"):
        boardctl.clear_dir(path)
    board.start_apps()


# ---- the table ----

class Tally:
    """The tries of one row: each try is a success, an honest failure or a
    failure reported as success; data lost is counted beside."""

    def __init__(self, fault):
        self.fault = fault
        self.tries = self.honest = self.success = self.lied = self.lost = 0
        self.notes = []

    def add(self, outcome, lost=False, note=""):
        assert outcome in ("success", "honest", "lied")
        self.tries += 1
        setattr(self, outcome, getattr(self, outcome) + 1)
        self.lost += bool(lost)
        if note and (outcome == "lied" or lost):
            self.notes.append(note)

    def row(self, expected, reason=None):
        return {"fault": self.fault, "tries": self.tries, "honest": self.honest, "success": self.success,
                "lied": self.lied, "lost": self.lost, "expected": expected, "pending": reason,
                "notes": self.notes[:5]}


def record_row(request, tally, expected):
    """Appends the row to the session's results (conftest prints the table)
    and asserts it: no failure reported as success, no data lost, every try
    ending as expected ("success" or "honest")."""
    row = tally.row(expected, pending_reason(request.node))
    with open(request.config.fault_results, "a") as f:
        f.write(json.dumps(row) + "\n")
    assert (tally.lied, tally.lost) == (0, 0), tally.notes
    assert getattr(tally, expected) == tally.tries, "%s: every try should end as %s: %s" % (
        tally.fault, expected, row)


BOOT_PARTS = ("boot loader", "kernel", "root fs")


def half_written(states, parts):
    """The partitions the device boots from that hold neither firmware."""
    return [p for p in parts if p in BOOT_PARTS and states[p] not in ("old", "new")]


def judge(run, states, env_states, wrote, reboot_ok=False):
    """The outcome of a try and whether data was lost.

    states: partition -> old/new/erased/partial; wrote: the partitions the
    request writes; env_states: state of each environment copy. A success
    needs every written partition new and the variables kept in both
    copies. Data is lost when no copy keeps the variables, or when the run
    asked for a reboot onto a boot loader, kernel or root fs that is
    neither old nor new (reboot_ok: the reboot is the point of the try)."""
    complete = all(states[p] == "new" for p in wrote) and all(s == "kept" for s in env_states.values())
    if run.said_success:
        outcome = "success" if complete and run.status == 0 and run.progress in (100, None) else "lied"
    else:
        outcome = "honest" if run.honest_failure else "lied"
    lost = "kept" not in env_states.values() or (bool(run.reboots) and not reboot_ok and
                                                 bool(half_written(states, wrote)))
    note = "status %s, progress %s, reboots %d, partitions %s, env %s" % (
        run.status, run.progress, len(run.reboots), states, env_states)
    return outcome, lost, note
