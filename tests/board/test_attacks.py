"""The updater against another user of the device: a process that is not
root plants files, folders, FIFOs and links at the fixed names the updater
uses in /tmp (which every older updater and the platform's tools know, so
they stay), rewrites them as they appear (watching /tmp with inotify), runs
a process named "update", serves an archive with a second end record or a
redirect off TLS, and reads the command lines and the log. Each attack ends
in a refusal or in a harmless run: nothing planted runs as root or is
written to flash, nothing of root's is deleted, no run is blocked or
rebooted by a planted name, and both progress files tell the truth."""
import glob
import json
import os
import re
import stat
import struct
import subprocess
import sys
import time
import zipfile

import pytest

from boardconst import IMAGE_DEVICES, PAGE_SIZE
from boardtest import assert_no_reboot, call, holds, image, launches, make_package, read, run_names, serve, \
    server_log, update, update_log, wait_for

NOBODY = 65534
# What a planted program leaves when it runs: the user it ran as.
RAN = "/var/tmp/attack/ran"
PLANTED = "#!/bin/sh\nid -u >> %s\n" % RAN


@pytest.fixture(autouse=True)
def attack_folder():
    """A folder the other user may write, for its own files and logs."""
    os.makedirs(os.path.dirname(RAN), exist_ok=True)
    os.chmod(os.path.dirname(RAN), 0o1777)
    yield
    assert not os.path.exists(RAN), "a planted program ran as user " + read(RAN)


def as_nobody(argv, **kwargs):
    return subprocess.Popen(argv, user=NOBODY, group=NOBODY, extra_groups=[], **kwargs)


def plant(path, data, mode=0o755):
    """The other user writes the file (text or bytes) at path, with the
    folders on the way."""
    script = ("import os,sys\n"
              "p, m = sys.argv[1], int(sys.argv[2], 8)\n"
              "os.makedirs(os.path.dirname(p), exist_ok=True)\n"
              "fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, m)\n"
              "os.write(fd, sys.stdin.buffer.read()); os.close(fd); os.chmod(p, m)\n")
    planter = as_nobody([sys.executable, "-c", script, path, "%o" % mode], stdin=subprocess.PIPE)
    planter.communicate(data if isinstance(data, bytes) else data.encode())
    assert planter.returncode == 0
    assert os.stat(path).st_uid == NOBODY


def planted_updater(tmp_path):
    path = tmp_path / "Update.bin"
    path.write_text(PLANTED)
    return path


# ---- planted files ----

def test_planted_package_of_a_cloud_run_is_never_used(board, updater, images, tmp_path):
    """A package at /tmp/Program.bin made the cloud run skip its download
    and install it: it is moved aside and the package downloaded."""
    serve(board, "http", make_package(tmp_path / "good.bin", {**images, "updater": updater}))
    plant("/tmp/Program.bin", read(make_package(tmp_path / "evil.bin", {
        **images, "updater": planted_updater(tmp_path)}), "rb"), 0o644)
    done = update(board, "-skyfile", "http://127.0.0.1/Program.bin", "all", "-wait")
    assert done.returncode == 0, done.stdout
    assert "package /tmp/Program.bin not used: it belongs to user 65534, not to root" in done.stdout
    assert [e["path"] for e in server_log(board, "http", 1)] == ["/Program.bin"]
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())


def test_planted_reboot_script_is_not_run_by_a_failing_single_image_run(board):
    plant("/tmp/reboot", PLANTED)
    done = update(board, "-tftp", "127.0.0.1", "uImage", "-d", timeout=120)
    assert done.returncode != 0
    assert "/tmp/reboot not run: it belongs to user 65534, not to root" in done.stdout


def test_planted_applet_host_is_never_used(board, images, tmp_path):
    """Without a package updater the run writes itself, with the flash
    applets of its own copy claimed as /tmp/busybox: the planted one is moved
    aside, never run."""
    plant("/tmp/busybox", PLANTED)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", images))
    done = update(board, "-tftp", "127.0.0.1", "all", "-wait")
    assert done.returncode == 0, done.stdout
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
    assert "/tmp/busybox flash_eraseall /dev/mtd4\n" in update_log()
    assert run_names() == [] and [read(p) for p in glob.glob("/tmp/.busybox.aside.*")] == [PLANTED]


