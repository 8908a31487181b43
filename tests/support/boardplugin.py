"""The pytest plugin of the suites that run inside the simulated board
(tests/board and tests/faults, each naming it in its conftest.py): the
checkout's modules on the import path (sim/guest, tests/board), the check
that the suite runs inside the board, the board reset before every test,
the updater under test, and the share of the scenarios one board runs when
sim/board test spreads them over several boards (sim/boardshare.py)."""
import json
import math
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


def pytest_addoption(parser):
    group = parser.getgroup("board", "boards side by side (sim/board test --boards N)")
    group.addoption("--board-share", metavar="I/N", default=None,
                    help="run only the I-th of N balanced shares of the selected scenarios")
    group.addoption("--board-times", metavar="FILE", action="append", default=[],
                    help="the seconds each scenario took before (JSON, by test id), to balance the shares "
                         "(may be repeated: a later file's times win)")
    group.addoption("--board-times-out", metavar="FILE", default=None,
                    help="write the seconds each scenario of this run took (JSON, by test id)")


def _runs(entries, count):
    """(index, item, seconds) entries cut into `count` runs of consecutive
    entries of about equal time."""
    total = sum(e[2] for e in entries)
    runs, run, spent = [], [], 0.0
    for entry in entries:
        if run and len(runs) < count - 1 and spent + entry[2] / 2 > total * (len(runs) + 1) / count:
            runs.append(run)
            run = []
        run.append(entry)
        spent += entry[2]
    return runs + [run]


def split_shares(items, count, seconds):
    """The items in `count` shares of about equal time (seconds(item)): whole
    test files, the longest first, each to the share with the least so far;
    a file longer than half a share is first cut into runs of consecutive
    items of about half a share at most (pieces that small keep the longest
    share near its due). Every share keeps its items in their collected
    order, so a file's scenarios run in the order they do on one board."""
    files = {}
    for index, item in enumerate(items):
        files.setdefault(item.nodeid.split("::")[0], []).append((index, item, seconds(item)))
    due = sum(e[2] for entries in files.values() for e in entries) / count
    pieces = []
    for entries in files.values():
        total = sum(e[2] for e in entries)
        cuts = min(len(entries), math.ceil(2 * total / due - 1e-9)) if due > 0 else 1
        pieces += [(run, sum(e[2] for e in run)) for run in _runs(entries, max(1, cuts))]
    shares = [[] for _ in range(count)]
    loads = [0.0] * count
    for piece, total in sorted(pieces, key=lambda p: (-p[1], p[0][0][0])):
        lightest = loads.index(min(loads))
        shares[lightest].extend(piece)
        loads[lightest] += total
    return [[item for _, item, _ in sorted(share, key=lambda e: e[0])] for share in shares]


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """--board-share I/N: keeps the I-th share (after -k and -m chose)."""
    share = config.getoption("--board-share")
    if not share:
        return
    index, count = (int(word) for word in share.split("/"))
    known = {}
    for path in config.getoption("--board-times"):
        if os.path.exists(path):
            with open(path) as f:
                known.update(json.load(f))
    # A scenario not timed yet counts as the median of those that were.
    timed = sorted(known[item.nodeid] for item in items if item.nodeid in known)
    usual = timed[len(timed) // 2] if timed else 1.0
    mine = split_shares(items, count, lambda item: known.get(item.nodeid, usual))[index - 1]
    kept = set(mine)
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = mine
    config.board_share_files = sorted({item.nodeid.split("::")[0] for item in mine})


def pytest_report_collectionfinish(config, items):
    if config.getoption("--board-share"):
        return "board share %s: %d scenarios of %s" % (
            config.getoption("--board-share"), len(items), ", ".join(getattr(config, "board_share_files", [])) or "none")
    return None


_TIMES = {}


def pytest_runtest_logreport(report):
    _TIMES[report.nodeid] = _TIMES.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session):
    path = session.config.getoption("--board-times-out")
    if path:
        with open(path, "w") as f:
            json.dump(_TIMES, f, indent=0, sort_keys=True)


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
