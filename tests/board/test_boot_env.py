"""The boot loader environment: re-sealing the two copies on /dev/mtd2 and
/dev/mtd7, and the slave boot command fix-up through /dev/hal_nvram (the
-fix run of the updater)."""
import os
import re
import struct
import zlib

import pytest

from boardconst import BLOCK_SIZE as BLOCK
from boardmtd import block_of_mtd, mtd_read
from boardtest import assert_no_reboot, call, run, write_dev

MAIN, BACKUP = "/dev/mtd2", "/dev/mtd7"
PART = 4 * BLOCK  # both partitions: four erase blocks, the large size
SMALL, LARGE = 0x20000, 0x80000


def sealed(data, size):
    """data with the CRC-32 of bytes 4..size-1 in its first four bytes."""
    return struct.pack("<I", zlib.crc32(data[4:size])) + data[4:]


def random_image():
    """Random data behind a CRC of zero, which is wrong for it."""
    return bytes(4) + os.urandom(PART - 4)


@pytest.mark.parametrize("version, size", [("B2022P15", SMALL), ("B2019P30", LARGE)])
def test_each_copy_is_sealed_over_its_own_data(version, size):
    images = {MAIN: random_image(), BACKUP: random_image()}
    for dev, data in images.items():
        write_dev(dev, data)
    assert call("envcrc", version) == (0, "")
    for dev, data in images.items():
        # Bytes beyond the size are not touched, the two copies keep their
        # own data.
        assert mtd_read(dev, 0, PART) == sealed(data, size), dev


# The copies are rewritten one after the other: a failure on one leaves the
# other as it was (the main copy sealed, the backup copy untouched).
@pytest.mark.parametrize("bad_mtd, message", [
    pytest.param(7, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n",
                 marks=pytest.mark.board(bad_blocks=str(block_of_mtd(7, 1)))),
    pytest.param(2, "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n",
                 marks=pytest.mark.board(bad_blocks=str(block_of_mtd(2, 1)))),
])
def test_a_failing_copy_leaves_the_other_valid(bad_mtd, message):
    good = MAIN if bad_mtd == 7 else BACKUP
    data = random_image()
    write_dev(good, data)
    assert call("envcrc", "B2022P14") == (-1, message)
    assert mtd_read(good, 0, PART) == (sealed(data, LARGE) if good == MAIN else data)


EXAMPLE = ("sf probe 0;sf read 0x61000000 0x100000 0x300000;sf read 0x62000000 0x400000 0x400000;"
           "bootm 0x61000000 0x62000000")
EXAMPLE_1 = ("sf probe 0;sf read 0x91000000  0x100000 0x300000;sf read 0x92000000  0x400000 0x400000;"
             "bootm 0x91000000 0x92000000")


@pytest.fixture
def slave_bootcmd(board):
    """Sets slave_bootcmd (None removes it) beside the other variables;
    returns the whole store."""
    def set_value(value):
        env = dict(board.nvram_env())
        env.pop("slave_bootcmd", None)
        if value is not None:
            env["slave_bootcmd"] = value
        board.set_nvram_env(env)
        return env
    return set_value


def fix(updater, layout):
    status, out, err = run([updater, "-fix", str(layout)])
    assert err == ""
    return status, out


def test_fix_1_rewrites_the_example_and_does_not_reboot(board, updater, slave_bootcmd):
    env = slave_bootcmd(EXAMPLE)
    status, out = fix(updater, 1)
    assert status == 0
    assert board.nvram_env() == dict(env, slave_bootcmd=EXAMPLE_1)
    assert board.nvram_requests() == ["get slave_bootcmd", "set slave_bootcmd=" + EXAMPLE_1]
    commands = EXAMPLE.split(";")
    parsed = commands[:3] + ["bootm"]
    proc = "[update_nvram_ProcSlaveBootCmd]"
    assert out == "".join(
        [EXAMPLE + "\n"] +
        ["%s0. argv[%d]=%s, argc 4\n" % (proc, i, c) for i, c in enumerate(commands)] +
        ["OK, SlaveCmd Env (bootm) argc 3 OK\n"] +
        ["%s0.1. pcTmpArgv[%d]=%s, argc 4\n" % (proc, i, c) for i, c in enumerate(parsed)] +
        [proc + "SlaveCmd Env Is InCorrect, Need to fix up to newValue(0x91000000, 0x92000000, 0x93000000).\n"] +
        ["%s0.2. pcTmpArgv[%d]=%s, argc 4\n" % (proc, i, c) for i, c in enumerate(parsed)] +
        ["[update_nvram_FixupSlaveCmdEnv4Hi3536]Fixed up Env&Value::: slave_bootcmd => %s OK \n" % EXAMPLE_1,
         "\nsuccess to update env\n"])
    assert_no_reboot(board)


