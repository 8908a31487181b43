"""Booting and supervising a simulated board (sim/board run, test, shell):
the run folder, QEMU's command line for the board's architecture, the
console copied to standard output up to the init's end marker, the time
limit and the end of QEMU's log. See sim/README.md."""

import ctypes
import os
import secrets
import select
import shutil
import signal
import subprocess
import sys
import time

SIM = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(SIM)
sys.path.insert(0, os.path.join(SIM, "guest"))
import boardbuild  # noqa: E402
import boardconst  # noqa: E402
import boarddesc  # noqa: E402
import boardmtd  # noqa: E402

EXIT_TIMEOUT = 124
EXIT_BOARD = 125


def say(text):
    print("board: " + text, file=sys.stderr, flush=True)


def driver_lines(built, desc, updater):
    """RUN/drivers: the modules that the board's init loads, "PATH PARAMS";
    the NAND chip is cut to the flash layout of the updater's build."""
    lines = [os.path.join(boardconst.board_out(built.arch), "kmod-" + built.release, "boardsim.ko")]
    blocks = boarddesc.parse_blocks(desc["bad_blocks"])
    faults = boarddesc.nand_faults(desc)
    try:
        parts = boardconst.nand_parts(boardconst.layout_table(updater))
    except (RuntimeError, ValueError, KeyError) as e:
        raise boardbuild.BoardError(str(e)) from None
    for path in boardbuild.module_order(built.modules_dir, boardmtd.FLASH_DRIVERS):
        lines.append(" ".join((path,) + boardmtd.driver_params(os.path.basename(path)[:-3], blocks, faults, parts)))
    return "".join(line + "\n" for line in lines)


def write_run_dir(rundir, nonce, mode, command, desc_file, exports, env, verbose, built, visible):
    os.makedirs(rundir)

    def put(name, text):
        with open(os.path.join(rundir, name), "w") as f:
            f.write(text)
    put("nonce", nonce)
    put("mode", mode)
    put("argv", "".join(word + "\0" for word in command))
    put("cwd", os.getcwd())
    put("term", os.environ.get("TERM", "dumb") if mode == "shell" else "dumb")
    size = shutil.get_terminal_size((80, 24))
    put("rows", str(size.lines))
    put("cols", str(size.columns))
    put("env", "".join("%s=%s\0" % kv for kv in env.items()))
    put("exports", "".join(path + "\n" for path in exports))
    put("visible", "".join(path + "\n" for path in visible))
    put("tools", os.path.join(boardconst.board_out(built.arch), "tools"))
    if verbose:
        put("verbose", "1")
    desc = boarddesc.read_description(desc_file)
    put("drivers", driver_lines(built, desc, env["BOARD_UPDATE"]))
    if desc_file:
        # Files named by the description are copied beside it: the board may
        # not see them where they are (a host /tmp is hidden by its own).
        lines = []
        for key in boarddesc.DEFAULTS:
            value = desc[key]
            if key in boarddesc.FILE_KEYS and value:
                copy = os.path.join(rundir, "file-" + key)
                shutil.copy(value, copy)
                value = os.path.basename(copy)
            lines.append("%s = %s\n" % (key, value))
        put("board", "".join(lines))


def prune_runs(runs):
    """Removes the run folders of runs that ended without cleaning up."""
    for name in os.listdir(runs) if os.path.isdir(runs) else []:
        pid = name.split("-")[0]
        if pid.isdigit() and not os.path.exists("/proc/" + pid):
            shutil.rmtree(os.path.join(runs, name), ignore_errors=True)


def check_path(path, what):
    if any(c.isspace() or c in "\"'," for c in path):
        raise boardbuild.BoardError("%s %r: paths with blanks, quotes or commas are not supported" % (what, path))


class Console:
    """Copies the board's console to standard output and finds the end marker
    (which the init prints on a line of its own: the line feed before it is
    the init's)."""

    def __init__(self, nonce, translate):
        self.marker = b"\n@@board:" + nonce.encode() + b":"
        self.translate = translate
        self.pending = b""
        self.outcome = None
        self.out = sys.stdout.buffer

    def feed(self, chunk):
        if self.outcome is not None:
            return
        data = self.pending + chunk
        if self.translate:
            data = data.replace(b"\r\n", b"\n")
        at = data.find(self.marker)
        if at >= 0:
            end = data.find(b"@@", at + len(self.marker))
            if end < 0:
                self.pending = data
                return
            self.outcome = data[at + len(self.marker):end].decode(errors="replace")
            self.pending = b""
            self.write(data[:at])
            return
        keep = 0
        for k in range(min(len(data), len(self.marker)), 0, -1):
            if self.marker.startswith(data[-k:]):
                keep = k
                break
        if not keep and self.translate and data.endswith(b"\r"):
            keep = 1
        self.pending = data[len(data) - keep:]
        self.write(data[:len(data) - keep])

    def write(self, data):
        if data:
            self.out.write(data)
            self.out.flush()


