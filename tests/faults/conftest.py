"""The fault suite: updates of the simulated board under power cuts, worn
NAND, failing servers, a full /tmp, a real web server and a second updater.
Runs inside the board:

    sim/board test tests/faults                     the short run
    sim/board test tests/faults --long --points N   the long run (scripts/faults)

Every test is one row of the table printed at the end: fault, tries, honest
failures, successes, failures reported as success, data lost."""
import json
import os
import shutil
import sys

import pytest

REPO = os.environ.get("BOARD_REPO") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "sim", "guest"))
sys.path.insert(0, os.path.join(REPO, "tests", "board"))  # boardtest, the board tests' helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardconst  # noqa: E402
import boardctl  # noqa: E402

if not os.path.isdir(boardctl.CONTROL):
    pytest.exit("tests/faults runs inside the simulated board: use sim/board test tests/faults", returncode=2)

import faultlib  # noqa: E402


def pytest_addoption(parser):
    group = parser.getgroup("faults")
    group.addoption("--long", action="store_true", help="every row, with many tries (scripts/faults)")
    group.addoption("--points", type=int, default=None, help="kill points of a full update (long run: 100)")
    group.addoption("--results", default=None, help="file the rows are appended to (JSON lines)")
    group.addoption("--shard", default="1/1", help="I/K: this board takes every K-th kill point from the I-th")


def pytest_configure(config):
    config.addinivalue_line("markers", "long: a row of the long run only")
    config.fault_results = config.getoption("--results") or "/var/tmp/fault-results.jsonl"
    if os.path.exists(config.fault_results) and not config.getoption("--results"):
        os.unlink(config.fault_results)


def pytest_collection_modifyitems(config, items):
    if config.getoption("--long"):
        return
    for item in items:
        if item.get_closest_marker("long"):
            item.add_marker(pytest.mark.skip(reason="long run only (scripts/faults)"))


@pytest.fixture(scope="session", autouse=True)
def _servers_started():
    faultlib.BOARD.wait_for_servers()


@pytest.fixture(autouse=True)
def board():
    """The board, reset to a fresh device state for this test."""
    yield faultlib.fresh_board()
    faultlib.BOARD.stop_leftovers()


@pytest.fixture(scope="session")
def updater():
    """The updater under test, installed as /opt/board/bin/update."""
    source = boardconst.UPDATER
    if not os.path.isfile(source):
        pytest.fail("no updater at %s: build it first" % source)
    target = os.path.join(boardctl.BIN_DIR, "update")
    shutil.copy(source, target)
    return target


@pytest.fixture(scope="session")
def long_run(request):
    return request.config.getoption("--long")


def table(rows):
    """The table of the rows, as text."""
    head = ("fault", "tries", "honest failures", "successes", "failures reported as success", "data lost")
    lines = [[r["fault"], r["tries"], r["honest"], r["success"], r["lied"], r["lost"]] for r in rows]
    widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]
    out = ["  ".join(str(x).ljust(w) if i == 0 else str(x).rjust(w) for i, (x, w) in enumerate(zip(line, widths)))
           for line in [head] + lines]
    for r in rows:
        if r.get("pending"):
            out.append("expected to fail: %s: %s" % (r["fault"], r["pending"]))
    return "\n".join(out)


def pytest_terminal_summary(terminalreporter, config):
    if config.getoption("--results") or not os.path.exists(config.fault_results):
        return
    with open(config.fault_results) as f:
        rows = [json.loads(line) for line in f]
    terminalreporter.section("fault table")
    terminalreporter.write_line(table(rows))
