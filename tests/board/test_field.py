"""The board as a device of the field: its start exports the firmware's
library path (the device tools link a library found only through it), a
clock zone and a language; its FTP server has a login folder that is not
the root; its progress file has the readers a device has (a page that
opens it every 0.2 s, a front panel that keeps it open, a watcher with
inotify); its customization archives come from the zip makers people use.
Each scenario runs with this updater and with one of the kind every
package in the field carries (tests/CMakeLists.txt, earlier_update: it
inherits the environment whole, writes progress by truncating the name,
fetches FTP with ftpget and unpacks the whole archive), as the installed
updater and as the package's."""
import datetime
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import pytest

from boardconst import BLOCK_SIZE, IMAGE_DEVICES, UPDATER, ZIP_CORPUS
from boarddesc import read_description
from boardmtd import mtd_bad_count, mtd_read
from boardtest import LEFT_NAMES, RATE_FILE, erased, holds, image, make_package, marker, program_path, read, run_names, serve, \
    update, update_log

NOBODY = 65534
WRITES = [60, 65, 70, 80, 85, 90, 95]  # the progress of a write of kernel, program and web
MAKERS = ("infozip", "infozip-comment", "python-comment", "python-stream", "7z", "bsdtar")


@pytest.fixture(params=[("this", "this"), ("this", "earlier"), ("earlier", "this")],
                ids=["this", "earlier-in-package", "earlier-installed"])
def kinds(request, updater):
    """(installed, package's updater): the installed one is put in place
    for the test (the session's comes back after it); the package's is
    the path to pack."""
    installed, packed = request.param
    earlier = program_path("earlier_update")
    if installed == "earlier":
        shutil.copy(earlier, updater)
    yield installed, (earlier if packed == "earlier" else UPDATER)
    shutil.copy(UPDATER, updater)


def corpus(maker):
    return os.path.join(ZIP_CORPUS, maker + ".zip")


def assert_customized(board, archive):
    """Every part of the archive's oem folder reached its tool."""
    with zipfile.ZipFile(archive) as z:
        parts = {name[len("oem/"):]: z.read(name) for name in z.namelist() if not name.endswith("/")}
    calls = board.tool_calls()
    assert calls and all(c["status"] == 0 for c in calls), calls
    assert read(board.kept("loadtools", "CfgInfo"), "rb") == parts["cfginfo.txt"]
    assert b"CUSTOMER:ACME" in read(board.kept("loadtools", "ManuInfo"), "rb")
    assert read(board.kept("flash_tool", "bootlogo_non.gz"), "rb") == parts["bootlogo_non.gz"]
    assert os.path.exists(board.kept("flash_tool", "res_compress.tar.gz"))


# ---- the environment of the firmware

def test_device_tools_find_their_library_only_through_the_firmware_path(board):
    """The board is like a device: without the firmware's library path the
    platform tool cannot start."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    assert os.environ["LD_LIBRARY_PATH"].split(":")[0] == "/app/lib"
    assert os.environ["TZ"] and os.environ["LANG"]
    assert subprocess.run(["loadtools"], env=env, capture_output=True).returncode == 127
    assert subprocess.run(["loadtools"], capture_output=True).returncode == 1  # its usage


def test_tools_run_with_the_firmware_library_path_and_clock_zone(board, kinds, images, tmp_path):
    installed, packed = kinds
    archive = corpus("infozip")
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": packed, "custom": archive}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 0, done.stdout
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
    assert_customized(board, archive)
    # What the run leaves in /tmp, as every updater leaves it, is root's.
    for name in LEFT_NAMES:
        info = os.lstat("/tmp/" + name)
        assert info.st_uid == 0 and info.st_mode & 0o022 == 0, name
    assert run_names() == []
    # The log's times and the record's date are the device's local time.
    stamps = re.findall(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\[", update_log(), re.M)
    assert stamps
    now = datetime.datetime.now()  # local time, by the board's TZ
    for stamp in (stamps[0], stamps[-1]):
        seen = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
        assert abs((now - seen).total_seconds()) < 600, (stamp, now)
    zone = datetime.datetime.now().astimezone().tzname()
    assert zone and zone != "UTC"
    assert (" %s " % zone) in read("/var/runtime/log/update_record.log")


# ---- FTP with a login folder

@pytest.mark.parametrize("folder", ["/ftp/pub/fw", "pub/fw"], ids=["absolute", "relative"])
def test_ftp_reaches_absolute_and_relative_paths(board, kinds, images, tmp_path, folder):
    installed, packed = kinds
    serve(board, "ftp", make_package(tmp_path / "Program.bin", {**images, "updater": packed}), "pub/fw/Program.bin")
    done = update(board, "-ftp", "127.0.0.1", "-P", folder, "all", "-w")
    assert done.returncode == 0, done.stdout
    assert "Remote file not found" not in update_log()
    assert [e["event"] for e in board.server_log("ftp")] == ["login", "sent"]
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())


# ---- the readers of the progress file

READERS = r'''
import ctypes, os, struct, sys, threading, time
path, out, stop = sys.argv[1:4]
seen = {"page": [], "panel": [], "watch": []}

def note(kind, text):
    if text and (not seen[kind] or seen[kind][-1] != text):
        seen[kind].append(text)

def read_once():
    """The file's text by one read, as a reader of a value this short
    takes it: reads that go on until the end may each see another value
    (the file is rewritten in place), so that their sum is none."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return ""
    try:
        return os.read(fd, 16).decode()
    finally:
        os.close(fd)

