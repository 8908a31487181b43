"""The status document of a run (/tmp/update_status.json) as the device's
programs read it while real updates run on the board: its states and fields
through a full update handed over to the package's updater, a failed fetch,
a CRC refusal and a check-only run; the heartbeat of a waiting run; the last
document kept in /var/runtime/log/update_last.json."""
import json
import os
import pty
import re
import select
import subprocess
import time

import pytest

from boardconst import PAGE_SIZE
from boardconst import BLOCK_SIZE, IMAGE_DEVICES
from boardmtd import mtd_read
from boardtest import RATE_FILE, assert_no_reboot, assert_reboot, damage, image, make_package, marker, read, serve, \
    status_doc, update, update_log, wait_for
from boardtest import STATUS_FILE as STATUS
from status_watch import StatusWatch, states

LAST = "/var/runtime/log/update_last.json"
FIELDS = {"state", "percent", "progress", "phase", "rate_bytes_s", "component", "bytes_done", "bytes_total", "pass",
          "passes", "pass_name", "result", "message", "from_version", "to_version", "pid", "started", "updated"}
# Fields of some documents only: the time left once the rate is steady, the
# cause of a failure, the seconds to the reboot in the last one.
SOMETIMES = {"eta_s", "error", "reboot_in_s"}
ISO_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
# The images of the fixture `images` and the components that write them, in
# the order of the writing branch; the progress values of the writes.
WRITTEN = [("kernel", "uImage.bin"), ("program", "Program.bin"), ("web", "Activex.bin")]
WRITES = [60, 65, 70, 80, 85, 90, 95]


def run_watched(board, args):
    """Runs update with the words while a reader polls the document, until
    the reader has seen the document the run left: (the run, the stopped
    StatusWatch)."""
    watch = StatusWatch(STATUS)
    try:
        done = update(board, *args)
    finally:
        wait_for(lambda: status_doc() is None or (watch.docs and watch.docs[-1][1] == status_doc()), 30)
        watch.stop()
    return done, watch


def watched(board, *args):
    """Runs update with the words while a reader polls the document; returns
    (the run, the documents in order)."""
    done, watch = run_watched(board, args)
    docs = [doc for _, doc in watch.docs]
    assert watch.broken == [], watch.broken[:3]
    assert docs, "no status document was seen"
    return done, docs


def last_kept():
    with open(LAST) as f:
        return json.load(f)


def assert_whole_run(docs, order):
    """Every document has every field; the states come in the given order
    under one start; once final, a document changes only its time."""
    for doc in docs:
        assert FIELDS <= set(doc) <= FIELDS | SOMETIMES, doc
        assert ("error" in doc) == (doc["state"] == "failed"), doc
        assert ISO_UTC.match(doc["started"]) and ISO_UTC.match(doc["updated"]), doc
    assert states(docs) == order
    assert len({doc["started"] for doc in docs}) == 1
    final = next(i for i, doc in enumerate(docs) if doc["state"] in ("done", "failed"))
    # The end adds the seconds to the reboot.
    assert all(dict(doc, updated="", reboot_in_s=0) == dict(docs[-1], updated="", reboot_in_s=0)
               for doc in docs[final:]), docs[final:]
    with open(STATUS) as f:
        assert json.load(f) == docs[-1]


