"""Two update requests at once: two updaters started together, and a copy
of the updater under another name started beside the first. One run
updates the device; the other says "Update is running, please wait." and
changes nothing. Data is lost when a run asks for a reboot while the other
is still writing flash."""
import os
import shutil
import threading
import time

import pytest

from boardctl import BIN_DIR
from faultlib import ENV_COPIES, Firmware, Tally, env_state, expect, fresh_board, record_row, run_update

REQUEST = ["-tftp", "127.0.0.1", "all", "-w"]
WROTE = ("kernel", "root fs", "web")
BUSY = "Update is running, please wait."


def pair(board, first, second, gap):
    """Starts the two programs gap seconds apart; returns their runs."""
    runs = {}

    def start(name, program):
        runs[name] = run_update(board, REQUEST, program=program, record_rates=False)
    threads = [threading.Thread(target=start, args=("first", first))]
    threads[0].start()
    time.sleep(gap)
    threads.append(threading.Thread(target=start, args=("second", second)))
    threads[1].start()
    for thread in threads:
        thread.join()
    return runs["first"], runs["second"]


def judge_pair(board, fw, runs):
    states = fw.partition_states()
    envs = {dev: env_state(dev) for dev in ENV_COPIES}
    done = all(states[p] == "new" for p in WROTE) and all(s == "kept" for s in envs.values())
    succeeded = [r for r in runs if r.status == 0]
    refused = [r for r in runs if r.status != 0 and BUSY in r.output]
    writes = [c["start"] for c in board.tool_calls() if c["tool"].startswith("nandwrite")]
    # A reboot asked for while flash was still being written.
    lost = any(ns < max(writes) for r in runs for ns in r.reboots) if writes else False
    note = "statuses %s, partitions %s, env %s, refused %d" % ([r.status for r in runs], states, envs, len(refused))
    if succeeded and not done:
        return "lied", lost, note
    if len(succeeded) == 1 and len(refused) == 1 and done:
        return "success", lost, note
    if not succeeded:
        return "honest", lost, note
    return "lied", lost, note  # a run that did not write said success, or both did


@pytest.mark.parametrize("fault, other, gap", [
    ("two updaters started together", "update", 0.1),
    ("a second updater under another name", "fwupgrade", 0.5),
], ids=["same-name", "other-name"])
def test_two_updaters_at_once(request, updater, long_run, tmp_path, fault, other, gap):
    for mark in expect("run-lock"):
        request.node.add_marker(mark)
    if other != "update":
        shutil.copy(updater, os.path.join(BIN_DIR, other))
    fw = Firmware(str(tmp_path), updater)
    tally = Tally(fault)
    for _ in range(14 if long_run else 2):
        board = fresh_board()
        fw.install_old(board)
        fw.serve(board)
        tally.add(*judge_pair(board, fw, pair(board, "update", other, gap)))
    if other != "update":
        os.unlink(os.path.join(BIN_DIR, other))
    record_row(request, tally, "success")
