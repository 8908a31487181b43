"""Command-line tests of the built updater.

Every run happens in a device root of its own (tests/support/isolate: private
mount and PID namespace, the machine's root under a copy-on-write overlay, a
fresh /tmp), so that nothing the updater does (relocation to /tmp/memupdate,
the log file, the instance count) reaches the machine running the tests.
"""
import os
import re
import subprocess
import sys
import unittest

EXE = None
ISOLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "isolate")

# Inside the device root: an empty /var/log, the board's entries ($BOARD_TYPE
# as /proc/board_type, no MTD device: the tests write what they need), the
# program copied to $AT (the relocation reads its own path into a 64-byte
# buffer), then the run under the name "update" (or $ARGV0), as on the
# device. The stand-ins of the device's daemons wait in /var/app.
INNER = r"""
set -e
mount -t tmpfs tmpfs /var/log
rm -f /proc/mtd /proc/board_type
[ -z "$BOARD_TYPE" ] || echo "$BOARD_TYPE" > /proc/board_type
mkdir -p /var/app && cp /bin/sleep /var/app/daemon && cp /bin/sleep /var/app/core
/var/app/daemon 600 & /var/app/core 600 &
mkdir -p "${AT%/*}" && cp "$1" "$AT"
eval "$2"
shift 2
cd /tmp
set +e
export PATH="${AT%/*}:$PATH"
if [ -n "$ARGV0" ]; then
    bash -c 'exec -a "$0" update "$@"' "$ARGV0" "$@" > /tmp/out.txt 2>&1
elif [ -n "$WATCH_INIT" ]; then
    # Process 1 of a PID namespace of its own notes every signal that
    # reaches it (the reboot sequence's SIGTERM among them).
    unshare --pid --fork --kill-child sh -c '
        for sig in HUP INT QUIT USR1 USR2 TERM; do trap "echo $sig >> /var/app/signals" $sig; done
        update "$@" & wait $!' sh "$@" > /tmp/out.txt 2>&1
else
    update "$@" > /tmp/out.txt 2>&1
fi
echo "$?" > /tmp/status.txt
echo "::status"; cat /tmp/status.txt
echo "::out"; cat /tmp/out.txt
echo "::log"; cat /var/log/update.log 2>/dev/null || true
echo "::tmp"; ls /tmp
echo "::daemons"; pidof daemon core | wc -w
echo "::signals"; cat /var/app/signals 2>/dev/null || true
"""

# The board type the runs find unless a test says otherwise.
BOARD = "NVR-HI3536-16CH"


