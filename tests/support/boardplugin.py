"""The pytest plugin of the suites that run inside the simulated board
(tests/board and tests/faults, each naming it in its conftest.py): the
checkout's modules on the import path (sim/guest, tests/board), the check
that the suite runs inside the board, the board reset before every test and
the updater under test."""
import os
import shutil
import sys

import pytest

REPO = os.environ.get("BOARD_REPO") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "sim", "guest"))
sys.path.insert(0, os.path.join(REPO, "tests", "board"))  # boardtest, the helpers of both suites
import boardconst  # noqa: E402
import boardctl  # noqa: E402
import boarddesc  # noqa: E402

BOARD = boardctl.Board()
_RUN_DESCRIPTION = os.path.join(os.environ.get("BOARD_RUN", "/nonexistent"), "board")
# The description of the session: sim/board test --board FILE, else the defaults.
SESSION_DESCRIPTION = boarddesc.read_description(
    _RUN_DESCRIPTION if os.path.exists(_RUN_DESCRIPTION) else None)


def fresh_board(keys=None, base=None):
    """The board reset to a fresh device state: erased flash, the session's
    description changed by `keys` (file names relative to `base`), a fresh
    nvram store, empty tool log, server folders, logs and /tmp."""
    BOARD.reset(boarddesc.changed_description(SESSION_DESCRIPTION, keys or {}, base=base))
    return BOARD


def pytest_configure(config):
    config.addinivalue_line("markers", "board(**keys): board description keys for this test (as in a description file)")
    if not os.path.isdir(boardctl.CONTROL):
        suite = os.path.relpath(str(config.rootpath), REPO)
        command = "sim/board test" + ("" if suite == os.path.join("tests", "board") else " " + suite)
        pytest.exit("%s runs inside the simulated board: use %s" % (suite, command), returncode=2)


@pytest.fixture(scope="session", autouse=True)
def _servers_started():
    BOARD.wait_for_servers()


@pytest.fixture(autouse=True)
def board(request):
    """The board (boardctl.Board), reset for this test. Keys of a
    @pytest.mark.board(key="value", ...) marker change the description
    (file names relative to the test's folder)."""
    marker = request.node.get_closest_marker("board")
    yield fresh_board(marker.kwargs if marker else {}, base=os.path.dirname(str(request.node.fspath)))
    BOARD.stop_leftovers()


@pytest.fixture(scope="session")
def updater():
    """Path of the updater installed on the board as /opt/board/bin/update
    (on PATH, so `update ...` runs it under its own name)."""
    source = boardconst.UPDATER
    if not os.path.isfile(source):
        pytest.fail("no updater at %s: build it first (cmake --preset host && cmake --build --preset host)"
                    % source)
    target = os.path.join(boardctl.BIN_DIR, "update")
    shutil.copy(source, target)
    return target
