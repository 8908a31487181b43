"""Fixtures of the board suite; the suite runs inside the simulated board
(sim/board test). Every test starts from a fresh device state (fixture
`board` of tests/support/boardplugin.py): erased flash, the session's board
description (sim/board test --board FILE, else the defaults) changed by the
test's `board` marker, a fresh nvram store, empty tool log, server folders,
logs and /tmp. The helpers the tests share are in boardtest.py. See
"Writing board tests" in sim/README.md."""

import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
# The board reset (`board`), the updater under test (`updater`) and the
# check that the suite runs inside the board, shared with tests/faults.
pytest_plugins = ["boardplugin"]
pytest.register_assert_rewrite("boardplugin")  # imported here, before pytest loads it

from boardplugin import REPO  # noqa: E402 (puts sim/guest and tests/board on the path)
from boardconst import PAGE_SIZE  # noqa: E402
from boardtest import RateRecord, image  # noqa: E402


@pytest.fixture
def rates():
    """The progress values the test's runs publish: rates() lists them in
    order (tests/board/programs/rate_record.cpp)."""
    record = RateRecord()
    yield record.values
    record.stop()


@pytest.fixture
def images(tmp_path):
    """Kernel, program and web images of random bytes (whole pages), by
    their image names in a package (boardconst.IMAGE_DEVICES)."""
    return {"kernel": image(tmp_path, "uImage.bin", 40 * PAGE_SIZE),
            "program": image(tmp_path, "program.img", 150 * PAGE_SIZE),
            "web": image(tmp_path, "activex.img", 20 * PAGE_SIZE)}


@pytest.fixture
def log_file(tmp_path):
    """A log stream for an entry program's --log."""
    return str(tmp_path / "update.log")


_REAL_BUSYBOX = "/usr/local/lib/board/busybox"


@pytest.fixture(scope="session")
def system_busybox(updater):
    """/bin/busybox of the board carries the flash applets of the installed
    updater, as the device's busybox does (sim/guest/system-busybox); every
    other applet stays the real busybox's. Installed once, for the rest of
    the session."""
    if not os.path.exists(_REAL_BUSYBOX):
        os.makedirs(os.path.dirname(_REAL_BUSYBOX), exist_ok=True)
        shutil.copy("/bin/busybox", _REAL_BUSYBOX)
        shutil.copy(os.path.join(REPO, "sim", "guest", "system-busybox"), "/bin/busybox")
    return "/bin/busybox"


