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
import shutil
import stat
import struct
import subprocess
import sys
import time
import zipfile

import pytest

from boardconst import IMAGE_DEVICES, PAGE_SIZE
from boardtest import assert_no_reboot, call, damage, erased, holds, image, launches, make_package, program_path, \
    read, run_names, serve, server_log, update, update_log, wait_for
from test_signature import SIGNED_UPDATER, sign, signed_updater  # noqa: F401 (the keyed build's fixture)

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


def test_planted_reboot_script_is_not_run_by_a_failing_single_image_run(board, updater):
    plant("/tmp/reboot", PLANTED)
    done = update(board, "-tftp", "127.0.0.1", "uImage", "-d", timeout=120)
    assert done.returncode != 0
    assert "/tmp/reboot not run: it belongs to user 65534, not to root" in done.stdout


def test_planted_applet_host_is_never_used(board, updater, images, tmp_path):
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


def test_local_run_hands_over_the_package_it_checked(board, updater, images, tmp_path):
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


def test_redirect_off_tls_is_refused(board, updater, images, tmp_path):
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


# ---- names re-made in a loop, deep folders, setuid programs, a full /tmp,
# ---- links on a local package's path, stalled servers

STATUS = "/tmp/update_status.json"
LAST = "/var/runtime/log/update_last.json"


def status_now():
    try:
        return json.loads(read(STATUS))
    except (OSError, ValueError):
        return {}


def when_status(predicate, action):
    """Runs action once (in a thread) as soon as the status document
    satisfies predicate; the thread's `done` event tells that it ran."""
    import threading
    done = threading.Event()
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if predicate(status_now()):
                action()
                done.set()
                return
            time.sleep(0.02)
    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    done.stop = stop
    return done


def test_local_package_through_a_link_another_user_swaps(board, signed_updater, images, tmp_path):
    """Another user's folder holds a link to root's folder of a signed
    package; once the run writes the kernel, the user swaps in a link to its
    own unsigned package. The run (and the package's updater it hands over
    to) reads what was checked: root's package, through the path the link
    resolved to."""
    os.makedirs("/root/rel", exist_ok=True)
    sign(make_package("/root/rel/Program.bin", {**images, "updater": SIGNED_UPDATER}), "a")
    evil = {name: image(tmp_path, "evil-" + name, path.stat().st_size) for name, path in images.items()}
    os.makedirs("/srv/nob", exist_ok=True)
    os.chown("/srv/nob", NOBODY, NOBODY)
    try:
        plant("/srv/nob/evil/Program.bin", read(make_package(tmp_path / "evil.bin", {
            **evil, "updater": planted_updater(tmp_path)}), "rb"), 0o644)
        as_nobody_do("import os; os.symlink('/root/rel', '/srv/nob/fw')")
        swap = "import os; os.symlink('/srv/nob/evil', '/srv/nob/.fw'); os.rename('/srv/nob/.fw', '/srv/nob/fw')"
        swapped = when_status(lambda doc: doc.get("component") == "uImage.bin", lambda: as_nobody_do(swap))
        done = update(board, "-local", "/srv/nob/fw", "all", "-w")
        swapped.stop.set()
        assert swapped.is_set() and os.readlink("/srv/nob/fw") == "/srv/nob/evil"
        assert done.returncode == 0, done.stdout
        assert "package signature valid" in update_log()
        assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
        # Handed over from the copy of the package that was checked.
        assert "update relocate /root/rel/Program.bin -> /tmp/Program.bin" in update_log()
        assert len(launches()) == 1 and " update -local '/tmp" in launches()[0]
    finally:
        shutil.rmtree("/srv/nob", ignore_errors=True)
        shutil.rmtree("/root/rel", ignore_errors=True)


