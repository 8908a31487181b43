#!/usr/bin/env python3
"""A full TFTP update on the simulated board: what it does beyond its raw
parts, counted exactly from the guest's tracing, and its time against the
time of its own raw parts.

Run inside the board:  sim/board run -- python3 bench/update_board.py [UPDATE]

UPDATE is the built updater (default: $BOARD_UPDATE, else build/armv7/update or
build/host/update of this checkout, by the board, as for the board tests). The package, made by the board's
package maker (sim/guest/boardpkg.py), is the largest the partitions hold:
kernel 8 MiB, program 60 MiB, web 8 MiB, and the updater.
The run is `update -tftp 127.0.0.1 all`, up to its first reboot request
(the first SIGTERM to process 1, as process 1 recorded it), less the fixed
6 s delay in front of it; the reboot sequence itself is not counted.

Counts (the first figure; exact, the same in every round):
- process starts beyond the raw parts: programs started by the run (kernel
  tracing, sched_process_exec) other than the run itself and its raw parts
  (the busybox tftp fetch, flash_eraseall and nandwrite of the three
  images);
- passes over the package data: bytes read from the package file by the
  run's processes (strace), less what nandwrite reads of the images, over
  the package's size;
- fixed pauses: sleeps (strace) outside the two watches' once-a-second
  polls and other than the 6 s reboot delay, with their total time.

Time (the second figure): the run's time over the time its own raw parts
took in the same run (from exec to exit, kernel tracing); the median of the
rounds. Then the peak resident size (VmHWM) of every process of the
updater is sampled in one more run of the large package and one of a 1 MiB
package; the goal is that the two peaks lie within 1 MiB of each other.
"""
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim", "guest"))
import boardctl  # noqa: E402
from boardconst import UPDATER  # noqa: E402
from boarddesc import read_description  # noqa: E402
from boardpkg import make_package  # noqa: E402

MIB = 1024 * 1024
LARGE = {"kernel": 8 * MIB, "program": 60 * MIB, "web": 8 * MIB}
SMALL = {"kernel": 256 * 1024, "program": 512 * 1024, "web": 256 * 1024}
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
REBOOT_DELAY = 6.0
GOAL_RATIO = 1.2
GOAL_RSS_KIB = 1024
WORK = "/var/tmp/bench"
INSTALLED = os.path.join(boardctl.BIN_DIR, "update")
# The installed updater, its relocated copy and the package's updater (both
# in the run's work folder), and the package's updater of an earlier kind.
UPDATER_EXES = re.compile(r"%s|/tmp/update\.\w{6}/(memupdate|busybox)|/tmp/(memupdate|busybox)" % re.escape(INSTALLED))
PACKAGE_UPDATER = re.compile(r"/tmp/(update\.\w{6}/)?busybox")
REQUEST = ["update", "-tftp", "127.0.0.1", "all"]
TRACING = "/sys/kernel/tracing"
EVENTS = ("sched/sched_process_fork", "sched/sched_process_exec", "sched/sched_process_exit")
STRACE_LOG = "/var/tmp/bench/strace.log"


def find_update():
    path = sys.argv[1] if len(sys.argv) > 1 else UPDATER
    if not os.path.isfile(path):
        sys.exit("update_board: no updater at %s; build the project first" % path)
    return path


def package_of(update, sizes, name):
    """A package of random images of these sizes (by image name) and the
    updater, in WORK."""
    os.makedirs(WORK, exist_ok=True)
    entries = {"updater": update}
    for image, size in sizes.items():
        path = os.path.join(WORK, "%s.%s" % (name, image))
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        entries[image] = path
    return make_package(os.path.join(WORK, name), entries)


def fresh(board, package):
    """A fresh device state with the package on the TFTP server."""
    board.reset(read_description())
    shutil.copy(package, os.path.join(board.server_dir("tftp"), "Program.bin"))


def first_reboot(board, start_ns, proc):
    """Waits for the run to end, then reads the first SIGTERM to process
    1 that it caused."""
    status = proc.wait()
    terms = [ns for ns in board.reboot_requests() if ns > start_ns]
    if not terms:
        sys.exit("update_board: the update ended with %d without a reboot request" % status)
    return terms[0]


# ---- kernel tracing: program starts and their lifetimes ----

def tracing(on):
    if not os.path.isdir(os.path.join(TRACING, "events")):
        subprocess.run(["mount", "-t", "tracefs", "nodev", TRACING], check=True)

    def put(name, text):
        with open(os.path.join(TRACING, name), "w") as f:
            f.write(text)
    if on:
        put("tracing_on", "0")
        put("trace_clock", "mono")
        put("buffer_size_kb", "8192")
        put("trace", "")
        for event in EVENTS:
            put("events/%s/enable" % event, "1")
        put("tracing_on", "1")
    else:
        put("tracing_on", "0")
        for event in EVENTS:
            put("events/%s/enable" % event, "0")
        with open(os.path.join(TRACING, "trace")) as f:
            return f.read()