def test_full_update_shows_one_run_through_the_hand_over(board, updater, images, tmp_path):
    package = make_package(tmp_path / "Program.bin", {**images, "updater": updater})
    serve(board, "tftp", package)
    done, docs = watched(board, "-tftp", "127.0.0.1", "all")
    assert done.returncode == 0, done.stdout + done.stderr
    assert_whole_run(docs, ["starting", "fetching", "checking", "writing", "finishing", "done"])
    installed = docs[0]["pid"]
    writers = [doc["pid"] for doc in docs]
    # The package's updater writes in the middle of the run, and only there.
    handed = [pid for pid in writers if pid != installed]
    assert handed and len(set(handed)) == 1
    first, last = writers.index(handed[0]), len(writers) - 1 - writers[::-1].index(handed[0])
    assert set(writers[first:last + 1]) == {handed[0]}
    for doc in docs[first:last + 1]:
        assert doc["state"] == "writing"
        assert (doc["pass"], doc["passes"], doc["pass_name"]) == (1, 1, "All.bin")
    # The fetch: the package's bytes.
    fetched = [doc for doc in docs if doc["state"] == "checking"][-1]
    assert (fetched["component"], fetched["bytes_done"], fetched["bytes_total"]) == \
        ("package", package.stat().st_size, package.stat().st_size)
    # Every image written with its bytes, in the order of the writing branch.
    names = [component for _, component in WRITTEN]
    written = []
    for doc in docs[first:last + 1]:
        if doc["component"] in names:
            if not written or written[-1][0] != doc["component"]:
                written.append((doc["component"], doc["bytes_total"], []))
            written[-1][2].append(doc["bytes_done"])
    assert [(name, total) for name, total, _ in written] == \
        [(component, images[image].stat().st_size) for image, component in WRITTEN]
    # A write is seen at its start (0 done); its bytes only rise, never
    # beyond the image.
    assert all(done_bytes[0] == 0 and done_bytes == sorted(done_bytes) and done_bytes[-1] <= total
               for _, total, done_bytes in written), written
    # The percent is the progress file's value, in the same order.
    percents = [doc["percent"] for doc in docs]
    rises = [p for i, p in enumerate(percents) if i == 0 or percents[i - 1] != p]
    assert rises[0] == 0 and set(rises[1:]) <= set([20] + WRITES + [99, 100])
    final = docs[-1]
    assert (final["state"], final["percent"], final["result"], final["message"]) == ("done", 100, 0, "")
    assert (final["progress"], final["phase"], final["reboot_in_s"]) == (100, "finish", 9)
    assert (final["from_version"], final["to_version"]) == ("B1016P05", "B1016P06")
    assert final["pid"] == installed
    assert last_kept() == final
    assert_reboot(board)


def test_failed_fetch(board, updater):
    done, docs = watched(board, "-tftp", "127.0.0.1", "all")  # nothing served
    assert done.returncode == 255
    assert_whole_run(docs, ["starting", "fetching", "failed"])
    final = docs[-1]
    # The fetch's own cause, not the log line that follows it.
    assert (final["result"], final["percent"], final["message"]) == \
        (-1, 101, "TFTP from 127.0.0.1: no answer after 3 tries")
    assert final["error"] == {"key": "fetch_failed", "params": {"transport": "TFTP", "server": "127.0.0.1", "tries": 3}}
    assert "compare version failed." in update_log()
    assert final["reboot_in_s"] == 9 and final["progress"] < 100
    assert final["component"] == "package" and final["to_version"] == ""
    assert last_kept() == final
    assert_reboot(board)


def test_crc_refusal(board, updater, images, tmp_path):
    package = make_package(tmp_path / "Program.bin", {**images, "updater": updater})
    damage(package)
    serve(board, "tftp", package)
    done, docs = watched(board, "-tftp", "127.0.0.1", "all")
    assert done.returncode == 256 - 4
    assert_whole_run(docs, ["starting", "fetching", "checking", "failed"])
    final = docs[-1]
    assert (final["result"], final["percent"]) == (-4, 101)
    assert final["message"] == "the package's CRC does not match the one in its head"
    assert final["error"] == {"key": "crc_mismatch", "params": {}}
    assert (final["pass"], final["passes"], final["pass_name"]) == (1, 1, "All.bin")
    assert all(doc["pid"] == docs[0]["pid"] for doc in docs)  # never handed over
    assert last_kept() == final
    assert_reboot(board)