def share(arch, path, tag, readonly):
    """QEMU arguments that share a host folder over 9p under tag."""
    ro = ",readonly=on" if readonly else ""
    if arch == "host":
        return ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none%s,multidevs=remap" % (path, tag, ro)]
    # The ARM virt machine's virtio devices sit on MMIO (virtio-9p-pci would
    # need highmem=off).
    return ["-fsdev", "local,id=%s,path=%s,security_model=none%s,multidevs=remap" % (tag, path, ro),
            "-device", "virtio-9p-device,fsdev=%s,mount_tag=%s" % (tag, tag)]


def machine(built):
    """QEMU's machine, CPU, console and root device for the board."""
    if built.arch == "host":
        return ["qemu-system-x86_64", "-accel", "tcg", "-cpu", os.environ.get("BOARD_CPU", "max")], "ttyS0"
    # A Cortex-A15 like the device's Cortex-A17: ARMv7-A with NEON, no SHA
    # instructions. The root tree is a read-only disk.
    return ["qemu-system-arm", "-M", "virt", "-accel", "tcg", "-cpu", os.environ.get("BOARD_CPU", "cortex-a15"),
            "-drive", "file=%s,if=none,format=raw,readonly=on,id=root" % built.root_image,
            "-device", "virtio-blk-device,drive=root"], "ttyAMA0"


def boot(arch, mode, command, desc_file=None, exports=(), timeout=None, verbose=False):
    built = boardbuild.build_all(arch)
    check_path(REPO, "the checkout")
    for path in exports:
        check_path(path, "--export")
    runs = os.path.join(boardconst.board_out("host"), "runs")
    prune_runs(runs)
    rundir = os.path.join(runs, "%d-%s" % (os.getpid(), secrets.token_hex(4)))
    nonce = secrets.token_hex(8)
    updater = os.environ.get("BOARD_UPDATE") or boardconst.default_updater(arch)
    env = {"BOARD_UPDATE": updater, "BOARD_ARCH": arch}
    # What the board shows of the host beside its root: the checkout, the
    # current folder and the updater's build (on the host board only where
    # the board's own tmpfs mounts hide them).
    visible = [REPO, os.getcwd(), os.path.dirname(os.path.abspath(updater))]
    try:
        write_run_dir(rundir, nonce, mode, command, desc_file, exports, env, verbose, built, visible)
        qemu, console = machine(built)
        append = ["console=%s,115200" % console, "panic=-1", "mitigations=off", "board.repo=" + REPO,
                  "board.run=" + rundir, "board.exports=%d" % len(exports)]
        if built.root_image:
            append += ["board.root=/dev/vda", "board.modules=" + built.modules_dir]
        append += ["board.verbose=1"] if verbose else ["quiet", "loglevel=3"]
        qemu += ["-smp", os.environ.get("BOARD_CPUS", "2"), "-m", os.environ.get("BOARD_MEMORY", "2048"),
                 "-no-reboot", "-nic", "none", "-display", "none", "-monitor", "none",
                 "-serial", "mon:stdio" if mode == "shell" else "stdio",
                 "-kernel", built.kernel, "-initrd", built.initramfs, "-append", " ".join(append)]
        qemu += share(arch, "/", "hostroot", True)
        for i, path in enumerate(exports):
            qemu += share(arch, path, "export%d" % i, False)
        return supervise(qemu, nonce, mode, timeout, rundir, verbose)
    finally:
        shutil.rmtree(rundir, ignore_errors=True)


def die_with_parent():
    """In the child: the board goes when sim/board goes, however it ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def show_tail(path, lines=40):
    """The end of QEMU's log, so that a board that hung says where."""
    try:
        with open(path, errors="replace") as f:
            tail = f.read().splitlines()[-lines:]
    except OSError as err:
        say("no QEMU log: %s" % err)
        return
    say("end of the QEMU log (%s):" % ("last %d lines" % len(tail) if tail else "empty"))
    for line in tail:
        sys.stderr.write("  " + line + "\n")
    sys.stderr.flush()


def supervise(qemu, nonce, mode, timeout, rundir, verbose):
    started = time.monotonic()
    qemu_log = os.path.join(rundir, "qemu.log")
    with open(qemu_log, "w") as err:
        proc = subprocess.Popen(qemu, stdin=None if mode == "shell" else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=err, start_new_session=(mode != "shell"),
                                preexec_fn=die_with_parent)
    console = Console(nonce, translate=(mode != "shell"))
    deadline = started + timeout
    timed_out = False
    first_output = None
    try:
        fd = proc.stdout.fileno()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select([fd], [], [], min(left, 1.0))
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                if first_output is None:
                    first_output = time.monotonic()
                console.feed(chunk)
                if console.outcome is not None:
                    break
    finally:
        if console.outcome is not None:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        console.write(console.pending)
    if verbose:
        say("first output after %.1f s, board ran %.1f s" % ((first_output or started) - started,
                                                              time.monotonic() - started))
    if timed_out:
        say("time limit of %d s reached: the board was powered off" % timeout)
        show_tail(qemu_log)
        return EXIT_TIMEOUT
    outcome = console.outcome
    if outcome is not None and outcome.startswith("exit:"):
        return int(outcome[5:])
    with open(qemu_log) as f:
        sys.stderr.write(f.read())
    if outcome == "fail":
        say("the board could not start (its set-up failed, see above)")
    else:
        say("the board stopped before the command ended (qemu exit %s)" % proc.returncode)
    return EXIT_BOARD
