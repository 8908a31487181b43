"""Device customization on the board: the customization archive checked as
/tmp/custom.zip, its oem folder unpacked into /tmp/oem and each part handed
to loadtools and flash_tool by the names they know, with the manufacturing
information merged from /proc/nvram, and the language configuration taken
from /var/devcap/devcap.xml. The steps are called directly through the
entry program custom_call (tests/board/programs/custom_call.cpp)."""
import os
import struct
import tarfile
import zipfile

import pytest

from boardtest import call, read

ARCHIVE = "/tmp/custom.zip"
IDENTITY = "DEVICE_SERIAL_NUMBER:SIM00000000001\nMAC_ADDRESS:00:12:34:56:78:9a\n"  # no BOARD_SERIAL_NUMBER
MANUINFO = ("DEVICE_SERIAL_NUMBER:ABC\n"
            "CUSTOMER:ACME\n"
            "MAC_ADDRESS_2:11:22:33:44:55:66\n"
            "BOARD_SERIAL_NUMBER:OLD\n"
            "PRODUCT:NVR\n")
MERGED = ("DEVICE_SERIAL_NUMBER:SIM00000000001\n"
          "CUSTOMER:ACME\n"
          "MAC_ADDRESS:00:12:34:56:78:9a\n"
          "BOARD_SERIAL_NUMBER:OLD\n"
          "PRODUCT:NVR\n")
CFGINFO = b"@@\r\nE_CONFIG_VER:1.00\r\nOEM_NAME:ACME\r\n$$\r\n"
LOGO = bytes(range(256)) * 8
RES = b"PK-resources" * 100


def make_archive(files, path=ARCHIVE):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return path


def custom(archive, log_file):
    return call("custom", archive, log=log_file, program="custom_call")


def tool_argv(board):
    return [c["argv"] for c in board.tool_calls()]


def test_archive_with_all_four_parts(board, log_file):
    board.set_facts(nvram_identity=IDENTITY)
    make_archive({"oem/manuinfo.txt": MANUINFO, "oem/cfginfo.txt": CFGINFO,
                  "oem/bootlogo_non.gz": LOGO, "oem/res.zip": RES})
    result, out = custom(ARCHIVE, log_file)
    assert result == 0
    assert tool_argv(board) == [
        ["loadtools", "/tmp/oem/manuinfoTmp.txt", "ManuInfo"],
        ["loadtools", "/tmp/oem/cfginfo.txt", "CfgInfo"],
        ["flash_tool", "w", "/tmp/bootlogo_non.gz"],
        ["flash_tool", "w", "/tmp/res_compress.tar.gz"],
    ]
    assert all(c["status"] == 0 for c in board.tool_calls())
    # merged: identity lines from /proc/nvram, the rest and the order kept
    assert read(board.kept("loadtools", "ManuInfo")) == MERGED
    assert read("/tmp/oem/manuinfo.txt") == MANUINFO
    assert read(board.kept("loadtools", "CfgInfo"), "rb") == CFGINFO
    # the logo moved into /tmp and written
    assert not os.path.exists("/tmp/oem/bootlogo_non.gz")
    assert read(board.kept("flash_tool", "bootlogo_non.gz"), "rb") == LOGO
    # the resources packed as res.zip into the archive that was written
    with tarfile.open(board.kept("flash_tool", "res_compress.tar.gz"), "r:gz") as tar:
        assert tar.getnames() == ["res.zip"]
        assert tar.extractfile("res.zip").read() == RES
    text = read(log_file)
    assert "]mkdir -p /tmp/oem;unzip /tmp/custom.zip 'oem/*' -d /tmp .\n" in text
    assert "]UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.\n" in text
    assert "]loadtools '/tmp/oem/manuinfoTmp.txt' ManuInfo\n" in text
    assert "]flash_tool w '/tmp/res_compress.tar.gz'\n" in text
    assert "failed" not in text
    # the steps' messages go to the log only
    assert "UPDATE_LoadManuInfo" not in out and "loadtools" not in out


def test_archive_without_manufacturing_information(board, log_file):
    make_archive({"oem/cfginfo.txt": CFGINFO, "oem/bootlogo_non.gz": LOGO})
    result, _ = custom(ARCHIVE, log_file)
    assert result == 0
    assert tool_argv(board) == [
        ["loadtools", "/tmp/oem/cfginfo.txt", "CfgInfo"],
        ["flash_tool", "w", "/tmp/bootlogo_non.gz"],
    ]
    assert not os.path.exists("/tmp/oem/manuinfoTmp.txt")
    assert "failed" not in read(log_file)


@pytest.mark.board(fail_tools="flash_tool")
def test_failing_flash_tool_is_logged_and_the_resources_still_handled(board, log_file):
    make_archive({"oem/bootlogo_non.gz": LOGO, "oem/res.zip": RES})
    result, _ = custom(ARCHIVE, log_file)
    assert result == 0
    assert [(c["argv"], c["status"]) for c in board.tool_calls()] == [
        (["flash_tool", "w", "/tmp/bootlogo_non.gz"], 1),
        (["flash_tool", "w", "/tmp/res_compress.tar.gz"], 1),
    ]
    assert os.path.exists("/tmp/res_compress.tar.gz")
    text = read(log_file)
    assert "]UPDATE_LoadLogoFile bootlogo_non.gz failed.\n" in text
    assert "]UPDATE_LoadLogoFile res.zip failed.\n" in text
    assert "tar file" not in text


