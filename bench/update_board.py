#!/usr/bin/env python3
"""A full TFTP update on the simulated board: what it does beyond its raw
parts, counted exactly from the guest's tracing, and its time against the
time of its own raw parts.

Run inside the board:  sim/board run -- python3 bench/update_board.py [UPDATE]

UPDATE is the built updater (default: $BOARD_UPDATE, else build/armv7/update or
build/host/update of this checkout, by the board, as for the board tests). The package, made by the board's
package maker (sim/guest/boardpkg.py), is the largest the partitions hold:
kernel 8 MiB, program 60 MiB, web 8 MiB, and the updater.
--keep=DIR keeps the rounds' traces in DIR (a folder the board exports,
sim/board run --export DIR), and `bench/update_board.py --analyse=DIR`
prints their step table again on the host.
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
rounds.

Steps: the run's time is cut into the steps that fill it, from the kernel's
process trace of each round (at every moment the program deepest in the
run's tree is the one the run waits for) and the process trace under strace
(the command of each program, and where the passes of the CRC over the
package lie; a pass takes as long as the updater's own CRC pass over the
package, timed alone by the board entry program): each program the run
starts, and the updaters' own work between two programs. Each step is
prescribed (the raw parts, the relocation, the stops of the daemons with
their pauses, the probes and commands of the device, the CRC passes, the
hand-over) or our own (the read-back, the watch waiting past the worker's
end, everything else). The table gives the medians of the rounds; three
figures follow against the raw parts: the whole run, the prescribed floor
(raw parts and prescribed steps) and our own overhead (the rest), then a
plain read (dd) of the written ranges, the least any read-back costs.
--nand-delays runs the rounds with the NAND chip timed like a real one
(bench/verify_board.py's delays). Then the peak resident size (VmHWM) of
every process of the updater is sampled in one more run of the large
package and one of a 1 MiB package; the goal is that the two peaks lie
within 1 MiB of each other.
"""
import collections
import json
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
from boardconst import IMAGE_TABLE, UPDATER  # noqa: E402
from boarddesc import changed_description, read_description  # noqa: E402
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
    words = [w for w in sys.argv[1:] if not w.startswith("--")]
    path = words[0] if words else UPDATER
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


NAND_DELAYS = "25,200,2"  # us a page read, us a page program, ms a block erase


def description():
    desc = read_description()
    if "--nand-delays" in sys.argv[1:]:
        desc = changed_description(desc, {"nand_delays": NAND_DELAYS})
    return desc


def fresh(board, package):
    """A fresh device state with the package on the TFTP server."""
    board.reset(description())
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


def trace_events(trace):
    """(time in seconds, event name, {field: value}) of each event line."""
    for line in trace.splitlines():
        m = EVENT_LINE.match(line)
        if m:
            yield float(m.group(2)), m.group(3), dict(re.findall(r"(\w+)=(\S+)", m.group(4)))


def processes(trace, root):
    """({pid: {"exe", "start", "end", "parent"}} of the programs started in
    root's tree (root's own start included), times in seconds; {pid or
    thread id: the one that forked it})."""
    tree, procs = {root}, {}
    parent = {}
    for at, event, fields in trace_events(trace):
        if event == "sched_process_fork" and int(fields["pid"]) in tree:
            tree.add(int(fields["child_pid"]))
            parent[int(fields["child_pid"])] = int(fields["pid"])
        elif event == "sched_process_exec" and int(fields["pid"]) in tree:
            procs[int(fields["pid"])] = {"exe": fields["filename"], "start": at, "end": None,
                                         "parent": parent.get(int(fields["pid"]))}
        elif event == "sched_process_exit" and int(fields["pid"]) in procs:
            procs[int(fields["pid"])]["end"] = at
    return procs, parent


