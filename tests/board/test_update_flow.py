"""Real updates of the board: the hand-over to the package's updater, the
worker procedure, the component driver, the slave-chip images and the
single-image mode, with the flash read back, the published progress values,
the nvram store and the reboot request."""
import os
import pty
import re
import select
import shutil
import subprocess
import termios
import time

import pytest

from boardconst import BLOCK_SIZE as BLOCK, IMAGE_DEVICES, PAGE_SIZE as PAGE
from boardmtd import mtd_read
from boardtest import BOARD_TYPE, run_names, assert_no_reboot, assert_reboot, damage, erased, holds, image, launches, make_package, \
    marker, program_path, serve, status_doc, update, update_log

RECORD = "/var/runtime/log/update_record.log"
DEVICE_VERSION = "PUB:{pub}\nNEW:{pub}\nINN:NVRHI3536{pub}\nBUILD:2016-03-07 10:20:30\n"
WRITES = [60, 65, 70, 80, 85, 90, 95]
LAYOUT0 = "sf probe 0;sf read 0x61000000 0x0 0x100000;sf read 0x62000000 0x100000 0x400000;bootm 0x61000000 0x62000000"
LAYOUT1 = "sf probe 0;sf read 0x91000000 0x0 0x100000;sf read 0x92000000 0x100000 0x400000;bootm 0x91000000 0x92000000"


# ---- the road of a typical update ----

def test_road_of_a_typical_update(board, updater, rates, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all")
    assert done.returncode == 0, done.stdout + done.stderr
    # One "All.bin" pass, handed over to the package's updater.
    assert launches() == ["chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp/' 'all' '-w' -loop"]
    assert "create hard link /tmp//lnAll.bin success" in update_log()
    for name, path in images.items():
        assert holds(IMAGE_DEVICES[name], path), IMAGE_DEVICES[name]
    assert rates() == [0, 20] + WRITES + [99, 100, 99, 100]
    with open(RECORD) as f:
        lines = f.read().splitlines()
    assert lines[:2] == ["Previous Verion: NVRHI3536B1016P05", "Upgraded Verion: NVRHI3536B1016P06"]
    assert len(lines) == 3 and lines[2]
    assert_reboot(board)
    assert board.apps_running() == []  # daemon and core stopped
    assert not os.path.exists("/tmp/Program.bin") and not os.path.exists("/tmp//lnAll.bin")
    assert "update all success!" in done.stdout and "Update success. System reboot now..." in done.stdout



def test_the_root_is_read_once_per_write(board, updater, images, tmp_path):
    """The pass's pre-flight plans its writes with the root reading of the
    first one: a full update reads the kernel command line once per image it
    writes, and the pre-flight starts no reading of its own."""
    folder = tmp_path / "bin"
    folder.mkdir()
    reads = tmp_path / "reads"
    (folder / "cat").write_text('#!/bin/sh\n[ "$*" != /proc/cmdline ] || echo >> %s\nexec /bin/cat "$@"\n' % reads)
    (folder / "cat").chmod(0o755)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w", env=dict(os.environ, PATH="%s:%s" % (folder, os.environ["PATH"])))
    assert done.returncode == 0, done.stdout + done.stderr
    writes = [c for c in board.tool_calls() if c["tool"].startswith("nandwrite")]
    assert len(writes) == len(images) and reads.read_text().count("\n") == len(writes)

# ---- check-only runs ----

def test_check_only_intact_package_writes_nothing_and_stays_up(board, updater, rates, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    before = marker("/dev/mtd4")
    done = update(board, "-tftp", "127.0.0.1", "all", "-c")
    assert done.returncode == 0, done.stdout
    assert board.tool_calls() == [] and mtd_read("/dev/mtd4", 0, PAGE) == before
    assert launches() == [] and rates() == [0]
    assert_no_reboot(board)


def test_check_only_damaged_package(board, updater, rates, images, tmp_path):
    package = make_package(tmp_path / "Program.bin", {**images, "updater": updater})
    damage(package)
    serve(board, "tftp", package)
    done = update(board, "-tftp", "127.0.0.1", "all", "-c")
    assert done.returncode == 256 - 4
    assert "update check crc failed." in done.stdout and "load or update failed!err:-4" in done.stdout
    assert rates() == [0, 101]
    assert not os.path.exists("/tmp/Program.bin") and run_names() == []
    assert board.tool_calls() == []
    assert_no_reboot(board)


# A check of a boot loader update across the slave generation boundary on a
# board whose environment copies would be re-sealed: nothing of the device
# changes (environment partitions, nvram store).
def test_check_only_leaves_boot_environment_and_slave_command(board, updater, images, tmp_path):
    board.set_version("PUB:B3119P05\nNEW:B3119P05\nINN:TKSQD415M208C77B3119P05\nBUILD:2016-03-07 10:20:30\n")
    board.set_nvram_env({"slave_bootcmd": LAYOUT1})
    uboot = image(tmp_path, "u-boot.bin", 8 * PAGE)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "uboot": uboot, "updater": updater},
                                      pub="B3118P05"))
    env, backenv = marker("/dev/mtd2"), marker("/dev/mtd7")
    done = update(board, "-tftp", "127.0.0.1", "uboot", "-c", "-f")
    assert done.returncode == 0, done.stdout
    assert mtd_read("/dev/mtd2", 0, PAGE) == env and mtd_read("/dev/mtd7", 0, PAGE) == backenv
    assert board.nvram_requests() == [] and board.nvram_env()["slave_bootcmd"] == LAYOUT1
    assert_no_reboot(board)


