"""The package fetch on the board against its real servers: TFTP
(tftpd-hpa), FTP, a local package, and the HTTP(S) download with resume,
called through the entry program tests/board/programs/fetch_call.cpp."""
import http.server
import os
import re
import ssl
import subprocess
import threading
import time

import pytest

from boardtest import RATE_FILE, UPDATE_LOG as LOG, call_program, program_path, read, run, serve, server_log

TFTP, FTP, LOCAL, HTTP = 0, 1, 3, 5
HEAD = b"NVRHI3536B1016P06$x$B1016P06$12345".ljust(256, b"\0")
LIST = b"NVR-HI3536-16CH$DVR-HI3520".ljust(1792, b"\0")
SIZE = 300000


def package(size=SIZE):
    return (HEAD + LIST + os.urandom(size))[:size]


def fetch(*words, env=None):
    """One call of the fetch entry: (result, console output of the call,
    the head and list it printed after the result)."""
    return call_program("fetch_call", *words, env=env)


def uptime():
    return float(read("/proc/uptime").split()[0])


def assert_head_read(after):
    assert after == "head=%s\nlist=%s\n" % (HEAD.rstrip(b"\0").decode(), LIST.rstrip(b"\0").decode())


# ---- TFTP, FTP, local ----

@pytest.mark.parametrize("remote", ["Program.bin", "fw/Program.bin"])
def test_tftp_fetches_the_named_file(board, remote):
    data = package()
    serve(board, "tftp", data, remote)
    result, console, after = fetch("version", TFTP, "127.0.0.1", "", "", remote, "")
    assert (result, console) == (0, "loading Program.bin....\ndone!\n")
    assert read("/tmp/Program.bin", "rb") == data
    assert_head_read(after)
    assert ("loading cmd: mkdir -p /tmp && tftp -g -r '%s' -l /tmp/Program.bin '127.0.0.1' -b 8192\n" % remote) in read(LOG)
    assert "open file:/tmp/Program.bin\n" in read(LOG)


def test_ftp_password_reaches_the_server_as_one_word_and_is_never_shown(board):
    password = "pa ss;w\"o'rd`id`$HOME; x"
    board.set_ftp_account("updater", password)
    data = package()
    serve(board, "ftp", data, "fw/Program.bin")
    status, out, err = run([program_path("fetch_call"), "version", str(FTP), "127.0.0.1", "updater", password,
                            "fw/Program.bin", ""])
    assert status == 0 and "\nresult=0\n" in out, out + err
    assert read("/tmp/Program.bin", "rb") == data
    assert [e["event"] for e in server_log(board, "ftp", 2)] == ["login", "sent"]
    log = read(LOG)
    # FTP goes through libcurl: no command line carries the password.
    assert "loading: ftp 127.0.0.1 as updater: fw/Program.bin\n" in log
    for shown in (log, out, err):
        assert "w\"o'rd" not in shown and "`id`" not in shown