def program_runs(trace, root):
    """Every program run in root's tree in the order of its exec (a
    process that executes another program starts a new run): [{"pid",
    "exe", "start", "end", "parent" (the run that started it)}]."""
    tree, runs, owner = {root}, [], {}
    for at, event, fields in trace_events(trace):
        if event == "sched_process_fork" and int(fields["pid"]) in tree:
            tree.add(int(fields["child_pid"]))
            owner[int(fields["child_pid"])] = owner.get(int(fields["pid"]))
        elif event == "sched_process_exec" and int(fields["pid"]) in tree:
            pid = int(fields["pid"])
            before = owner.get(pid)
            parent = before
            if before is not None and before["pid"] == pid:
                before["end"] = at  # the same process runs another program
                parent = before["parent"]
            run = {"pid": pid, "exe": fields["filename"], "start": at, "end": None, "parent": parent}
            runs.append(run)
            owner[pid] = run
        elif event == "sched_process_exit" and owner.get(int(fields["pid"])) is not None:
            run = owner[int(fields["pid"])]
            if run["pid"] == int(fields["pid"]) and run["end"] is None:
                run["end"] = at
    return runs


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
    trace = tracing(False)
    procs, parent = processes(trace, proc.pid)
    before = {pid: p for pid, p in procs.items() if p["start"] * 1e9 < term}
    raw = raw_parts(before, parent)
    if len(raw) != 7 or any(before[pid]["end"] is None for pid in raw):
        sys.exit("update_board: expected 7 raw parts (tftp, 3 erases, 3 writes), found %s" %
                 sorted(before[pid]["exe"] for pid in raw))
    raw_seconds = sum(before[pid]["end"] - before[pid]["start"] for pid in raw)
    return (term - start) / 1e9 - REBOOT_DELAY, raw_seconds, before, raw, program_runs(trace, proc.pid), term / 1e9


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
    proc = subprocess.Popen(["strace", "-f", "--seccomp-bpf", "-qq", "-y", "-ttt", "-s", "256", "-o", STRACE_LOG,
                             "-e", "signal=none",
                             "-e", "trace=read,pread64,clone,clone3,fork,vfork,execve,nanosleep,clock_nanosleep"] + REQUEST,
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
    return (total - raw) / size, pauses, polls, crc_passes(size)


# ---- steps: what fills the run's time ----

# The commands of the run by their text (the shell's command, or the
# program's own words), and whether the update procedure prescribes them.
COMMANDS = [
    (r"^killall daemon core", "stop the daemons: killall daemon core", True),
    (r"^killall -9 jffs2_gcd_mtd", "stop the JFFS2 collectors: killall -9 jffs2_gcd_mtdN", True),
    (r"^cat /proc/cmdline", "root probe: cat /proc/cmdline", True),
    (r"^cat /proc/", "device facts: cat /proc/board_type, /proc/uboot_rev", True),
    (r"pidof", "instance count: pidof", True),
    (r"tftp ", "fetch: the shell around busybox tftp", True),
    (r"^rm -rf", "clean-up: rm -rf", True),
    (r"chmod \+x /tmp/busybox", "hand-over: the launch shell", True),
    (r"^cp .*/tmp/memupdate", "relocation: cp into /tmp/memupdate", True),
    (r"^cat /tmp/psResult", "instance count: cat /tmp/psResult", True),
    (r"update_record\.log", "record file: date >> update_record.log", True),
    (r"^loadtools ", "language configuration: loadtools", True),
]
RAW = {"tftp": "raw: busybox tftp", "nandwrite": "raw: nandwrite -p", "flash_eraseall": "raw: flash_eraseall"}


def argv_of(line):
    """The argument vector of a traced execve line."""
    m = re.search(r"\[(.*?)\](?:, 0x| /\*|, \[)", line)
    return re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1)) if m else []