EVENT_LINE = re.compile(r"^\s*\S+-(\d+)\s+\[\d+\]\s+\S+\s+([0-9.]+): (\w+): (.*)$")


def processes(trace, root):
    """({pid: {"exe", "start", "end", "parent"}} of the programs started in
    root's tree (root's own start included), times in seconds; {pid or
    thread id: the one that forked it})."""
    tree, procs = {root}, {}
    parent = {}
    for line in trace.splitlines():
        m = EVENT_LINE.match(line)
        if not m:
            continue
        at, event, fields = float(m.group(2)), m.group(3), dict(re.findall(r"(\w+)=(\S+)", m.group(4)))
        if event == "sched_process_fork" and int(fields["pid"]) in tree:
            tree.add(int(fields["child_pid"]))
            parent[int(fields["child_pid"])] = int(fields["pid"])
        elif event == "sched_process_exec" and int(fields["pid"]) in tree:
            procs[int(fields["pid"])] = {"exe": fields["filename"], "start": at, "end": None,
                                         "parent": parent.get(int(fields["pid"]))}
        elif event == "sched_process_exit" and int(fields["pid"]) in procs:
            procs[int(fields["pid"])]["end"] = at
    return procs, parent


def raw_parts(procs, parent):
    """The pids of the raw parts: the tftp fetch, flash_eraseall (the
    package's updater run as an applet by the package's updater) and
    nandwrite."""
    def under_busybox(pid):
        pid = procs[pid]["parent"]
        while pid is not None:
            if pid in procs and PACKAGE_UPDATER.fullmatch(procs[pid]["exe"]):
                return True
            pid = parent.get(pid)
        return False
    return [pid for pid, p in procs.items() if p["exe"].endswith("/tftp") or p["exe"] == "/usr/sbin/nandwrite" or
            (PACKAGE_UPDATER.fullmatch(p["exe"]) and under_busybox(pid))]