def run_sections(*args, setup=":", at="/tmp/bin/update", argv0="", board=BOARD, watch_init=False):
    cmd = [ISOLATE, "--show", os.path.dirname(EXE), "--", "sh", "-c", INNER, "sh", EXE, setup, *args]
    env = dict(os.environ, AT=at, ARGV0=argv0, BOARD_TYPE=board, WATCH_INIT="1" if watch_init else "")
    if watch_init:
        # In the nested PID namespace /proc is still the outer one's, where
        # the leak checker of a sanitizer build cannot find its own threads.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "detect_leaks=0")))
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env)
    if res.returncode != 0:
        raise AssertionError("namespace run failed: %s" % res.stderr)
    parts = re.split(r"^::(status|out|log|tmp|daemons|signals)\n", res.stdout, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def run(*args, **kwargs):
    sections = run_sections(*args, **kwargs)
    return (int(sections["status"].strip()), sections["out"], sections["log"],
            sections["tmp"].split())


def usage_text():
    status, out, _, _ = run("-h")
    return out


class CliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.usage = usage_text()

    def test_usage_runs(self):
        self.assertTrue(self.usage.startswith("Update v2.01\nupdate software of device.\n\n"))
        self.assertTrue(self.usage.endswith("        -help     print help\n"))
        for args, want_status in (((), 255), (("-h",), 0), (("-help",), 0)):
            status, out, log, _ = run(*args)
            self.assertEqual(status, want_status, args)
            self.assertEqual(out, self.usage, args)
            self.assertEqual(log, "", args)

    def test_keyword_without_protocol_stops_at_address_check(self):
        status, out, log, tmp = run("all", "-p", "hunter2")
        self.assertEqual(status, 255)
        # The instance count's file went with the run; the relocated copy
        # stays at its name, as the device's other programs expect.
        self.assertEqual([n for n in tmp if n.startswith("update.") or n == "psResult"], [])
        self.assertIn("memupdate", tmp)
        self.assertEqual(out, "Start update process: update all -p ****** \n" + self.usage)
        # The instance count comes before the log is opened: only the start
        # lines reach it, and whether packages must be signed.
        lines = log.splitlines()
        prefix = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[\w+\.cpp \d+\]"
        self.assertEqual(len(lines), 3, log)
        self.assertRegex(lines[0], prefix + r"Start update process: update all -p \*{6} $")
        self.assertRegex(lines[1], prefix + r"TransType:0, UpdateType:227, ForceFlag:0, remote:, user:admin, "
                                            r"password:\*{6}$")
        self.assertRegex(lines[2], prefix + r"package signatures: not required \(no trusted key built in\)$")
        for text in (out, log):
            self.assertNotIn("hunter2", text)
            self.assertNotIn("xqzrv", text)

    def test_tftp_with_only_an_address_fails_count_rule(self):
        status, out, log, tmp = run("-tftp", "10.0.0.1")
        self.assertEqual(status, 255)
        self.assertEqual(out, self.usage)
        self.assertEqual(log, "")
        self.assertNotIn("memupdate", tmp)

    def test_bad_address_is_refused(self):
        status, out, log, _ = run("-tftp", "10.0.0.x", "all")
        self.assertEqual(status, 255)
        self.assertTrue(out.endswith("invalid remote address: 10.0.0.x\n"), out)
        self.assertIn("]invalid remote address: 10.0.0.x\n", log)

    def test_run_goes_on_without_a_log_file(self):
        # A directory where the log file belongs cannot be opened for append.
        status, out, log, _ = run("all", setup="mkdir /var/log/update.log")
        self.assertEqual(status, 255)
        self.assertEqual(out, "Open log file /var/log/update.log failed\n"
                              "Start update process: update all \n" + self.usage)

    def test_instance_count_takes_a_name_beginning_with_a_dash(self):
        # Under the name "-q" the count still works: its pidof is not made
        # quiet, the count is not -1 and its file is removed.
        status, out, log, tmp = run("all", argv0="-q")
        self.assertEqual(status, 255)
        self.assertNotIn("psResult", tmp)
        self.assertNotIn("Update is running", out)
        self.assertIn("Start update process: -q all \n", out)

    def test_too_long_a_program_path_reports_the_system_error(self):
        status, out, log, tmp = run("all", at="/tmp/" + "d" * 60 + "/update")
        self.assertEqual(status, 255)
        # Nothing is stopped nor written: the run says why it ends, and
        # ends without a reboot.
        cause = "the updater cannot be copied into /tmp/memupdate to run from memory: nothing was changed, no reboot\n"
        self.assertEqual(out, "read update link failed, error: File name too long\n" + cause)
        self.assertIn(cause, log)
        self.assertNotIn("memupdate", tmp)


def shown_in_tmp():
    """The name a checkout under /tmp is shown by in the device root's /tmp."""
    folder = os.path.dirname(EXE)
    return folder.split("/")[2] if folder.startswith("/tmp/") else None


REFUSED = ("update refused: this machine is not a board (no MTD device in /proc/mtd, no /proc/board_type); "
           "an update runs only on a device or the simulated board\n")
# A line of /proc/mtd that names a device, and the heading that every
# /proc/mtd has.
MTD_HEAD = "dev:    size   erasesize  name"
MTD_LINE = 'mtd0: 00100000 00020000 "boot"'


class OffBoardTest(unittest.TestCase):
    """A machine without MTD devices and without the board's entries is no
    board: the host build refuses every update run there before it changes
    anything, and runs everything else."""

    def test_update_runs_are_refused_before_they_change_anything(self):
        for args in (("all",),
                     ("-local", "/tmp/pkg", "all"),              # would stop the daemons, then reboot
                     ("-local", "/tmp/pkg", "-d", "uImage"),     # the single-image mode
                     ("-local", "/tmp/pkg", "all", "OTHER"),     # a hand-over to the package's updater
                     ("-tftp", "127.0.0.1", "all", "-c")):       # check only
            with self.subTest(args=args):
                sections = run_sections(*args, board="", watch_init=True)
                self.assertEqual(sections["out"], REFUSED)
                self.assertEqual(int(sections["status"]), 255)
                self.assertEqual(sections["log"], "")
                # Nothing relocated, claimed or published in /tmp, the
                # daemons still run and process 1 got no signal.
                self.assertEqual([n for n in sections["tmp"].split() if n != shown_in_tmp()],
                                 ["bin", "out.txt", "status.txt"])
                self.assertEqual(int(sections["daemons"]), 2)
                self.assertEqual(sections["signals"], "")

    def test_either_board_entry_makes_a_board(self):
        for name, board, setup, refused in (
                ("neither", "", ":", True),
                ("an MTD list without a device", "", "echo '%s' > /proc/mtd" % MTD_HEAD, True),
                ("an MTD device", "", "printf '%s\\n%s\\n' > /proc/mtd" % (MTD_HEAD, MTD_LINE), False),
                ("the board type", BOARD, ":", False)):
            with self.subTest(name):
                status, out, log, tmp = run("all", board=board, setup=setup)
                self.assertEqual(status, 255)
                if refused:
                    self.assertEqual(out, REFUSED)
                else:
                    # The run went on to the address check.
                    self.assertTrue(out.startswith("Start update process: update all \n"), out)
                    self.assertIn("Start update process", log)

    def test_applets_and_info_runs_are_not_refused(self):
        for args, want_status, want_start in ((("-h",), 0, "Update v2.01\n"),
                                              (("-v",), 0, ""),
                                              (("flashcp",), 1, ""),
                                              (("flash_eraseall",), 1, "")):
            with self.subTest(args=args):
                status, out, _, _ = run(*args, board="")
                self.assertEqual(status, want_status, out)
                self.assertNotIn("refused", out)
                self.assertTrue(out.startswith(want_start), out)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
