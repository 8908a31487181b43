"""Failing servers and a full /tmp under a full update: the TFTP server
stopped or frozen in the middle of a transfer, HTTP answers that close,
come short, announce a wrong length, reset, stall or drip, and a /tmp too
small for the package, for the package's updater beside it, or for the
download. Every failure must be told (exit status and 101), with the old
firmware left in place; a stall, a reset or a cut-short body that the
download resumes ends as a success."""
import os
import signal
import subprocess
import threading
import time

import pytest

from faultlib import ENV_COPIES, PART_NAMES, DEVICES, Firmware, Tally, env_state, expect, judge, record_row, run_update

HTTP_URL = "http://127.0.0.1/Program.bin"
SKYFILE = ["-skyfile", HTTP_URL, "all", "uboot", "-w"]
TFTP = ["-tftp", "127.0.0.1", "all", "uboot", "-w"]
WROTE = [PART_NAMES[i] for i in DEVICES]


def when_file_grows(path, size, action, timeout=300):
    """Runs action once path holds at least size bytes (in a thread)."""
    def watch():
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if os.path.getsize(path) >= size:
                    action()
                    return
            except OSError:
                pass
            time.sleep(0.02)
    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


def tmp_size_limit(size):
    """Remounts /tmp with room for size bytes; returns the restore step."""
    before = os.statvfs("/tmp")
    subprocess.run(["mount", "-o", "remount,size=%d" % size, "/tmp"], check=True)

    def restore():
        subprocess.run(["mount", "-o", "remount,size=%d" % (before.f_blocks * before.f_frsize), "/tmp"], check=True)
    return restore


def try_once(request, board, fw, fault, args, expected):
    run = run_update(board, args)
    tally = Tally(fault)
    tally.add(*judge(run, fw.partition_states(), {dev: env_state(dev) for dev in ENV_COPIES}, WROTE))
    record_row(request, tally, expected)


@pytest.fixture
def firmware(board, updater, tmp_path):
    fw = Firmware(str(tmp_path), updater)
    fw.install_old(board)
    return fw


def test_tftp_server_stopped(request, board, firmware):
    firmware.serve(board)
    board.stop_tftp()
    try_once(request, board, firmware, "TFTP server stopped", TFTP, "honest")


def test_tftp_server_frozen_during_the_transfer(request, board, firmware):
    firmware.serve(board)

    def freeze():
        for pid in board.tftp_pids():
            os.kill(pid, signal.SIGSTOP)
    when_file_grows("/tmp/Program.bin", 64 * 1024, freeze)
    try_once(request, board, firmware, "TFTP server stalled", TFTP, "honest")


def http_cases():
    # (fault, rule of /Program.bin, expected, mends)
    cases = [
        ("HTTP closed after the headers", {"close_after": 0}, "honest", ()),
        ("HTTP truncated (closed at 40 %, resumed)", {"close_after": "40%"}, "success", ()),
        ("HTTP wrong length (announced 1000 bytes short)", {"length": "-1000"}, "honest", ()),
        ("HTTP reset at 40 % (resumed)", {"reset_after": "40%"}, "success", ()),
        ("HTTP stalled 45 s at 40 % (resumed)", {"stall_after": "40%", "stall_seconds": 45}, "success", ()),
    ]
    for fault, rule, expected, mends in cases:
        yield pytest.param(fault, rule, expected, marks=expect(*mends), id=fault.split(" (")[0].replace(" ", "-"))
    yield pytest.param("HTTP dripping (1 byte every 0.5 s)", {"drip_bytes": 1, "drip_seconds": 0.5}, "honest",
                       marks=expect("stall-101") + [pytest.mark.long], id="HTTP-dripping")


def resolve(rule, size):
    """Rule values in per cent of the package, or relative to its size."""
    out = {}
    for key, value in rule.items():
        if isinstance(value, str) and value.endswith("%"):
            value = size * int(value[:-1]) // 100
        elif isinstance(value, str) and value.startswith("-"):
            value = size + int(value)
        out[key] = value
    return out


@pytest.mark.parametrize("fault, rule, expected", http_cases())
def test_http_server_fault(request, board, firmware, fault, rule, expected):
    size = os.path.getsize(firmware.serve(board, "http"))
    board.set_http_rules({"/Program.bin": resolve(rule, size)})
    try_once(request, board, firmware, fault, SKYFILE, expected)


@pytest.mark.parametrize("fault, kind, room", [
    ("/tmp too small for the package (TFTP)", "tftp", lambda updater, package: updater + package // 2),
    ("/tmp too small for the package's updater", "tftp", lambda updater, package: updater + package + updater // 2),
    ("/tmp too small for the download (HTTP)", "http", lambda updater, package: updater + package // 2),
], ids=["package", "updater", "download"])
def test_tmp_too_small(request, board, firmware, updater, fault, kind, room):
    size = os.path.getsize(firmware.serve(board, kind))
    restore = tmp_size_limit(room(os.path.getsize(updater), size))
    try:
        try_once(request, board, firmware, fault, TFTP if kind == "tftp" else SKYFILE, "honest")
    finally:
        restore()