def unsupported_method(path):
    """A well-formed archive whose entry uses a compression method that unzip
    does not know (1, shrunk)."""
    make_archive({"oem/cfginfo.txt": CFGINFO}, path)
    data = bytearray(read(path, "rb"))
    struct.pack_into("<H", data, 8, 1)
    central = data.find(b"PK\x01\x02")
    struct.pack_into("<H", data, central + 10, 1)
    with open(path, "wb") as f:
        f.write(data)


def not_a_zip(path):
    with open(path, "wb") as f:
        f.write(b"this is no zip archive\n")


@pytest.mark.parametrize("make, result", [(unsupported_method, 1), (not_a_zip, -1)])
def test_archive_that_cannot_be_unpacked_stops_the_sequence(board, log_file, make, result):
    make(ARCHIVE)
    got, _ = custom(ARCHIVE, log_file)
    assert got == result
    assert board.tool_calls() == []
    text = read(log_file)
    assert text.endswith("]tar file /tmp/custom.zip failed.\n")
    assert "UPDATE_LoadManuInfo" not in text


def symlink_archive(path):
    """oem/link points at /var/tmp; oem/link/escaped.txt would be written
    through it."""
    with zipfile.ZipFile(path, "w") as z:
        link = zipfile.ZipInfo("oem/link")
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        z.writestr(link, "/var/tmp")
        z.writestr("oem/link/escaped.txt", "escaped")


@pytest.mark.parametrize("make, reason", [
    (lambda p: make_archive({"oem/cfginfo.txt": CFGINFO, "oem/../../var/tmp/escaped.txt": "escaped"}, p),
     "entry oem/../../var/tmp/escaped.txt would leave the folder"),
    (lambda p: make_archive({"oem/cfginfo.txt": CFGINFO, "../var/tmp/escaped.txt": "escaped"}, p),
     "entry ../var/tmp/escaped.txt would leave the folder"),
    (lambda p: make_archive({"/var/tmp/escaped.txt": "escaped"}, p),
     "entry /var/tmp/escaped.txt would leave the folder"),
    (symlink_archive, "entry oem/link is a link"),
], ids=["parent-inside", "parent-first", "absolute", "symlink"])
def test_archive_with_an_unsafe_name_is_refused(board, log_file, make, reason):
    make(ARCHIVE)
    result, _ = custom(ARCHIVE, log_file)
    assert result == -1
    assert not os.path.exists("/var/tmp/escaped.txt")
    assert not os.path.exists("/tmp/oem")
    assert board.tool_calls() == []
    text = read(log_file)
    assert "]Custom file /tmp/custom.zip refused: %s.\n" % reason in text
    assert text.endswith("]tar file /tmp/custom.zip failed.\n")


# ---- language configuration ----

def devcap(support, current):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<DevCap>\n'
            '  <ACustomCfg SupportLanguage="%s"/>\n  <CurLanguage>%s</CurLanguage>\n</DevCap>\n' % (support, current))


def language(log_file):
    return call("language", log=log_file, program="custom_call")


@pytest.mark.parametrize("capability, lines, shown", [
    (None, [b"DEFAULT_LANGUAGE:EN", b"SUPPORT_LANGUAGE:3,0,0,0"], "default:1, support:3,0,0,0."),
    (devcap("4294967295", "31"), [b"DEFAULT_LANGUAGE:VN", b"SUPPORT_LANGUAGE:ffffffff,0,0,0"],
     "default:31, support:4294967295,0,0,0."),
], ids=["board-default", "word0-all-ones"])
def test_language_configuration_is_written_loaded_and_removed(board, log_file, capability, lines, shown):
    if capability is not None:
        board.set_devcap(capability)
    result, out = language(log_file)
    assert result == 0
    assert tool_argv(board) == [["loadtools", "/tmp/cfginfo.txt", "CfgInfo"]]
    assert read(board.kept("loadtools", "CfgInfo"), "rb") == b"\r\n".join(
        [b"@@", b"E_CONFIG_VER:1.00"] + lines + [b"$$", b""])
    assert not os.path.exists("/tmp/cfginfo.txt")
    assert "Get xml language " + shown + "\n" in out
    assert "]Get xml language " + shown + "\n" in read(log_file)


def test_language_outside_the_supported_set_loads_nothing(board, log_file):
    board.set_devcap(devcap("3", "2"))
    result, out = language(log_file)
    assert result == 0
    assert out == "Default language(2) is not in support language(3/0/0/0).\n"
    assert board.tool_calls() == []
    assert not os.path.exists("/tmp/cfginfo.txt")


@pytest.mark.board(fail_tools="loadtools")
def test_failing_loader_is_logged_and_the_file_removed(board, log_file):
    _, out = language(log_file)
    assert [c["status"] for c in board.tool_calls("loadtools")] == [1]
    assert "Failed to load /tmp/cfginfo.txt, 1.\n" in out
    assert not os.path.exists("/tmp/cfginfo.txt")
