"""Smoke tests of the simulated board itself: flash, board entries, nvram
driver, reboot hooks, stand-in tools, clients and servers."""

import ctypes
import errno
import fcntl
import os
import signal
import struct
import subprocess

import pytest

import boardmtd
from boardtest import assert_no_reboot, read, serve, update, wait_for, run_names, write_dev
from boardconst import BLOCK_SIZE, FLASH_LAYOUT, MEMREADOOB, NVRAM_GET, NVRAM_NAME_SIZE, NVRAM_SET, NVRAM_VALUE_SIZE, \
    OOB_SIZE, PAGE_SIZE


def test_mtd_devices_have_the_sizes_of_the_updaters_layout():
    # Positions 1 to 11 of the updater's flash layout (uboot ... program_slave)
    # are mtd1 to mtd11, with the layout's sizes and erase blocks.
    parts = {}
    for line in read("/proc/mtd").splitlines()[1:]:
        dev, size, erasesize, _ = line.split(None, 3)
        parts[int(dev[3:-1])] = (int(size, 16), int(erasesize, 16))
    assert parts[0] == (0x8000000, BLOCK_SIZE)
    assert [FLASH_LAYOUT[n]["name"] for n in (1, 5, 11)] == ["uboot", "program", "program_slave"]
    assert [parts[n] for n in range(1, 12)] == [(FLASH_LAYOUT[n]["size"], FLASH_LAYOUT[n]["block_size"])
                                                for n in range(1, 12)]
    info = boardmtd.mtd_info(5)
    assert (info["type"], info["writesize"], info["oobsize"]) == (4, PAGE_SIZE, OOB_SIZE)  # MTD_NANDFLASH


def test_each_load_of_the_flash_gives_erased_chips(board):
    def scribble():
        for mtd in (0, 5, 12):
            with open("/dev/mtd%d" % mtd, "r+b", buffering=0) as f:
                f.write(b"\x00" * PAGE_SIZE)

    def erased():
        return all(boardmtd.mtd_read(mtd, 0, PAGE_SIZE) == b"\xff" * PAGE_SIZE for mtd in (0, 5, 12))
    scribble()
    board.load_flash()            # same bad blocks: erased in place
    assert erased()
    board.load_flash([boardmtd.block_of_mtd(5, 7)])  # other bad blocks: drivers loaded again
    assert boardmtd.mtd_is_bad(5, 7) and erased()
    scribble()
    board.load_flash([boardmtd.block_of_mtd(5, 7)])
    assert erased()


@pytest.mark.board(bad_blocks=str(boardmtd.block_of_mtd(5, 2)))
def test_described_bad_block_is_reported_by_memgetbadblock():
    assert [boardmtd.mtd_is_bad(5, block) for block in range(4)] == [False, False, True, False]
    assert [boardmtd.mtd_bad_count(n) for n in range(1, 13)] == [0, 0, 0, 0, 1] + [0] * 7


def nvram(request, name, value=b""):
    record = bytearray(NVRAM_NAME_SIZE + NVRAM_VALUE_SIZE)
    record[:len(name)] = name
    record[NVRAM_NAME_SIZE:NVRAM_NAME_SIZE + len(value)] = value
    fd = os.open("/dev/hal_nvram", os.O_RDWR)
    try:
        fcntl.ioctl(fd, request, record, True)
    finally:
        os.close(fd)
    return bytes(record[NVRAM_NAME_SIZE:]).split(b"\0")[0]


def test_nvram_get_and_set_round_trip(board):
    assert nvram(NVRAM_GET, b"bootdelay") == b"1"  # preset from the description
    longest = b"v" * (NVRAM_VALUE_SIZE - 1)
    nvram(NVRAM_SET, b"sync_mmap", b"1")
    nvram(NVRAM_SET, b"slave_bootcmd", longest)
    assert nvram(NVRAM_GET, b"sync_mmap") == b"1"
    assert nvram(NVRAM_GET, b"slave_bootcmd") == longest
    assert board.nvram_env()["sync_mmap"] == "1"
    assert board.nvram_requests()[-3:] == ["set slave_bootcmd=" + longest.decode(), "get sync_mmap",
                                           "get slave_bootcmd"]


