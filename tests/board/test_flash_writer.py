"""The flash writer (UPDATE_WriteFlash, UPDATE_WriteFlashSingle) on the board:
its command lines in the stand-in tools' call log, the flash contents after
real writes, the configuration rules and the retries."""
import os
import shutil

import pytest

from boardconst import BLOCK_SIZE, MTD_BLOCKS, OOB_SIZE, PAGE_SIZE
from boardmtd import block_of_mtd, mtd_is_bad, mtd_read, page_of_mtd
from boardtest import PKG_UPDATER, call, fill, read

NAND, NOR = 2, 1
ROOTS = {
    "ubi": "mem=512M console=ttyAMA0,115200 ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs rw",
    "yaffs2": "mem=512M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=yaffs2 rw",
    "jffs2": "mem=512M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=jffs2 rw",
    "squashfs": "mem=512M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=squashfs ro",
}
FILE_OFFSET, LENGTH = 3 * PAGE_SIZE, 5 * PAGE_SIZE + 100


@pytest.fixture
def writer(board, updater, tmp_path):
    """The applet host /tmp/busybox is the updater under test, the
    package a file of random bytes; returns a function that runs one writer
    call."""
    shutil.copy(updater, PKG_UPDATER)
    package = tmp_path / "Program.bin"
    package.write_bytes(os.urandom(FILE_OFFSET + LENGTH + 4096))

    def write(root, dev, flash_type=NAND, single=False, file=package, offset=FILE_OFFSET, length=LENGTH,
              flash_offset=0, log=None):
        board.set_facts(cmdline=ROOTS[root])
        return call("single" if single else "write", dev, file, flash_type, offset, length, flash_offset, log=log)

    write.package = package
    return write


def nandwrite(flag, dev, package):
    return ["/usr/sbin/nandwrite", flag, dev, "-g", str(FILE_OFFSET), "-l", str(LENGTH), "-m", str(package)]


def mboot(package):
    return ["/usr/sbin/nandwrite_mboot", "-g", str(FILE_OFFSET), "-l", str(LENGTH), "-m", str(package)]


def erase_line(dev, host=PKG_UPDATER):
    return "%s flash_eraseall %s\n" % (host, dev)


