"""The updater against another user of the device: a process that is not
root plants files at the names the updater uses in /tmp, swaps them as they
appear (watching /tmp with inotify), serves an archive with a second end
record or a redirect off TLS, and reads the command lines and the log. Each
attack ends in a refusal or in a harmless run: nothing planted runs as root
and nothing is written outside the run's private work folder."""
import os
import re
import stat
import struct
import subprocess
import sys
import zipfile

import pytest

from boardconst import IMAGE_DEVICES
from boardtest import WORK_DIR, call, holds, launches, make_package, read, serve, update, update_log, \
    work_folders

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

def test_planted_package_of_a_cloud_run_is_refused(board, updater, images, tmp_path):
    """A package at /tmp/Program.bin made the cloud run skip its download
    and install it."""
    serve(board, "http", make_package(tmp_path / "good.bin", {**images, "updater": updater}))
    plant("/tmp/Program.bin", read(make_package(tmp_path / "evil.bin", {
        **images, "updater": planted_updater(tmp_path)}), "rb"), 0o644)
    done = update(board, "-skyfile", "http://127.0.0.1/Program.bin", "all", "-wait")
    assert done.returncode != 0
    assert "package /tmp/Program.bin refused: it belongs to user 65534, not to root" in done.stdout
    assert launches() == [] and board.tool_calls() == []
    assert not holds(IMAGE_DEVICES["kernel"], images["kernel"])


def test_planted_reboot_script_is_not_run_by_a_failing_single_image_run(board):
    plant("/tmp/reboot", PLANTED)
    done = update(board, "-tftp", "127.0.0.1", "uImage", "-d", timeout=120)
    assert done.returncode != 0
    assert "/tmp/reboot not run: it belongs to user 65534, not to root" in done.stdout


def test_planted_applet_host_is_never_used(board, images, tmp_path):
    """Without a package updater the run writes itself, with the flash
    applets of its own copy in the work folder, never /tmp/busybox."""
    plant("/tmp/busybox", PLANTED)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", images))
    done = update(board, "-tftp", "127.0.0.1", "all", "-wait")
    assert done.returncode == 0, done.stdout
    assert all(holds(IMAGE_DEVICES[name], path) for name, path in images.items())
    assert re.search(r"/tmp/update\.\w{6}/busybox flash_eraseall /dev/mtd4\n", update_log())
    assert work_folders() == []


def test_planted_customization_files_are_never_read(board, updater, images, tmp_path):
    """An oem folder and an archive of the other user's in /tmp: the run
    unpacks the package's own archive in its work folder and loads only
    what that holds."""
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
    # from the work folder; the forged manufacturing information never.
    loads = [c["argv"][1:] for c in board.tool_calls() if c["tool"] == "loadtools"]
    assert loads and all(re.fullmatch(r"/tmp/update\.\w{6}/(oem/)?cfginfo\.txt", path) and kind == "CfgInfo"
                         for path, kind in loads), loads
    assert any(path.endswith("/oem/cfginfo.txt") for path, _ in loads), loads
    assert read("/tmp/oem/cfginfo.txt") == "FORGED CONFIGURATION\n"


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
        if name.startswith("update."):
            tries = [("list", lambda: os.listdir(path)),
                     ("plant busybox", lambda: os.symlink(evil, path + "/busybox"))]
        elif name in ("Program.bin", "busybox", "memupdate", "custom.zip", "psResult", "cfginfo.txt"):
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
    folder of the run as soon as it appears: the fetched package is root's
    alone, and the run's own files lie in a folder it cannot enter."""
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
    assert any(line.startswith("Program.bin ") for line in tries), tries
    assert any(line.startswith("update.") for line in tries), tries
    assert not [line for line in tries if line.endswith(": done")], tries
    assert [c["argv"][1] for c in board.tool_calls() if c["tool"] == "loadtools"][0].startswith("/tmp/update.")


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


@pytest.mark.usefixtures("work_dir")
@pytest.mark.parametrize("make, reason", [
    (hidden_end_record, "second end record in the archive's tail"),
    (zip64_locator, "ZIP64 record in the archive's tail"),
], ids=["second end record", "ZIP64 locator"])
def test_archive_with_a_second_directory_is_refused(board, log_file, tmp_path, make, reason):
    archive = str(tmp_path / "custom.zip")
    make(archive)
    result, _ = call("custom", archive, log=log_file, program="custom_call")
    assert result == -1
    assert "Custom file %s/custom.zip refused: %s.\n" % (WORK_DIR, reason) in read(log_file)
    assert board.tool_calls() == [] and not os.path.exists(WORK_DIR + "/oem")


def test_redirect_off_tls_is_refused(board, images, tmp_path):
    serve(board, "http", make_package(tmp_path / "Program.bin", {**images, "updater": planted_updater(tmp_path)}))
    board.set_http_rules({"/r": {"redirect": "http://127.0.0.1/Program.bin"}})
    done = update(board, "-skyfile", "https://localhost/r", "all", "-c")
    assert done.returncode != 0
    assert "Fail to call curl_easy_perform, err:1" in done.stdout
    assert [(e["path"], e["status"]) for e in board.server_log("http")] == [("/r", 302)]
    assert not os.path.exists("/tmp/Program.bin") and launches() == []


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
    assert [e["event"] for e in board.server_log("ftp")][:2] == ["login", "sent"]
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
    assert [e["path"] for e in board.server_log("http")][-1:] == ["/Program.bin"]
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
    for name in ("memupdate", "busybox", "psResult", "oem", "custom.zip", "cfginfo.txt"):
        assert not os.path.lexists("/tmp/" + name), name
    assert work_folders() == []
    for name in ("update_rate.log",):
        info = os.lstat("/tmp/" + name)
        assert stat.S_ISREG(info.st_mode) and info.st_uid == 0 and info.st_mode & 0o022 == 0
