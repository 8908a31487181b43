"""Command-line tests of the built pkgtool, as a release engineer uses it:
the answers to the usual mistakes, the refusals of create and sign (and
--force), the release description file (create --from, describe), the
SHA-256 of every image, the keys of an updater binary, and the manual page
and completion file generated from the command table.

    pkgtool_test.py PKGTOOL UPDATER KEYED-PROBE MANUAL-PAGE COMPLETION DOCUMENTS DOCUMENTS-KEPT

UPDATER is the keyless updater of the build; KEYED-PROBE a binary built with
the trust record of tests/cli/fixtures/trusted.pub and downgrades allowed;
DOCUMENTS the documentation the build wrote from the tool's tables, and
DOCUMENTS-KEPT its copy in docs/.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

PKGTOOL = UPDATER = PROBE = MANUAL = COMPLETION = DOCUMENTS = DOCUMENTS_KEPT = None
PROBE_KEY_ID = "428bae431859f44f"  # of tests/cli/fixtures/trusted.pub
COMMANDS = ("create", "list", "verify", "check", "extract", "describe", "keygen", "sign", "keys", "help")


def pkgtool(*args, cwd=None):
    return subprocess.run([PKGTOOL, *args], capture_output=True, text=True, cwd=cwd, timeout=120)


class Folder(unittest.TestCase):
    """A fresh folder with images: a kernel, a program image, the keyless
    updater (an executable of this host's CPU) and a README."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name
        self.write("uImage.bin", os.urandom(300000))
        self.write("program.img", os.urandom(500000))
        self.write("README", b"not an updater\n")
        with open(UPDATER, "rb") as f:
            self.write("update", f.read())
        self.cpu = os.uname().machine

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_tool(self, *args):
        return pkgtool(*args, cwd=self.dir)

    def create(self, *extra, out="Program.bin", pub="B1016P06"):
        return self.run_tool("create", "-o", out, "--inner", "NVRHI3536" + pub, "--pub", pub,
                             "--board", "NVR-HI3536-16CH", "--kernel", "uImage.bin", *extra)


class Mistakes(unittest.TestCase):
    """Every mistake: one line naming it (with the nearest known word), then
    the short usage of the command, on standard error; exit status 2."""

    CASES = [
        (["create", "--kernal", "x"], "pkgtool: create: unknown option --kernal (did you mean --kernel?)", "create"),
        (["check", "--form", "x"], "pkgtool: check: unknown option --form (did you mean --from?)", "check"),
        (["lsit"], "pkgtool: unknown command lsit (did you mean list?)", None),
        (["list", "--jsn", "f"], "pkgtool: list: unknown option --jsn (did you mean --json?)", "list"),
        (["list"], "pkgtool: list: FILE is missing", "list"),
        (["list", "a", "b"], "pkgtool: list: unexpected word b", "list"),
        (["list", "--json", "--json", "f"], "pkgtool: list: --json is given twice", "list"),
        (["create", "-o"], "pkgtool: create: -o needs a value (FILE)", "create"),
        (["create", "--kernel"], "pkgtool: create: --kernel needs a value (PATH[@FLASHOFFSET])", "create"),
        (["create", "--k", "x"], "pkgtool: create: ambiguous option --k: --key, --kernel", "create"),
        (["create", "-o", "p", "--pub", "B1016P06"], "pkgtool: create: --inner is missing (or --from DESCRIPTION)",
         "create"),
        (["create", "-o", "p", "--inner", "i", "--pub", "B1016P06", "--cpu", "arm"],
         "pkgtool: create: unknown CPU arm (did you mean armv7?); known: armv7, aarch64, x86-64, x86", "create"),
        (["create", "-o", "p", "--inner", "i", "--pub", "B1016P06", "--entry", "14=x"],
         "pkgtool: create: bad --entry 14=x: expected INDEX=PATH[@FLASHOFFSET] with INDEX 0 to 13", "create"),
        (["check", "f"], "pkgtool: check: --board NAME is missing", "check"),
        (["sign", "f"], "pkgtool: sign: --key PRIVATE is missing", "sign"),
        (["extract", "p", "20", "o"], "pkgtool: extract: index 20 is not between 0 and 13", "extract"),
        (["keygen", "only-one"], "pkgtool: keygen: PRIVATE PUBLIC needs 2 words, got 1", "keygen"),
        (["help", "lsit"], "pkgtool: help: unknown command lsit (did you mean list?)", "help"),
        (["--verison"], "pkgtool: unknown option --verison (did you mean --version?)", None),
        ([], "pkgtool: no command given", None),
    ]

    def test_each_mistake_gets_one_line_and_the_usage(self):
        for args, line, command in self.CASES:
            with self.subTest(args=args):
                done = pkgtool(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.splitlines()
                self.assertEqual(lines[0], line)
                usage = "usage: pkgtool " + (command + " " if command else "create | list")
                self.assertTrue(lines[1].startswith(usage), lines[1])
                self.assertEqual(len(lines), 3, done.stderr)

    def test_help_and_version(self):
        for args in (["create", "--help"], ["help", "create"]):
            done = pkgtool(*args)
            self.assertEqual((done.returncode, done.stderr), (0, ""), args)
            self.assertTrue(done.stdout.startswith("usage: pkgtool create -o FILE "), done.stdout)
            self.assertIn("  --kernel PATH[@FLASHOFFSET]        entry 3, written in partition kernel\n", done.stdout)
        whole = pkgtool("--help")
        self.assertEqual(whole.returncode, 0)
        for command in COMMANDS:
            self.assertIn("usage: pkgtool " + command, whole.stdout)
        self.assertEqual(pkgtool("help").stdout, whole.stdout)
        version = pkgtool("--version")
        self.assertRegex(version.stdout, r"^pkgtool \d+\.\d+\n$")


class Refusals(Folder):
    """create and sign refuse what a device would refuse, one line per
    reason; --force builds it anyway with a warning line per reason."""

    def cases(self):
        self.write("big.img", bytes(88211456 + 1))  # the program partition keeps 14 of 687 blocks
        other_cpu = "armv7" if self.cpu != "armv7l" else "x86-64"
        lit = re.escape
        return [
            ("program over its partition", {}, ["--program", "big.img"],
             [lit("program (entry 4, 88211457 bytes) is 1 bytes over partition program (88211456 usable of 90046464, "
                  "14 of 687 blocks kept for bad blocks): a device refuses to write it")]),
            ("a letter O in the version", {"pub": "B1O16P06"}, [],
             [lit("the public version B1O16P06 has a character other than a digit where a device compares it "
                  "(type 1O000, value 416060000): no device has such a version")]),
            ("a version outside the grammar", {"pub": "Q1016P06"}, [],
             [lit('the public version Q1016P06 is not in the version grammar: a device reports "Invalid img version '
                  'Q1016P06" and refuses it')]),
            ("a README as the updater", {}, ["--updater", "README"],
             [lit("the updater README is not an ELF executable: a device cannot run it (--cpu names the board's "
                  "CPU)")]),
            ("an updater for another CPU", {}, ["--updater", "update", "--cpu", other_cpu],
             [r"the updater update is built for \S+, not for the board's CPU %s: a device cannot run it" % other_cpu]),
            ("two reasons at once", {"pub": "Q1016P06"}, ["--updater", "README"],
             [lit("the public version Q1016P06 is not"), lit("the updater README is not an ELF executable")]),
        ]

    def test_create_refuses_and_force_builds_with_warnings(self):
        for what, version, extra, reasons in self.cases():
            with self.subTest(what):
                refused = self.create(*extra, out="refused.bin", **version)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                lines = refused.stderr.splitlines()
                self.assertEqual(len(lines), len(reasons) + 1, refused.stderr)
                for line, reason in zip(lines, reasons):
                    self.assertRegex(line, "^pkgtool: " + reason)
                self.assertEqual(lines[-1], "pkgtool: refused: a device would not install this package "
                                            "(--force builds it anyway)")
                self.assertFalse(os.path.exists(self.path("refused.bin")))
                forced = self.create(*extra, "--force", out="forced.bin", **version)
                self.assertEqual(forced.returncode, 0, forced.stderr)
                warnings = forced.stderr.splitlines()
                self.assertEqual(len(warnings), len(reasons), forced.stderr)
                for line, reason in zip(warnings, reasons):
                    self.assertRegex(line, "^pkgtool: warning: " + reason + r".* \(built anyway: --force\)$")
                self.assertTrue(os.path.exists(self.path("forced.bin")))

    def test_a_package_for_the_host_cpu_is_made_with_cpu(self):
        done = self.create("--updater", "update", "--cpu", self.cpu)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_sign_refuses_what_create_refuses(self):
        self.assertEqual(self.run_tool("keygen", "k.key", "k.pub").returncode, 0)
        self.assertEqual(self.create("--updater", "README", "--force").returncode, 0)
        refused = self.run_tool("sign", "--key", "k.key", "Program.bin")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("the updater entry 8 is not an ELF executable", refused.stderr)
        self.assertEqual(self.read("Program.bin")[1920:2048], bytes(128))
        forced = self.run_tool("sign", "--force", "--key", "k.key", "Program.bin")
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.assertRegex(forced.stderr, r"^pkgtool: warning: the updater entry 8 is not an ELF executable")
        self.assertTrue(self.read("Program.bin")[1920:1928] == b"PKGSIG01")

    def test_a_signed_package_with_a_board_list_into_the_block_is_never_made(self):
        boards = ["--board", "B" * 1700]
        for force in ([], ["--force"]):
            self.assertEqual(self.run_tool("keygen", "s%d.key" % len(force), "s%d.pub" % len(force)).returncode, 0)
            done = self.create(*boards, "--key", "s%d.key" % len(force), *force)
            self.assertEqual(done.returncode, 1, force)
            self.assertIn("the board list of a signed package has at most 1663 characters", done.stderr)


class Description(Folder):
    """The release description: create --from gives the bytes of the flag
    form; describe gives back a description that makes the same package."""

    FLAGS = ["--tag", "r1", "--board", "NVR-HI3536-08CH", "--program", "program.img@0x40000",
             "--entry", "9=README", "--updater", "update", "--count", "14"]

    def make_flags(self, out, *extra):
        done = self.create(*self.FLAGS, "--cpu", self.cpu, *extra, out=out)
        self.assertEqual(done.returncode, 0, done.stderr)
        return self.read(out)

    def test_from_gives_the_bytes_of_the_flags(self):
        self.assertEqual(self.run_tool("keygen", "release.key", "release.pub").returncode, 0)
        description = {
            "inner": "NVRHI3536B1016P06", "tag": "r1", "pub": "B1016P06", "floor": "B1016P05",
            "boards": ["NVR-HI3536-16CH", "NVR-HI3536-08CH"],
            "images": {"kernel": "uImage.bin", "program": {"path": "program.img", "flash_offset": 0x40000},
                       "updater": "update"},
            "entries": [{"index": 9, "path": "README"}],
            "count": 14, "key": "release.key", "cpu": self.cpu,
        }
        os.makedirs(self.path("rel"))
        with open(self.path("release.json"), "w") as f:
            json.dump(description, f)
        # Paths are taken from the description's folder.
        with open(self.path("rel/release.json"), "w") as f:
            json.dump(dict(description, key="../release.key", images={
                "kernel": "../uImage.bin", "program": {"path": "../program.img", "flash_offset": 0x40000},
                "updater": "../update"}, entries=[{"index": 9, "path": "../README"}]), f)
        flags = self.make_flags("flags.bin", "--key", "release.key", "--floor", "B1016P05")
        for name in ("release.json", "rel/release.json"):
            done = pkgtool("create", "-o", self.path("from.bin"), "--from", self.path(name))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(self.read("from.bin"), flags, name)
        # A flag beside --from replaces the description's value or image.
        over = self.run_tool("create", "-o", "over.bin", "--from", "release.json", "--pub", "B1016P07",
                             "--updater", "README", "--force")
        self.assertEqual(over.returncode, 0, over.stderr)
        listed = json.loads(self.run_tool("list", "--json", "over.bin").stdout)
        self.assertEqual((listed["pub"], listed["entries"][8]["name"]), ("B1016P07", "README"))

    def test_describe_then_create_from_makes_the_same_package(self):
        original = self.make_flags("Program.bin", "--floor", "B1016P04")
        described = self.run_tool("describe", "Program.bin")
        self.assertEqual(described.returncode, 0, described.stderr)
        doc = json.loads(described.stdout)
        self.assertEqual(doc["images"]["kernel"]["sha256"], hashlib.sha256(self.read("uImage.bin")).hexdigest())
        self.assertEqual((doc["entries"][0]["index"], doc["floor"]), (9, "B1016P04"))
        self.write("release.json", described.stdout.encode())
        listed = self.run_tool("list", "--json", "Program.bin")
        self.write("list.json", listed.stdout.encode())
        self.assertEqual(json.loads(self.run_tool("describe", "list.json").stdout), doc)
        self.assertEqual(doc["cpu"], {"x86_64": "x86-64", "armv7l": "armv7"}.get(self.cpu, self.cpu))
        again = self.run_tool("create", "-o", "again.bin", "--from", "release.json")  # the updater's CPU described
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.read("again.bin"), original)
        # An image that is no longer the one described is refused.
        self.write("uImage.bin", os.urandom(300000))
        changed = self.run_tool("create", "-o", "changed.bin", "--from", "release.json", "--cpu", self.cpu)
        self.assertEqual(changed.returncode, 1)
        self.assertRegex(changed.stderr, r"uImage.bin has SHA-256 [0-9a-f]{64}, the description asks for ")

    GOOD = {"inner": "NVRHI3536B1016P06", "pub": "B1016P06", "boards": ["NVR-HI3536-16CH"],
            "images": {"kernel": "uImage.bin"}}

    def test_a_wrong_description_gets_one_line_naming_the_field(self):
        """A wrong type, a missing, unknown or empty field: one line naming the
        file and the field, exit status 2, nothing written; the flags may
        give what the description leaves out."""
        def without(name):
            return {k: v for k, v in self.GOOD.items() if k != name}
        cases = [
            (dict(self.GOOD, boards={"NVR-HI3536-16CH": "x"}), [],
             '"boards" must be a list of texts, not an object'),
            (dict(self.GOOD, boards="NVR-HI3536-16CH"), [], '"boards" must be a list of texts, not a text'),
            (dict(self.GOOD, boards=["NVR-HI3536-16CH", 7]), [], '"boards"[1] must be a text, not a number'),
            (dict(self.GOOD, images="uImage.bin"), [], '"images" must be an object of images by name, not a text'),
            (dict(self.GOOD, images={"kernel": ["uImage.bin"]}), [],
             '"images": "kernel" must be a path or an image object, not a list'),
            (dict(self.GOOD, images={"kernel": {"path": "uImage.bin", "flash_offset": "0x40000"}}), [],
             '"images": "kernel": "flash_offset" must be a whole number, not a text'),
            (dict(self.GOOD, entries=[{"path": "README"}]), [],
             '"entries"[0]: "index" is missing (the file table position, 0 to 13)'),
            (dict(self.GOOD, count=1.5), [], '"count" must be a whole number from 1 to 14'),
            (without("inner"), [], '"inner" is missing (or --inner TEXT)'),
            (without("pub"), [], '"pub" is missing (or --pub VERSION)'),
            (without("boards"), [], '"boards" is missing (or --board NAME)'),
            (without("images"), [], '"images" (or "entries") is missing (or --IMAGE PATH or --entry INDEX=PATH)'),
            (dict(self.GOOD, tga="x"), [], 'unknown field "tga" (did you mean tag?)'),
            (dict(self.GOOD, images={"kernal": "uImage.bin"}), [],
             '"images": no image is named "kernal" (did you mean kernel?) (pkgtool help create lists them)'),
            (dict(self.GOOD, key=""), [], '"key" is empty'),
            (dict(self.GOOD, boards=[]), [], '"boards" is empty'),
            (dict(self.GOOD, images={"kernel": ""}), [], '"images": "kernel" is empty'),
            (dict(self.GOOD, format="pkgtool/2"), [], '"format" is pkgtool/2: this pkgtool reads pkgtool/1'),
            ('{"inner": "i",\n "boards": "one"', [], ":2: not JSON"),
        ]
        for description, flags, reason in cases:
            with self.subTest(reason):
                self.write("bad.json", (description if isinstance(description, str)
                                        else json.dumps(description)).encode())
                done = self.run_tool("create", "-o", "x.bin", "--from", "bad.json", *flags)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                sep = "" if reason.startswith(":") else ": "
                self.assertEqual(done.stderr, "pkgtool: bad.json%s%s\n" % (sep, reason))
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 ["README", "bad.json", "program.img", "uImage.bin", "update"])
        # The flags give what the description leaves out.
        self.write("part.json", json.dumps(without("pub")).encode())
        done = self.run_tool("create", "-o", "x.bin", "--from", "part.json", "--pub", "B1016P06")
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_empty_values_are_mistakes(self):
        """An empty value (an unset variable in a release script) never
        means "none": --key "" does not make an unsigned package."""
        for flag in ("--key", "--board", "--tag", "--kernel", "--from", "--cpu", "-o"):
            with self.subTest(flag):
                args = dict.fromkeys(("-o", "--from", "--board", "--key", "--tag", "--kernel", "--cpu"))
                done = self.run_tool("create", *[w for f in args for w in (f, "" if f == flag else {
                    "-o": "x.bin", "--from": "bad.json", "--board": "B", "--key": "k.key", "--tag": "t",
                    "--kernel": "uImage.bin", "--cpu": "armv7"}[f])])
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertRegex(done.stderr.splitlines()[0], r"^pkgtool: create: %s is empty \(expected \S+\)$"
                                 % re.escape({"-o": "--output"}.get(flag, flag)))
                self.assertFalse(os.path.exists(self.path("x.bin")))
        for args in (["list", ""], ["extract", "Program.bin", "", "out"], ["check", "--board", "B", ""]):
            with self.subTest(args):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn("an empty word among", done.stderr)


