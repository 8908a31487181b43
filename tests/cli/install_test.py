"""What `cmake --install` of a build puts where.

    install_test.py CMAKE BUILD-DIR

The default install holds the release engineer's tools only (the package
tool, its manual page and its bash completion): never the updater, which
stops processes, erases flash and reboots the machine it runs on. The
updater goes only into a device's root tree, as the component "device".
"""
import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = BUILD = None


def tree(top):
    """Every file under top, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), top)
                  for folder, _, names in os.walk(top) for name in names)


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


class InstallTest(unittest.TestCase):
    def install(self, *args, destdir=None):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir is not None:
            env["DESTDIR"] = destdir
        return subprocess.run([CMAKE, "--install", BUILD, *args], capture_output=True, text=True, env=env)

    def test_installs(self):
        tools = {
            "bin/pkgtool": "tools/pkgtool",
            "share/man/man1/pkgtool.1": "tools/pkgtool.1",
            "share/bash-completion/completions/pkgtool": "tools/pkgtool.bash",
        }
        # (name, arguments, DESTDIR given, files installed: built file)
        cases = (
            ("default", ["--prefix", "{top}"], False, tools),
            ("the tools", ["--component", "tools", "--prefix", "{top}"], False, tools),
            ("the device's root tree", ["--component", "device", "--prefix", "/"], True, {"bin/update": "update"}),
        )
        for name, args, staged, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                res = self.install(*[a.format(top=top) for a in args], destdir=top if staged else None)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(tree(top), sorted(want))
                for installed, built in want.items():
                    self.assertTrue(same_bytes(os.path.join(top, installed), os.path.join(BUILD, built)), installed)
                for program in ("bin/pkgtool", "bin/update"):
                    if program in want:
                        self.assertTrue(os.access(os.path.join(top, program), os.X_OK), program)

    def test_device_component_needs_a_staging_folder(self):
        # Without DESTDIR the updater would land on this machine.
        with tempfile.TemporaryDirectory() as top:
            res = self.install("--component", "device", "--prefix", top)
            self.assertNotEqual(res.returncode, 0)
            # (CMake wraps the message's lines.)
            self.assertIn("DESTDIR=STAGING cmake --install BUILD --component device --prefix /",
                          " ".join(res.stderr.split()))
            self.assertEqual(tree(top), [])


if __name__ == "__main__":
    CMAKE, BUILD = sys.argv[1], os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
