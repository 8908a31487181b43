"""Signed packages on the board: an updater built with two trusted keys
(scripts/signed-build: build/signed/update, on the ARMv7 board
build/signed-armv7/update, the key pairs a and b trusted,
c not, made anew for each build) installs what either key signed and
refuses everything else before a byte is erased, written or run, forced
runs included; an updater built without keys installs signed and unsigned
packages alike."""
import hashlib
import json
import os
import platform
import shutil
import subprocess

import pytest

from boardconst import ARCH, IMAGE_DEVICES, PAGE_SIZE as PAGE, PKGTOOL, REPO, UPDATER as PLAIN_UPDATER
from boardmtd import mtd_read
from boardtest import BOARD_TYPE, assert_no_reboot, assert_reboot, holds, launches, make_package, marker, serve, \
    update, update_log

SIGNED = os.path.join(REPO, "build", "signed" if ARCH == "host" else "signed-" + ARCH)
SIGNED_UPDATER = os.path.join(SIGNED, "update")
LAB_UPDATER = os.path.join(SIGNED, "lab", "update")
FLOOR_FILE = "/var/runtime/log/update_floor"
KEYS = os.path.join(SIGNED, "keys")
BLOCK = slice(1920, 2048)
REFUSED = "package signature refused: "


def key_id(name):
    """The id of key `name`: the first 8 bytes of the SHA-256 of its raw
    public key (the last 32 bytes of its DER form)."""
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", os.path.join(KEYS, name + ".pub"), "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return hashlib.sha256(der[-32:]).hexdigest()[:16]


def sign(path, name, floor=None):
    subprocess.run([PKGTOOL, "sign", "--cpu", platform.machine(), "--key", os.path.join(KEYS, name + ".key")] +
                   (["--floor", floor] if floor else []) + [str(path)], check=True, capture_output=True)
    return path


def edit(path, change):
    """Rewrites the package's bytes with change(bytearray)."""
    data = bytearray(path.read_bytes())
    change(data)
    path.write_bytes(bytes(data))
    return path


@pytest.fixture
def signed_updater(updater):
    """The updater with trusted keys installed as `update` for the test; the
    plain one is put back after it."""
    if not os.path.isfile(SIGNED_UPDATER):
        pytest.fail("no updater with trusted keys at %s: run scripts/signed-build --arch %s" % (SIGNED_UPDATER, ARCH))
    shutil.copy(SIGNED_UPDATER, updater)
    yield updater
    shutil.copy(PLAIN_UPDATER, updater)


@pytest.fixture
def package(images, tmp_path):
    """An unsigned package of the images, with the updater with keys as
    its own updater."""
    return make_package(tmp_path / "Program.bin", {**images, "updater": SIGNED_UPDATER})


@pytest.mark.parametrize("signer", ["a", "b"])
def test_package_signed_by_either_trusted_key_installs(board, signed_updater, images, package, signer):
    serve(board, "tftp", sign(package, signer))
    done = update(board, "-tftp", "127.0.0.1", "all")
    assert done.returncode == 0, done.stdout + done.stderr
    for name, path in images.items():
        assert holds(IMAGE_DEVICES[name], path), name
    log = update_log()
    # Both updaters say what they require; each checks the package after its
    # fetch and in its pass.
    assert log.count("package signatures: required, trusted key ids: %s, %s" % (key_id("a"), key_id("b"))) == 2
    assert log.count("package signature valid: key %s" % key_id(signer)) == 4
    assert len(launches()) == 1
    assert_reboot(board)


def _unsigned(package, tmp_path, images):
    return package


def _third_key(package, tmp_path, images):
    return sign(package, "c")


def _pub_edited(package, tmp_path, images):
    # The public version field (the third of the version text), one newer.
    def change(data):
        head = bytes(data[:256])
        at = head.index(b"$$B1016P06$") + 2
        data[at:at + 8] = b"B1016P07"
    return edit(sign(package, "a"), change)


def _data_changed_crc_fixed(package, tmp_path, images):
    # Another kernel image of the same size in a package with its own right
    # CRC, under the block of the genuine package.
    genuine = sign(package, "a").read_bytes()
    other = tmp_path / "other-kernel.bin"
    other.write_bytes(os.urandom(len(images["kernel"].read_bytes())))
    forged = make_package(tmp_path / "forged.bin", {**images, "kernel": other, "updater": SIGNED_UPDATER})

    def change(data):
        data[BLOCK] = genuine[BLOCK]
    return edit(forged, change)


def _block_zeroed(package, tmp_path, images):
    def change(data):
        data[BLOCK] = bytes(128)
    return edit(sign(package, "a"), change)


REFUSALS = [
    (_unsigned, "the package is not signed"),
    (_third_key, "the package is signed by key {c}, which this updater does not trust"),
    (_pub_edited, "the signature by key {a} does not match the package: it was changed after signing"),
    (_data_changed_crc_fixed, "the signature by key {a} does not match the package: it was changed after signing"),
    (_block_zeroed, "the package is not signed"),
]