@pytest.mark.parametrize("words", [["-w"], ["-c"]], ids=["write", "check only"])
def test_names_remade_in_a_tight_loop_are_claimed(board, protections, updater, images, tmp_path, words):
    """A compiled loop of symlink() re-makes the run's names in /tmp as soon
    as they are free: every claim still takes its name, and the run goes as
    it would without it."""
    archive = tmp_path / "custom.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("oem/cfginfo.txt", "@@\r\nOEM_NAME:ACME\r\n$$\r\n")
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater, "custom": archive}))
    evil = "/var/tmp/attack/racer-evil"
    plant(evil, PLANTED)
    names = ["/tmp/busybox", "/tmp/custom.zip", "/tmp/lnAll.bin", "/tmp/memupdate"]
    racer = as_nobody([program_path("name_racer"), evil] + names, stdout=subprocess.PIPE)
    try:
        assert racer.stdout.readline() == b"ready\n"
        assert wait_for(lambda: all(os.path.islink(n) for n in names))
        done = update(board, "-tftp", "127.0.0.1", "all", *words)
    finally:
        racer.kill()
        racer.wait()
        os.unlink(evil)
    assert done.returncode == 0, done.stdout
    assert "cannot be claimed" not in done.stdout
    if words == ["-w"]:
        assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
    else:
        assert erased(IMAGE_DEVICES["kernel"])
    assert_no_reboot(board)


def test_planted_oem_folder_thousands_of_levels_deep(board, protections, updater, images, tmp_path):
    as_nobody_do("import os\n"
                 "os.mkdir('/tmp/oem', 0o777); os.chmod('/tmp/oem', 0o777); os.chdir('/tmp/oem')\n"
                 "for _ in range(3000):\n"
                 "    os.mkdir('d'); os.chdir('d')\n")
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    try:
        done = update(board, "-tftp", "127.0.0.1", "all", "-w")
        # The other user's tree went aside whole.
        assert [os.stat(p).st_uid for p in glob.glob("/tmp/.oem.aside.*")] == [NOBODY]
    finally:
        # Deeper than Python's or busybox's recursive removal goes.
        subprocess.run(["/bin/rm", "-rf", "/tmp/oem"] + glob.glob("/tmp/.oem.aside.*"), check=True)
    assert done.returncode == 0, done.stdout
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
    assert_no_reboot(board)


@pytest.mark.parametrize("older", ["/tmp/.kept/Program.bin", "/tmp/old.bin"],
                         ids=["in a folder of root's", "beside it"])
def test_hard_link_at_the_package_is_not_taken_for_roots(board, updater, images, tmp_path, older):
    """With protected_hardlinks at 0 another user links a package of
    root's (an older one) at /tmp/Program.bin: a cloud run downloads its own."""
    saved = read("/proc/sys/fs/protected_hardlinks").strip()
    with open("/proc/sys/fs/protected_hardlinks", "w") as f:
        f.write("0")
    try:
        os.makedirs("/tmp/.kept", 0o711, exist_ok=True)
        old = {name: image(tmp_path, "old-" + name, path.stat().st_size) for name, path in images.items()}
        make_package(older, {**old, "updater": updater})
        as_nobody_do("import os; os.link(%r, '/tmp/Program.bin')" % older)
        serve(board, "http", make_package(tmp_path / "good.bin", {**images, "updater": updater}))
        done = update(board, "-skyfile", "http://127.0.0.1/Program.bin", "all", "-w")
    finally:
        with open("/proc/sys/fs/protected_hardlinks", "w") as f:
            f.write(saved)
    assert done.returncode == 0, done.stdout
    assert "package /tmp/Program.bin not used: it has another name" in done.stdout
    assert [e["path"] for e in board.server_log("http")] == ["/Program.bin"]
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())


def test_stick_file_grown_past_any_package_is_refused_before_it_is_copied(board, updater):
    stick = "/mnt/usb"
    os.makedirs(stick, exist_ok=True)
    os.chmod(stick, 0o777)
    as_nobody_do("import os; f = open('/mnt/usb/Program.bin', 'wb'); f.truncate(8 << 30); os.chmod(f.name, 0o666)")
    try:
        done = update(board, "-local", stick, "all", "-c")
    finally:
        os.unlink("/mnt/usb/Program.bin")
    assert done.returncode == 256 - 7, done.stdout
    assert not os.path.lexists("/tmp/Program.bin")
    assert (status_now()["state"], status_now()["result"]) == ("failed", -7)