def page_read():
    note("page", read_once())

def page():
    while not os.path.exists(stop):
        page_read()
        time.sleep(0.2)
    page_read()  # the poll after the run's end, which a page always makes

def panel():
    while not os.path.exists(path) and not os.path.exists(stop):
        time.sleep(0.01)
    fd = os.open(path, os.O_RDONLY)
    while not os.path.exists(stop):
        note("panel", os.pread(fd, 16, 0).decode())
        time.sleep(0.02)
    note("panel", os.pread(fd, 16, 0).decode())

def watch():
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK)
    libc.inotify_add_watch(fd, os.path.dirname(path).encode(), 0x2 | 0x8 | 0x100 | 0x80)  # modify, close, create, moved
    name = os.path.basename(path)

    def events():
        """Reads the events queued so far; False when there were none."""
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return False
        while data:
            _, mask, _, size = struct.unpack_from("iIII", data)
            if data[16:16 + size].rstrip(b"\0").decode() == name:
                note("watch", read_once())
            data = data[16 + size:]
        return True
    while not os.path.exists(stop):
        if not events():
            time.sleep(0.01)
    while events():  # what the run's end queued before the stop
        pass

threads = [threading.Thread(target=t) for t in (page, panel, watch)]
for t in threads:
    t.start()
print("ready", flush=True)
for t in threads:
    t.join()
with open(out, "w") as f:
    for kind, texts in seen.items():
        f.write("%s %s\n" % (kind, " ".join(texts)))
