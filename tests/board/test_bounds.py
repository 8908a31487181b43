"""What comes in is bounded, and what the tools say or inherit is not the
caller's to set: an endless HTTP response, an endless TFTP transfer and an
archive bomb each end in a refusal with "/tmp" back to its size; a TFTP
server's error text reaches the log escaped, tagged as the tool's; a run
started with a planted PATH and LD_PRELOAD runs nothing planted."""
import os
import shutil
import socket
import struct
import subprocess
import threading
import zipfile

import pytest

from boardtest import call, make_package, read, serve, update, update_log, wait_for

TMP = "/tmp"
ATTACK = "/var/tmp/attack"
RAN = ATTACK + "/ran"
REFUSED = "fetch refused: more than "
# More than the largest package of the board's profile (about 128 MiB) and
# than the board's RAM file system: a sparse file, read as zeros.
ENDLESS = 1 << 30
SLACK = 512 * 1024  # the run's own small files (progress, status, log lines)
NOBODY = 65534


def tmp_used():
    fs = os.statvfs(TMP)
    return (fs.f_blocks - fs.f_bfree) * fs.f_frsize


def sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def serve_endless(board, kind):
    """An endless package served by kind: its file, and the run's words."""
    target = sparse(os.path.join(board.server_dir(kind), "Program.bin"), ENDLESS)
    if kind == "http":
        # No length: the client cannot know where it ends.
        board.set_http_rules({"/Program.bin": {"no_length": True}})
        return target, ["-skyfile", "http://127.0.0.1/Program.bin", "all"]
    return target, ["-tftp", "127.0.0.1", "all"]


@pytest.mark.parametrize("kind", ["http", "tftp"])
def test_endless_fetch_is_refused_and_tmp_is_back(board, updater, rates, kind):
    target, words = serve_endless(board, kind)
    before = tmp_used()
    try:
        done = update(board, *words, "-c", timeout=600)
    finally:
        os.unlink(target)
    assert done.returncode != 0, done.stdout
    assert REFUSED in done.stdout and REFUSED in update_log()
    assert rates()[-1] == 101
    assert not os.path.exists("/tmp/Program.bin")
    # Back to its size, but for the relocated copy, which a run leaves.
    assert tmp_used() - before < SLACK + os.path.getsize(updater)


@pytest.mark.parametrize("kind", ["http", "tftp"])
def test_tmp_filled_by_another_user_during_the_fetch_is_a_refusal(board, updater, kind):
    # "/tmp" holds less than the board can take, so its room is the fetch's
    # bound; another user's file that takes some of it meanwhile ends the
    # fetch short of the bound, at a full "/tmp": the same refusal, never a
    # network failure.
    target, words = serve_endless(board, kind)
    fs = os.statvfs(TMP)
    taken, filler = "/tmp/taken-before", "/tmp/another-users-file"
    subprocess.run(["fallocate", "-l", str(fs.f_bavail * fs.f_frsize - (48 << 20)), taken], check=True)
    ran = {}
    runner = threading.Thread(target=lambda: ran.update(done=update(board, *words, "-c", timeout=600)))
    runner.start()
    try:
        assert wait_for(lambda: not runner.is_alive() or
                        (os.path.exists("/tmp/Program.bin") and os.path.getsize("/tmp/Program.bin") > 8 << 20),
                        seconds=300)
        subprocess.run(["fallocate", "-l", str(16 << 20), filler], user=NOBODY, group=NOBODY, extra_groups=[],
                       check=True)
        runner.join(timeout=600)
    finally:
        for path in (target, taken, filler):
            if os.path.exists(path):
                os.unlink(path)
    done = ran["done"]
    assert done.returncode != 0, done.stdout
    assert REFUSED in done.stdout and REFUSED in update_log()
    assert not os.path.exists("/tmp/Program.bin")


