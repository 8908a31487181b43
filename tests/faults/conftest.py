"""The fault suite: updates of the simulated board under power cuts, worn
NAND, failing servers, a full /tmp, a real web server and a second updater.
Runs inside the board:

    sim/board test tests/faults                     the short run
    sim/board test tests/faults --long --points N   the long run (scripts/faults)

Every test is one row of the table printed at the end: fault, tries, honest
failures, successes, failures reported as success, data lost."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The board reset (`board`), the updater under test (`updater`) and the
# check that the suite runs inside the board, shared with tests/board.
pytest_plugins = ["boardplugin"]

import faulttable  # noqa: E402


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


@pytest.fixture(scope="session")
def long_run(request):
    return request.config.getoption("--long")


def pytest_terminal_summary(terminalreporter, config):
    if config.getoption("--results") or not os.path.exists(config.fault_results):
        return
    terminalreporter.section("fault table")
    for line in faulttable.table(faulttable.read_rows([config.fault_results])):
        terminalreporter.write_line(line)