def wrap(folder, tool, attempts):
    """A stand-in on PATH that notes the time of each call and runs the real
    busybox client."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, tool)
    with open(path, "w") as f:
        f.write("#!/bin/sh\ncat /proc/uptime >> %s\nexec /opt/board/busybox/%s \"$@\"\n" % (attempts, tool))
    os.chmod(path, 0o755)
    return dict(os.environ, PATH=folder + ":" + os.environ["PATH"])


@pytest.mark.parametrize("kind", ["tftp without the file", "ftp with a wrong password"])
def test_failed_load_tries_three_times_a_second_apart(board, tmp_path, kind):
    attempts = str(tmp_path / "attempts")
    if kind.startswith("tftp"):
        env = wrap(str(tmp_path / "bin"), "tftp", attempts)
        words = [TFTP, "127.0.0.1", "", "", "Program.bin", ""]
    else:
        # FTP runs no program (libcurl): the server counts the attempts.
        board.set_ftp_account("updater", "right")
        serve(board, "ftp", package())
        env = dict(os.environ)
        words = [FTP, "127.0.0.1", "updater", "wrong", "Program.bin", ""]
    begin = uptime()
    result, console, _ = fetch("version", *words, env=env)
    end = uptime()
    assert (result, console) == (-1, "loading Program.bin....\nload bin file failed! please try again!\n"
                                     "Get remote bin file failed.\n")
    if kind.startswith("tftp"):
        starts = [float(line.split()[0]) for line in read(attempts).splitlines()]
        assert len(starts) == 3
        # One second after each failure, the third included (uptime has 10 ms steps).
        assert all(later - earlier >= 0.99 for earlier, later in zip(starts, starts[1:] + [end]))
    else:
        assert end - begin >= 2.99
    assert not os.path.exists("/tmp/Program.bin")
    if kind.startswith("ftp"):
        assert [e["event"] for e in server_log(board, "ftp", 3)] == ["login_failed"] * 3
        assert "wrong" not in read(LOG)


@pytest.mark.parametrize("size", [SIZE, 100])
def test_local_package_is_read_in_place(board, tmp_path, size):
    data = package(size)
    (tmp_path / "Program.bin").write_bytes(data)
    result, console, after = fetch("version", LOCAL, "", "", "", tmp_path / "Program.bin", "")
    assert (result, console) == (0, "")
    if size == SIZE:
        assert_head_read(after)
    else:
        assert after == "head=%s\nlist=\n" % data.rstrip(b"\0").decode(errors="replace")
    assert "open file:%s\n" % (tmp_path / "Program.bin") in read(LOG)
    assert "loading" not in read(LOG) and not os.path.exists("/tmp/Program.bin")


# ---- HTTP(S) download ----

def requests(board, count):
    """The HTTP server's records once `count` requests have ended."""
    return [(e["path"], e["range"], e["status"]) for e in server_log(board, "http", count)]


def assert_failed(console, *lines):
    """The download failed and cleaned up: lines in order on the console,
    the package and the status file gone, the published progress 101."""
    assert re.search(".*".join(re.escape(line) for line in lines), console, re.S), console
    assert not os.path.exists("/tmp/Program.bin") and not os.path.exists("/tmp/download_stat.log")
    assert read(RATE_FILE) == "101"


@pytest.mark.parametrize("url", ["http://127.0.0.1/fw/Program.bin", "https://localhost/fw/Program.bin"])
def test_full_download(board, url):
    data = package()
    serve(board, "http", data, "fw/Program.bin")
    result, console, after = fetch("version", HTTP, "", "", "", "/tmp/Program.bin", url)
    assert (result, console) == (0, "")
    assert read("/tmp/Program.bin", "rb") == data
    assert_head_read(after)
    assert read("/tmp/download_stat.log") == "Stat:0,DownladRate:100"
    assert read(RATE_FILE) == "50"  # progress 0 folded with the download's 100
    # A package already there is not fetched again from the same address;
    # from another address it is.
    assert fetch("download", url)[:2] == (0, "")
    assert requests(board, 1) == [("/fw/Program.bin", None, 200)]
    other = package()
    serve(board, "http", other, "fw/Other.bin")
    assert fetch("download", url.replace("Program.bin", "Other.bin"))[:2] == (
        0, "package /tmp/Program.bin not used: it was not downloaded from this address\n")
    assert requests(board, 2)[1] == ("/fw/Other.bin", None, 200)
    assert read("/tmp/Program.bin", "rb") == other