def strace_programs():
    """From the strace log: [(time, path, argv, the starting program's
    (path, argv))] of every program started, in order, and {tid: (path,
    argv)} of the program each thread runs."""
    events = list(syscalls(STRACE_LOG))
    parent_of = {result: tid for tid, _, call, _, result in events
                 if call.startswith(("clone", "fork", "vfork")) and result > 0}
    own = {}

    def program(tid):
        while tid not in own and tid in parent_of:
            tid = parent_of[tid]
        return own.get(tid)
    started = []
    for tid, at, call, args, result in events:
        if call == "execve" and result == 0:
            before = program(tid) if tid in own else program(parent_of.get(tid, -1))
            own[tid] = (args.split('"')[1], argv_of(args + ")"))
            started.append((at, own[tid][0], own[tid][1], before))
    prog = {tid: program(tid) for tid in set(parent_of) | set(own)}
    return started, prog


def role(path, argv):
    """Which updater a program is: "installed", "first" (the relocated
    copy), "package" (the package's updater), or None."""
    if path == INSTALLED:
        return "installed"
    if re.fullmatch(r"/tmp/update\.\w{6}/memupdate|/tmp/memupdate", path):
        return "first"
    if PACKAGE_UPDATER.fullmatch(path) and argv[1:2] == ["update"]:
        return "package"
    return None


def command_of(path, argv):
    """(step, prescribed) of a program started by an updater."""
    text = argv[2] if os.path.basename(path) == "sh" and argv[1:2] == ["-c"] else " ".join(argv)
    name = os.path.basename(path)
    if name in RAW:
        return RAW[name], True
    if PACKAGE_UPDATER.fullmatch(path) and argv[1:2] == ["flash_eraseall"]:
        return RAW["flash_eraseall"], True
    for pattern, step, prescribed in COMMANDS:
        if re.search(pattern, text):
            return step, prescribed
    return "command: %s" % text[:50], False


def crc_passes(size):
    """The passes of the CRC over the package data in the strace round:
    [(updater, previous command's step, next command's step, seconds)], a
    pass being the reads of one thread that cover most of the package."""
    started, prog = strace_programs()
    reads = collections.defaultdict(list)
    with open(STRACE_LOG, errors="replace") as f:
        for line in f:
            m = re.match(r"^(\d+) +([0-9.]+) (\w+)\((.*) = (-?\d+)", line)
            if m and m.group(3) in ("read", "pread64") and int(m.group(5)) > 0 and \
                    re.match(r"\d+</tmp/+(Program|ln\w+)\.bin>", m.group(4)):
                reads[int(m.group(1))].append((float(m.group(2)), int(m.group(5))))
    # The reads of every thread of an updater together: the CRC may run on
    # two threads, each over its half.
    by_updater = collections.defaultdict(list)
    for tid, calls in reads.items():
        owner = prog.get(tid)
        if owner is not None and role(*owner) is not None:
            by_updater[(owner[0], tuple(owner[1]))].extend(calls)
    passes = []
    for (path, argv), calls in by_updater.items():
        owner = (path, list(argv))
        calls.sort()
        # The updater's own commands: programs it started itself.
        mine = [(at, path, argv) for at, path, argv, parent in started
                if parent is not None and role(*parent) == role(*owner) and role(path, argv) is None]
        burst = [calls[0]]
        for call in calls[1:] + [(float("inf"), 0)]:
            if call[0] - burst[-1][0] < 0.5:
                burst.append(call)
                continue
            if sum(n for _, n in burst) >= 0.9 * size:
                # The pass is what was read after the last command that
                # started among its reads (the head is read before the
                # acceptance check's commands).
                end = burst[-1][0]
                inside = [at for at, _, _ in mine if burst[0][0] < at < end]
                begin = min(at for at, _ in burst if not inside or at > max(inside))
                before = [command_of(path, argv)[0] for at, path, argv in mine if at < begin]
                after = [command_of(path, argv)[0] for at, path, argv in mine if at > end]
                passes.append((role(*owner), before[-1] if before else None, after[0] if after else None, end - begin))
            burst = [call]
    return passes