def erase_progress(dev):
    """flash_eraseall's progress over the whole device."""
    blocks = MTD_BLOCKS[int(dev[len("/dev/mtd"):])]
    return "".join("\rErasing 128 Kibyte @ %x - %2d%% complete." % (b * BLOCK_SIZE, b * 100 // blocks)
                   for b in range(blocks)) + "\rErasing 128 Kibyte @ %x - 100%% complete.\n" % (blocks * BLOCK_SIZE)


# The callers' table of profile 7: device, root kind, the tool's
# argument vector (None: no write), the label printed before the command.
NAND_ROWS = [
    ("/dev/mtd1", "ubi", lambda d, p: mboot(p), "MTD_BOOTLOAD\n"),
    ("/dev/mtd1", "squashfs", lambda d, p: nandwrite("-p", d, p), ""),
    ("/dev/mtd4", "ubi", lambda d, p: nandwrite("-p", d, p), ""),
    ("/dev/mtd5", "yaffs2", lambda d, p: nandwrite("-o", d, p), "MTD_PROGRAM\n"),
    ("/dev/mtd5", "squashfs", lambda d, p: nandwrite("-p", d, p), ""),
    ("/dev/mtd6", "yaffs2", lambda d, p: nandwrite("-o", d, p), "MTD_PROGRAM\n"),
    ("/dev/mtd6", "jffs2", lambda d, p: nandwrite("-p", d, p), ""),
    ("/dev/mtd9", "ubi", lambda d, p: nandwrite("-p", d, p), ""),
    ("/dev/mtd10", "yaffs2", lambda d, p: nandwrite("-p", d, p), ""),
    ("/dev/mtd11", "squashfs", lambda d, p: nandwrite("-p", d, p), ""),
]


@pytest.mark.parametrize("dev, root, argv, label", NAND_ROWS, ids=["%s-%s" % (r[0][5:], r[1]) for r in NAND_ROWS])
def test_nand_rows(board, writer, dev, root, argv, label):
    package = writer.package
    expected = argv(dev, package)
    if expected[1] == "-o":
        # Out-of-band input: records of one page and its spare area.
        records = os.urandom(FILE_OFFSET) + b"".join(os.urandom(PAGE_SIZE) + b"\xff" * OOB_SIZE for _ in range(3))
        package.write_bytes(records)
        expected[expected.index("-l") + 1] = str(3 * (PAGE_SIZE + OOB_SIZE))
        length = 3 * (PAGE_SIZE + OOB_SIZE)
    else:
        length = LENGTH
    fill(dev, 0, 2 * BLOCK_SIZE)
    result, out = writer(root, dev, length=length)
    assert result == 0, out
    assert out == ("Begin write flash, mtd:%s\n" % dev + erase_line(dev) + erase_progress(dev) + label +
                   " ".join(expected) + "\n" + "Write flash over.\n")
    calls = board.tool_calls()
    assert [(c["argv"], c["status"]) for c in calls] == [(expected, 0)]
    # Contents: the image from the start of the partition, the rest erased.
    data = package.read_bytes()[FILE_OFFSET:FILE_OFFSET + length]
    if expected[1] == "-o":
        data = b"".join(data[i:i + PAGE_SIZE] for i in range(0, len(data), PAGE_SIZE + OOB_SIZE))
    assert mtd_read(dev, 0, len(data)) == data
    tail = 2 * BLOCK_SIZE - len(data)
    assert mtd_read(dev, len(data), tail) == b"\xff" * tail


def test_configuration_with_a_named_root_is_erased_only(board, writer):
    fill("/dev/mtd3", 0, 2 * BLOCK_SIZE)
    result, out = writer("jffs2", "/dev/mtd3")
    assert result == 0
    assert out == ("Begin write flash, mtd:/dev/mtd3\n" + erase_line("/dev/mtd3") + erase_progress("/dev/mtd3") +
                   "Write flash over.\n")
    assert board.tool_calls() == []
    assert mtd_read("/dev/mtd3", 0, 2 * BLOCK_SIZE) == b"\xff" * (2 * BLOCK_SIZE)


def test_configuration_with_a_ubi_root_clears_the_runtime_folder(board, writer):
    fill("/dev/mtd3", 0, BLOCK_SIZE)
    os.makedirs("/var/runtime/log", exist_ok=True)
    with open("/var/runtime/settings", "w") as f:
        f.write("x")
    result, out = writer("ubi", "/dev/mtd3")
    assert result == 0
    assert out == "Begin write flash, mtd:/dev/mtd3\nrm -rf /var/runtime/*.\n"
    assert os.listdir("/var/runtime") == []
    assert board.tool_calls() == []
    assert mtd_read("/dev/mtd3", 0, BLOCK_SIZE) == b"\x00" * BLOCK_SIZE  # neither erased nor written


def test_nor_writes_with_flashcp_into_the_whole_chip(board, writer):
    result, out = writer("ubi", "/dev/mtd4", flash_type=NOR, flash_offset=0x240000)
    command = PKG_UPDATER + " flashcp -g %d -l %d -o %d %s /dev/mtd0" % (FILE_OFFSET, LENGTH, 0x240000,
                                                                     writer.package)
    assert result == 0, out
    assert out.startswith("Begin write flash, mtd:/dev/mtd4\n" + command + "\n\rErasing block: 1/1 (100%) \n")
    assert out.endswith("Write flash over.\n")
    data = writer.package.read_bytes()[FILE_OFFSET:FILE_OFFSET + LENGTH]
    assert mtd_read("/dev/mtd0", 0x240000, LENGTH) == data
    assert board.tool_calls() == []


def test_nor_configuration_is_erased_only(board, writer):
    fill("/dev/mtd3", 0, BLOCK_SIZE)
    result, out = writer("squashfs", "/dev/mtd3", flash_type=NOR)
    assert result == 0
    assert out == "Begin write flash, mtd:/dev/mtd3\n" + erase_line("/dev/mtd3") + erase_progress("/dev/mtd3") + \
        "Write flash over.\n"
    assert mtd_read("/dev/mtd3", 0, BLOCK_SIZE) == b"\xff" * BLOCK_SIZE


# The single-image mode runs the applets from /bin/busybox.
@pytest.mark.usefixtures("system_busybox")
def test_single_image_rules(board, writer):
    # No root probes: -o on the program device whatever the root, without
    # "MTD_PROGRAM"; the boot loader with nandwrite -p even on a UBI root;
    # flash_eraseall from /bin/busybox; NOR writes go to the device itself.
    package = writer.package
    result, out = writer("ubi", "/dev/mtd1", single=True)
    assert result == 0, out
    assert out == ("Begin write flash, mtd:/dev/mtd1\n" + erase_line("/dev/mtd1", "/bin/busybox") +
                   erase_progress("/dev/mtd1") + " ".join(nandwrite("-p", "/dev/mtd1", package)) + "\nWrite flash over.\n")

    records = b"".join(os.urandom(PAGE_SIZE) + b"\xff" * OOB_SIZE for _ in range(2))
    package.write_bytes(records)
    result, out = writer("squashfs", "/dev/mtd6", single=True, offset=0, length=len(records))
    assert result == 0, out
    assert "MTD_PROGRAM" not in out
    assert board.tool_calls()[-1]["argv"] == ["/usr/sbin/nandwrite", "-o", "/dev/mtd6", "-g", "0", "-l",
                                              str(len(records)), "-m", str(package)]

    result, out = writer("squashfs", "/dev/mtd0", flash_type=NOR, single=True, offset=0, length=len(records),
                         flash_offset=BLOCK_SIZE)
    assert result == 0, out
    assert "/bin/busybox flashcp -g 0 -l %d -o %d %s /dev/mtd0\n" % (len(records), BLOCK_SIZE, package) in out
    assert mtd_read("/dev/mtd0", BLOCK_SIZE, len(records)) == records


def test_a_failing_tool_gets_ten_attempts_a_second_apart(board, writer, log_file):
    board.set_fail_tools(["nandwrite"])
    result, out = writer("squashfs", "/dev/mtd4", log=log_file)
    assert result == -1
    calls = board.tool_calls("nandwrite")
    assert len(calls) == 10 and all(c["status"] != 0 for c in calls)
    # A pause of a second after each failure: the calls start at least that
    # far apart (a busy machine only stretches the gaps).
    gaps = [(b["start"] - a["start"]) / 1e9 for a, b in zip(calls, calls[1:])]
    assert min(gaps) >= 0.9, gaps
    failed = "".join("NAND flash write failed[%d].\n" % i for i in range(10))
    assert out.endswith(failed + "NAND flash write final failed.\n"), out
    assert "Write flash over." not in out
    assert "NAND flash write final failed." in read(log_file)


def test_nor_retries_report_the_result(board, writer):
    result, out = writer("squashfs", "/dev/mtd4", flash_type=NOR, file="/tmp/no-such-package")
    assert result == -1
    failed = "".join("NOR flash write failed[%d] error [1]\n" % i for i in range(10))
    lines = [line for line in out.splitlines(True) if "NOR flash" in line]
    assert "".join(lines) == failed + "NOR flash write final failed.\n"


def test_failed_erase_is_not_retried(board, writer, log_file):
    os.unlink(PKG_UPDATER)
    result, out = writer("squashfs", "/dev/mtd4", log=log_file)
    assert result == 1
    assert out == ("Begin write flash, mtd:/dev/mtd4\n" + erase_line("/dev/mtd4") +
                   "Failed to exe cmd No such file or directory\nErase flash failed.\n")
    assert board.tool_calls() == []
    text = read(log_file)
    assert "Erase flash failed, err=1\n" in text and "Erase flash failed.\n" in text


def test_package_path_limits(board, writer, tmp_path):
    # A blank stays inside its word; a word of 64 characters or more fails
    # every attempt with the runner's message.
    spaced = tmp_path / "usb disk" / "Program.bin"
    spaced.parent.mkdir()
    shutil.copy(writer.package, spaced)
    result, out = writer("squashfs", "/dev/mtd4", file=str(spaced))
    assert result == 0, out
    assert board.tool_calls()[-1]["argv"] == nandwrite("-p", "/dev/mtd4", spaced)
    assert mtd_read("/dev/mtd4", 0, LENGTH) == spaced.read_bytes()[FILE_OFFSET:FILE_OFFSET + LENGTH]

    long_path = "/tmp/%s/Program.bin" % ("d" * 48)
    assert len(long_path) == 65
    os.mkdir(os.path.dirname(long_path))
    shutil.copy(writer.package, long_path)
    result, out = writer("squashfs", "/dev/mtd4", file=long_path)
    assert result == -1
    assert out.count("Invalid argument: arg num 8 arg len 65\n") == 10
    assert out.endswith("NAND flash write final failed.\n")


def good_blocks_data(dev, blocks, length):
    """The first `length` bytes of the device's good blocks, in order."""
    mtd = int(dev[len("/dev/mtd"):])
    data = b"".join(mtd_read(dev, b * BLOCK_SIZE, BLOCK_SIZE) for b in range(blocks) if not mtd_is_bad(mtd, b))
    return data[:length]


# mtd9 has four blocks. A block that fails its erase is marked bad and the
# image goes around it; when the good blocks left cannot hold the image the
# write fails without running the write tool.
@pytest.mark.parametrize("image_blocks, result, message", [
    pytest.param(2, 0, "Write flash over.\n", marks=pytest.mark.board(weak_blocks="%d:0" % block_of_mtd(9, 1))),
    pytest.param(3, -1, "/dev/mtd9 has 2 good blocks left: the image needs 3\n",
                 marks=pytest.mark.board(weak_blocks="%d:0,%d:0" % (block_of_mtd(9, 1), block_of_mtd(9, 3)))),
], ids=["around-the-block", "too-few-good-blocks"])
def test_a_block_that_fails_its_erase_is_marked_bad(board, writer, image_blocks, result, message):
    length = image_blocks * BLOCK_SIZE - 300
    writer.package.write_bytes(os.urandom(FILE_OFFSET + length))
    got, out = writer("squashfs", "/dev/mtd9", length=length)
    assert (got, out.endswith(message)) == (result, True), out
    assert "Marking bad block at 0x00020000" in out
    assert mtd_is_bad(9, 1)
    if result == 0:
        assert good_blocks_data("/dev/mtd9", 4, length) == writer.package.read_bytes()[FILE_OFFSET:]
    else:
        assert board.tool_calls() == []


# Pages that pass the write tool's own check (one read) and then lose their
# data. The read-back finds the first one: the image is erased and written
# once more, which marks its block bad and moves the image on. A second
# page that loses its data after two reads (the tool's first and second
# check) makes the second read-back differ too: the write fails.
GRAVE_1 = page_of_mtd(4, BLOCK_SIZE + 5 * PAGE_SIZE)
GRAVE_2 = page_of_mtd(4, 2 * BLOCK_SIZE + 5 * PAGE_SIZE)


@pytest.mark.parametrize("result, ending", [
    pytest.param(0, "Write flash over.\n", marks=pytest.mark.board(grave_pages="%d:1" % GRAVE_1)),
    pytest.param(-1, "read back /dev/mtd4: the image did not stay in flash\n",
                 marks=pytest.mark.board(grave_pages="%d:1,%d:2" % (GRAVE_1, GRAVE_2))),
], ids=["written-again", "lost-again"])
def test_the_written_image_is_read_back(board, writer, result, ending):
    length = 4 * BLOCK_SIZE + 1000
    writer.package.write_bytes(os.urandom(FILE_OFFSET + length))
    got, out = writer("squashfs", "/dev/mtd4", length=length)
    assert got == result, out
    differs = "read back /dev/mtd4: differs from the image at byte %d of %d\n" % (BLOCK_SIZE + 5 * PAGE_SIZE, length)
    # The second lost page holds the same byte of the image once its
    # block has taken the place of the first one's.
    assert out.count(differs) == (1 if result == 0 else 2) and "write /dev/mtd4 once more\n" in out
    assert out.index(differs) < out.index("write /dev/mtd4 once more\n")
    assert out.endswith(ending), out
    assert [c["status"] for c in board.tool_calls("nandwrite")] == [0, 0]
    assert mtd_is_bad(4, 1)
    if result == 0:
        assert good_blocks_data("/dev/mtd4", 8, length) == writer.package.read_bytes()[FILE_OFFSET:]