@pytest.mark.parametrize("request_number, name, value, error", [
    (NVRAM_GET, b"no_such_variable", b"", errno.ENOENT),
    (NVRAM_GET, b"n" * NVRAM_NAME_SIZE, b"", errno.EINVAL),             # name without its NUL
    (NVRAM_SET, b"sync_mmap", b"v" * NVRAM_VALUE_SIZE, errno.EINVAL),  # value without its NUL
    (0x40616, b"sync_mmap", b"", errno.ENOTTY),
])
def test_nvram_refuses_bad_requests(board, request_number, name, value, error):
    before = board.nvram_env()
    with pytest.raises(OSError) as caught:
        nvram(request_number, name, value)
    assert caught.value.errno == error
    assert board.nvram_env() == before


@pytest.mark.board(board_type="DVC-M430-Z08@64-K", uboot_rev="V157B02",
                   cmdline="console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=yaffs2",
                   nvram_identity="DEVICE_SERIAL_NUMBER:ABC123\\nMAC_ADDRESS:00:11:22:33:44:55\\n")
def test_board_facts_read_back(board):
    assert read("/proc/board_type") == "DVC-M430-Z08@64-K\n"
    assert read("/proc/uboot_rev") == "V157B02\n"
    assert read("/proc/cmdline") == "console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=yaffs2\n"
    assert read("/proc/nvram") == "DEVICE_SERIAL_NUMBER:ABC123\nMAC_ADDRESS:00:11:22:33:44:55\n"
    assert read("/program/.version").startswith("PUB:")
    assert "<CurLanguage>" in read("/var/devcap/devcap.xml")
    assert os.path.isdir("/var/runtime/log")
    assert board.run("stat -f -c %t /tmp").stdout.strip() == "1021994"  # tmpfs
    assert board.run(["pidof", "daemon", "core"]).returncode == 0
    # A test can change the facts again; the next test starts from the description.
    board.set_facts(board_type="OTHER")
    board.set_version(None)
    assert read("/proc/board_type") == "OTHER\n"
    assert not os.path.exists("/program/.version")


def test_descriptor_links_serve_process_substitution(board):
    links = {name: os.readlink("/dev/" + name) for name in ("fd", "stdin", "stdout", "stderr")}
    assert links == {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
                     "stderr": "/proc/self/fd/2"}
    shell = board.run(["bash", "-c", "cat <(echo hi) /dev/stdin; echo out >/dev/stdout; echo err >/dev/stderr"],
                      input="in\n")
    assert (shell.returncode, shell.stdout, shell.stderr) == (0, "hi\nin\nout\n", "err\n")


def test_reboot_requests_and_reset_hook_are_recorded(board):
    for count in (1, 2, 3):  # one at a time: pending signals of one kind merge
        os.kill(1, signal.SIGTERM)
        assert wait_for(lambda: len(board.reboot_requests()) == count)
    assert {sender for _, _, sender in board.signals("TERM")} == {os.getpid()}
    assert board.resets() == []
    with open("/proc/rmc/test", "w") as hook:
        hook.write("r")
    resets = board.resets()
    assert len(resets) == 1 and resets[0] > max(board.reboot_requests())
    assert board.run(["reboot"]).returncode == 0  # busybox reboot asks init too
    assert wait_for(lambda: len(board.reboot_requests()) == 4)


@pytest.mark.parametrize("size", [8192 * 3, 8192 * 40 + 123])
def test_busybox_tftp_with_8192_byte_blocks(board, size):
    data = os.urandom(size)
    serve(board, "tftp", data)
    result = board.run("mkdir -p /tmp && tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192")
    assert result.returncode == 0, result.stderr
    with open("/tmp/Program.bin", "rb") as f:
        assert f.read() == data