def steps(runs, term, crc):
    """{step: (seconds, prescribed)} of one untraced round: at every moment
    the program deepest in the run's tree is the one the run waits for; an
    updater's own time between two of its programs is named after them."""
    started, _ = strace_programs()
    counts = collections.Counter()
    for run in runs:
        # The k-th start of a program of this path is the k-th start under
        # strace: its words.
        path = run["exe"]
        k = counts[path]
        counts[path] += 1
        same = [argv for _, p, argv, _ in started if p == path]
        run["argv"] = same[k] if k < len(same) else [path]
        run["role"] = role(path, run["argv"])
    for run in runs:
        up = run["parent"]
        while up is not None and up["role"] is None:
            up = up["parent"]
        run["updater"] = up
        # The command a helper program belongs to: the updater's own child.
        cmd = run
        while cmd["parent"] is not None and cmd["parent"]["role"] is None:
            cmd = cmd["parent"]
        run["command"] = cmd
    # One root probe per write is prescribed; the ones beyond that (the
    # pre-flight's own, which come first) are not.
    probes = [r for r in runs if r["command"] is r and r["role"] is None and
              command_of(r["exe"], r["argv"])[0] == "root probe: cat /proc/cmdline"]
    writes = sum(1 for r in runs if os.path.basename(r["exe"]) == "nandwrite")
    extra = {id(r) for r in probes[:max(0, len(probes) - writes)]}
    times = collections.defaultdict(float)
    prescribed = {}
    edges = sorted({r["start"] for r in runs} | {min(r["end"] or term, term) for r in runs} | {term})
    start = runs[0]["start"]
    gaps = collections.defaultdict(float)
    for a, b in zip(edges, edges[1:]):
        if a < start or b > term:
            continue
        alive = [r for r in runs if r["start"] <= a and (r["end"] or term) >= b]
        if not alive:
            continue
        leaf = max(alive, key=lambda r: r["start"])
        if leaf["role"] is None:
            step, yes = command_of(leaf["exe"], leaf["argv"])
            if not step.startswith("raw: "):
                step, yes = command_of(leaf["command"]["exe"], leaf["command"]["argv"])
            if id(leaf["command"]) in extra:
                step, yes = "root probe beyond one per write (the pre-flight's): cat /proc/cmdline", False
            times[step] += b - a
            prescribed[step] = yes
            continue
        if leaf["role"] == "installed":
            times["relocation: copy into RAM and re-execute"] += b - a
            prescribed["relocation: copy into RAM and re-execute"] = True
            continue
        mine = [r for r in runs if r["updater"] is leaf and r["command"] is r]
        before = [r for r in mine if (r["end"] or term) <= a]
        after = [r for r in mine if r["start"] >= b]
        prev = command_of(before[-1]["exe"], before[-1]["argv"])[0] if before else None
        nxt = command_of(after[0]["exe"], after[0]["argv"])[0] if after else None
        gaps[(leaf["role"], prev, nxt)] += b - a
    for (who, prev, nxt), seconds in gaps.items():
        name = {"first": "first updater", "package": "package's updater"}[who]
        if prev is not None and prev == nxt and prescribed.get(prev):
            # Between two runs of the same prescribed command: its start in
            # the updater.
            times[prev] += seconds
            continue
        if prev == "stop the daemons: killall daemon core":
            pause = min(seconds, 1.0)
            times["the 1 s pause after killall daemon core"] += pause
            prescribed["the 1 s pause after killall daemon core"] = True
            seconds -= pause
        if nxt is None and who == "first":
            # Up to the first reboot request: the fixed delay before it is
            # left out of the run's time.
            seconds -= REBOOT_DELAY
            step = "first updater: after the hand-over, up to the reboot request (6 s delay left out)"
        elif prev == RAW["nandwrite"]:
            step = "%s: read-back of the written image and what follows it" % name
        else:
            step = "%s: own work between %s and %s" % (name, prev or "its start", nxt or "its end")
        for who_crc, p, n, crc_seconds in crc:
            if (who_crc, p, n) == (who, prev, nxt):
                part = min(seconds, crc_seconds)
                times["CRC pass over the package data (%s)" % name] += part
                prescribed["CRC pass over the package data (%s)" % name] = True
                seconds -= part
        times[step] += seconds
        prescribed[step] = False
    return {step: (seconds, prescribed[step]) for step, seconds in times.items()}