'''


@pytest.fixture
def readers():
    """The three readers of the progress file, as the other user; the
    function returned stops them and gives what each saw (the values in
    order, repeats folded)."""
    folder = pathlib.Path(tempfile.mkdtemp(dir="/var/tmp"))
    os.chmod(folder, 0o777)
    out, stop = folder / "seen", folder / "stop"
    proc = subprocess.Popen([sys.executable, "-c", READERS, RATE_FILE, str(out), str(stop)], user=NOBODY,
                            group=NOBODY, extra_groups=[], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n"

    def seen():
        stop.write_text("")
        assert proc.wait(timeout=60) == 0
        return {kind: [int(v) for v in rest.split()] for kind, _, rest in
                (line.partition(" ") for line in read(str(out)).splitlines())}
    yield seen
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    shutil.rmtree(folder)


def is_subsequence(values, of):
    it = iter(of)
    return all(any(v == w for w in it) for v in values)


@pytest.mark.parametrize("words, passes", [(["all"], 1), (["uImage", "program"], 2)], ids=["one-pass", "two-passes"])
def test_every_reader_of_the_progress_file_follows_the_run(board, kinds, readers, images, tmp_path, words, passes):
    installed, packed = kinds
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": packed}))
    done = update(board, "-tftp", "127.0.0.1", *words, "-w")
    assert done.returncode == 0, done.stdout
    seen = readers()
    # What a run publishes: from 0 (this updater's start; the earlier kind
    # begins at 20) up to 100, once per pass, and 100 at the end.
    published = ([0] if installed == "this" else []) + ([20] + WRITES + [99, 100]) * passes + [99, 100]
    for kind, values in seen.items():
        assert values and values[-1] == 100, (kind, values)
        assert is_subsequence(values, published), (kind, values)
    # The one that keeps the file open and the watcher see the run go on,
    # not its first value alone.
    for kind in ("panel", "watch"):
        assert len(seen[kind]) >= 3, (kind, seen[kind])
    assert run_names() == []
    info = os.lstat(RATE_FILE)
    assert info.st_uid == 0 and info.st_mode & 0o022 == 0


# ---- customization archives of the makers people use

@pytest.mark.parametrize("maker", MAKERS)
def test_archives_of_every_maker_install_every_part(board, updater, images, tmp_path, maker):
    archive = corpus(maker)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater, "custom": archive}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 0, done.stdout
    assert "refused" not in update_log()
    assert_customized(board, archive)


@pytest.mark.parametrize("maker", ["infozip-comment", "python-stream"])
def test_archives_with_an_earlier_updater(board, kinds, images, tmp_path, maker):
    installed, packed = kinds
    archive = corpus(maker)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": packed, "custom": archive}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 0, done.stdout
    assert_customized(board, archive)


# ---- what the tools write

def test_each_tool_line_is_logged_once_as_written(board, kinds, images, tmp_path):
    """The package's updater logs what its tools write to standard error;
    the updater that started it does not log those lines a second time."""
    installed, packed = kinds
    board.set_fail_tools(["flash_tool"])
    archive = corpus("infozip")
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": packed, "custom": archive}))
    update(board, "-tftp", "127.0.0.1", "all", "-w")
    failed = [c for c in board.tool_calls() if c["tool"] == "flash_tool"]
    assert failed and all(c["status"] == 1 for c in failed)
    text = update_log()
    said = "flash_tool: failing as the board description asks (fail_tools)"
    lines = [line for line in text.splitlines() if said in line]
    assert len(lines) == len(failed), lines
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\[process\.cpp \d+\]" + re.escape(said), line)
               for line in lines), lines


# ---- a worn web partition

WORN_WEB = os.path.join(os.path.dirname(__file__), "boards", "worn-web.board")


def test_a_web_image_that_no_longer_fits_leaves_kernel_and_program_installed(board, kinds, images, tmp_path):
    """The web image's failure does not stop a pass, so neither does its
    pre-flight: kernel and program are written, the web image is not, and
    the run ends as a failed web write ends, with the cause named."""
    installed, packed = kinds
    board.configure(bad_blocks=read_description(WORN_WEB)["bad_blocks"])
    assert mtd_bad_count(6) == 3
    web = image(tmp_path, "activex.img", 62 * BLOCK_SIZE)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "web": web, "updater": packed}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 255, done.stdout
    assert "update all success!" not in done.stdout
    assert holds(IMAGE_DEVICES["kernel"], images["kernel"]) and holds(IMAGE_DEVICES["program"], images["program"])
    assert erased(IMAGE_DEVICES["web"])
    assert read(RATE_FILE) == "101"
    cause = ("Activex.bin image (%d bytes) does not fit partition ActiveX (/dev/mtd6): %d bytes usable in its 61 good "
             "blocks, the image needs 62" % (62 * BLOCK_SIZE, 61 * BLOCK_SIZE))
    assert cause in update_log()
    final = json.loads(read("/var/runtime/log/update_last.json"))
    assert (final["state"], final["result"]) == ("failed", -1)
    assert final["error"] == {"key": "image_too_big", "params": {"image": "Activex.bin", "partition": "ActiveX",
                                                                 "need_bytes": 62 * BLOCK_SIZE,
                                                                 "have_bytes": 61 * BLOCK_SIZE}}, final
    assert "Update failed. System reboot soon..." in update_log()


# ---- an archive past its bounds

def test_an_archive_bomb_refuses_the_pass_before_its_first_change(board, kinds, images, tmp_path):
    """A 3 MiB run of zeros in the customization archive is past the
    archive's bounds: the pass's pre-flight refuses it before the language
    configuration is loaded or the boot logo written, and its cause is the
    run's message."""
    installed, packed = kinds
    bomb = tmp_path / "custom.zip"
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("oem/cfginfo.txt", b"@@\r\nOEM_NAME:ACME\r\n$$\r\n")
        z.writestr("oem/res.zip", b"\0" * (3 << 20))
    logo = image(tmp_path, "logo.gz", 4096)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": packed, "custom": bomb,
                                                                  "logo": logo}))
    before = {name: marker(IMAGE_DEVICES[name]) for name in ("kernel", "program", "web")}
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 256 - 7, done.stdout
    assert board.tool_calls() == []
    for name, page in before.items():
        assert mtd_read(IMAGE_DEVICES[name], 0, len(page)) == page, name
    final = json.loads(read("/var/runtime/log/update_last.json"))
    assert (final["state"], final["result"], final["error"]["key"]) == ("failed", -7, "archive_too_large"), final
    assert "customization archive refused: entry oem/res.zip unpacks to 3145728 bytes" in update_log()
    assert read(RATE_FILE) == "101"


# ---- a package of an earlier run

def test_a_package_checked_from_one_address_is_not_installed_for_another(board, kinds, images, tmp_path):
    """A check-only run of URL A, then one of URL B: B's package is
    downloaded, not A's taken for it; the update from B then installs the
    package it checked without a download of its own."""
    installed, packed = kinds
    first = {name: image(tmp_path, name + "-a.img", 20 * 2048) for name in images}
    serve(board, "http", make_package(tmp_path / "A.bin", {**first, "updater": packed}), "A/Program.bin")
    serve(board, "http", make_package(tmp_path / "B.bin", {**images, "updater": packed}), "B/Program.bin")
    for url, words in (("A", ["-c"]), ("B", ["-c"]), ("B", ["-w"])):
        done = update(board, "-skyfile", "http://127.0.0.1/%s/Program.bin" % url, "all", *words)
        assert done.returncode == 0, done.stdout
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
    assert [e["path"] for e in board.server_log("http") if e["status"] == 200] == ["/A/Program.bin",
                                                                                   "/B/Program.bin"]