class Digests(Folder):
    def test_list_and_verify_show_each_image_sha256(self):
        self.assertEqual(self.create("--program", "program.img").returncode, 0)
        kernel = hashlib.sha256(self.read("uImage.bin")).hexdigest()
        program = hashlib.sha256(self.read("program.img")).hexdigest()
        for command in ("list", "verify --sha256"):
            command = command.split()
            text = self.run_tool(*command, "Program.bin").stdout
            self.assertIn("\nsha256:\n    3  kernel        %s\n    4  program       %s\n" % (kernel, program), text)
            entries = json.loads(self.run_tool(*command, "--json", "Program.bin").stdout)["entries"]
            self.assertEqual([e.get("sha256") for e in entries[3:5]], [kernel, program], command)
        # verify reads the package once, for the CRC, unless asked for more.
        plain = self.run_tool("verify", "--json", "Program.bin")
        self.assertEqual([e.get("sha256") for e in json.loads(plain.stdout)["entries"]], [None] * 5)
        self.assertNotIn("sha256", self.run_tool("verify", "Program.bin").stdout)


class Keys(Folder):
    """keys reads the trust record out of an updater binary; check --updater
    answers for that binary's keys."""

    def test_keys_of_keyless_and_keyed_builds(self):
        keyless = pkgtool("keys", UPDATER)
        self.assertEqual(keyless.returncode, 0, keyless.stderr)
        self.assertEqual(keyless.stdout, "updater:     %s\nkeys:        none: packages need no signature\n"
                                         "downgrades:  allowed with -f (an updater without keys)\n" % UPDATER)
        keyed = pkgtool("keys", PROBE)
        self.assertEqual(keyed.stdout, "updater:     %s\nkeys:        %s\n"
                                       "downgrades:  allowed with -f (built with UPDATE_ALLOW_DOWNGRADE=ON)\n"
                         % (PROBE, PROBE_KEY_ID))
        doc = json.loads(pkgtool("keys", "--json", PROBE).stdout)
        self.assertEqual(doc, {"format": "pkgtool/1", "updater": PROBE, "key_ids": [PROBE_KEY_ID],
                               "signature_required": True,
                               "allow_downgrade": True, "built_allow_downgrade": True})
        readme = pkgtool("keys", self.path("README"))
        self.assertEqual(readme.returncode, 1)
        self.assertIn("holds no trust record", readme.stderr)

    def test_check_answers_for_the_updater_given(self):
        self.assertEqual(self.create().returncode, 0)
        verdicts = {}
        for updater in (UPDATER, PROBE):
            done = self.run_tool("check", "--json", "Program.bin", "--board", "NVR-HI3536-16CH", "--updater", updater,
                                 "--cpu", self.cpu)
            verdicts[updater] = (done.returncode, json.loads(done.stdout)["checks"]["signature"])
        self.assertEqual(verdicts[UPDATER][0], 0)
        self.assertIsNone(verdicts[UPDATER][1]["ok"])
        self.assertIn("not required (the updater trusts no key)", verdicts[UPDATER][1]["detail"])
        self.assertEqual(verdicts[PROBE][0], 1)
        self.assertEqual(verdicts[PROBE][1], {"ok": False, "detail": "none (unsigned): not signed"})