def print_steps(rounds, raw_seconds, whole):
    """The table of the steps (medians of the rounds) and the three figures
    against the raw parts."""
    names = sorted({name for r in rounds for name in r}, key=lambda n: (not n.startswith("raw"), n))
    table = []
    for name in names:
        seconds = statistics.median(r.get(name, (0.0, False))[0] for r in rounds)
        yes = next(r[name][1] for r in rounds if name in r)
        table.append((name, seconds, yes))
    width = max(len(n) for n, _, _ in table)
    print("%-*s  %8s  %s" % (width, "step", "time (s)", "prescribed"))
    for name, seconds, yes in table:
        print("%-*s  %8.3f  %s" % (width, name, seconds, "yes" if yes else "no"))
    # The figures of each round, then their medians: the parts of a round
    # add up to its whole.
    per_round = []
    for r in rounds:
        raw = sum(sec for name, (sec, yes) in r.items() if name.startswith("raw: "))
        floor = sum(sec for name, (sec, yes) in r.items() if yes)
        ours = sum(sec for name, (sec, yes) in r.items() if not yes)
        per_round.append((raw, floor + ours, floor, ours))
    raw, whole, floor, ours = (statistics.median(v[i] for v in per_round) for i in range(4))
    whole_ratio = statistics.median(v[1] / v[0] for v in per_round)
    floor_ratio = statistics.median(v[2] / v[0] for v in per_round)
    ours_pct = statistics.median(100 * v[3] / v[0] for v in per_round)
    print("raw parts %.2f s; whole run %.2f s (%.3f of the raw parts); prescribed floor %.2f s (%.3f); "
          "our own overhead %.2f s (%.1f %% of the raw parts); medians of the rounds" % (
              raw, whole, whole_ratio, floor, floor_ratio, ours, ours_pct))
    print("figure whole_ratio %.3f" % whole_ratio)
    print("figure floor_ratio %.3f" % floor_ratio)
    print("figure overhead_pct %.1f" % ours_pct)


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


def option(name):
    """The value of --name=VALUE, or None."""
    return next((w.split("=", 1)[1] for w in sys.argv[1:] if w.startswith(name + "=")), None)


def crc_time(update, package):
    """Seconds of one CRC pass over the package in the page cache, as the
    updater takes it (UPDATE_CountCrc through the board entry program,
    without its process start; best of 3): the strace round finds where the
    passes lie, but its stops stretch them."""
    board_call = os.path.join(os.path.dirname(update), "tests", "board_call")
    best = None
    for _ in range(3):
        out = subprocess.run([board_call, "crc", package], check=True, stdout=subprocess.PIPE, text=True).stdout
        seconds = float(re.search(r"^seconds=([0-9.]+)$", out, re.M).group(1))
        best = seconds if best is None else min(best, seconds)
    return best