@pytest.mark.parametrize("force", [[], ["-f"]], ids=["checked", "forced"])
@pytest.mark.parametrize("make, reason", REFUSALS, ids=[r[0].__name__.strip("_") for r in REFUSALS])
def test_refused_package_erases_writes_and_runs_nothing(board, signed_updater, rates, images, package, tmp_path,
                                                        make, reason, force):
    serve(board, "tftp", make(package, tmp_path, images))
    before = {dev: marker(dev) for dev in (IMAGE_DEVICES["kernel"], IMAGE_DEVICES["program"], IMAGE_DEVICES["web"])}
    done = update(board, "-tftp", "127.0.0.1", "all", *force)
    assert done.returncode == 256 - 4, done.stdout
    assert REFUSED + reason.format(a=key_id("a"), c=key_id("c")) in done.stdout
    assert REFUSED in update_log()
    for dev, data in before.items():
        assert mtd_read(dev, 0, PAGE) == data, dev
    assert board.tool_calls() == [] and launches() == []
    assert not os.path.exists("/tmp/busybox")
    assert rates() == [101]
    assert "Update failed. System reboot soon..." in done.stdout
    assert_reboot(board)


def test_check_only_run_reports_the_refusal(board, signed_updater, rates, package):
    serve(board, "tftp", package)
    done = update(board, "-tftp", "127.0.0.1", "all", "-c")
    assert done.returncode == 256 - 4, done.stdout
    assert REFUSED + "the package is not signed" in done.stdout
    assert "load or update failed!err:-4" in done.stdout
    assert rates() == [101]
    assert board.tool_calls() == [] and launches() == []
    assert_no_reboot(board)


def test_check_only_run_of_a_signed_package(board, signed_updater, rates, package):
    serve(board, "tftp", sign(package, "b"))
    done = update(board, "-tftp", "127.0.0.1", "all", "-c")
    assert done.returncode == 0, done.stdout
    # The CRC and the signature from one read of the package.
    log = update_log()
    assert log.count("package signature valid: key %s" % key_id("b")) == 1
    assert log.count("Read head crc: ") == 1
    assert board.tool_calls() == [] and launches() == []
    assert_no_reboot(board)


@pytest.mark.parametrize("force", [[], ["-f"]], ids=["checked", "forced"])
def test_hand_over_run_refuses_an_unsigned_package_before_extracting_its_updater(board, signed_updater, rates,
                                                                                 package, force):
    serve(board, "tftp", package)
    # A word the parser does not know: the hand-over run.
    done = update(board, "-tftp", "127.0.0.1", "all", "Program.bin", *force)
    assert done.returncode == 256 - 4, done.stdout
    assert REFUSED + "the package is not signed" in done.stdout
    assert not os.path.exists("/tmp/busybox")
    assert launches() == [] and board.tool_calls() == []
    assert rates() == [101]


def test_single_image_mode_refused_before_the_fetch(board, signed_updater, rates, tmp_path):
    raw = tmp_path / "raw.img"
    raw.write_bytes(os.urandom(30 * PAGE))
    serve(board, "tftp", raw, name="uImage")
    before = marker(IMAGE_DEVICES["kernel"])
    done = update(board, "-tftp", "127.0.0.1", "uImage", "-d", "-w")
    assert done.returncode == 255, done.stdout
    assert "single-image mode (-d) refused" in done.stdout
    with open("/var/runtime/log/update_last.json") as f:
        last = json.load(f)
    assert (last["state"], last["result"], last["percent"]) == ("failed", -1, 101)
    assert last["message"].startswith("single-image mode (-d) refused"), last
    assert not os.path.exists("/tmp/uImage")
    assert mtd_read(IMAGE_DEVICES["kernel"], 0, PAGE) == before
    assert board.tool_calls() == []
    assert rates() == [101]
    assert_no_reboot(board)


@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
def test_updater_without_keys_installs_signed_and_unsigned(board, updater, images, tmp_path, signed):
    package = make_package(tmp_path / "Program.bin", {**images, "updater": updater})
    serve(board, "tftp", sign(package, "c") if signed else package)
    done = update(board, "-tftp", "127.0.0.1", "all")
    assert done.returncode == 0, done.stdout + done.stderr
    for name, path in images.items():
        assert holds(IMAGE_DEVICES[name], path), name
    log = update_log()
    assert log.count("package signatures: not required (no trusted key built in)") == 2
    assert "package signature" not in log.replace("package signatures: not required", "")
    assert_reboot(board)


@pytest.fixture
def no_floor():
    """The device keeps no rollback floor before and after the test."""
    if os.path.exists(FLOOR_FILE):
        os.unlink(FLOOR_FILE)
    yield
    if os.path.exists(FLOOR_FILE):
        os.unlink(FLOOR_FILE)