def test_archive_bomb_is_refused_and_tmp_is_back(board, tmp_path):
    bomb = str(tmp_path / "custom.zip")
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("oem/manuinfo.txt", b"\0" * (200 << 20))
    log_file = str(tmp_path / "update.log")
    before = tmp_used()
    result, _ = call("custom", bomb, log=log_file, program="custom_call")
    assert result == -7
    text = read(log_file)
    assert "more than 100 times its size" in text
    assert "customization archive refused: it unpacks to more than this device can hold" in text
    assert tmp_used() - before < SLACK


FORGED = "x\r\nupdate all success!\n\x1b[2Kdone!"


def fake_tftp_server(address, ready):
    """Answers one read request with an error packet whose text is FORGED."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 69))
        s.settimeout(60)
        ready.set()
        _, peer = s.recvfrom(2048)
        s.sendto(struct.pack("!HH", 5, 1) + FORGED.encode() + b"\0", peer)


def test_tftp_error_text_is_logged_escaped(board, updater):
    ready = threading.Event()
    server = threading.Thread(target=fake_tftp_server, args=("127.0.0.2", ready), daemon=True)
    server.start()
    assert ready.wait(10)
    done = update(board, "-tftp", "127.0.0.2", "all", "-c")
    server.join(60)
    assert done.returncode != 0, done.stdout
    lines = update_log().splitlines()
    # Every line that carries the server's words is the tool's, after the
    # log's prefix of the runner and escaped, logged once: none of them
    # reads as a line of the updater's own.
    told = [line for line in lines if "update all success!" in line]
    assert told, lines
    for line in told:
        assert "[process.cpp " in line and "\x1b" not in line and "\r" not in line, line
    assert not any(line.startswith("update all success!") for line in lines)
    assert "\\x1b[2Kdone!" in update_log()


PRELOAD_SOURCE = r'''
#include <stdio.h>
#include <string.h>
__attribute__((constructor)) static void ran(void)
{
    char comm[32] = "";
    FILE *f = fopen("/proc/self/comm", "r");
    if (f) { fgets(comm, sizeof comm, f); fclose(f); }
    f = fopen("%s", "a");
    if (f) { fputs(comm, f); fclose(f); }
}
''' % RAN


def test_planted_path_and_preload_run_nothing_planted(board, updater, images, tmp_path):
    """The caller's PATH leads first to a folder another user can write, and
    LD_PRELOAD names that user's library: the updater (which the caller
    started with them) gives neither to any program it starts."""
    planted = os.path.join(ATTACK, "bin")
    os.makedirs(planted, exist_ok=True)
    os.chmod(ATTACK, 0o1777)
    for tool in ("tftp", "sh", "cp", "mkdir", "rm", "date", "unzip", "flash_tool", "ubiupdatevol", "nandwrite"):
        with open(os.path.join(planted, tool), "w") as f:
            f.write("#!/bin/sh\necho %s >> %s\n" % (tool, RAN))
        os.chmod(os.path.join(planted, tool), 0o755)
    os.chown(planted, 65534, 65534)
    env = dict(os.environ, PATH=planted + ":" + os.environ["PATH"])
    # The planted library needs a C compiler on the board (the x86-64 board
    # has the host's; the ARMv7 board's root tree has none): without one,
    # only the planted PATH is tried.
    library = os.path.join(ATTACK, "evil.so")
    if shutil.which("cc"):
        source = tmp_path / "evil.c"
        source.write_text(PRELOAD_SOURCE)
        compiled = subprocess.run(["cc", "-shared", "-fPIC", "-o", library, str(source)], capture_output=True)
        assert compiled.returncode == 0, compiled.stderr.decode(errors="replace")
        env["LD_PRELOAD"] = library
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    try:
        done = update(board, "-tftp", "127.0.0.1", "all", "-c", env=env)
        assert done.returncode == 0, done.stdout + done.stderr
        ran = read(RAN).split() if os.path.exists(RAN) else []
        # Only the process the caller started itself loads the library.
        assert set(ran) <= {"update"}, ran
    finally:
        for path in (RAN, library):
            if os.path.exists(path):
                os.unlink(path)
