"""sim/board test over several boards side by side (--boards N): every board
runs a share of the selected scenarios (tests/support/boardplugin.py splits
them: whole test files, a long file cut into runs of consecutive scenarios,
balanced by the seconds each scenario took on earlier runs). Each board's
output goes to its log; a board that ends says so in one line, and a board
that failed shows its failures and short summary, under its name. The exit
status is 0 only when every board passed."""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import boardconst  # noqa: E402 (sim/board puts sim/guest on the path)

SIM = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(SIM)
BOARD_CPUS = int(os.environ.get("BOARD_CPUS", "2"))
EXIT_NO_TESTS = 5  # pytest's status for a selection without scenarios


def cores():
    return len(os.sched_getaffinity(0))


def test_files(pytest_args):
    """The test files the pytest arguments name (a folder: its test_*.py; none
    named: tests/board's)."""
    paths = [arg.split("::")[0] for arg in pytest_args
             if not arg.startswith("-") and os.path.exists(arg.split("::")[0])]
    files = set()
    for path in paths or [os.path.join(REPO, "tests", "board")]:
        if os.path.isdir(path):
            files.update(glob.glob(os.path.join(path, "**", "test_*.py"), recursive=True))
        else:
            files.add(os.path.abspath(path))
    return files


def default_boards(pytest_args):
    """BOARD_TEST_BOARDS, else one board per BOARD_CPUS cores, no more than
    the test files selected."""
    if os.environ.get("BOARD_TEST_BOARDS"):
        return max(1, int(os.environ["BOARD_TEST_BOARDS"]))
    return max(1, min(cores() // BOARD_CPUS, len(test_files(pytest_args))))


def times_file(arch):
    """The seconds every scenario took on its latest run here (JSON by test
    id)."""
    return os.path.join(boardconst.board_out(arch), "test-times.json")


# The seconds of every board scenario on one run of the ARMv7 board, kept
# with the suite: a fresh clone's first run is balanced by them (a record of
# this machine's own runs, times_file, wins).
KEPT_TIMES = os.path.join(REPO, "tests", "board", "scenario-seconds.json")


def _junit_option(pytest_args):
    """(pytest_args without --junitxml, its path or None)."""
    rest, path = [], None
    words = iter(pytest_args)
    for word in words:
        if word.startswith("--junitxml=") or word.startswith("--junit-xml="):
            path = word.split("=", 1)[1]
        elif word in ("--junitxml", "--junit-xml"):
            path = next(words, None)
        else:
            rest.append(word)
    return rest, path


def merge_junit(parts, path):
    """One JUnit file of every board's test suite."""
    merged = ElementTree.Element("testsuites")
    for part in parts:
        try:
            root = ElementTree.parse(part).getroot()
        except (OSError, ElementTree.ParseError):
            continue
        merged.extend(root.findall("testsuite") if root.tag == "testsuites" else [root])
    ElementTree.ElementTree(merged).write(path, encoding="utf-8", xml_declaration=True)


def merge_times(arch, parts):
    """Updates the record of scenario times with this run's."""
    path = times_file(arch)
    known = {}
    if os.path.exists(path):
        try:
            with open(path) as f:
                known = json.load(f)
        except (OSError, ValueError):
            known = {}
    for part in parts:
        try:
            with open(part) as f:
                known.update(json.load(f))
        except (OSError, ValueError):
            continue
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w") as f:
        json.dump(known, f, indent=0, sort_keys=True)
    os.replace(path + ".new", path)


SUMMARY = re.compile(r"^=+ (.*\bin [0-9.]+s.*) =+$")


def summary_line(log):
    """pytest's last line ("3 failed, 40 passed in 312.05s"), or None."""
    found = None
    with open(log, errors="replace") as f:
        for line in f:
            m = SUMMARY.match(line.strip())
            if m:
                found = m.group(1)
    return found


def failure_report(log, tail=40):
    """What a failed board shows: its failures, errors and short summary
    sections, else (a board that did not end its run) the end of its log."""
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if re.match(r"^=+ (FAILURES|ERRORS|short test summary info) =+$", line):
            return lines[i:]
    return lines[-tail:]


def counts(summaries):
    """The summed counts of pytest's summaries, "270 passed, 3 failed"."""
    total = {}
    for text in summaries:
        for number, kind in re.findall(r"(\d+) (\w+)", text.split(" in ")[0]):
            if kind != "deselected":  # the other boards' scenarios
                total[kind] = total.get(kind, 0) + int(number)
    return ", ".join("%d %s" % (n, kind) for kind, n in sorted(total.items(), key=lambda kv: -kv[1]))


def prune_logs(folder, keep=10):
    """Removes all but the latest `keep` runs' logs."""
    runs = sorted(glob.glob(os.path.join(folder, "[0-9]*-*")))
    for old in runs[:max(0, len(runs) - keep)]:
        shutil.rmtree(old, ignore_errors=True)


def child_dies_with_parent():
    PR_SET_PDEATHSIG = 1
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def run(args, boards):
    """Runs args.command (pytest's arguments) over `boards` boards at once;
    returns the exit status."""
    import boardbuild  # the board is built once, before the boards start
    boardbuild.build_all(args.arch)
    pytest_args, junit = _junit_option(args.command)
    logs = os.path.join(boardconst.board_out("host"), "test-logs", time.strftime("%Y%m%d-%H%M%S-") + str(os.getpid()))
    prune_logs(os.path.dirname(logs))
    os.makedirs(logs)
    started = time.monotonic()
    print("board test: %d boards side by side, logs in %s" % (boards, logs), flush=True)
    running = {}
    for i in range(1, boards + 1):
        command = [sys.executable, os.path.join(SIM, "board"), "test", "--arch", args.arch, "--boards", "1",
                   "--export", logs]
        for path in args.export:
            command += ["--export", path]
        if args.board:
            command += ["--board", args.board]
        if args.timeout is not None:
            command += ["--timeout", str(args.timeout)]
        if args.verbose:
            command += ["--verbose"]
        # OPTION=VALUE: a value of its own would pass for a test path while
        # pytest looks for the suite's conftest, which defines the option.
        command += ["--"] + pytest_args + [
            "--board-share=%d/%d" % (i, boards), "--board-times=" + KEPT_TIMES,
            "--board-times=" + times_file(args.arch),
            "--board-times-out=" + os.path.join(logs, "times-%d.json" % i),
            "--junitxml=" + os.path.join(logs, "junit-%d.xml" % i)]
        log = open(os.path.join(logs, "board-%d.log" % i), "w")
        running[i] = (subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       preexec_fn=child_dies_with_parent), log)
    statuses, summaries, failed = {}, [], []
    try:
        while running:
            time.sleep(0.5)
            for i, (proc, log) in list(running.items()):
                if proc.poll() is None:
                    continue
                del running[i]
                log.close()
                statuses[i] = proc.returncode
                summary = summary_line(log.name)
                summaries += [summary] if summary else []
                print("board %d/%d: exit %d after %d s (%s)" % (
                    i, boards, proc.returncode, time.monotonic() - started, summary or "no summary"), flush=True)
                if proc.returncode not in (0, EXIT_NO_TESTS):
                    failed.append(i)
    finally:
        for proc, log in running.values():
            proc.terminate()
        for proc, log in running.values():
            proc.wait()
            log.close()
    for i in failed:
        print("\n======== board %d/%d failed (exit %d), %s" % (i, boards, statuses[i],
                                                           os.path.join(logs, "board-%d.log" % i)))
        print("\n".join(failure_report(os.path.join(logs, "board-%d.log" % i))))
    merge_times(args.arch, sorted(glob.glob(os.path.join(logs, "times-*.json"))))
    if junit:
        merge_junit(sorted(glob.glob(os.path.join(logs, "junit-*.xml"))), junit)
    print("\nboard test: %d boards, %s in %d s%s" % (
        boards, counts(summaries) or "no scenarios", time.monotonic() - started,
        "; failed: " + ", ".join("board %d" % i for i in failed) if failed else ""), flush=True)
    # The closing line of the whole suite, as one board's pytest would end.
    total = dict((kind, int(n)) for n, kind in (part.split(" ", 1) for part in counts(summaries).split(", ") if part))
    print("boards: %d passed, %d failed" % (total.get("passed", 0), total.get("failed", 0) + total.get("error", 0)
                                           + total.get("errors", 0)), flush=True)
    if failed:
        return max(statuses[i] for i in failed)
    return 0 if any(status == 0 for status in statuses.values()) else EXIT_NO_TESTS