# ---- the hand-over run ----

@pytest.mark.parametrize("case, pub, boards, change, status", [
    ("another board's", "B1016P06", ("NVR-HI3536-08CH",), None, 256 - 3),
    ("an older version", "B1016P04", None, None, 256 - 2),
    ("a damaged one", "B1016P06", None, damage, 256 - 4),
], ids=lambda v: v if isinstance(v, str) else "")
def test_hand_over_run_checks_the_package_as_a_run_does(board, updater, images, tmp_path, case, pub, boards, change, status):
    """A package handed over for words this updater does not know: its
    updater runs only when the package passes the run's own check."""
    extra = {"boards": boards} if boards else {}
    package = make_package(tmp_path / "Program.bin", {**images, "updater": planted_updater(tmp_path)}, pub=pub,
                           **extra)
    if change:
        change(package)
    serve(board, "tftp", package)
    done = update(board, "-tftp", "127.0.0.1", "all", "-w", "Program.bin")
    assert done.returncode == status, done.stdout
    assert launches() == [] and not os.path.lexists("/tmp/busybox")
    assert json.loads(read(STATUS))["result"] == status - 256
    assert_no_reboot(board)


def test_hand_over_run_during_a_run_waits_its_turn(board, updater, images, tmp_path):
    """While a run's package updater is at work, a hand-over run is refused
    before it fetches or extracts anything."""
    go = "/var/tmp/attack/go"
    holder = tmp_path / "Update.bin"
    holder.write_text("#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.05; done\n" % go)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": holder}))
    first = subprocess.Popen(["update", "-tftp", "127.0.0.1", "all", "-w"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        assert wait_for(lambda: status_now().get("component") == "Update.bin")
        extracted = read("/tmp/busybox", "rb")
        second = update(board, "-tftp", "127.0.0.1", "all", "-w", "Program.bin")
        assert second.returncode == 255, second.stdout
        assert "Update is running, please wait." in second.stdout
        assert read("/tmp/busybox", "rb") == extracted
    finally:
        open(go, "w").close()
        first.communicate(timeout=300)
        os.unlink(go)


# ---- a setuid program under the updater's name ----

@pytest.fixture
def setuid_program_named_update():
    """su, started by the other user as "update", waiting for its password
    on an input kept open: a process whose effective user is root."""
    if not os.path.isfile("/bin/su") or not os.stat("/bin/su").st_mode & stat.S_ISUID:
        pytest.skip("the board has no setuid su")
    proc = subprocess.Popen(["update", "root"], executable="/bin/su", user=NOBODY, group=NOBODY, extra_groups=[],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def waits_as_root():
        try:
            uids = [line.split()[1:3] for line in read("/proc/%d/status" % proc.pid).splitlines()
                    if line.startswith("Uid:")][0]
        except (OSError, IndexError):
            return False
        return uids == [str(NOBODY), "0"]
    assert wait_for(waits_as_root, 20) and proc.poll() is None
    yield proc
    proc.kill()
    proc.wait()


def test_a_setuid_program_of_another_user_named_update_blocks_nothing(board, protections,
                                                                      setuid_program_named_update, updater, images,
                                                                      tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 0, done.stdout
    assert "Update is running, please wait." not in done.stdout
    assert setuid_program_named_update.poll() is None


# ---- a full /tmp ----

@pytest.fixture
def small_tmp():
    """/tmp made 64 MiB larger than what it holds (room for a run); fill()
    has the other user take every block left. The size is put back after
    the test."""
    options = [line.split()[3] for line in read("/proc/mounts").splitlines() if line.split()[1] == "/tmp"][0]
    size = [o for o in options.split(",") if o.startswith("size=")]
    info = os.statvfs("/tmp")
    used_kib = (info.f_blocks - info.f_bfree) * info.f_frsize // 1024
    subprocess.run(["mount", "-o", "remount,size=%dk" % (used_kib + 65536), "/tmp"], check=True)

    def fill():
        as_nobody_do("import os\n"
                     "fd = os.open('/tmp/fill', os.O_WRONLY | os.O_CREAT, 0o600)\n"
                     "block = b'x' * 65536\n"
                     "try:\n"
                     "    while True:\n"
                     "        os.write(fd, block)\n"
                     "except OSError:\n"
                     "    pass\n"
                     "try:\n"
                     "    while True:\n"
                     "        os.write(fd, b'x')\n"
                     "except OSError:\n"
                     "    pass\n")
    yield fill
    if os.path.exists("/tmp/fill"):
        os.unlink("/tmp/fill")
    subprocess.run(["mount", "-o", "remount," + (size[0] if size else "size=50%"), "/tmp"], check=True)


@pytest.mark.parametrize("words", [["-w"], ["-c"]], ids=["write", "check only"])
def test_full_tmp_before_the_run_is_a_clear_refusal(board, small_tmp, updater, images, tmp_path, words):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    small_tmp()
    done = update(board, "-tftp", "127.0.0.1", "all", *words)
    cause = "the updater cannot be copied into /tmp/memupdate to run from memory: nothing was changed, no reboot"
    assert done.returncode == 255
    assert cause in done.stdout and cause in update_log()
    assert erased(IMAGE_DEVICES["kernel"]) and board.tool_calls() == []
    assert_no_reboot(board)


def test_tmp_filled_after_the_hand_over_still_shows_the_end(board, small_tmp, updater, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    # Filled once the package's updater took over the pass (the installed
    # updater's last document names it) or writes.
    filled = when_status(lambda doc: doc.get("component") not in (None, "", "package"), small_tmp)
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    filled.stop.set()
    assert filled.is_set(), done.stdout
    assert done.returncode == 0, done.stdout
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
    final = json.loads(read(STATUS))
    assert (final["state"], final["percent"], final["result"]) == ("done", 100, 0)
    assert json.loads(read(LAST))["state"] == "done"


# ---- a server that stalls ----

STALLING_FTP = r'''
import socket, sys, threading, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.2", 21))
listener.listen(8)
log = open(sys.argv[1], "a", buffering=1)
print("ready", file=log)

def serve(conn):
    passive = None
    say = lambda text: conn.sendall((text + "\r\n").encode())
    say("220 stalling server")
    for line in conn.makefile("rb"):
        word = line.decode(errors="replace").strip().split(" ")[0].upper()
        if word == "PASV":
            passive = socket.socket()
            passive.bind(("127.0.0.2", 0))
            passive.listen(1)
            port = passive.getsockname()[1]
            say("227 Entering Passive Mode (127,0,0,2,%d,%d)" % (port >> 8, port & 255))
        elif word == "RETR":
            say("150 here it comes")
            data, _ = passive.accept()
            data.sendall(b"\0" * 65536)
            print("stalled", file=log)
            time.sleep(3600)
        else:
            say({"USER": "331 password", "PASS": "230 in", "PWD": '257 "/"', "TYPE": "200 ok",
                 "SIZE": "213 1048576", "QUIT": "221 bye"}.get(word, "502 not here"))

while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
'''


@pytest.mark.parametrize("words", [["uImage", "-d", "-w"], ["all", "-w", "Program.bin"]],
                         ids=["single image", "hand-over"])
def test_stalled_ftp_transfer_ends_the_run(board, updater, words):
    """An FTP server that sends 64 KiB and then nothing, for the runs
    without a watch: each try ends on the low-speed limit, and the run ends
    as a stalled one."""
    log = "/var/tmp/attack/ftp"
    server = subprocess.Popen([sys.executable, "-c", STALLING_FTP, log])
    try:
        assert wait_for_line(log, "ready")
        done = update(board, "-ftp", "127.0.0.2", *words, timeout=400)
    finally:
        server.kill()
        server.wait()
    assert done.returncode == 256 - 5, done.stdout
    assert read(log).splitlines().count("stalled") >= 1
    final = json.loads(read(STATUS))
    assert (final["state"], final["result"]) == ("failed", -5)
    assert erased(IMAGE_DEVICES["kernel"])
    os.unlink(log)
