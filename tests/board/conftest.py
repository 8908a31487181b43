"""Fixtures of the board suite; the suite runs inside the simulated board
(sim/board test). Every test starts from a fresh device state: erased flash,
the session's board description (sim/board test --board FILE, else the
defaults) changed by the test's `board` marker, a fresh nvram store, empty
tool log, server folders, logs and /tmp. See sim/README.md."""

import os
import shutil
import sys

import pytest

REPO = os.environ.get("BOARD_REPO") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "sim", "guest"))
import boardconst  # noqa: E402
import boardctl  # noqa: E402
import boarddesc  # noqa: E402

if not os.path.isdir(boardctl.CONTROL):
    pytest.exit("tests/board runs inside the simulated board: use sim/board test", returncode=2)

_BOARD = boardctl.Board()
_RUN_DESCRIPTION = os.path.join(os.environ.get("BOARD_RUN", "/nonexistent"), "board")
SESSION_DESCRIPTION = boarddesc.read_description(
    _RUN_DESCRIPTION if os.path.exists(_RUN_DESCRIPTION) else None)


@pytest.fixture(scope="session", autouse=True)
def _servers_started():
    _BOARD.wait_for_servers()


@pytest.fixture(autouse=True)
def board(request):
    """The board (boardctl.Board), reset for this test. Keys of a
    @pytest.mark.board(key="value", ...) marker change the description
    (file names relative to the test's folder)."""
    marker = request.node.get_closest_marker("board")
    _BOARD.reset(boarddesc.changed_description(SESSION_DESCRIPTION, marker.kwargs if marker else {},
                                               base=os.path.dirname(str(request.node.fspath))))
    yield _BOARD
    _BOARD.stop_leftovers()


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
