"""pkgtool check and the updater agree: the same packages go to both, the
package tool's check on the board's facts (board type and version) and a
real update run of the board, and the verdicts match; where the update
writes, it writes the partitions the check names and leaves the others
alone."""
import json
import os
import subprocess

import pytest

from boardconst import BLOCK_SIZE, PAGE_SIZE, PKGTOOL
from boardmtd import block_of_mtd, mtd_read
from boardtest import BOARD_TYPE, damage, holds, image, make_package, marker, update

DEVICE_PUB = "B1016P05"  # the version file of the default board description
FOLDER = "/var/tmp/check"
KERNEL_BLOCKS = 64
# The board's MTD devices 1 to 11 are the layout's partitions 1 to 11.
PARTITIONS = ("uboot", "env", "config", "kernel", "program", "ActiveX", "backenv", "custom", "uboot_slave",
              "kernel_slave", "program_slave")
DEVICE_OF = {name: "/dev/mtd%d" % n for n, name in enumerate(PARTITIONS, 1)}


def check(package, board_type=BOARD_TYPE, from_version=DEVICE_PUB):
    done = subprocess.run([PKGTOOL, "check", "--json", package, "--board", board_type, "--from", from_version],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode in (0, 1), done.stderr
    return done.returncode, json.loads(done.stdout)


# Each case: the images (name: bytes), the package's version and boards,
# whether its data area is changed after it is made, the device's version,
# the board's bad blocks, and whether the device accepts it.
CASES = [
    pytest.param({"kernel": 40 * PAGE_SIZE, "program": 150 * PAGE_SIZE, "web": 20 * PAGE_SIZE}, "B1016P06",
                 (BOARD_TYPE,), False, DEVICE_PUB, True, id="newer-and-fits"),
    pytest.param({"kernel": 40 * PAGE_SIZE}, "B1016P05", (BOARD_TYPE,), False, DEVICE_PUB, False,
                 id="same-version"),
    pytest.param({"kernel": 40 * PAGE_SIZE}, "B1016P06", ("NVR-HI3536-08CH",), False, DEVICE_PUB, False,
                 id="other-board"),
    pytest.param({"kernel": 40 * PAGE_SIZE}, "B1016P06", (BOARD_TYPE,), True, DEVICE_PUB, False,
                 id="changed-data"),
    pytest.param({"kernel": KERNEL_BLOCKS * BLOCK_SIZE + PAGE_SIZE}, "B1016P06", (BOARD_TYPE,), False, DEVICE_PUB,
                 False, id="kernel-larger-than-its-partition"),
    pytest.param({"kernel": KERNEL_BLOCKS * BLOCK_SIZE}, "B1016P06", (BOARD_TYPE,), False, DEVICE_PUB, False,
                 id="kernel-on-worn-blocks",
                 marks=pytest.mark.board(bad_blocks=str(block_of_mtd(4, 10)))),
    pytest.param({"kernel": 40 * PAGE_SIZE, "slave-uboot": 8 * PAGE_SIZE}, "B3119P05", (BOARD_TYPE,), False,
                 "B3118P05", True, id="slave-boundary"),
]


@pytest.mark.parametrize("images, pub, boards, changed, device_pub, accepted", CASES)
def test_check_and_update_agree(board, updater, tmp_path, images, pub, boards, changed, device_pub, accepted):
    if device_pub != DEVICE_PUB:
        board.set_version("PUB:%s\nNEW:%s\nINN:NVRHI3536%s\nBUILD:2016-03-07 10:20:30\n"
                          % (device_pub, device_pub, device_pub))
    files = {name: image(tmp_path, name + ".img", size) for name, size in images.items()}
    os.makedirs(FOLDER, exist_ok=True)
    package = make_package(os.path.join(FOLDER, "Program.bin"), {**files, "updater": updater}, pub=pub,
                           boards=boards)
    if changed:
        damage(package)

    status, answer = check(str(package), from_version=device_pub)
    assert (status == 0) == accepted and answer["accepted"] == accepted, answer
    writes = {w["partition"]: w["image"] for w in answer["full_update"]["writes"]}
    left = [name for name in answer["full_update"]["leaves"] if name in DEVICE_OF]
    before = {name: marker(DEVICE_OF[name]) for name in left}

    done = update(board, "-local", FOLDER, "all", "-w")
    assert (done.returncode == 0) == accepted, done.stdout + done.stderr
    if not accepted:
        return
    assert writes, answer
    for partition, name in writes.items():
        assert holds(DEVICE_OF[partition], files[name]), partition
    for name in left:
        assert mtd_read(DEVICE_OF[name], 0, PAGE_SIZE) == before[name], name


# The reserve: an image that still fits a fresh chip but not one that has
# lost 2% of its blocks. The board takes it today; check says no, naming the
# image and the margin, since a device with worn blocks would not.
def test_check_keeps_the_bad_block_reserve(board, updater, tmp_path):
    kernel = image(tmp_path, "uImage.bin", (KERNEL_BLOCKS - 1) * BLOCK_SIZE)
    os.makedirs(FOLDER, exist_ok=True)
    package = make_package(os.path.join(FOLDER, "Program.bin"), {"kernel": kernel, "updater": updater})
    status, answer = check(str(package))
    assert status == 1 and not answer["accepted"]
    assert [name for name, rule in answer["checks"].items() if rule["ok"] is False] == ["fit"]
    assert "2 of 64 blocks kept for bad blocks" in answer["checks"]["fit"]["detail"]
    done = update(board, "-local", FOLDER, "all", "-w")
    assert done.returncode == 0, done.stdout
    assert holds("/dev/mtd4", kernel)