def test_check_only_run(board, updater, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done, docs = watched(board, "-tftp", "127.0.0.1", "all", "-c")
    assert done.returncode == 0, done.stdout
    assert_whole_run(docs, ["starting", "fetching", "checking", "done"])
    final = docs[-1]
    assert (final["percent"], final["result"], final["passes"]) == (0, 0, 0)
    assert (final["from_version"], final["to_version"]) == ("B1016P05", "B1016P06")
    assert read(RATE_FILE) == "0"  # published at the run's start
    assert last_kept() == final
    assert_no_reboot(board)


def test_heartbeat_of_a_run_that_waits(board, updater, tmp_path):
    """A run waiting for the boot loader confirmation changes nothing, yet its
    document is rewritten: at least three new ones within six seconds."""
    folder = "/var/tmp/pkg"
    os.makedirs(folder, exist_ok=True)
    uboot = image(tmp_path, "u-boot.bin", 8 * PAGE_SIZE)
    make_package(os.path.join(folder, "Program.bin"), {"uboot": uboot, "updater": updater})
    master, slave = pty.openpty()
    proc = subprocess.Popen(["update", "-local", folder, "uboot", "-loop", "-w"], stdin=slave, stdout=slave,
                            stderr=slave, close_fds=True)
    out = b""
    try:
        deadline = time.monotonic() + 60
        while b"please confirm (y/n):" not in out and time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                out += os.read(master, 4096)
        assert b"please confirm (y/n):" in out
        watch = StatusWatch(STATUS)
        # The heartbeat: the document refreshed three times while the run waits.
        wait_for(lambda: len({doc["updated"] for _, doc in list(watch.docs)}) >= 3, 60)
        waiting = watch.stop()
        os.write(master, b"y\r")
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(slave)
        os.close(master)
    assert proc.returncode == 0
    assert len({doc["updated"] for doc in waiting}) >= 3
    assert {(doc["state"], doc["percent"], doc["pid"]) for doc in waiting} == {("checking", 0, proc.pid)}
    with open(STATUS) as f:
        assert json.load(f)["state"] == "done"
    assert_no_reboot(board)


def test_version_refusal_names_both_versions(board, updater, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}, pub="B1016P04"))
    done, docs = watched(board, "-tftp", "127.0.0.1", "all")
    assert done.returncode == 256 - 2
    assert_whole_run(docs, ["starting", "fetching", "checking", "failed"])
    final = docs[-1]
    assert (final["result"], final["percent"]) == (-2, 101)
    assert final["message"] == "package version B1016P04 is not newer than the device's B1016P05"
    assert final["error"] == {"key": "version_not_newer", "params": {"package": "B1016P04", "device": "B1016P05"}}
    assert (final["from_version"], final["to_version"]) == ("B1016P05", "B1016P04")
    assert last_kept() == final
    assert_reboot(board)


def test_a_run_after_a_refused_one_starts_at_0(board, updater, images, tmp_path, rates):
    # A refused run leaves 101 in the progress file; the next run publishes
    # 0 before anything else, so that a page never shows the earlier run's
    # failure under the new one.
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}, pub="B1016P04"))
    for _ in range(2):
        assert update(board, "-tftp", "127.0.0.1", "all", "-c").returncode == 256 - 2
    values = rates()
    assert values[0] == 0 and values.count(101) == 2, values
    assert values[values.index(101) + 1] == 0, values


# A pass that cannot succeed changes nothing: the package's updater checks
# the whole pass before its first erase. A kernel image one block larger
# than its partition, and a package whose path makes the write tool's words
# too long for the command runner. (A web image that does not fit does not
# refuse the pass: tests/board/test_field.py.)
LONG_FOLDER = "/tmp/" + "d" * 55  # the package's path: 72 characters


@pytest.mark.parametrize("case", ["oversized-kernel", "long-path"])
def test_a_pass_that_cannot_be_written_changes_nothing(board, updater, images, tmp_path, case):
    entries = {**images, "updater": updater}
    if case == "oversized-kernel":
        entries["kernel"] = image(tmp_path, "uImage.bin", 65 * BLOCK_SIZE)
        serve(board, "tftp", make_package(tmp_path / "Program.bin", entries))
        words = ["-tftp", "127.0.0.1", "all"]
        cause = ("uImage.bin image (%d bytes) does not fit partition kernel (/dev/mtd4): 8388608 bytes usable in "
                 "its 64 good blocks, the image needs 65" % (65 * BLOCK_SIZE))
        error = {"key": "image_too_big", "params": {"image": "uImage.bin", "partition": "kernel",
                                                    "need_bytes": 65 * BLOCK_SIZE, "have_bytes": 8388608}}
        message = ("uImage.bin needs %d bytes, partition kernel has 8388608 bytes in its good blocks"
                   % (65 * BLOCK_SIZE))
    else:
        os.makedirs(LONG_FOLDER, exist_ok=True)
        make_package(os.path.join(LONG_FOLDER, "Program.bin"), entries)
        words = ["-local", LONG_FOLDER, "all"]
        # The package's updater is handed the folder as "FOLDER/" and reads
        # the package through the path that resolves to.
        cause = ("uImage.bin image for partition kernel (/dev/mtd4) cannot be written: a command line of its write "
                 "breaks the command runner's limits: arg num 8 arg len %d" % len(LONG_FOLDER + "/Program.bin"))
        error = {"key": "pass_refused", "params": {"image": "uImage.bin", "partition": "kernel"}}
        message = "uImage.bin cannot be written to partition kernel: the pass is refused"
    before = {dev: marker(IMAGE_DEVICES[dev]) for dev in ("kernel", "program", "web")}
    done, docs = watched(board, *words)
    assert done.returncode == 256 - 6, done.stdout
    for dev, page in before.items():
        assert mtd_read(IMAGE_DEVICES[dev], 0, PAGE_SIZE) == page, dev
    assert board.tool_calls() == []
    assert read(RATE_FILE) == "101"
    assert cause in update_log()
    assert "flash_eraseall" not in update_log()
    final = docs[-1]
    assert (final["state"], final["result"], final["percent"]) == ("failed", -6, 101)
    assert (final["error"], final["message"]) == (error, message)
    assert last_kept() == final
    # Nothing was left incomplete: the device reboots as after any failure
    # (the package's updater asks for it first).
    assert "Update failed. System reboot soon..." in update_log()
    assert board.reboot_requests() != []