def test_fix_0_leaves_a_correct_value_alone(board, updater, slave_bootcmd):
    env = slave_bootcmd(EXAMPLE)
    status, out = fix(updater, 0)
    assert status == 0
    assert ("[update_nvram_ProcSlaveBootCmd]SlaveCmd Env Is Correct (0x61000000, 0x62000000, 0), nothing to fix up.\n"
            "\nsuccess to update env\n") in out
    assert board.nvram_requests() == ["get slave_bootcmd"]
    assert board.nvram_env() == env
    assert_no_reboot(board)


FIVE = ("sf probe 0;sf read 0x61000000 0x0 0x100000;sf read 0x62000000 0x100000 0x400000;"
        "sf read 0x63000000 0x500000 0x100000;bootm 0x61000000 0x62000000")
FIVE_1 = ("sf probe 0;sf read 0x91000000  0x0 0x100000;sf read 0x92000000  0x100000 0x400000;"
          "sf read 0x93000000  0x500000 0x100000;bootm 0x91000000 0x92000000 0x93000000")


@pytest.mark.parametrize("value, layout, new_value", [
    (FIVE, 1, FIVE_1),
    # Same widths: one blank more after each address, every time.
    (EXAMPLE_1, 0, "sf probe 0;sf read 0x61000000   0x100000 0x300000;sf read 0x62000000   0x400000 0x400000;"
                   "bootm 0x61000000 0x62000000"),
    # Old addresses narrower and wider than the new ones.
    ("sf probe 0;sf read 0x0 0x100000 0x300000;sf read 0x620000000 0x400000 0x400000;bootm 0 0", 1, EXAMPLE_1),
], ids=["five-commands", "back-to-layout-0", "address-widths"])
def test_fix_rewrites_the_addresses_only(board, updater, slave_bootcmd, value, layout, new_value):
    env = slave_bootcmd(value)
    status, out = fix(updater, layout)
    assert status == 0, out
    assert board.nvram_env() == dict(env, slave_bootcmd=new_value)
    assert board.nvram_requests() == ["get slave_bootcmd", "set slave_bootcmd=" + new_value]


PROBE = "sf probe 0;"
READS = "sf read 0x61000000 0x0 0x1;sf read 0x62000000 0x1 0x2;"
BOOTM = "bootm 0x61000000 0x62000000"
# 1023 characters that gain one blank per "sf read" in the rebuild.
LONGEST = "echo " + "x" * (1023 - 5 - 1 - len(READS + BOOTM)) + ";" + READS + BOOTM


@pytest.mark.parametrize("value, message", [
    (PROBE + "sf read 0x61000000 0x0 0x1;" + BOOTM, "Failed to decode bootcmd\n"),
    (PROBE + READS + READS + BOOTM, "Failed to decode bootcmd\n"),
    ("", "Failed to decode bootcmd\n"),
    (PROBE + READS + "bootm 0x61000000", "Ooo, SlaveCmd Env (bootm) parse err!!! ret -1\n"),
    (PROBE + READS + "bootm 1 2 3 4", "Ooo, SlaveCmd Env (bootm) parse err!!! ret -1\n"),
    (LONGEST, "[update_nvram_ProcSlaveBootCmd]SlaveCmd Env new value would exceed 1023 characters, not fixed up.\n"),
], ids=["3-commands", "6-commands", "empty", "bootm-2-words", "bootm-5-words", "overflow"])
def test_fix_refuses_and_writes_nothing(board, updater, slave_bootcmd, value, message):
    env = slave_bootcmd(value)
    status, out = fix(updater, 1)
    assert status == 255
    assert message in out
    first = value.split(";")[0]
    assert re.search(r"^\[update_nvram_FixupSlaveCmdEnv4Hi3536:\d+\]Proc SlaveBootCmd Env slave_bootcmd=>%s err, "
                     r"bChanged 0, ret -1\n\nFailed to update main env\n\Z" % re.escape(first), out, re.M), out
    assert board.nvram_requests() == ["get slave_bootcmd"]
    assert board.nvram_env() == env


def test_fix_without_the_variable(board, updater, slave_bootcmd):
    slave_bootcmd(None)
    status, out = fix(updater, 0)
    assert status == 254
    assert out.endswith("faild to get etnv, name slave_bootcmd\n\nFailed to update main env\n")


def test_unknown_layout(board, slave_bootcmd):
    env = slave_bootcmd(EXAMPLE)
    result, out = call("updateenv", 2)
    assert result == -1
    assert "Failed to get img slave mem info\n" in out
    assert board.nvram_requests() == ["get slave_bootcmd"]
    assert board.nvram_env() == env
