"""Boot loader variables through /dev/hal_nvram: get, set, the flash writer's
set, and their failures."""
import os

import pytest

from boardconst import NVRAM_VALUE_SIZE
from boardtest import call, read


@pytest.fixture
def nvram(board):
    board.set_nvram_env({"bootdelay": "1", "slave_bootcmd": "sf probe 0;bootm 0x61000000"})
    return call


def test_get_reads_the_stored_value(board, nvram):
    assert nvram("get", "slave_bootcmd") == (0, "value=sf probe 0;bootm 0x61000000\n")
    assert board.nvram_requests() == ["get slave_bootcmd"]


@pytest.mark.parametrize("verb", ["set", "setflash"])
def test_set_stores_the_value(board, nvram, verb):
    value = "v" * (NVRAM_VALUE_SIZE - 1)  # the longest
    assert nvram(verb, "sync_mmap", value) == (0, "")
    assert board.nvram_env()["sync_mmap"] == value
    assert board.nvram_env()["bootdelay"] == "1"
    assert board.nvram_requests() == ["set sync_mmap=" + value]


def test_unknown_name(board, nvram, log_file):
    result, out = nvram("get", "no_such_var", log=log_file)
    assert result == -2
    message = "Failed to get nvram value of no_such_var, errno(No such file or directory)\n"
    assert out == message + "value=\n"
    assert read(log_file).endswith(message)


@pytest.fixture
def no_device():
    path = "/dev/hal_nvram"
    st = os.stat(path)
    os.unlink(path)
    yield
    os.mknod(path, st.st_mode, st.st_rdev)


@pytest.mark.usefixtures("no_device")
@pytest.mark.parametrize("words, result, message", [
    (("get", "bootdelay"), -2, "open /dev/hal_nvram\nvalue=\n"),
    (("set", "bootdelay", "3"), -2, "open /dev/hal_nvram\n"),
    (("setflash", "sync_mmap", "1"), -1, "open /dev/hal_nvram failed in SetEnvToFlash at line {line}\n"),
])
def test_no_device(board, nvram, log_file, words, result, message):
    got, out = nvram(*words, log=log_file)
    assert got == result
    if "{line}" in message:
        prefix = message.split("{line}")[0]
        assert out.startswith(prefix) and out[len(prefix):-1].isdigit(), out
        assert read(log_file) == ""  # console only
    else:
        assert out == message
        assert "open /dev/hal_nvram\n" in read(log_file)
    assert board.nvram_requests() == []