# ---- refusals: the device reboots after a failed run, even with -w ----

@pytest.mark.parametrize("pub, boards, force, status", [
    ("B1016P05", (BOARD_TYPE,), [], 256 - 2),                # the same version
    ("B1016P06", ("NVR-HI3536-08CH",), ["-f"], 256 - 3),     # another board, even forced
], ids=["same-version", "other-board-forced"])
def test_refusal_writes_nothing_and_reboots(board, updater, images, tmp_path, pub, boards, force, status):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}, pub=pub,
                                      boards=boards))
    done = update(board, "-tftp", "127.0.0.1", "all", "-w", *force)
    assert done.returncode == status
    assert "check update valid failed." in done.stdout and "Update failed. System reboot soon..." in done.stdout
    assert board.tool_calls() == [] and launches() == []
    assert erased("/dev/mtd4")
    assert_reboot(board)


# ---- several single components ----

def test_single_components_over_tftp_restore_the_package_between_passes(board, updater, rates, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "uImage", "program", "-w")
    assert done.returncode == 0, done.stdout
    # The package's updater removes /tmp/Program.bin after each pass: the
    # link gives it back for the next one.
    assert launches() == ["chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp/' 'uImage' '-w' -loop",
                          "chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp/' 'program' '-w' -loop"]
    text = update_log()
    assert text.index("create hard link /tmp//lnuImage.bin") < text.index("'uImage'") < \
        text.index("create hard link /tmp//lnProgram.bin") < text.index("'program'")
    assert holds("/dev/mtd4", images["kernel"]) and holds("/dev/mtd5", images["program"]) and erased("/dev/mtd6")
    assert rates() == [0, 20] + WRITES + [99, 100] + [20] + WRITES + [99, 100] + [99, 100]
    assert [n for n in os.listdir("/tmp") if n.startswith("ln")] == []
    assert_no_reboot(board)


def test_single_components_from_a_disk_folder_are_relocated_into_ram(board, updater, images, tmp_path):
    folder = "/srv/board/pkg"  # on the root file system, not in RAM
    os.makedirs(folder, exist_ok=True)
    package = make_package(os.path.join(folder, "Program.bin"), {**images, "updater": updater})
    try:
        done = update(board, "-local", folder, "uImage", "program", "-w")
        assert done.returncode == 0, done.stdout
        assert update_log().count("update relocate %s -> /tmp/Program.bin" % package) == 2
        assert launches() == ["chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp' 'uImage' '-w' -loop",
                              "chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp' 'program' '-w' -loop"]
        assert holds("/dev/mtd4", images["kernel"]) and holds("/dev/mtd5", images["program"])
        assert os.path.exists(package) and [n for n in os.listdir("/tmp") if n.startswith("ln")] == []
    finally:
        shutil.rmtree(folder)


