"""Power cuts: the process tree of a full update (all firmware and the boot
loader, with the boot environment re-sealed) is killed at once at one of its
numbered steps (sim/tools/killpoint.cpp: erases and writes of the flash,
program starts, files made in /tmp). After the kill the flash is read as it
was left; then, as after a power cut, /tmp and the logs are emptied and the
update is run again: every partition must hold its new image and both
environment copies their variables. Data is lost when a partition is
neither old nor new after the second run, or a copy lost its variables."""
import os

import pytest

from faultlib import (ENV_COPIES, REQUEST, Firmware, Tally, env_state, expect, fresh_board, judge, power_cut,
                      record_row, run_update)

STEPS = "/var/tmp/killpoint-steps"
KILL_LOG = "/var/tmp/killpoint-kill"
WROTE = ("boot loader", "kernel", "root fs", "web")


def read_steps(path):
    """[(number, kind, pid, path)] of a step file."""
    with open(path) as f:
        return [(int(w[0]), w[1], int(w[2]), w[3]) for w in (line.split() for line in f)]


@pytest.fixture(scope="module")
def recorded(updater, tmp_path_factory):
    """The firmware and the numbered steps of one undisturbed update."""
    board = fresh_board()
    fw = Firmware(str(tmp_path_factory.mktemp("killed")), updater)
    fw.install_old(board)
    fw.serve(board)
    if os.path.exists(STEPS):
        os.unlink(STEPS)
    run = run_update(board, killpoint=(STEPS, None))
    assert run.status == 0 and fw.partition_states() == {p: "new" for p in WROTE}, run.output[-2000:]
    return fw, read_steps(STEPS)


def env_points(steps, pid=None):
    """Every erase and write of an environment copy (by process pid, or by
    any), and the step after each last one (both copies done)."""
    mine = [s for s in steps if pid is None or s[2] == pid]
    points = [n for n, kind, _, path in mine if path in ENV_COPIES and kind in ("erase", "write")]
    ends = [n + 1 for n, kind, _, path in mine if path == ENV_COPIES[1] and kind == "write"]
    return sorted(set(points + [n for n in ends if n <= len(steps)]))


def spread(numbers, count):
    """count numbers spread evenly over the list."""
    if count <= 0 or not numbers:
        return []
    step = len(numbers) / count
    return sorted(set(numbers[int(step / 2 + i * step)] for i in range(count)))


def shard(points, config):
    first, every = (int(x) for x in config.getoption("--shard").split("/"))
    return points[first - 1::every]


def kill_and_retry(board, fw, point, args=REQUEST, wrote=WROTE, power_off=True):
    """One try: the killed run, the state it left, the second run; returns
    (outcome, lost, note)."""
    fw.install_old(board)
    fw.serve(board)
    killed = run_update(board, args, killpoint=(KILL_LOG, point))
    left = fw.partition_states()
    left_env = {dev: env_state(dev) for dev in ENV_COPIES}
    if power_off:
        power_cut(board)
    second = run_update(board, args)
    states = fw.partition_states()
    envs = {dev: env_state(dev) for dev in ENV_COPIES}
    outcome, lost, note = judge(second, states, envs, wrote)
    # Data lost, as a power cut judges it: a partition neither old nor new,
    # a copy without its variables.
    lost = lost or any(s not in ("old", "new") for s in states.values()) or any(
        s != "kept" for s in envs.values())
    # The killed run must not have claimed success over unwritten flash.
    if killed.said_success and any(left[p] != "new" for p in wrote):
        outcome = "lied"
    note = "kill at step %d (left %s, env %s, progress %s): %s" % (point, left, left_env, killed.progress, note)
    if os.path.exists(KILL_LOG):
        os.unlink(KILL_LOG)
    return outcome, lost, note


def points_of(steps, config, long_run, kind):
    """The kill points of a row: the environment steps (in the short run,
    those of the first process that re-seals), or steps spread over the
    rest of the update (the long run: --points in all, 100 by default)."""
    env = env_points(steps)
    if kind == "env":
        first = next(pid for _, _, pid, path in steps if path in ENV_COPIES)
        return shard(env if long_run else env_points(steps, first), config)
    others = [n for n, _, _, _ in steps if n not in env]
    count = max((config.getoption("--points") or 100) - len(env), 1) if long_run else 2
    return shard(spread(others, count), config)


@pytest.mark.parametrize("kind, fault, mends", [
    ("env", "killed: at each erase and write of the environment copies", ("erased-env",)),
    ("run", "killed: at steps spread over the update", ()),
], ids=["environment", "spread"])
def test_killed_update_then_power_cut(request, board, recorded, long_run, kind, fault, mends):
    for mark in expect(*mends):
        request.node.add_marker(mark)
    fw, steps = recorded
    tally = Tally(fault)
    for point in points_of(steps, request.config, long_run, kind):
        board = fresh_board()
        tally.add(*kill_and_retry(board, fw, point))
    record_row(request, tally, "success")


MULTI_PASS = ["-tftp", "127.0.0.1", "uImage", "program", "-w"]


@pytest.mark.parametrize("count", [3])
def test_killed_without_power_cut_then_run_again(request, board, updater, long_run, tmp_path, count):
    """The updater is killed but the device stays up (/tmp kept): what the
    killed run left behind must not decide the next run of several passes."""
    for mark in expect("leftovers"):
        request.node.add_marker(mark)
    fw = Firmware(str(tmp_path), updater)
    fw.install_old(board)
    fw.serve(board)
    steps_file = str(tmp_path / "steps")
    run = run_update(board, MULTI_PASS, killpoint=(steps_file, None))
    assert run.status == 0, run.output[-2000:]
    steps = [n for n, _, _, _ in read_steps(steps_file)]
    total = (request.config.getoption("--points") or 100) // 3 if long_run else count
    tally = Tally("killed: /tmp kept, run again (two passes)")
    for point in shard(spread(steps, total), request.config):
        board = fresh_board()
        tally.add(*kill_and_retry(board, fw, point, MULTI_PASS, ("kernel", "root fs"), power_off=False))
    record_row(request, tally, "success")
