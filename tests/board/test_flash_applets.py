"""The flashcp and flash_eraseall applets on the board's MTD devices."""
import os

import pytest

from boardconst import BLOCK_SIZE, MTD_BLOCKS, PAGE_SIZE
from boardmtd import block_of_mtd, mtd_read
from boardtest import fill, run


def progress(label, values, total):
    return "".join("\r%s: %d/%d (%d%%) " % (label, v, total, v * 100 // total if total else 0) for v in values) + "\n"


def copy_progress(length, blocks):
    kb = length // 1024
    done = [d // 1024 for d in range(0, length, 8192)]
    return (progress("Erasing block", range(1, blocks + 1), blocks) + progress("Writing kb", done, kb) +
            progress("Verifying kb", done, kb))


@pytest.fixture
def source(tmp_path):
    """A file of 300,000 random bytes."""
    path = tmp_path / "image.bin"
    path.write_bytes(os.urandom(300000))
    return path


# NAND takes whole pages only: 129 pages end in a short chunk of one page.
@pytest.mark.parametrize("dev, flash_offset, length", [("/dev/mtd4", 2 * BLOCK_SIZE, 129 * PAGE_SIZE),
                                                       ("/dev/mtd0", 0x100000, 270000)])
def test_flashcp_copies_a_file_range_and_erases_only_its_blocks(updater, source, dev, flash_offset, length):
    # Old contents from one block before to one block after the three blocks
    # the range needs.
    fill(dev, flash_offset - BLOCK_SIZE, 5 * BLOCK_SIZE)
    file_offset = 0x1000
    status, out, err = run([updater, "flashcp", "-g", hex(file_offset), "-l", str(length), "-o", "0%o" % flash_offset,
                            str(source), dev])
    assert (status, err) == (0, "")
    assert out == copy_progress(length, 3)
    data = source.read_bytes()[file_offset:file_offset + length]
    assert mtd_read(dev, flash_offset, length) == data
    assert mtd_read(dev, flash_offset + length, 3 * BLOCK_SIZE - length) == b"\xff" * (3 * BLOCK_SIZE - length)
    assert mtd_read(dev, flash_offset - BLOCK_SIZE, BLOCK_SIZE) == b"\x00" * BLOCK_SIZE
    assert mtd_read(dev, flash_offset + 3 * BLOCK_SIZE, BLOCK_SIZE) == b"\x00" * BLOCK_SIZE


def test_flashcp_partial_nand_page_is_a_write_error(updater, source):
    status, out, err = run([updater, "flashcp", "-l", str(8192 + 1000), str(source), "/dev/mtd4"])
    assert status == 1
    assert err == "update: write error at 0x2000 on /dev/mtd4, write returned -1 (error Invalid argument)\n"
    assert out == progress("Erasing block", [1], 1) + "\rWriting kb: 0/8 (0%) \rWriting kb: 8/8 (100%) "
    assert mtd_read("/dev/mtd4", 0, 8192) == source.read_bytes()[:8192]


def test_flashcp_whole_small_file(updater, tmp_path):
    path = tmp_path / "small.bin"
    path.write_bytes(os.urandom(19999))
    status, out, err = run([updater, "flashcp", str(path), "/dev/mtd0"])
    assert (status, err) == (0, "")
    assert out == copy_progress(19999, 1)  # chunks of 8192, 8192 and 3615; totals of 19 kb
    assert mtd_read("/dev/mtd0", 0, 19999) == path.read_bytes()


def test_flashcp_unaligned_flash_offset_fails_at_the_first_erase(updater, source):
    status, out, err = run([updater, "flashcp", "-l", "1000", "-o", "0x800", str(source), "/dev/mtd4"])
    assert status == 1
    assert err == "update: erase error at 0x800 on /dev/mtd4 (error Invalid argument)\n"
    assert out == "\rErasing block: 1/1 (100%) "


def test_flashcp_length_past_the_end_of_the_file_fails_after_the_erase(updater, source):
    fill("/dev/mtd4", 0, 3 * BLOCK_SIZE)
    status, out, err = run([updater, "flashcp", "-g", "200000", "-l", "200000", str(source), "/dev/mtd4"])
    assert status == 1
    assert err == "update: short read\n"
    assert out.startswith(progress("Erasing block", (1, 2), 2))
    # The erase is not undone; the first whole chunks were written.
    assert mtd_read("/dev/mtd4", 2 * BLOCK_SIZE, BLOCK_SIZE) == b"\x00" * BLOCK_SIZE
    written = 12 * 8192  # then the 13th chunk came up short
    assert mtd_read("/dev/mtd4", 0, written) == source.read_bytes()[200000:200000 + written]
    assert mtd_read("/dev/mtd4", written, 2 * BLOCK_SIZE - written) == b"\xff" * (2 * BLOCK_SIZE - written)


@pytest.mark.parametrize("args, message", [
    (["{file}", "{file}"], "update: {file} is not a MTD flash device\n"),
    (["{file}"], "update: can't open '' (error No such file or directory)\n"),
    (["-v", "{file}", "/dev/mtd4"], "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"),
    (["-l", "12k", "{file}", "/dev/mtd4"], "update: invalid number '12k'\n"),
])
def test_flashcp_refusals(updater, source, args, message):
    before = mtd_read("/dev/mtd4", 0, BLOCK_SIZE)
    status, out, err = run([updater, "flashcp"] + [a.format(file=source) for a in args])
    assert (status, out) == (1, "")
    assert err == message.format(file=source)
    assert mtd_read("/dev/mtd4", 0, BLOCK_SIZE) == before


# mtd9 is four blocks long; its second block is bad.
@pytest.mark.board(bad_blocks=str(block_of_mtd(9, 1)))
def test_flash_eraseall_skips_the_bad_block(updater):
    for block in (0, 2, 3):
        fill("/dev/mtd9", block * BLOCK_SIZE, BLOCK_SIZE)
    status, out, err = run([updater, "flash_eraseall", "/dev/mtd9"])
    assert (status, err) == (0, "")
    assert out == ("\rErasing 128 Kibyte @ 0 -  0% complete."
                   "update: \nSkipping bad block at 0x00020000\n"
                   "\rErasing 128 Kibyte @ 40000 - 50% complete."
                   "\rErasing 128 Kibyte @ 60000 - 75% complete."
                   "\rErasing 128 Kibyte @ 80000 - 100% complete.\n")
    for block in (0, 2, 3):
        assert mtd_read("/dev/mtd9", block * BLOCK_SIZE, BLOCK_SIZE) == b"\xff" * BLOCK_SIZE


def test_flash_eraseall_progress_of_a_1mib_partition(updater):
    blocks = MTD_BLOCKS[8]  # mtd8: 1 MiB of 128 KiB blocks
    fill("/dev/mtd8", 0, blocks * BLOCK_SIZE)
    status, out, err = run([updater, "flash_eraseall", "/dev/mtd8", "ignored"])
    assert (status, err) == (0, "")
    lines = ["\rErasing 128 Kibyte @ %x - %2d%% complete." % (b * BLOCK_SIZE, b * 100 // blocks) for b in range(blocks)]
    assert out == "".join(lines) + "\rErasing 128 Kibyte @ 100000 - 100% complete.\n"
    assert mtd_read("/dev/mtd8", 0, blocks * BLOCK_SIZE) == b"\xff" * (blocks * BLOCK_SIZE)


def test_flash_eraseall_refuses_a_regular_file(updater, tmp_path):
    path = tmp_path / "plain"
    path.write_bytes(b"x" * 100)
    status, out, err = run([updater, "flash_eraseall", str(path)])
    assert (status, out) == (1, "")
    assert err == "update: %s: not a char device\n" % path
    assert path.read_bytes() == b"x" * 100