def test_busybox_ftpget_with_a_password_of_blanks_quotes_and_semicolons(board):
    password = "pa ss;w\"o'rd; rm -rf /"
    board.set_ftp_account("updater", password)
    data = os.urandom(200000)
    serve(board, "ftp", data, "fw/Program.bin")
    get = ["ftpget", "-u", "updater", "-p", password, "127.0.0.1", "/tmp/Program.bin", "fw/Program.bin"]
    result = board.run(get)
    assert result.returncode == 0, result.stderr
    with open("/tmp/Program.bin", "rb") as f:
        assert f.read() == data
    os.unlink("/tmp/Program.bin")
    wrong = board.run(get[:4] + [password[:-1]] + get[5:])
    assert wrong.returncode != 0 and not os.path.exists("/tmp/Program.bin")
    assert [e["event"] for e in board.server_log("ftp")] == ["login", "sent", "login_failed"]


def test_libcurl_https_with_verification_and_range(board):
    data = os.urandom(300000)
    serve(board, "http", data, "fw/Program.bin")
    whole = board.run(["curl", "-sS", "--fail", "-o", "/tmp/a", "https://localhost/fw/Program.bin"])
    assert whole.returncode == 0, whole.stderr
    part = board.run(["curl", "-sS", "--fail", "-r", "100000-", "-o", "/tmp/b", "https://127.0.0.1/fw/Program.bin"])
    assert part.returncode == 0, part.stderr
    with open("/tmp/a", "rb") as a, open("/tmp/b", "rb") as b:
        assert (a.read(), b.read()) == (data, data[100000:])
    log = board.server_log("http")
    assert [(e["scheme"], e["range"], e["status"], e["sent"]) for e in log] == [
        ("https", None, 200, 300000), ("https", "bytes=100000-", 206, 200000)]
    # Verification is on: a name the certificate does not carry is refused.
    other = board.run(["curl", "-sS", "--resolve", "other.example:443:127.0.0.1", "https://other.example/"])
    assert other.returncode == 60, other.stderr


def test_http_stall_then_resume_with_range(board):
    data = os.urandom(100000)
    serve(board, "http", data)
    # The stall outlasts any wait of curl's: it ends when curl goes.
    board.set_http_rules({"/Program.bin": {"stall_after": 40000, "stall_seconds": 600}})
    url = "http://127.0.0.1/Program.bin"
    stalled = board.run(["curl", "-sS", "-Y", "1000", "-y", "2", "-o", "/tmp/p", url])
    assert stalled.returncode == 28  # the low-speed limit gave up during the stall
    assert os.path.getsize("/tmp/p") == 40000
    resumed = board.run(["curl", "-sS", "--fail", "-C", "-", "-o", "/tmp/p", url])
    assert resumed.returncode == 0, resumed.stderr
    with open("/tmp/p", "rb") as f:
        assert f.read() == data
    assert wait_for(lambda: len(board.server_log("http")) == 2)
    assert [(e["range"], e["sent"], e["aborted"]) for e in board.server_log("http")] == [
        (None, 40000, True), ("bytes=40000-", 60000, False)]


@pytest.mark.parametrize("rule, curl_args, status, body", [
    ({"status": 404}, ["--fail"], 22, None),
    ({"redirect": "/real.bin"}, ["--fail", "-L"], 0, 50000),
    ({"no_length": True}, ["--fail", "-D", "/tmp/headers"], 0, 50000),
    ({"close_after": 20000}, ["--fail"], 18, 20000),       # the body comes short
    ({"reset_after": 20000}, ["--fail"], 56, None),        # connection reset
    ({"length": 40000}, ["--fail"], 0, 40000),             # a shorter file that looks whole
    ({"drip_bytes": 10000, "drip_seconds": 0.2}, ["--fail"], 0, 50000),
    ({"close_after": 0, "times": 1}, ["--fail", "--retry", "1", "--retry-all-errors", "--retry-delay", "1"], 0,
     50000),                                               # only the first answer
])
def test_http_controls(board, rule, curl_args, status, body):
    data = os.urandom(50000)
    serve(board, "http", data, "real.bin")
    serve(board, "http", data, "file.bin")
    board.set_http_rules({"/file.bin": rule})
    result = board.run(["curl", "-sS", "-o", "/tmp/out"] + curl_args + ["http://127.0.0.1/file.bin"])
    assert result.returncode == status, result.stderr
    if body:
        with open("/tmp/out", "rb") as f:
            assert f.read() == data[:body]
    if "no_length" in rule:
        assert "content-length" not in read("/tmp/headers").lower()