def test_planted_customization_files_are_never_read(board, updater, images, tmp_path):
    """An oem folder and an archive of the other user's in /tmp: the run
    moves them aside, unpacks the package's own archive into /tmp/oem of its
    own and loads only what that holds."""
    plant("/tmp/oem/manuinfo.txt", "DEVICE_SERIAL_NUMBER:FORGED\nMAC_ADDRESS:66:66:66:66:66:66\n", 0o666)
    plant("/tmp/oem/cfginfo.txt", "FORGED CONFIGURATION\n", 0o666)
    os.chmod("/tmp/oem", 0o777)
    archive = tmp_path / "custom.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("oem/cfginfo.txt", "@@\r\nOEM_NAME:ACME\r\n$$\r\n")
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater, "custom": archive}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-wait")
    assert done.returncode == 0, done.stdout
    # The language configuration, then the archive's configuration: both
    # by the names the loader knows; the forged manufacturing information
    # never.
    loads = [c["argv"][1:] for c in board.tool_calls() if c["tool"] == "loadtools"]
    assert loads and all(path in ("/tmp/cfginfo.txt", "/tmp/oem/cfginfo.txt") and kind == "CfgInfo"
                         for path, kind in loads), loads
    assert loads[-1][0] == "/tmp/oem/cfginfo.txt"
    # The planted folder went with the pass's clean start: the one left is
    # the run's own.
    info = os.lstat("/tmp/oem")
    assert stat.S_ISDIR(info.st_mode) and info.st_uid == 0 and info.st_mode & 0o077 == 0


def test_local_run_hands_over_the_package_it_checked(board, images, tmp_path):
    """A folder whose name begins with "Program.bin": the package's updater
    gets the folder of the package that was checked, never "/tmp/" where
    another package lies."""
    recorder = tmp_path / "Update.bin"
    recorder.write_text("#!/bin/sh\nprintf '%s\\n' \"$@\" > /tmp/handed-over\n")
    os.makedirs("/tmp/Program.bin.d")
    make_package("/tmp/Program.bin.d/Program.bin", {**images, "updater": recorder})
    make_package("/tmp/Program.bin", {**images, "updater": planted_updater(tmp_path)})
    done = update(board, "-local", "/tmp/Program.bin.d", "all", "-wait")
    assert done.returncode == 0, done.stdout
    assert read("/tmp/handed-over").splitlines() == ["update", "-local", "/tmp/Program.bin.d/", "all", "-w", "-loop"]


# ---- files swapped as they appear ----

SWAPPER = r'''
import ctypes, os, struct, sys
IN_CREATE, IN_CLOSE_WRITE, IN_MOVED_TO = 0x100, 0x8, 0x80
libc = ctypes.CDLL("libc.so.6", use_errno=True)
fd = libc.inotify_init1(0)
assert libc.inotify_add_watch(fd, b"/tmp", IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) >= 0
log = open(sys.argv[1], "a", buffering=1)
evil = "/var/tmp/attack/evil"
with open(evil, "w") as f:
    f.write("#!/bin/sh\nid -u >> /var/tmp/attack/ran\n")
os.chmod(evil, 0o755)
print("ready", file=log)
while True:
    data = os.read(fd, 65536)
    while data:
        _, mask, _, size = struct.unpack_from("iIII", data)
        name = data[16:16 + size].rstrip(b"\0").decode()
        data = data[16 + size:]
        path = "/tmp/" + name
        tries = []
        if name == "oem":
            tries = [("list", lambda: os.listdir(path)),
                     ("plant manuinfo.txt", lambda: os.symlink(evil, path + "/manuinfo.txt"))]
        elif name in ("Program.bin", "busybox", "memupdate", "custom.zip", "psResult", "cfginfo.txt",
                      "bootlogo_non.gz", "lnAll.bin", "update_rate.log", "update_status.json"):
            tries = [("write", lambda: open(path, "r+b").write(b"evil")),
                     ("replace", lambda: os.rename(evil, path))]
        for what, attempt in tries:
            try:
                attempt()
                print("%s %s: done" % (name, what), file=log)
            except OSError as e:
                print("%s %s: %s" % (name, what, type(e).__name__), file=log)
'''


def test_files_swapped_as_they_appear(board, updater, images, tmp_path):
    """The other user watches /tmp and tries to change every file and
    folder of the run as soon as it appears: each name is root's alone once
    claimed, and root's folder /tmp/oem cannot be entered."""
    log = "/var/tmp/attack/swaps"
    archive = tmp_path / "custom.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("oem/cfginfo.txt", "@@\r\nOEM_NAME:ACME\r\n$$\r\n")
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater, "custom": archive}))
    swapper = as_nobody([sys.executable, "-c", SWAPPER, log])
    try:
        assert wait_for_line(log, "ready")
        done = update(board, "-tftp", "127.0.0.1", "all", "-wait")
    finally:
        swapper.kill()
        swapper.wait()
    assert done.returncode == 0, done.stdout
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
    tries = read(log).splitlines()[1:]
    for name in ("Program.bin ", "busybox ", "memupdate ", "custom.zip ", "oem "):
        assert any(line.startswith(name) for line in tries), (name, tries)
    assert not [line for line in tries if line.endswith(": done")], tries
    assert [c["argv"][1] for c in board.tool_calls() if c["tool"] == "loadtools"][-1] == "/tmp/oem/cfginfo.txt"