# ---- the u-boot confirmation ----

def ask_on_terminal(argv, keys):
    """Runs argv on a new pseudo-terminal, types keys once the prompt is
    shown; returns (output, attributes before, attributes after)."""
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    out = b""
    deadline = time.monotonic() + 120
    typed = False
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            out += chunk
        # Keys typed before the terminal is raw would be discarded with the
        # pending input: type once the prompt is shown and the mode is set.
        if not typed and b"please confirm (y/n):" in out and \
                not termios.tcgetattr(slave)[3] & termios.ICANON:
            os.write(master, keys)
            typed = True
        if proc.poll() is not None and not ready:
            break
    proc.wait(timeout=10)
    after = termios.tcgetattr(slave)
    os.close(slave)
    os.close(master)
    return out.decode(errors="replace"), before, after


CONFIRM_CASES = [
    (b"y\r", 0, "y"), (b"yes\r", 0, "yes"), (b"Y\r", -1, "Y"), (b"\r", -1, ""),
    (b"\x1b[Ay\x1b[B\x1b[C\x1b[D\r", 0, "y"),   # arrow keys add nothing
    (b"\x08\x08y\r", 0, "y"),                    # backspace at the start does nothing
    (b"yx\x08\r", 0, "yx\b \b"),                # backspace takes the x back
]


@pytest.mark.parametrize("keys, result, echo", CONFIRM_CASES)
def test_confirmation_on_a_terminal(keys, result, echo):
    out, before, after = ask_on_terminal([program_path("confirm_call"), "confirm"], keys)
    assert "result=%d" % result in out
    # The answer is shown once, by the program itself: the terminal's echo
    # was off, and its attributes are restored.
    assert out.split("please confirm (y/n):", 1)[1].startswith(echo + "\r\n") or \
        out.split("please confirm (y/n):", 1)[1].startswith(echo + "\n")
    assert after == before


@pytest.mark.parametrize("data, result", [(b"y\n", 0), (b"yes", 0), (b"Y\n", -1), (b"", -1), (b"no\nyes\n", -1)])
def test_confirmation_on_a_pipe_ends_at_the_line_or_the_input(data, result):
    done = subprocess.run([program_path("confirm_call"), "confirm"], input=data, capture_output=True, timeout=60)
    assert ("result=%d" % result).encode() in done.stdout


def test_boot_loader_update_confirmed_on_a_terminal(board, updater, images, tmp_path):
    folder = "/var/tmp/pkg"
    os.makedirs(folder, exist_ok=True)
    uboot = image(tmp_path, "u-boot.bin", 8 * PAGE)
    make_package(os.path.join(folder, "Program.bin"), {"uboot": uboot, "updater": updater})
    out, _, _ = ask_on_terminal(["update", "-local", folder, "uboot", "-loop", "-w"], b"y\r")
    assert "warning: it will be a risk to update u-boot!" in out and "loading u-boot.bin...." in out
    assert holds("/dev/mtd1", uboot)
    assert_no_reboot(board)


# ---- the slave generation boundary ----