@pytest.mark.board(weak_blocks="%d:1" % boardmtd.block_of_mtd(5, 3),
                   weak_pages="%d:1" % boardmtd.page_of_mtd(5, 4 * BLOCK_SIZE),
                   grave_pages="%d:1" % boardmtd.page_of_mtd(5, 6 * BLOCK_SIZE))
def test_worn_nand_fails_after_its_counts(board):
    # The weak block takes one erase, the weak page one program, the grave
    # page gives its data back once.
    boardmtd.mtd_erase(5, 3 * BLOCK_SIZE, BLOCK_SIZE)
    with pytest.raises(OSError):
        boardmtd.mtd_erase(5, 3 * BLOCK_SIZE, BLOCK_SIZE)
    page = os.urandom(2048)
    write_dev("/dev/mtd5", page, 4 * BLOCK_SIZE)
    with pytest.raises(OSError):
        write_dev("/dev/mtd5", page, 4 * BLOCK_SIZE)
    write_dev("/dev/mtd5", page, 6 * BLOCK_SIZE)
    assert boardmtd.mtd_read(5, 6 * BLOCK_SIZE, 2048) == page
    assert boardmtd.mtd_read(5, 6 * BLOCK_SIZE, 2048) != page


def nandwrite(board, *args):
    return board.run(["/usr/sbin/nandwrite"] + [str(a) for a in args])