def plain_read_seconds():
    """Seconds of a plain read (dd, 128 KiB reads) of the ranges the run
    wrote, the images of LARGE where they lie (best of 3): the least a
    read-back of them costs."""
    with open(IMAGE_TABLE) as f:
        devices = {row["name"]: row["device"] for row in json.load(f)}
    total = 0.0
    for name, size in LARGE.items():
        best = None
        for _ in range(3):
            start = time.monotonic()
            subprocess.run(["/usr/bin/dd", "if=" + devices[name], "of=/dev/null", "bs=128k",
                            "count=%d" % -(-size // (128 * 1024))], check=True, stderr=subprocess.DEVNULL)
            seconds = time.monotonic() - start
            best = seconds if best is None else min(best, seconds)
        total += best
    return total


def keep_rounds(folder, traces, size, crc_seconds):
    """The rounds' traces and the strace log in folder, for --analyse."""
    os.makedirs(folder, exist_ok=True)
    saved = []
    for program_list, term, raw_seconds, seconds in traces:
        index = {id(r): i for i, r in enumerate(program_list)}
        saved.append({"runs": [dict(r, parent=index.get(id(r["parent"]))) for r in program_list], "term": term,
                      "raw": raw_seconds, "whole": seconds})
    with open(os.path.join(folder, "rounds.json"), "w") as f:
        json.dump({"rounds": saved, "size": size, "crc_seconds": crc_seconds,
                   "nand_delays": "--nand-delays" in sys.argv[1:]}, f)
    shutil.copy(STRACE_LOG, os.path.join(folder, "strace.log"))


def report_steps(traces, crc):
    print("steps of the run (NAND delays %s), medians of %d rounds:" % (
        NAND_DELAYS if "--nand-delays" in sys.argv[1:] else "none", len(traces)))
    print_steps([steps(program_list, term, crc) for program_list, term, _, _ in traces],
                statistics.median(t[2] for t in traces), statistics.median(t[3] for t in traces))


def analyse(folder):
    """The step table of rounds kept with --keep, away from the board."""
    global STRACE_LOG
    STRACE_LOG = os.path.join(folder, "strace.log")
    with open(os.path.join(folder, "rounds.json")) as f:
        kept = json.load(f)
    traces = []
    for r in kept["rounds"]:
        runs = r["runs"]
        for run in runs:
            run["parent"] = runs[run["parent"]] if run["parent"] is not None else None
        traces.append((runs, r["term"], r["raw"], r["whole"]))
    if kept.get("nand_delays"):
        sys.argv.append("--nand-delays")
    crc = crc_passes(kept["size"])
    report_steps(traces, [c[:3] + (kept.get("crc_seconds", c[3]),) for c in crc])
    return 0


def main():
    if option("--analyse"):
        return analyse(option("--analyse"))
    update = find_update()
    shutil.copy(update, INSTALLED)
    board = boardctl.Board()
    board.wait_for_servers()
    large = package_of(update, LARGE, "large.bin")
    small = package_of(update, SMALL, "small.bin")
    print("package: %.1f MiB (kernel 8 MiB, program 60 MiB, web 8 MiB, updater %.1f MiB)" %
          (os.path.getsize(large) / MIB, os.path.getsize(update) / MIB), flush=True)

    ratios, runs, traces = [], [], []
    for n in range(ROUNDS):
        seconds, raw_seconds, procs, raw, program_list, term = update_round(board, large)
        ratios.append(seconds / raw_seconds)
        runs.append(seconds)
        traces.append((program_list, term, raw_seconds, seconds))
        print("round %d: update %.2f s, its raw parts %.2f s, ratio %.3f" % (n + 1, seconds, raw_seconds,
                                                                           ratios[-1]), flush=True)
    starts = len(procs) - len(raw) - 1
    kinds = collections.Counter(os.path.basename(p["exe"]) for pid, p in procs.items() if pid not in raw)
    print("process starts beyond the raw parts: %d (%s)" % (
        starts, ", ".join("%s %d" % kv for kv in sorted(kinds.items(), key=lambda kv: -kv[1]))))
    passes, pauses, polls, crc = traced_round(board, large)
    keep = option("--keep")
    crc_seconds = crc_time(update, large)
    if keep:
        keep_rounds(keep, traces, os.path.getsize(large), crc_seconds)
    report_steps(traces, [c[:3] + (crc_seconds,) for c in crc])
    # The read-back's own floor: the chip's time to read the pages again.
    floor = plain_read_seconds()
    print("a plain read of the written ranges (dd): %.3f s, %.1f %% of the raw parts (the least any read-back "
          "costs)" % (floor, 100 * floor / statistics.median(t[2] for t in traces)))
    print("figure readback_floor_pct %.1f" % (100 * floor / statistics.median(t[2] for t in traces)))
    # The read-back compares through a mapping of the package, which strace
    # does not see: it is one more pass over the images.
    print("passes over the package data beyond the raw parts: %.2f (read through read(); a read-back through a "
          "mapping is not among them)" % passes)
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
    board.reset(description())
    # The figures are judged against their goals by bench/run's table; a
    # complete measurement succeeds.
    return 0


if __name__ == "__main__":
    sys.exit(main())