# Across the boundary upwards the slave boot loader is written and the slave
# boot command moves to layout 1; downwards it moves back to layout 0 and the
# slave boot loader's partition is left alone.
@pytest.mark.parametrize("device, layout, package, slave_uboot_written, command", [
    ("B3118P05", LAYOUT0, "B3119P05", True,
     "sf probe 0;sf read 0x91000000  0x0 0x100000;sf read 0x92000000  0x100000 0x400000;bootm 0x91000000 0x92000000"),
    ("B3119P05", LAYOUT1, "B3118P05", False,
     "sf probe 0;sf read 0x61000000  0x0 0x100000;sf read 0x62000000  0x100000 0x400000;bootm 0x61000000 0x62000000"),
], ids=["upwards", "downwards"])
def test_slave_boundary(board, updater, images, tmp_path, device, layout, package, slave_uboot_written, command):
    board.set_version(DEVICE_VERSION.format(pub=device))
    board.set_nvram_env({"slave_bootcmd": layout})
    slave_uboot = image(tmp_path, "u-boot_slave.bin", 8 * PAGE)
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {"kernel": images["kernel"],
                                                                 "slave-uboot": slave_uboot, "updater": updater},
                                      pub=package))
    done = update(board, "-tftp", "127.0.0.1", "uImage", "-w", "-f")
    assert done.returncode == 0, done.stdout
    assert holds("/dev/mtd4", images["kernel"])
    if slave_uboot_written:
        assert "need to update slave uboot" in done.stdout
        assert holds("/dev/mtd9", slave_uboot)
    else:
        assert erased("/dev/mtd9")
    assert board.nvram_env()["slave_bootcmd"] == command


# ---- single-image mode ----

@pytest.mark.parametrize("kind, args, remote, device", [
    ("tftp", ["-tftp", "127.0.0.1", "uImage"], "uImage", "/dev/mtd4"),
    ("ftp", ["-ftp", "127.0.0.1", "-P", "images/nvr", "slavekernel"], "images/nvr/uImage_slave", "/dev/mtd10"),
], ids=["tftp", "ftp-path"])
def test_single_image_mode(board, system_busybox, rates, tmp_path, kind, args, remote, device):
    raw = image(tmp_path, "raw.img", 30 * PAGE)
    serve(board, kind, raw, remote)
    done = update(board, *(args + ["-d", "-w"]))
    assert done.returncode == 0, done.stdout
    assert holds(device, raw)
    assert mtd_read(device, len(raw.read_bytes()), BLOCK) == b"\xff" * BLOCK
    assert "/bin/busybox flash_eraseall %s" % device in done.stdout
    assert rates() == [0, 5, 10, 40]
    assert board.apps_running() == []


@pytest.mark.parametrize("args, served, device, message, cause", [
    (["-local", "/var/tmp", "uImage"], None, "/dev/mtd4", "single-image mode fetches its image by tftp or ftp only",
     "failed"),
    (["-tftp", "127.0.0.1", "config"], None, "/dev/mtd4", "not support this type, please check you param!", "failed"),
    # Not on the server: the fetch's tries name their cause, as for a package.
    (["-tftp", "127.0.0.1", "uImage"], None, "/dev/mtd4", "load image file failed! please try again!",
     "fetch_failed"),
    # Larger than its partition of 512 KiB: refused at that bound.
    (["-tftp", "127.0.0.1", "slaveuboot"], "u-boot_slave.bin", "/dev/mtd9", "fetch refused: more than 524288 bytes",
     "fetch_too_large"),
], ids=["local", "no-image-kind", "missing-file", "beyond-its-partition"])
def test_single_image_mode_refusals_erase_nothing(board, system_busybox, tmp_path, args, served, device, message,
                                                  cause):
    if served:
        serve(board, "tftp", image(tmp_path, served, 0x80000 + PAGE), served)
    before = marker(device)
    done = update(board, *(args + ["-d", "-w"]))
    assert done.returncode == 256 + (-7 if cause == "fetch_too_large" else -1), done.stdout
    assert message in done.stdout and "load or update failed!" in done.stdout
    assert mtd_read(device, 0, PAGE) == before
    assert [c for c in board.tool_calls() if c["tool"].startswith("nandwrite")] == []
    final = status_doc()
    assert (final["state"], final["error"]["key"]) == ("failed", cause), final
    assert not os.path.exists("/tmp/uImage") and not os.path.exists("/tmp/u-boot_slave.bin")


# ---- the hand-over run ----

