"""Whole updates meeting the faults of the field: worn NAND in the partitions
that an update writes, a run cut off before its end, two updaters at once.
Each run must end honestly (a failure is never reported as success), keep
the device bootable where it can, and leave nothing that decides what the
next run does."""
import os
import subprocess

import pytest

from boardconst import BLOCK_SIZE as BLOCK, PAGE_SIZE as PAGE
from boardmtd import block_of_mtd, mtd_is_bad
from boardtest import RATE_FILE, UPDATE_LOG, assert_no_reboot, holds, image, make_package, read, serve, update, \
    update_log, wait_for, run_names


def rebooted(board):
    return board.reboot_requests() != [] or board.resets() != []


@pytest.fixture
def images(tmp_path):
    """Kernel and program images of random bytes, and a web image of 60
    blocks: its partition has 64."""
    return {"kernel": image(tmp_path, "uImage.bin", 40 * PAGE), "program": image(tmp_path, "program.img", 150 * PAGE),
            "web": image(tmp_path, "activex.img", 60 * BLOCK - 100)}


# A block of the kernel partition that fails its erase, beyond the image:
# it is marked bad and the update goes on, and the next update skips it.
@pytest.mark.board(weak_blocks="%d:0" % block_of_mtd(4, 50))
def test_a_block_that_fails_its_erase_does_not_stop_the_update(board, updater, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 0, done.stdout
    assert mtd_is_bad(4, 50)
    for name, dev in (("kernel", "/dev/mtd4"), ("program", "/dev/mtd5"), ("web", "/dev/mtd6")):
        assert holds(dev, images[name]), dev
    assert read(RATE_FILE) == "100" and "update all success!" in done.stdout

    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 0, done.stdout
    assert "Skipping bad block at 0x00640000" in done.stdout


# The web partition's good blocks hold its image when the pass checks it
# (four factory bad blocks), but a fifth block fails its erase: the web write
# fails, the update goes on after it as before (the progress values after
# the web step are still published), and the run ends as a failure. The web
# partition is no partition the device boots from: the device reboots as
# after any failure.
@pytest.mark.board(bad_blocks=",".join(str(block_of_mtd(6, b)) for b in (3, 9, 20, 33)),
                   weak_blocks="%d:0" % block_of_mtd(6, 47))
def test_a_failed_web_write_fails_the_update(board, updater, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w")
    assert done.returncode == 255, done.stdout
    assert "/dev/mtd6 has 59 good blocks left: the image needs 60" in done.stdout
    assert "update all success!" not in done.stdout
    assert read(RATE_FILE) == "101"
    assert holds("/dev/mtd4", images["kernel"]) and holds("/dev/mtd5", images["program"])
    text = update_log()
    assert text.index("update web oem activex & logo......") < text.index("update slave uImage......")
    assert "Left incomplete: web (/dev/mtd6)" in text
    assert "Update failed. System reboot soon..." in text
    assert rebooted(board)


# The kernel image fits the good blocks of its partition when the pass
# checks it, but a block fails its erase and the rest cannot hold the image:
# the update fails after the kernel partition was erased. The device does
# not reboot into an erased kernel; the log names what was left incomplete.
@pytest.mark.board(bad_blocks=",".join(str(block_of_mtd(4, b)) for b in range(4)),
                   weak_blocks="%d:0" % block_of_mtd(4, 10))
def test_a_failed_kernel_write_does_not_reboot(board, updater, images, tmp_path):
    kernel = image(tmp_path, "uImage.bin", 60 * BLOCK)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "kernel": kernel, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all")
    assert done.returncode == 255, done.stdout
    assert "/dev/mtd4 has 59 good blocks left: the image needs 60" in done.stdout
    assert read(RATE_FILE) == "101"
    assert "Update failed. Left incomplete: kernel (/dev/mtd4). No reboot: the update can be run again." in update_log()
    assert "System reboot" not in update_log()
    assert_no_reboot(board)


# A run cut off before its reboot left its pass links behind. The next run
# of two passes removes them at its start: each pass finds the package.
def test_leftover_pass_links_are_removed_at_the_start(board, updater, images, tmp_path):
    old = make_package("/tmp/old.bin", {**images, "updater": updater}, pub="B1016P04")
    for name in ("lnuImage.bin", "lnProgram.bin"):
        os.link(str(old), os.path.join("/tmp", name))
    os.unlink(str(old))
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "uImage", "program", "-w")
    assert done.returncode == 0, done.stdout
    assert holds("/dev/mtd4", images["kernel"]) and holds("/dev/mtd5", images["program"])
    text = update_log()
    assert "create hard link /tmp//lnuImage.bin success" in text
    assert "create hard link /tmp//lnProgram.bin success" in text
    assert [n for n in os.listdir("/tmp") if n.startswith("ln")] == []
    assert_no_reboot(board)


# One updater at a time, whatever its name: a second one started while the
# first runs is refused and changes nothing, not even the relocated copy.
@pytest.mark.parametrize("second", ["update", "/opt/board/bin/updater-copy"])
def test_a_second_updater_is_refused(board, updater, images, tmp_path, second):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    if second != "update":
        subprocess.run(["cp", updater, second], check=True)
    first = subprocess.Popen(["update", "-tftp", "127.0.0.1", "all", "-w"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    try:
        assert wait_for(lambda: os.path.exists(UPDATE_LOG) and "Start update process" in update_log(), 120)
        folders = run_names()
        done = board.run([second, "-tftp", "127.0.0.1", "all", "-w"], timeout=120)
        assert (done.returncode, done.stdout) == (255, "Update is running, please wait.\n")
        # No relocated copy of its own, nothing of the first run's changed.
        assert run_names() == folders
        out, _ = first.communicate(timeout=300)
    finally:
        if first.poll() is None:
            first.kill()
        if second != "update":
            os.unlink(second)
    assert first.returncode == 0, out
    assert update_log().count("Start update process") == 2  # the first updater and its package's updater
    assert holds("/dev/mtd4", images["kernel"])
