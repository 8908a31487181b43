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

# Inside the device root: an empty /var/log, the program copied to $AT (the
# relocation reads its own path into a 64-byte buffer), then the run under
# the name "update" (or $ARGV0), as on the device.
INNER = r"""
set -e
mount -t tmpfs tmpfs /var/log
mkdir -p "${AT%/*}" && cp "$1" "$AT"
eval "$2"
shift 2
cd /tmp
set +e
export PATH="${AT%/*}:$PATH"
if [ -n "$ARGV0" ]; then
    bash -c 'exec -a "$0" update "$@"' "$ARGV0" "$@" > /tmp/out.txt 2>&1
else
    update "$@" > /tmp/out.txt 2>&1
fi
echo "$?" > /tmp/status.txt
echo "::status"; cat /tmp/status.txt
echo "::out"; cat /tmp/out.txt
echo "::log"; cat /var/log/update.log 2>/dev/null || true
echo "::tmp"; ls /tmp
"""


def run(*args, setup=":", at="/tmp/bin/update", argv0=""):
    cmd = [ISOLATE, "--show", os.path.dirname(EXE), "--", "sh", "-c", INNER, "sh", EXE, setup, *args]
    env = dict(os.environ, AT=at, ARGV0=argv0)
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env)
    if res.returncode != 0:
        raise AssertionError("namespace run failed: %s" % res.stderr)
    parts = re.split(r"^::(status|out|log|tmp)\n", res.stdout, flags=re.M)
    sections = dict(zip(parts[1::2], parts[2::2]))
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
        # The run's own files (the relocated copy, the instance count) went
        # with the run.
        self.assertEqual([n for n in tmp if n.startswith("update.") or n in ("memupdate", "psResult")], [])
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


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