RECORDER = "#!/bin/sh\nprintf '%s\\n' \"$@\" > /tmp/handed-over\n"
WORDS = ["it's", "a;b", "$(touch${IFS}/tmp/dollar)", "`touch${IFS}/tmp/backquote`", '"q"']


@pytest.fixture
def recording_updater(tmp_path):
    """A package updater that only records the words it was started with."""
    path = tmp_path / "Update.bin"
    path.write_text(RECORDER)
    return path


def test_hand_over_run_passes_words_on_unchanged(board, images, recording_updater, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": recording_updater}))
    done = update(board, "-tftp", "127.0.0.1", "all", *WORDS)
    assert done.returncode == 0, done.stdout
    with open("/tmp/handed-over") as f:
        assert f.read().splitlines() == ["update", "-local", "/tmp/", "all"] + WORDS + ["-loop"]
    assert not os.path.exists("/tmp/dollar") and not os.path.exists("/tmp/backquote")


def test_hand_over_chain_ends_at_the_package_updater(board, updater, images, tmp_path):
    serve(board, "tftp", make_package(tmp_path / "Program.bin", {**images, "updater": updater}))
    done = update(board, "-tftp", "127.0.0.1", "all", "Program.bin")
    assert done.returncode == 255
    assert "Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp/' 'all' 'Program.bin' " \
           "-loop) failed" in done.stdout
    assert "RelocateUpdate failed." in done.stdout
    assert board.tool_calls() == []


def test_launch_command_too_long_is_refused(board, images, recording_updater, tmp_path):
    folder = "/var/tmp/pkg"
    os.makedirs(folder, exist_ok=True)
    make_package(os.path.join(folder, "Program.bin"), {**images, "updater": recording_updater})
    words = ["w%d" % i + "x" * 53 for i in range(8)]  # they fit the pass-on text, not the quoted launch
    done = update(board, "-local", folder, "all", *words)
    assert done.returncode == 255
    assert re.search(r"launch command of \d+ characters is longer than 511: refused", done.stdout)
    assert not os.path.exists("/tmp/handed-over")


# ---- what the package carries, checked before use ----

@pytest.mark.parametrize("force", [False, True], ids=["checked", "forced"])
def test_hand_over_run_checks_the_crc_before_running_the_package_updater(board, rates, images, recording_updater,
                                                                          tmp_path, force):
    package = make_package(tmp_path / "Program.bin", {**images, "updater": recording_updater})
    damage(package)
    serve(board, "tftp", package)
    done = update(board, "-tftp", "127.0.0.1", "all", "extra", *(["-f"] if force else []))
    if force:
        assert done.returncode == 0 and os.path.exists("/tmp/handed-over")
        return
    assert done.returncode == 256 - 4
    assert "update check crc failed." in done.stdout
    assert rates() == [101]
    assert run_names() == [] and not os.path.exists("/tmp/handed-over")


def test_images_the_package_does_not_carry_are_not_erased(board, updater, rates, images, tmp_path):
    folder = "/var/tmp/pkg"
    os.makedirs(folder, exist_ok=True)
    # Program and web images only: no kernel, no slave images.
    make_package(os.path.join(folder, "Program.bin"), {"program": images["program"], "web": images["web"],
                                                        "updater": updater})
    kept = {dev: marker(dev) for dev in ("/dev/mtd4", "/dev/mtd10", "/dev/mtd11")}
    config = marker("/dev/mtd3")
    done = update(board, "-local", folder, "uImage", "program", "config", "-loop", "-w")
    assert done.returncode == 0, done.stdout
    for dev, data in kept.items():
        assert mtd_read(dev, 0, PAGE) == data, dev
        assert "the package carries no image for %s" % dev in done.stdout
    assert holds("/dev/mtd5", images["program"])
    # The configuration partition is erased without an image, as always.
    assert erased("/dev/mtd3", PAGE) and mtd_read("/dev/mtd3", 0, PAGE) != config
    assert [c["argv"][2] for c in board.tool_calls("nandwrite")] == ["/dev/mtd5"]