def test_the_download_reads_the_connection_in_large_chunks(board, tmp_path):
    """The pause after every chunk would cap the download at the link's
    pace if the chunks stayed small: each read of the connection asks for up
    to 512 KiB, and the 1 ms pause comes once between two reads that brought
    body bytes, not after each 16 KiB piece that libcurl hands over of one."""
    data = package(8 * 512 * 1024 + 1000)
    serve(board, "http", data)
    trace = str(tmp_path / "strace.log")
    status, out, err = run(["strace", "-f", "-qq", "-y", "-s", "0", "-e", "trace=%network,/nanosleep,write", "-e",
                            "signal=none", "-o", trace, program_path("fetch_call"), "download",
                            "http://127.0.0.1/Program.bin"])
    assert status == 0 and "\nresult=0\n" in out, out + err
    assert read("/tmp/Program.bin", "rb") == data
    asked = []
    pieces = []  # [the read it came from, the pauses before the next piece]
    for line in read(trace).splitlines():
        got = re.match(r"\d+ +recv(?:from)?\(\d+<(?:socket|TCP)[^,]*, [^,]*, (\d+).*= (-?\d+)", line)
        if got and int(got.group(2)) > 0:
            asked.append(int(got.group(1)))
        elif re.match(r"\d+ +write\(\d+</tmp/Program.bin>", line):
            pieces.append([len(asked), 0])
        elif re.match(r"\d+ +(clock_)?nanosleep", line) and pieces:
            pieces[-1][1] += 1
    assert asked and max(asked) == 512 * 1024, asked
    assert len(pieces) > len(asked), "no read was handed over in more than one piece"
    # No pause inside a read; one after each read: before the next read's
    # first piece, or at the end.
    for (read_of, pauses), (next_read, _) in zip(pieces, pieces[1:] + [[None, 0]]):
        assert pauses == (0 if read_of == next_read else 1), (read_of, pieces)