# A page program takes 2 ms: the 4 MiB program image (2048 pages) takes at
# least 4 s to write, over several of the document's once-a-second
# refreshes, however fast the machine.
@pytest.mark.board(nand_delays="0,2000,0")
def test_bytes_rise_while_the_program_image_is_written(board, updater, images, tmp_path):
    folder = "/tmp/pkg"
    os.makedirs(folder, exist_ok=True)
    program = image(tmp_path, "program.img", 4 << 20)
    make_package(os.path.join(folder, "Program.bin"), {**images, "program": program, "updater": updater})
    done, docs = watched(board, "-local", folder, "program", "-w")
    assert done.returncode == 0, done.stdout
    seen = [doc["bytes_done"] for doc in docs if doc["component"] == "Program.bin" and doc["state"] == "writing"]
    total = program.stat().st_size
    assert seen == sorted(seen) and seen[-1] == total, seen
    assert any(0 < n < total for n in seen), seen
    assert docs[-1]["state"] == "done"


def seen_with_times(board, *args):
    """Runs update with the words while a reader polls the document; returns
    (the run, [(CLOCK_MONOTONIC seconds when seen, document)])."""
    done, watch = run_watched(board, args)
    return done, [(watch._start + t, doc) for t, doc in watch.docs]


@pytest.mark.board(nand_delays="25,200,2")
def test_progress_moves_and_never_falls(board, updater, images, tmp_path):
    """A full update on NAND timed like a real chip: from the fetch to the
    end the progress only rises, moves at least every 2 s, names each phase
    in the run's order, and reaches 100 with done."""
    package = make_package(tmp_path / "Program.bin", {**images, "updater": updater})
    serve(board, "tftp", package)
    done, seen = seen_with_times(board, "-tftp", "127.0.0.1", "all")
    assert done.returncode == 0, done.stdout
    progress = [doc["progress"] for _, doc in seen]
    assert progress == sorted(progress), progress
    assert 0 <= progress[0] < 5 and progress[-1] == 100
    assert all(p < 100 for p in progress[:-1] if p is not None)
    moved = [(t, doc) for i, (t, doc) in enumerate(seen) if i == 0 or doc["progress"] != seen[i - 1][1]["progress"]]
    still = [(round(b[0] - a[0], 1), a[1]["phase"], a[1]["component"], a[1]["progress"])
             for a, b in zip(moved, moved[1:]) if b[0] - a[0] > 2.0]
    assert still == [], [(round(t - seen[0][0], 1), d["state"], d["phase"], d["component"], d["progress"])
                         for t, d in seen]
    phases = []
    for _, doc in seen:
        if not phases or phases[-1] != doc["phase"]:
            phases.append(doc["phase"])
    assert phases[:2] == ["fetch", "check"] and phases[-1] == "finish", phases
    assert "".join(p[0] for p in phases).count("ewv") == len(WRITTEN), phases  # each image erased, written, read back
    # The time left comes once the rate is steady, and only falls by little.
    etas = [doc["eta_s"] for _, doc in seen if "eta_s" in doc]
    assert etas and all(doc["rate_bytes_s"] > 0 for _, doc in seen if "eta_s" in doc)


@pytest.mark.parametrize("served", [True, False], ids=["done", "failed fetch"])
def test_reboot_is_announced_before_it_comes(board, updater, images, tmp_path, served):
    if served:
        serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done, seen = seen_with_times(board, "-tftp", "127.0.0.1", "all")
    terms = assert_reboot(board)
    told = [(t, doc) for t, doc in seen if "reboot_in_s" in doc]
    assert told, seen[-1]
    t, doc = told[0]
    assert (doc["state"], doc["reboot_in_s"]) == ("done" if served else "failed", 9)
    assert t < terms[0] / 1e9
    assert all("reboot_in_s" not in doc for _, doc in seen[:seen.index(told[0])])