def update_round(board, package):
    """One untraced run (only the kernel's sched events): (seconds,
    seconds of the raw parts, program starts, raw starts)."""
    fresh(board, package)
    tracing(True)
    start = time.monotonic_ns()
    proc = subprocess.Popen(REQUEST, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    term = first_reboot(board, start, proc)
    procs, parent = processes(tracing(False), proc.pid)
    before = {pid: p for pid, p in procs.items() if p["start"] * 1e9 < term}
    raw = raw_parts(before, parent)
    if len(raw) != 7 or any(before[pid]["end"] is None for pid in raw):
        sys.exit("update_board: expected 7 raw parts (tftp, 3 erases, 3 writes), found %s" %
                 sorted(before[pid]["exe"] for pid in raw))
    raw_seconds = sum(before[pid]["end"] - before[pid]["start"] for pid in raw)
    return (term - start) / 1e9 - REBOOT_DELAY, raw_seconds, before, raw


# ---- strace: reads of the package and sleeps ----

SYSCALL = re.compile(r"^(\d+) +([0-9.]+) (\w+)\((.*)\) += (-?\d+)")
UNFINISHED = re.compile(r"^(\d+) +([0-9.]+) (\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +([0-9.]+) <\.\.\. (\w+) resumed>(.*)\) += (-?\d+)")


def syscalls(path):
    """(tid, time of entry, call, arguments, result) of a strace -f -ttt log,
    calls that other processes interrupted put together again."""
    pending = {}
    with open(path, errors="replace") as f:
        for line in f:
            m = SYSCALL.match(line)
            if m:
                yield int(m.group(1)), float(m.group(2)), m.group(3), m.group(4), int(m.group(5))
                continue
            m = UNFINISHED.match(line)
            if m:
                pending[int(m.group(1))] = (float(m.group(2)), m.group(3), m.group(4))
                continue
            m = RESUMED.match(line)
            if m and int(m.group(1)) in pending:
                at, call, args = pending.pop(int(m.group(1)))
                yield int(m.group(1)), at, call, args + m.group(4), int(m.group(5))


def traced_round(board, package):
    """One run under strace: (passes beyond the raw parts, the fixed
    pauses in seconds, the watches' polls) before the first reboot request."""
    fresh(board, package)
    offset = time.time() - time.monotonic()
    start = time.monotonic_ns()
    # Only the traced calls stop the processes (seccomp), so that the run
    # keeps its pace everywhere else.
    proc = subprocess.Popen(["strace", "-f", "--seccomp-bpf", "-qq", "-y", "-ttt", "-o", STRACE_LOG,
                             "-e", "signal=none",
                             "-e", "trace=read,pread64,clone,clone3,execve,nanosleep,clock_nanosleep"] + REQUEST,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    term = first_reboot(board, start, proc) / 1e9 + offset
    size = os.path.getsize(package)
    total = raw = 0
    threads, exe, sleeps = set(), {}, []
    for tid, at, call, args, result in syscalls(STRACE_LOG):
        if call == "execve" and result == 0:
            exe[tid] = args.split('"')[1]
        elif call.startswith("clone") and "CLONE_THREAD" in args and result > 0:
            threads.add(result)
        elif call in ("read", "pread64") and result > 0 and re.match(r"\d+</tmp/+(Program|ln\w+)\.bin>", args):
            total += result
            raw += result if exe.get(tid) == "/usr/sbin/nandwrite" else 0
        elif call.endswith("nanosleep") and at < term:
            seconds = re.search(r"tv_sec=(\d+), tv_nsec=(\d+)", args)
            sleeps.append((tid, tid in threads, int(seconds.group(1)) + int(seconds.group(2)) / 1e9))
    # The watches poll once a second on the main threads of the two
    # updaters, which have a worker thread; every other sleep is a pause.
    watchers = {tid for tid, is_thread, _ in sleeps if not is_thread} & {
        tid for tid, e in exe.items() if UPDATER_EXES.fullmatch(e)}
    pauses = [s for tid, is_thread, s in sleeps if not (tid in watchers and s == 1.0)]
    if REBOOT_DELAY in pauses:
        pauses.remove(REBOOT_DELAY)  # the time figure leaves it out as well
    polls = sum(1 for tid, _, s in sleeps if tid in watchers and s == 1.0)
    return (total - raw) / size, pauses, polls


def peak_rss(board, package):
    """The largest VmHWM (KiB) of the update run's own processes (the first
    updater and the package's updater) and of its flash applets, sampled
    while the run lasts."""
    fresh(board, package)
    peaks = {"update run": 0, "applets": 0}
    done = threading.Event()

    def sample():
        while not done.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    exe = os.readlink("/proc/%s/exe" % pid)
                    if not UPDATER_EXES.fullmatch(exe):
                        continue
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        words = f.read().split(b"\0")
                    with open("/proc/%s/status" % pid) as f:
                        hwm = [int(line.split()[1]) for line in f if line.startswith("VmHWM:")]
                except OSError:
                    continue
                role = "applets" if b"flash_eraseall" in words or b"flashcp" in words else "update run"
                if hwm:
                    peaks[role] = max(peaks[role], hwm[0])
            time.sleep(0.05)
    thread = threading.Thread(target=sample)
    thread.start()
    subprocess.run(["update", "-tftp", "127.0.0.1", "all"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    done.set()
    thread.join()
    return peaks


def main():
    update = find_update()
    shutil.copy(update, INSTALLED)
    board = boardctl.Board()
    board.wait_for_servers()
    large = package_of(update, LARGE, "large.bin")
    small = package_of(update, SMALL, "small.bin")
    print("package: %.1f MiB (kernel 8 MiB, program 60 MiB, web 8 MiB, updater %.1f MiB)" %
          (os.path.getsize(large) / MIB, os.path.getsize(update) / MIB), flush=True)

    ratios, runs = [], []
    for n in range(ROUNDS):
        seconds, raw_seconds, procs, raw = update_round(board, large)
        ratios.append(seconds / raw_seconds)
        runs.append(seconds)
        print("round %d: update %.2f s, its raw parts %.2f s, ratio %.3f" % (n + 1, seconds, raw_seconds,
                                                                           ratios[-1]), flush=True)
    starts = len(procs) - len(raw) - 1
    kinds = collections.Counter(os.path.basename(p["exe"]) for pid, p in procs.items() if pid not in raw)
    print("process starts beyond the raw parts: %d (%s)" % (
        starts, ", ".join("%s %d" % kv for kv in sorted(kinds.items(), key=lambda kv: -kv[1]))))
    passes, pauses, polls = traced_round(board, large)
    print("passes over the package data beyond the raw parts: %.2f" % passes)
    print("fixed pauses: %d, %.1f s (%s); watch polls (as long as the run under strace lasts): %d" % (
        len(pauses), sum(pauses), ", ".join("%g s" % p for p in pauses), polls))
    print("figure starts %d" % starts)
    print("figure passes %.2f" % passes)
    print("figure pauses %d" % len(pauses))
    print("figure pause_seconds %.1f" % sum(pauses))
    print("median: update %.2f s" % statistics.median(runs))
    print("ratio %.3f (goal <= %.1f)" % (statistics.median(ratios), GOAL_RATIO), flush=True)

    big = peak_rss(board, large)
    little = peak_rss(board, small)
    for label, peaks in (("76 MiB package", big), ("1 MiB package", little)):
        print("peak RSS, %s: update run %d KiB, flash applets %d KiB" %
              (label, peaks["update run"], peaks["applets"]), flush=True)
    growth = max(big.values()) - max(little.values())
    print("peak RSS difference: %d KiB (goal <= %d KiB)" % (growth, GOAL_RSS_KIB))
    board.reset(read_description())
    # The figures are judged against their goals by bench/run's table; a
    # complete measurement succeeds.
    return 0


if __name__ == "__main__":
    sys.exit(main())