# A stall near the end leaves a last pass of a few bytes: the whole file is
# what counts against the least package size.
@pytest.mark.parametrize("stall_at", [SIZE * 4 // 10, SIZE - 5000], ids=["at 40 percent", "5000 bytes before the end"])
def test_stall_is_resumed_seamlessly(board, stall_at):
    data = package()
    serve(board, "http", data)
    board.set_http_rules({"/Program.bin": {"stall_after": stall_at, "stall_seconds": 120}})
    start = time.monotonic()
    result, console, _ = fetch("download", "https://localhost/Program.bin")
    assert time.monotonic() - start >= 30  # the low-speed limit's time
    assert (result, console) == (0, "Http breakpoint transmission fails. err is 28/200\n"
                                    "Http breakpoint transmission fails. err is 0/206\n")
    assert read("/tmp/Program.bin", "rb") == data
    assert requests(board, 2) == [("/Program.bin", None, 200), ("/Program.bin", "bytes=%d-" % stall_at, 206)]


# A connection reset and a body cut short are resumed like a stall, at once:
# the rest is asked for with Range and appended.
@pytest.mark.parametrize("rule, err", [
    ({"reset_after": SIZE * 4 // 10, "times": 1}, 56),
    ({"close_after": SIZE * 4 // 10, "times": 1}, 18),
], ids=["connection reset", "body cut short"])
def test_reset_and_short_body_are_resumed(board, rule, err):
    data = package()
    serve(board, "http", data)
    board.set_http_rules({"/Program.bin": rule})
    result, console, _ = fetch("download", "http://127.0.0.1/Program.bin")
    assert (result, console) == (0, "Http breakpoint transmission fails. err is %d/200\n"
                                    "Http breakpoint transmission fails. err is 0/206\n" % err)
    assert read("/tmp/Program.bin", "rb") == data
    (_, first, first_status), (_, rest, rest_status) = requests(board, 2)
    assert (first, first_status, rest_status) == (None, 200, 206)
    # The rest from the bytes that arrived (a reset may drop some in flight).
    assert rest.startswith("bytes=") and rest.endswith("-") and 0 < int(rest[6:-1]) <= SIZE * 4 // 10, rest


def test_stall_before_the_first_byte_fails(board):
    serve(board, "http", package())
    board.set_http_rules({"/Program.bin": {"stall_after": 0, "stall_seconds": 120}})
    result, console, _ = fetch("download", "http://127.0.0.1/Program.bin")
    assert result == 4
    assert_failed(console, "err is 28/200\n", "Download failed err is[4]\n", "Fail to call curl_easy_perform, err:28")
    assert requests(board, 1) == [("/Program.bin", None, 200)]


def test_resume_refused_by_a_server_that_ignores_the_range(board):
    """Its 200 with the whole file is never appended to the part stored:
    the download fails."""
    serve(board, "http", package())
    board.set_http_rules({"/Program.bin": {"stall_after": SIZE * 4 // 10, "stall_seconds": 120,
                                           "ignore_range": True}})
    result, console, _ = fetch("download", "http://127.0.0.1/Program.bin")
    assert result == 4
    assert_failed(console, "err is 28/200\n", "Http resume refused: the server answered 200, not the rest from "
                  "byte 120000\n", "err is 23/200\n", "Download failed err is[4]\n",
                  "Fail to call curl_easy_perform, err:23")
    assert requests(board, 2) == [("/Program.bin", None, 200), ("/Program.bin", "bytes=120000-", 200)]


REDIRECTS = {"/r0": {"redirect": "/r1"}, "/r1": {"redirect": "/r2"}, "/r2": {"redirect": "/r3"},
             "/r3": {"redirect": "/Program.bin"}}


@pytest.mark.parametrize("path, rules, result, lines", [
    ("/Program.bin", {"/Program.bin": {"status": 404, "body_bytes": 300}}, 2,
     ["err is 0/404\n", "Download failed err is[2]\n", "File too small, maybe no file on website."]),
    ("/Program.bin", {"/Program.bin": {"no_length": True}}, 2,
     ["Download failed err is[2]\n", "File too small, maybe no file on website."]),
    # A large error page is no package either.
    ("/Program.bin", {"/Program.bin": {"status": 500, "body_bytes": 20000}}, 4,
     ["err is 0/500\n", "Download failed err is[4]\n", "Http download failed: the server answered 500\n"]),
    ("/r1", REDIRECTS, 0, None),
    ("/r0", REDIRECTS, 4, ["err is 47/302\n", "Download failed err is[4]\n",
                           "Fail to call curl_easy_perform, err:47"]),
], ids=["404 page", "no length", "large error page", "3 redirects", "4 redirects"])
def test_answers_of_a_single_pass(board, path, rules, result, lines):
    data = package()
    serve(board, "http", data)
    board.set_http_rules(rules)
    got, console, _ = fetch("download", "http://127.0.0.1" + path)
    assert got == result, console
    if lines is None:
        assert console == "" and read("/tmp/Program.bin", "rb") == data
    else:
        assert_failed(console, *lines)


@pytest.mark.parametrize("url, target", [
    ("https://localhost/r", "http://127.0.0.1/Program.bin"),
    ("https://localhost/r", "ftp://127.0.0.1/Program.bin"),
    ("http://127.0.0.1/r", "file:///etc/shadow"),
], ids=["https to http", "https to ftp", "http to file"])
def test_redirect_leaves_neither_the_scheme_nor_http(board, url, target):
    """An HTTPS download stays on TLS; no download turns into another
    protocol: a redirect elsewhere ends it as a failed transfer."""
    serve(board, "http", package())
    board.set_http_rules({"/r": {"redirect": target}})
    result, console, _ = fetch("download", url)
    assert result == 4
    assert_failed(console, "err is 1/302\n", "Download failed err is[4]\n", "Fail to call curl_easy_perform, err:1")
    assert requests(board, 1) == [("/r", None, 302)]


@pytest.fixture
def untrusted_https(tmp_path):
    """An HTTPS server on 127.0.0.1:8443 with a certificate of its own, for
    localhost, that the board does not trust; yields the paths it was asked
    for."""
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    asked = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            self.send_error(404)

        def log_message(self, fmt, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 8443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.handle_error = lambda request, address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield asked
    server.shutdown()
    server.server_close()


def test_https_with_an_untrusted_certificate_is_refused(board, untrusted_https):
    result, console, _ = fetch("download", "https://localhost:8443/Program.bin")
    assert result == 4
    assert_failed(console, "err is 60/0\n", "Download failed err is[4]\n", "Fail to call curl_easy_perform, err:60")
    assert untrusted_https == []