@pytest.mark.board(bad_blocks=str(boardmtd.block_of_mtd(5, 2)))
def test_nandwrite_pads_and_skips_the_bad_block(board, tmp_path):
    image = os.urandom(3 * BLOCK_SIZE + 5000)
    package = tmp_path / "Program.bin"
    package.write_bytes(b"H" * 100 + image + b"T" * 50)
    result = nandwrite(board, "-p", "/dev/mtd5", "-g", 100, "-l", len(image), "-m", package)
    assert result.returncode == 0, result.stderr
    flash = boardmtd.mtd_read(5, 0, 5 * BLOCK_SIZE)
    assert flash[:2 * BLOCK_SIZE] == image[:2 * BLOCK_SIZE]
    assert flash[2 * BLOCK_SIZE:3 * BLOCK_SIZE] == b"\xff" * BLOCK_SIZE  # the bad block
    tail = image[2 * BLOCK_SIZE:]
    assert flash[3 * BLOCK_SIZE:3 * BLOCK_SIZE + len(tail)] == tail
    padded_end = 3 * BLOCK_SIZE + -(-len(tail) // PAGE_SIZE) * PAGE_SIZE
    assert flash[3 * BLOCK_SIZE + len(tail):padded_end] == b"\xff" * (padded_end - 3 * BLOCK_SIZE - len(tail))
    assert [(c["tool"], c["argv"], c["status"]) for c in board.tool_calls()] == [("nandwrite", [
        "/usr/sbin/nandwrite", "-p", "/dev/mtd5", "-g", "100", "-l", str(len(image)), "-m", str(package)], 0)]


def read_oob(mtd, page):
    buf = ctypes.create_string_buffer(OOB_SIZE)
    request = struct.pack("IIP", page * PAGE_SIZE, OOB_SIZE, ctypes.addressof(buf))
    fd = os.open("/dev/mtd%d" % mtd, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, MEMREADOOB, request)
    finally:
        os.close(fd)
    return buf.raw


def test_nandwrite_o_writes_pages_with_their_oob(board, tmp_path):
    pages = [(os.urandom(PAGE_SIZE), b"\xff\xff" + os.urandom(62)) for _ in range(3)]
    image = tmp_path / "program.yaffs2"
    image.write_bytes(b"".join(data + oob for data, oob in pages))
    result = nandwrite(board, "-o", "/dev/mtd5", "-m", image)
    assert result.returncode == 0, result.stderr
    assert boardmtd.mtd_read(5, 0, 3 * PAGE_SIZE) == b"".join(data for data, _ in pages)
    for number, (_, oob) in enumerate(pages):
        assert read_oob(5, number)[2:40] == oob[2:40]  # the free bytes (ECC comes after them)


@pytest.mark.parametrize("case, args, status, message", [
    ("no room", ["-p", "/dev/mtd9", "-l", 4 * BLOCK_SIZE + 1], 1, "no good block left"),
    ("unpadded", ["/dev/mtd4", "-l", PAGE_SIZE + 1], 1, "not a multiple of the page size"),
    ("beyond the file", ["-p", "/dev/mtd4", "-g", 10, "-l", 4 * BLOCK_SIZE], 1, "beyond the end"),
    ("written twice", ["-p", "/dev/mtd4"], 1, "write failed"),
    ("written twice, -m", ["-p", "-m", "/dev/mtd4"], 0, "marking block 0x0 bad"),
])
def test_nandwrite_outcomes(board, tmp_path, case, args, status, message):
    image = tmp_path / "image"
    image.write_bytes(os.urandom(4 * BLOCK_SIZE + 1))
    if case.startswith("written twice"):
        image.write_bytes(os.urandom(PAGE_SIZE * 3))
        assert nandwrite(board, "-p", "/dev/mtd4", image).returncode == 0
        image.write_bytes(os.urandom(PAGE_SIZE * 3))
    result = nandwrite(board, *args, image)
    assert (result.returncode, message in result.stdout + result.stderr) == (status, True), result
    if case == "written twice, -m":
        assert boardmtd.mtd_is_bad(4, 0) and boardmtd.mtd_read(4, BLOCK_SIZE, PAGE_SIZE * 3) == image.read_bytes()


@pytest.mark.board(fail_tools="flash_tool")
def test_device_tools_keep_what_they_get_and_fail_on_request(board, tmp_path):
    info = tmp_path / "cfginfo.txt"
    info.write_text("@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n")
    assert board.run(["loadtools", str(info), "CfgInfo"]).returncode == 0
    with open(board.kept("loadtools", "CfgInfo")) as f:
        assert f.read() == info.read_text()
    failed = board.run(["flash_tool", "w", str(info)])
    assert failed.returncode == 1 and "fail_tools" in failed.stderr
    volume = board.run(["/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "4", "-s", "3", str(info)])
    assert volume.returncode == 0, volume.stderr
    with open(board.kept("ubi", "ubi0_0"), "rb") as f:
        assert f.read() == b"E_C"
    assert [(c["tool"], c["status"]) for c in board.tool_calls()] == [
        ("loadtools", 0), ("flash_tool", 1), ("ubiupdatevol", 0)]


def test_second_updater_exits_255_while_one_runs(board, updater):
    # A process started under the updater's name stands for the running one.
    running = subprocess.Popen(["update", "100"], executable="/bin/sleep")
    try:
        second = update(board, "-tftp", "127.0.0.1", "all", timeout=120)
    finally:
        running.kill()
        running.wait()
    assert second.returncode == 255, second
    assert "Update is running, please wait." in second.stdout
    assert run_names() == [] and not os.path.exists("/tmp/memupdate")  # its relocated copy went with it
    assert not os.path.exists("/var/log/update.log")  # and stopped before opening its log
    assert_no_reboot(board)
    assert sorted(board.apps_running()) == ["core", "daemon"]
