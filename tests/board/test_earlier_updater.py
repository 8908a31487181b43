"""Hand-overs between this updater and one of the kind every package in the
field carries (tests/CMakeLists.txt, earlier_update): that one takes itself
for "already in RAM" only when it runs as /tmp/memupdate or /tmp/busybox,
counts the processes named "update" with pidof, whoever runs them, and holds
no run lock. Either way round, the package's updater runs in place from
/tmp/busybox and the update ends as it would between two of a kind."""
import os
import shutil

import pytest

from boardconst import IMAGE_DEVICES, UPDATER
from boardtest import holds, launches, make_package, program_path, run_names, serve, update


@pytest.fixture
def earlier():
    return program_path("earlier_update")


@pytest.fixture
def installed(request, updater, earlier):
    """The installed updater of the case: this build, or the earlier kind
    put in its place for the test (the session's installed updater comes
    back after it)."""
    if request.param == "earlier":
        shutil.copy(earlier, updater)
    yield request.param
    shutil.copy(UPDATER, updater)


def package_updater(installed, earlier):
    """The package's updater: the other kind."""
    return UPDATER if installed == "earlier" else earlier


@pytest.mark.parametrize("installed", ["this", "earlier"], indirect=True)
@pytest.mark.parametrize("words, launched", [
    (["all"], ["'all'"]),
    (["uImage", "program"], ["'uImage'", "'program'"]),
], ids=["one-pass", "two-passes"])
def test_hand_over_between_the_kinds(board, installed, updater, earlier, images, tmp_path, words, launched):
    package = make_package(tmp_path / "Program.bin", {**images, "updater": package_updater(installed, earlier)})
    serve(board, "tftp", package)
    done = update(board, "-tftp", "127.0.0.1", *words, "-w")
    assert done.returncode == 0, done.stdout
    assert "Update is running, please wait." not in done.stdout
    assert launches() == ["chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp/' %s '-w' -loop" % word
                          for word in launched]
    written = ["kernel", "program", "web"] if words == ["all"] else ["kernel", "program"]
    assert all(holds(IMAGE_DEVICES[name], images[name]) for name in written)
    assert run_names() == [] and not os.path.exists("/tmp/Program.bin")


@pytest.mark.parametrize("installed", ["this", "earlier"], indirect=True)
def test_hand_over_run_reaches_the_package_updater_in_place(board, installed, updater, earlier, images, tmp_path):
    """A word the installed updater does not know hands the whole run over;
    the package's updater runs from /tmp/busybox without a copy of its own
    and without counting the installed one as a second updater. It knows the
    word no better, so the chain ends there, as between two of a kind."""
    serve(board, "tftp", make_package(tmp_path / "Program.bin",
                                      {**images, "updater": package_updater(installed, earlier)}))
    done = update(board, "-tftp", "127.0.0.1", "all", "Program.bin")
    assert done.returncode == 255
    assert "Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update -local '/tmp/' 'all' 'Program.bin' " \
           "-loop) failed" in done.stdout
    assert "RelocateUpdate failed." in done.stdout
    assert "Update is running, please wait." not in done.stdout
    assert not os.path.exists("/tmp/memupdate")
