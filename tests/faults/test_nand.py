"""Worn NAND under a full update: factory bad blocks, blocks that fail
their erase, pages that fail their program, pages that lose their data
after the writer checked them, and partitions with too few good blocks, in
the boot loader, kernel, root fs, web and environment partitions (the
board's bad_blocks, weak_blocks, weak_pages and grave_pages). The fault
sits in block 1 of the partition (page 3 of it for a page fault), inside
the image; the old image was written there once before the update."""
import pytest

from boardconst import BLOCK_SIZE as BLOCK, PAGE_SIZE as PAGE
from boardmtd import block_of_mtd, mtd_blocks, page_of_mtd
from faultlib import (DEVICES, ENV_COPIES, KERNEL, PART_NAMES, PROGRAM, UBOOT, WEB, Firmware, Tally, env_state, expect,
                      fresh_board, judge, record_row, run_update)

MTD = {UBOOT: 1, KERNEL: 4, PROGRAM: 5, WEB: 6}
ENV_MAIN = 2


def block(mtd):
    return block_of_mtd(mtd, 1)


def page(mtd):
    return page_of_mtd(mtd, BLOCK + 3 * PAGE)


# nandsim takes a list of bad blocks of at most 1024 characters (a module
# parameter): about 250 of them.
MOST_BAD = 200


def good_left(index):
    """The good blocks a partition keeps in a too-few row: one less than
    the image needs (a larger image where the partition has more blocks than
    the bad ones can take)."""
    return max(-(-Firmware.SIZES[index] // BLOCK), mtd_blocks(MTD[index])[1] - MOST_BAD + 1) - 1


def too_few(index):
    """Bad blocks that leave good_left(index) good blocks."""
    first, count = mtd_blocks(MTD[index])
    return ",".join(str(b) for b in range(first + good_left(index), first + count))


def part_cases(index, mends_erase, mends_lost, mends_few):
    name = PART_NAMES[index]
    mtd = MTD[index]
    return [
        ("factory bad block: " + name, {"bad_blocks": str(block(mtd))}, "success", (), None),
        ("erase failure: " + name, {"weak_blocks": "%d:1" % block(mtd)}, "success", mends_erase, None),
        ("program failure: " + name, {"weak_pages": "%d:1" % page(mtd)}, "success", (), None),
        # The read-back finds the lost page; the image written again around
        # it is whole.
        ("page lost after writing: " + name, {"grave_pages": "%d:1" % page(mtd)}, "success", mends_lost, None),
        ("too few good blocks: " + name, {"bad_blocks": too_few(index)}, "honest", mends_few, index),
    ]


# (fault, description keys, expected outcome of every try, mends it needs,
# partition whose old image is cut to its good blocks)
CASES = (
    part_cases(UBOOT, ("mark-bad",), ("verify", "no-reboot"), ("no-reboot",)) +
    part_cases(KERNEL, ("mark-bad",), ("verify", "no-reboot"), ("no-reboot",)) +
    part_cases(PROGRAM, ("mark-bad",), ("verify", "no-reboot"), ("no-reboot",)) +
    part_cases(WEB, ("mark-bad",), ("verify", "web-result"), ("web-result",)) + [
        # The copies need all their blocks: the re-sealing fails, before any
        # image is written, and the other copy keeps the variables.
        ("factory bad block: environment", {"bad_blocks": str(block(ENV_MAIN))}, "honest", (), None),
        ("erase failure: environment", {"weak_blocks": "%d:1" % block(ENV_MAIN)}, "honest", (), None),
        ("program failure: environment", {"weak_pages": "%d:1" % page(ENV_MAIN)}, "honest", (), None),
        ("page lost after writing: environment", {"grave_pages": "%d:1" % page(ENV_MAIN)}, "honest", (), None),
    ])

# The short run: each kind of fault once, and every mend shown.
SHORT = {"factory bad block: root fs", "erase failure: kernel", "erase failure: web", "program failure: web",
         "page lost after writing: root fs", "page lost after writing: web", "too few good blocks: web",
         "too few good blocks: boot loader", "erase failure: environment"}


def params():
    for fault, keys, expected, mends, cut in CASES:
        marks = expect(*mends) + ([] if fault in SHORT else [pytest.mark.long])
        yield pytest.param(fault, keys, expected, cut, marks=marks, id=fault.replace(": ", "-").replace(" ", "-"))


@pytest.mark.parametrize("fault, keys, expected, cut", params())
def test_worn_nand_under_a_full_update(request, updater, tmp_path, fault, keys, expected, cut):
    board = fresh_board(**keys)
    sizes = {**Firmware.SIZES, cut: max(Firmware.SIZES[cut], (good_left(cut) + 1) * BLOCK)} if cut else None
    fw = Firmware(str(tmp_path), updater, sizes, old_sizes={cut: good_left(cut) * BLOCK} if cut else None)
    fw.install_old(board)
    fw.serve(board)
    run = run_update(board)  # faultlib.REQUEST: all firmware and the boot loader
    states = fw.partition_states()
    envs = {dev: env_state(dev) for dev in ENV_COPIES}
    tally = Tally(fault)
    tally.add(*judge(run, states, envs, list(PART_NAMES[i] for i in DEVICES)))
    record_row(request, tally, expected)