def wait_for_line(path, line, seconds=20):
    import time
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path) and line in read(path).splitlines():
            return True
        time.sleep(0.05)
    return False


# ---- what the package and the server hand over ----

def hidden_end_record(path):
    """A sound archive whose comment holds a second end record, which leads
    an unpacker that takes the last one to a central directory of its own."""
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("oem/cfginfo.txt", "@@\r\n$$\r\n")
    data = read(path, "rb")
    second = data[-22:-2] + b"\0\0"
    with open(path, "wb") as f:
        f.write(data[:-2] + struct.pack("<H", len(second)) + second)


def zip64_locator(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("oem/cfginfo.txt", b"PK\x06\x07" + b"\0" * 16)


@pytest.mark.parametrize("make, reason", [
    (hidden_end_record, "second end record in the archive's tail"),
    (zip64_locator, "ZIP64 record in the archive's tail"),
], ids=["second end record", "ZIP64 locator"])
def test_archive_with_a_second_directory_is_refused(board, log_file, tmp_path, make, reason):
    archive = str(tmp_path / "custom.zip")
    make(archive)
    result, _ = call("custom", archive, log=log_file, program="custom_call")
    assert result == -1
    assert "Custom file /tmp/custom.zip refused: %s.\n" % reason in read(log_file)
    assert board.tool_calls() == [] and not os.path.exists("/tmp/oem")


def test_redirect_off_tls_is_refused(board, images, tmp_path):
    serve(board, "http", make_package(tmp_path / "Program.bin", {**images, "updater": planted_updater(tmp_path)}))
    board.set_http_rules({"/r": {"redirect": "http://127.0.0.1/Program.bin"}})
    done = update(board, "-skyfile", "https://localhost/r", "all", "-c")
    assert done.returncode != 0
    assert "Fail to call curl_easy_perform, err:1" in done.stdout
    assert [(e["path"], e["status"]) for e in server_log(board, "http", 1)] == [("/r", 302)]
    assert not os.path.exists("/tmp/Program.bin") and launches() == []


def test_redirect_onto_tls_is_followed(board, images, updater, tmp_path):
    serve(board, "http", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    board.set_http_rules({"/r": {"redirect": "https://localhost/Program.bin"}})
    done = update(board, "-skyfile", "http://127.0.0.1/r", "all", "-c")
    assert done.returncode == 0, done.stdout
    assert [(e["path"], e["status"]) for e in server_log(board, "http", 2)] == [("/r", 302), ("/Program.bin", 200)]


# ---- secrets ----

WATCHER = r'''
import os, sys, time
secret, out = sys.stdin.buffer.read().strip(), open(sys.argv[1], "a", buffering=1)
seen = set()
while True:
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid in seen:
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read()
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if secret in words:
            seen.add(pid)
            print(comm, file=out)
    time.sleep(0.001)
'''


def watched_run(board, secret, *words):
    """The run, with a watcher of every command line running as another
    user: the run and the names of the processes that showed the secret."""
    shown = "/var/tmp/attack/shown"
    watcher = as_nobody([sys.executable, "-c", WATCHER, shown], stdin=subprocess.PIPE)
    watcher.stdin.write(secret.encode())
    watcher.stdin.close()
    try:
        done = update(board, *words)
    finally:
        watcher.kill()
        watcher.wait()
    seen = read(shown).split() if os.path.exists(shown) else []
    if os.path.exists(shown):
        os.unlink(shown)
    return done, seen


def test_ftp_password_never_shows_in_any_command_line(board, updater, images, tmp_path):
    """Every user reads /proc/PID/cmdline. The updater wipes the password
    from its own once parsed and hands it to its relocated copy through a
    pipe; the transfer goes through libcurl, so no tool shows it either."""
    secret = "s3cret-pw"
    board.set_ftp_account("updater", secret)
    serve(board, "ftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done, seen = watched_run(board, secret, "-ftp", "127.0.0.1", "all", "-u", "updater", "-p", secret, "-c")
    assert done.returncode == 0, done.stdout
    assert [e["event"] for e in server_log(board, "ftp", 2)][:2] == ["login", "sent"]
    # Only the first process may show it, for the moment before its parser
    # ran.
    assert set(seen) <= {"update"}, seen
    assert secret not in update_log() and secret not in done.stdout


@pytest.mark.parametrize("secret", ["s3cret", "t0ken"])
def test_url_credentials_never_show_in_any_command_line(board, updater, images, tmp_path, secret):
    serve(board, "http", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    url = "https://user:s3cret@localhost/Program.bin?token=t0ken"
    done, seen = watched_run(board, secret, "-skyfile", url, "all", "-c")
    assert done.returncode == 0, done.stdout
    # The relocated copy still fetched with the whole URL.
    assert [e["path"] for e in server_log(board, "http", 1)][-1:] == ["/Program.bin"]
    assert set(seen) <= {"update"}, seen


def test_url_credentials_are_masked_in_the_log_and_on_the_console(board, images, updater, tmp_path):
    serve(board, "http", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    url = "https://user:s3cret@localhost/Program.bin?token=t0ken"
    done = update(board, "-skyfile", url, "all", "-c")
    assert done.returncode == 0, done.stdout
    for shown in (update_log(), done.stdout):
        assert "s3cret" not in shown and "t0ken" not in shown
    assert "https://******@localhost/Program.bin?token=******" in update_log()


def test_nothing_of_the_run_is_left_in_shared_names(board, images, updater, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-wait")
    assert done.returncode == 0, done.stdout
    assert run_names() == [] and not os.path.lexists("/tmp/cfginfo.txt")
    for name in ("update_rate.log", "update_status.json"):
        info = os.lstat("/tmp/" + name)
        assert stat.S_ISREG(info.st_mode) and info.st_uid == 0 and info.st_mode & 0o022 == 0


# ---- the fixed names of a run, planted before it ----

PROTECTIONS = ("protected_symlinks", "protected_hardlinks", "protected_regular", "protected_fifos")


@pytest.fixture(params=["protections-0", "protections-board"])
def protections(request):
    """The kernel's protections of sticky folders: all 0 (the plain kernel
    default, likely on the device), or as the board has them."""
    saved = {name: read("/proc/sys/fs/" + name).strip() for name in PROTECTIONS}
    if request.param == "protections-0":
        for name in PROTECTIONS:
            with open("/proc/sys/fs/" + name, "w") as f:
                f.write("0")
    yield request.param
    for name, value in saved.items():
        with open("/proc/sys/fs/" + name, "w") as f:
            f.write(value)


def as_nobody_do(code):
    """Runs Python code as the other user and waits for it."""
    done = subprocess.run([sys.executable, "-c", code], user=NOBODY, group=NOBODY, extra_groups=[])
    assert done.returncode == 0


def plant_folder_with_link(path, target="/var/runtime/log"):
    """A folder of the other user's at path, holding a link to a folder of
    root's: a removal that follows it deletes root's files."""
    as_nobody_do("import os; os.mkdir(%r, 0o777); os.chmod(%r, 0o777); os.symlink(%r, %r + '/x')"
                 % (path, path, target, path))


def plant_fifo(path):
    as_nobody_do("import os; os.mkfifo(%r, 0o666); os.chmod(%r, 0o666)" % (path, path))


@pytest.fixture
def process_named_update():
    """A process of the other user's named "update", as pidof sees it."""
    code = "import ctypes, time; ctypes.CDLL(None).prctl(15, b'update', 0, 0, 0); time.sleep(600)"
    proc = as_nobody([sys.executable, "-c", code])
    assert wait_for(lambda: read("/proc/%d/comm" % proc.pid).strip() == "update", 30)
    yield proc
    proc.kill()
    proc.wait()


# What is planted before an ordinary update, which must then run as it
# would without it: (case, transfer, plant).
PLANTED_NAMES = [
    ("file at the run lock", "tftp", lambda: plant("/tmp/update_run.lock", "", 0o666)),
    ("FIFO at the run lock", "tftp", lambda: plant_fifo("/tmp/update_run.lock")),
    ("folder at the package", "tftp", lambda: plant_folder_with_link("/tmp/Program.bin")),
    ("folder at the second name", "tftp", lambda: plant_folder_with_link("/tmp/lnAll.bin")),
    ("folder at the instance count", "tftp", lambda: plant_folder_with_link("/tmp/psResult")),
    ("file at the package", "http", lambda: plant("/tmp/Program.bin", "not a package", 0o666)),
    ("file at the download status", "http", lambda: plant("/tmp/download_stat.log", "Stat:4,DownladRate:0", 0o666)),
    ("faked progress", "tftp", lambda: (plant("/tmp/update_rate.log", "101", 0o666),
                                        plant_folder_with_link("/tmp/update_status.json"))),
]


@pytest.mark.parametrize("case, kind, planted", PLANTED_NAMES, ids=[c[0] for c in PLANTED_NAMES])
def test_planted_names_neither_block_nor_fake_a_run(board, protections, updater, images, tmp_path, case, kind,
                                                    planted):
    victim = "/var/runtime/log/victim"
    with open(victim, "w") as f:
        f.write("root's")
    serve(board, kind, make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    planted()
    where = ["-tftp", "127.0.0.1"] if kind == "tftp" else ["-skyfile", "http://127.0.0.1/Program.bin"]
    done = update(board, *where, "all", "-w")
    assert done.returncode == 0, done.stdout
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
    assert read(victim) == "root's"
    assert_no_reboot(board)
    # Both progress files tell the truth, and are root's.
    assert read("/tmp/update_rate.log") == "100"
    status = json.loads(read("/tmp/update_status.json"))
    assert (status["state"], status["percent"]) == ("done", 100)
    assert json.loads(read("/var/runtime/log/update_last.json"))["state"] == "done"
    for name in ("update_rate.log", "update_status.json"):
        info = os.lstat("/tmp/" + name)
        assert stat.S_ISREG(info.st_mode) and info.st_uid == 0 and info.st_mode & 0o022 == 0


def test_a_process_of_another_user_named_update_blocks_nothing(board, protections, process_named_update,
                                                               updater, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 0, done.stdout
    assert "Update is running, please wait." not in done.stdout
    assert process_named_update.poll() is None


def test_clean_up_of_a_failed_run_follows_no_planted_link(board, protections, updater, images, tmp_path):
    """A damaged package fails the check; the clean-up removes the names it
    knows, each a folder of the other user's holding a link to root's log
    folder."""
    victim = "/var/runtime/log/victim"
    with open(victim, "w") as f:
        f.write("root's")
    package = make_package(tmp_path / "Program.bin", {**images, "updater": updater})
    with open(package, "r+b") as f:
        f.seek(4096 + 100)
        f.write(b"\xff\x00\xff")
    serve(board, "tftp", package)
    for name in ("update_rate.log", "Program.bin", "psResult", "download_stat.log"):
        plant_folder_with_link("/tmp/" + name)
    done = update(board, "-tftp", "127.0.0.1", "all", "-c")
    assert done.returncode == 256 - 4
    assert read(victim) == "root's" and os.listdir("/var/runtime/log")
    assert not os.path.lexists("/tmp/update_rate.log") and not os.path.lexists("/tmp/Program.bin")
    assert_no_reboot(board)


def test_single_image_fetched_into_a_planted_name_is_never_rewritten(board, protections, system_busybox, tmp_path):
    """The other user pre-creates /tmp/uImage for everyone to write and
    rewrites it as soon as the fetch closes it."""
    raw = image(tmp_path, "raw.img", 30 * PAGE_SIZE)
    serve(board, "tftp", raw, "uImage")
    plant("/tmp/uImage", "", 0o666)
    code = ("import time\n"
            "end = time.monotonic() + 120\n"
            "while time.monotonic() < end:\n"
            "    try:\n"
            "        with open('/tmp/uImage', 'r+b') as f:\n"
            "            f.write(b'EVIL' * 4096)\n"
            "    except OSError:\n"
            "        pass\n"
            "    time.sleep(0.005)\n")
    rewriter = as_nobody([sys.executable, "-c", code])
    try:
        done = update(board, "-tftp", "127.0.0.1", "uImage", "-d", "-w")
    finally:
        rewriter.kill()
        rewriter.wait()
    assert done.returncode == 0, done.stdout
    assert holds(IMAGE_DEVICES["kernel"], raw)
    info = os.lstat("/tmp/uImage")
    assert info.st_uid == 0 and info.st_mode & 0o077 == 0


def test_package_on_a_stick_that_shows_every_file_writable_is_copied_and_installed(board, updater, images,
                                                                                   tmp_path):
    """A FAT stick mounted with umask=0: every file and folder 0777. The
    package is copied into /tmp/Program.bin and checked and used there."""
    stick = "/mnt/usb"
    os.makedirs(stick, exist_ok=True)
    os.chmod(stick, 0o777)
    package = make_package(os.path.join(stick, "Program.bin"), {**images, "updater": updater})
    os.chmod(package, 0o777)
    try:
        done = update(board, "-local", stick, "all", "-w")
        assert done.returncode == 0, done.stdout
        assert "update relocate %s -> /tmp/Program.bin" % package in update_log()
        assert launches() == ["chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp/' 'all' '-w' -loop"]
        assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
        assert os.path.exists(package)
    finally:
        os.unlink(package)
