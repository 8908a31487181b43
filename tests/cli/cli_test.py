"""Command-line tests of the built updater.

Every run happens in a private PID and mount namespace with its own /tmp and
/var/log, so that nothing the updater does (relocation to /tmp/memupdate, the
log file, the instance count) reaches the machine running the tests.
"""
import os
import re
import subprocess
import sys
import unittest

EXE = None

# Inside the namespace: the program kept aside on a tmpfs over /mnt (the build
# may itself lie under /tmp), fresh /tmp and /var/log, the program copied to a short
# path (the relocation reads its own path into a 64-byte buffer), then the run
# under the name "update", as on the device.
INNER = r"""
set -e
mount -t tmpfs tmpfs /mnt
cp "$1" /mnt/update
mount -t tmpfs tmpfs /tmp
mkdir -p /var/log && mount -t tmpfs tmpfs /var/log
mkdir /tmp/bin && cp /mnt/update /tmp/bin/update
eval "$2"
shift 2
cd /tmp
set +e
PATH=/tmp/bin:$PATH update "$@" > /tmp/out.txt 2>&1
echo "$?" > /tmp/status.txt
echo "::status"; cat /tmp/status.txt
echo "::out"; cat /tmp/out.txt
echo "::log"; cat /var/log/update.log 2>/dev/null || true
echo "::tmp"; ls /tmp
"""


def run(*args, setup=":"):
    userns = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    cmd = ["unshare", *userns, "--pid", "--fork", "--mount", "--mount-proc",
           "sh", "-c", INNER, "sh", EXE, setup, *args]
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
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
        # Relocated and re-executed before the check.
        self.assertIn("memupdate", tmp)
        self.assertNotIn("psResult", tmp)
        self.assertEqual(out, "Start update process: update all -p ****** \n" + self.usage)
        # The instance count comes before the log is opened: only the start
        # lines reach it.
        lines = log.splitlines()
        prefix = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[\w+\.cpp \d+\]"
        self.assertEqual(len(lines), 2, log)
        self.assertRegex(lines[0], prefix + r"Start update process: update all -p \*{6} $")
        self.assertRegex(lines[1], prefix + r"TransType:0, UpdateType:227, ForceFlag:0, remote:, user:admin, "
                                            r"password:\*{6}$")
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


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