def _signed_at(images, tmp_path, pub, updater, floor=None):
    return sign(make_package(tmp_path / ("%s.bin" % pub), {**images, "updater": updater}, pub=pub), "a", floor)


# The device is at B1016P05: a keyed updater never goes back, forced or
# not, and a 'T' gets no pass.
ROLLBACKS = [("B1016P04", ["-f"]), ("B1016P04T", []), ("B1016P04", []), ("B1016P04T", ["-f"])]


@pytest.mark.parametrize("handover", [False, True], ids=["run", "hand-over"])
@pytest.mark.parametrize("pub, force", ROLLBACKS, ids=["%s%s" % (p, "".join(f)) for p, f in ROLLBACKS])
def test_keyed_updater_refuses_an_older_signed_package(board, signed_updater, no_floor, rates, images, tmp_path,
                                                       pub, force, handover):
    serve(board, "tftp", _signed_at(images, tmp_path, pub, SIGNED_UPDATER))
    before = {dev: marker(dev) for dev in (IMAGE_DEVICES["kernel"], IMAGE_DEVICES["program"], IMAGE_DEVICES["web"])}
    words = ["Program.bin"] if handover else []
    done = update(board, "-tftp", "127.0.0.1", "all", *words, *force)
    assert done.returncode == 256 - 2, done.stdout
    assert "a device with trusted keys does not go back" in done.stdout
    for dev, data in before.items():
        assert mtd_read(dev, 0, PAGE) == data, dev
    assert board.tool_calls() == [] and launches() == []
    assert rates() == [101]


def test_keyed_updater_reinstalls_its_version_and_keeps_the_floor(board, signed_updater, no_floor, images,
                                                                  tmp_path):
    # The same version installs again, and its floor is kept.
    serve(board, "tftp", _signed_at(images, tmp_path, "B1016P05", SIGNED_UPDATER, floor="B1016P05"))
    done = update(board, "-tftp", "127.0.0.1", "all")
    assert done.returncode == 0, done.stdout + done.stderr
    for name, path in images.items():
        assert holds(IMAGE_DEVICES[name], path), name
    assert open(FLOOR_FILE).read() == "B1016P05\n"
    assert_reboot(board)


def test_floor_forbids_a_lower_package_even_forced(board, signed_updater, no_floor, rates, images, tmp_path):
    with open(FLOOR_FILE, "w") as kept:
        kept.write("B1016P07\n")
    serve(board, "tftp", _signed_at(images, tmp_path, "B1016P06", SIGNED_UPDATER))
    before = marker(IMAGE_DEVICES["kernel"])
    done = update(board, "-tftp", "127.0.0.1", "all", "-f")
    assert done.returncode == 256 - 2, done.stdout
    assert "package version B1016P06 is below the device's rollback floor B1016P07: refused" in done.stdout
    assert mtd_read(IMAGE_DEVICES["kernel"], 0, PAGE) == before
    assert board.tool_calls() == [] and launches() == []
    assert rates() == [101]


def test_lab_build_installs_the_downgrade(board, updater, no_floor, images, tmp_path):
    if not os.path.isfile(LAB_UPDATER):
        pytest.fail("no lab updater at %s: run scripts/signed-build" % LAB_UPDATER)
    shutil.copy(LAB_UPDATER, updater)
    try:
        serve(board, "tftp", _signed_at(images, tmp_path, "B1016P04", LAB_UPDATER))
        done = update(board, "-tftp", "127.0.0.1", "all", "-f")
        assert done.returncode == 0, done.stdout + done.stderr
        for name, path in images.items():
            assert holds(IMAGE_DEVICES[name], path), name
        assert "lab build (UPDATE_ALLOW_DOWNGRADE): -f and 'T' versions may go back" in update_log()
        assert_reboot(board)
    finally:
        shutil.copy(PLAIN_UPDATER, updater)


@pytest.mark.parametrize("signer, accepted", [("a", True), (None, False), ("c", False)],
                         ids=["signed", "unsigned", "foreign-key"])
def test_pkgtool_check_answers_for_the_keyed_updater(board, signed_updater, package, signer, accepted):
    """pkgtool check --updater reads the keys out of the keyed updater and
    gives the verdict that updater gives."""
    if signer is not None:
        sign(package, signer)
    done = subprocess.run([PKGTOOL, "check", "--json", str(package), "--board", BOARD_TYPE, "--from", "B1016P05",
                           "--updater", SIGNED_UPDATER, "--cpu", platform.machine()],
                          capture_output=True, text=True, timeout=120)
    answer = json.loads(done.stdout)
    assert (done.returncode == 0, answer["accepted"]) == (accepted, accepted), done.stdout + done.stderr
    assert answer["checks"]["signature"]["ok"] is accepted
    serve(board, "tftp", package)
    ran = update(board, "-tftp", "127.0.0.1", "all")
    assert (ran.returncode == 0) is accepted, ran.stdout
    if not accepted:
        assert ran.returncode == 256 - 4 and REFUSED in ran.stdout