def documented():
    """The tables of the documentation: {document: {path: set of types}},
    and the description's {table title: {field: row}}."""
    documents, description, section, title = {}, {}, None, None
    with open(DOCUMENTS) as f:
        for line in f:
            if line.startswith("## "):
                section = line[3:].strip()
            elif line.startswith("### "):
                title = line[4:].strip()
            elif line.startswith("| `"):
                cells = [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
                name = cells[0].strip("`")
                if section == "The JSON documents":
                    documents.setdefault(title, {})[name] = set(cells[1].split(" | "))
                else:
                    description.setdefault(title, {})[name] = cells
    return documents, description


def json_type(value):
    return {dict: "object", list: "array", str: "text", bool: "boolean", type(None): "null"}.get(
        type(value), "number")


def walk(value, path=""):
    """(path, type) of every value of a document, array items as []."""
    if path:
        yield path, json_type(value)
    if isinstance(value, dict):
        for key, item in value.items():
            yield from walk(item, (path + "." if path else "") + key)
    elif isinstance(value, list):
        for item in value:
            yield from walk(item, path + "[]")


class Documents(Folder):
    """Every --json document the commands print holds only the fields its
    documentation gives, with their types; every documented field is seen;
    and the documentation in docs/ is the one the tool writes from its
    tables."""

    def test_docs_copy_is_the_generated_one(self):
        with open(DOCUMENTS) as f, open(DOCUMENTS_KEPT) as kept:
            self.assertEqual(kept.read(), f.read(), "docs/pkgtool-documents.md is stale: pkgtool --documents FILE")

    def documents(self):
        """(document name, document) of every kind of --json answer."""
        self.assertEqual(self.run_tool("keygen", "r.key", "r.pub").returncode, 0)
        with open(PROBE, "rb") as f:
            self.write("probe", f.read())
        made = self.create("--updater", "probe", "--key", "r.key", "--cpu", self.cpu, "--json", "--floor", "B1016P05",
                           "--entry", "9=README")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.write("broken.bin", self.read("Program.bin")[:5000] + b"X" + self.read("Program.bin")[5001:])
        yield "list", made.stdout
        yield "list", self.run_tool("list", "--json", "--updater", "probe", "Program.bin").stdout
        self.assertEqual(self.create("--force", out="Plain.bin").returncode, 0)
        yield "list", self.run_tool("list", "--json", "Plain.bin").stdout
        yield "verify", self.run_tool("verify", "--json", "--sha256", "--key", "r.pub", "Program.bin").stdout
        yield "verify", self.run_tool("verify", "--json", "broken.bin").stdout
        for extra in (["--updater", "probe", "--from", "B1016P05"], ["--updater", "README"], []):
            yield "check", self.run_tool("check", "--json", "Program.bin", "--board", "NVR-HI3536-16CH",
                                         "--cpu", self.cpu, *extra).stdout
        yield "check", self.run_tool("check", "--json", "README", "--board", "B").stdout
        yield "keys", self.run_tool("keys", "--json", "probe").stdout
        yield "failure", self.run_tool("list", "--json", "README").stdout
        yield "failure", self.run_tool("verify", "--json", "README").stdout

    def test_documents_agree_with_their_documentation(self):
        tables, description = documented()
        self.assertEqual(set(tables), {"list", "verify", "check", "keys", "failure"})
        seen = {name: set() for name in tables}
        for name, text in self.documents():
            doc = json.loads(text)
            self.assertEqual(doc["format"], "pkgtool/1", name)
            for path, kind in walk(doc):
                row = path if path in tables[name] else re.sub(r"^checks\.[^.]+", "checks.*", path)
                with self.subTest(document=name, field=path):
                    self.assertIn(row, tables[name])
                    self.assertIn(kind, tables[name][row])
                seen[name].add(row)
        for name, table in tables.items():
            self.assertEqual(set(table) - seen[name], set(), name)
        # The same thing has the same name in every document.
        for field in ("inner", "pub", "boards"):
            self.assertTrue(all(field in tables[name] for name in ("list", "verify", "check")), field)
        # What describe writes is a description.
        described = json.loads(self.run_tool("describe", "Program.bin").stdout)
        self.assertEqual(described["format"], "pkgtool/1")
        self.assertLessEqual(set(described), set(description["Fields of the description"]))
        self.assertLessEqual(set(described["images"]["kernel"]), set(description["Fields of an image object"]))
        self.assertLessEqual(set(described["entries"][0]), set(description["Fields of an entry object"]))


class Generated(unittest.TestCase):
    """The manual page and the completion file come from the command table:
    every command is in both."""

    def test_manual_page_and_completion_name_every_command(self):
        with open(MANUAL) as f:
            page = f.read()
        with open(COMPLETION) as f:
            completion = f.read()
        self.assertTrue(page.startswith(".TH PKGTOOL 1 "), page[:80])
        words = re.search(r'compgen -W "([^"]*) --help --version"', completion).group(1).split()
        self.assertEqual(tuple(words), COMMANDS)
        for command in COMMANDS:
            self.assertIn('.SS "%s"\n.B pkgtool %s' % (command, command), page)
            self.assertIn("    %s) opts=\"--help" % command, completion)
        self.assertIn(".B \\-\\-kernel \" PATH[@FLASHOFFSET]\"\n", page)
        self.assertIn(" --kernel ", completion)
        # bash reads it.
        done = subprocess.run(["bash", "-c", 'source "$1" && complete -p pkgtool', "bash", COMPLETION],
                              capture_output=True, text=True)
        self.assertEqual(done.stdout.strip(), "complete -o filenames -F _pkgtool pkgtool", done.stderr)


if __name__ == "__main__":
    PKGTOOL, UPDATER, PROBE, MANUAL, COMPLETION, DOCUMENTS, DOCUMENTS_KEPT = map(os.path.abspath, sys.argv[1:8])
    del sys.argv[1:8]
    unittest.main(verbosity=2)
