#!/usr/bin/python3
"""Setting up and controlling the simulated board, from inside the guest.

    boardctl.py boot RUN    one-time set-up at power-on (run by board_init)
    boardctl.py reset       give the board a fresh device state (defaults)

The test fixtures (tests/board/conftest.py) use `Board`. The board's
description lives in boarddesc, its flash in boardmtd, the facts that tests
share in boardconst.
"""

import ctypes
import errno
import fcntl
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

from boardconst import ARCH, FTP_ACCOUNT, NAND_MTDS, board_out
from boarddesc import DEVICE_TOOLS, FLASH_TOOLS, WEAR_KEYS, changed_description, nand_faults, parse_blocks, \
    parse_tools, read_description, unescape
from boardmtd import driver_params, erase_flash, mtd_bad_count

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = board_out(ARCH)  # what sim/board built for this board
PKI = os.path.join(board_out("host"), "pki")  # the test CA and server certificate, one for both boards

STATE = "/run/board"
LOOPBACK = "127.0.0.1"
SRV = "/srv/board"
CONTROL = "/proc/boardsim"
BUSYBOX_DIR = "/opt/board/busybox"
BIN_DIR = "/opt/board/bin"
APP_DIR = "/opt/board/app"
# The firmware's library folder (LD_LIBRARY_PATH of the board's start), with
# the platform library that the device tools link.
PLATFORM_LIB_DIR = "/app/lib"
PLATFORM_LIB = "libboard_platform.so"
APPS = ("daemon", "core")
VERSION_FILE = "/program/.version"
DEVCAP_FILE = "/var/devcap/devcap.xml"
CMDLINE_FILE = os.path.join(STATE, "cmdline")
FTP_ACCOUNT_FILE = os.path.join(STATE, "ftp_account.json")
HTTP_RULES = os.path.join(STATE, "http_rules.json")
FLASH_STATE = os.path.join(STATE, "flash_params")


def read_text(path):
    with open(path, errors="surrogateescape") as f:
        return f.read()


def write_text(path, text):
    with open(path, "w", errors="surrogateescape") as f:
        f.write(text)


def run(*args, check=True, **kwargs):
    return subprocess.run(args, check=check, **kwargs)


def daemonize(args, log="/dev/null", stdin=None):
    """Starts args as an orphan (its parent is the board's init, which reaps
    it), with stdin (a file descriptor) or /dev/null as its standard input."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            if os.fork() == 0:
                source = stdin if stdin is not None else os.open("/dev/null", os.O_RDONLY)
                out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
                os.dup2(source, 0)
                os.dup2(out, 1)
                os.dup2(out, 2)
                try:
                    os.execv(args[0], list(args))
                except OSError as e:
                    os.write(2, ("cannot run %s: %s\n" % (args[0], e)).encode())
        finally:
            os._exit(0)
    os.waitpid(pid, 0)


def pids_of(match):
    """Process ids (not this process) for which match(pid, argv0, exe) holds."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in (1, os.getpid()):
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            exe = os.readlink("/proc/%s/exe" % name)
        except OSError:
            continue
        if match(int(name), argv0, exe):
            found.append(int(name))
    return found


def process_state(pid):
    """The state letter of pid (R, S, T, Z, ...), None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def process_alive(pid):
    """True while pid exists and is not a zombie."""
    return process_state(pid) not in (None, "Z")


def process_running(pid):
    """True while pid exists and is neither a zombie nor stopped."""
    return process_state(pid) not in (None, "Z", "T", "t")


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while any(process_alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.02)


def loopback_up():
    """ip link set lo up."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        flags = struct.unpack("16sH22x", fcntl.ioctl(sock, siocgifflags, struct.pack("16sH22x", b"lo", 0)))[1]
        fcntl.ioctl(sock, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


def bind_mount(source, target):
    ms_bind = 4096
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(source.encode(), target.encode(), None, ms_bind, None) != 0:
        raise OSError(ctypes.get_errno(), "cannot bind %s over %s" % (source, target))


def mounts():
    """(mount point, options) of every mount."""
    with open("/proc/self/mounts") as f:
        return [(fields[1].replace("\\040", " "), fields[3].split(",")) for fields in map(str.split, f)]


def clear_dir(path):
    """Empties path, leaving alone what holds a mount (an exported host
    folder, a checkout shown again) so that nothing of the host is touched."""
    os.makedirs(path, exist_ok=True)
    points = [point for point, _ in mounts()]
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if any(p == full or p.startswith(full + "/") for p in points):
            continue
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full, ignore_errors=True)
        else:
            try:
                os.unlink(full)
            except FileNotFoundError:
                pass


class Board:
    """The board's device state. Every method acts at once on the board."""

    def __init__(self, kernel_release=None):
        self.kernel = kernel_release or os.uname().release
        self.tools_dir = os.path.join(OUT, "tools")
        self.module = os.path.join(OUT, "kmod-" + self.kernel, "boardsim.ko")
        self.pki = PKI
        self.fresh_flash = False  # the flash drivers were just loaded: nothing to erase
        self.desc = read_description()  # the description in force

    # ---- power-on ----

    def boot(self, desc, verbose=False):
        """Power-on: programs, servers, drivers, then the device state of the
        description. The slow steps (loading the drivers, starting the
        servers) run beside the others."""
        started = last = time.monotonic()

        def step(name):
            nonlocal last
            if verbose:
                now = time.monotonic()
                print("board: %-18s %5.2f s" % (name, now - last), file=sys.stderr, flush=True)
                last = now
        os.makedirs(STATE, exist_ok=True)
        loopback_up()
        self.start_servers()
        step("servers started")
        self.install_programs()
        self.trust_test_ca()
        write_text(CMDLINE_FILE, "")
        bind_mount(CMDLINE_FILE, "/proc/cmdline")
        step("programs")
        self.wait_for_drivers(desc)
        step("drivers")
        self.reset(desc)
        step("device state")
        if verbose:
            print("board: set-up took %.2f s" % (time.monotonic() - started), file=sys.stderr, flush=True)

    def wait_for_drivers(self, desc):
        """Waits for the board's init, which loads the board's and the flash
        drivers beside the set-up (the modules that sim/board listed in
        RUN/drivers) and reports the outcome in STATE/drivers."""
        status = os.path.join(STATE, "drivers")
        deadline = time.monotonic() + 300
        while not os.path.exists(status):
            if time.monotonic() > deadline:
                raise RuntimeError("the drivers did not load")
            time.sleep(0.05)
        outcome = read_text(status).strip()
        if outcome != "ok":
            raise RuntimeError(outcome)
        self.flash_loaded(parse_blocks(desc["bad_blocks"]), nand_faults(desc))
        self.fresh_flash = True

    def install_programs(self):
        os.makedirs(BUSYBOX_DIR, exist_ok=True)
        applets = run("/bin/busybox", "--list", capture_output=True, text=True).stdout.split()
        for applet in applets:
            os.symlink("/bin/busybox", os.path.join(BUSYBOX_DIR, applet))
        for tool in FLASH_TOOLS:
            shutil.copy(os.path.join(self.tools_dir, tool), os.path.join("/usr/sbin", tool))
        for tool in DEVICE_TOOLS:
            shutil.copy(os.path.join(self.tools_dir, tool), os.path.join("/usr/local/bin", tool))
        os.makedirs(PLATFORM_LIB_DIR, mode=0o755, exist_ok=True)
        shutil.copy(os.path.join(self.tools_dir, PLATFORM_LIB), os.path.join(PLATFORM_LIB_DIR, PLATFORM_LIB))
        os.makedirs(APP_DIR, exist_ok=True)
        for app in APPS:
            shutil.copy(os.path.join(self.tools_dir, "board_app"), os.path.join(APP_DIR, app))
        os.makedirs(BIN_DIR, exist_ok=True)

    def trust_test_ca(self):
        ca = os.path.join(self.pki, "ca.crt")
        pem = read_text(ca)
        with open("/etc/ssl/certs/ca-certificates.crt", "a") as f:
            f.write(pem)
        digest = read_text(os.path.join(self.pki, "ca.hash")).strip()
        shutil.copy(ca, "/usr/local/share/ca-certificates/board-test-ca.crt")
        os.symlink("/usr/local/share/ca-certificates/board-test-ca.crt", "/etc/ssl/certs/%s.0" % digest)

    def start_servers(self):
        """Starts the servers on sockets bound here: clients can connect at
        once (they wait in the backlog until the server is up)."""
        for sub in ("tftp", "ftp", "http"):
            os.makedirs(os.path.join(SRV, sub), exist_ok=True)
        self.reset_servers()  # starts tftpd
        listeners = []
        for port in (21, 80, 443):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((LOOPBACK, port))
            sock.listen(64)
            sock.set_inheritable(True)
            listeners.append(sock)
        daemonize(["/usr/bin/python3", os.path.join(HERE, "servers.py"), STATE, SRV,
                   os.path.join(self.pki, "server.crt"), os.path.join(self.pki, "server.key")] +
                  [str(sock.fileno()) for sock in listeners], os.path.join(STATE, "servers.log"))
        for sock in listeners:
            sock.close()

    @staticmethod
    def start_tftp():
        """Starts tftpd as inetd would start it, with the socket as its
        standard input: its own address option cannot resolve 127.0.0.1 on
        a host without a network. OSError EADDRINUSE while one runs."""
        tftp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tftp.bind((LOOPBACK, 69))
        daemonize(["/usr/sbin/in.tftpd", "-s", "-u", "tftp", "-t", "86400", os.path.join(SRV, "tftp")],
                  os.path.join(STATE, "tftpd.log"), stdin=tftp.fileno())
        tftp.close()

    @staticmethod
    def tftp_pids():
        """The TFTP server and the transfers it serves."""
        return pids_of(lambda pid, argv0, exe: exe == "/usr/sbin/in.tftpd")

    @staticmethod
    def stop_tftp():
        """Stops the TFTP server: nothing answers on port 69 any more."""
        kill_all(Board.tftp_pids())

    @staticmethod
    def wait_for_servers():
        deadline = time.monotonic() + 120
        while not os.path.exists(os.path.join(STATE, "servers.ready")):
            if time.monotonic() > deadline:
                raise RuntimeError("the servers did not start:\n" + read_text(os.path.join(STATE, "servers.log")))
            time.sleep(0.05)

    # ---- fresh state ----

    def reset(self, desc):
        """A fresh device state from a complete description (read_description)."""
        self.stop_leftovers()
        for path in ("/tmp", "/var/log"):
            clear_dir(path)
        if any(point == "/var/runtime" and "ro" in options for point, options in mounts()):
            run("/bin/mount", "-o", "remount,rw", "/var/runtime")
        clear_dir("/var/runtime")
        os.makedirs("/var/runtime/log")
        for name in ("calls.log", "signals", "http.log", "ftp.log"):
            write_text(os.path.join(STATE, name), "")
        for sub in ("ubi", "flash_tool", "loadtools"):
            clear_dir(os.path.join(STATE, sub))
        write_text(os.path.join(CONTROL, "resets"), "0")
        write_text(os.path.join(CONTROL, "nvram_log"), "0")
        self.reset_servers()
        self.start_apps()
        self.apply(desc)

    @staticmethod
    def stop_leftovers():
        """Stops updaters left running by a test: programs run from /tmp and
        processes started under the name update."""
        kill_all(pids_of(lambda pid, argv0, exe: exe.startswith("/tmp/") or
                         os.path.basename(argv0) in ("update", "memupdate")))

    @staticmethod
    def start_apps():
        """Starts daemon and core where they are not running."""
        running = Board.apps_running()
        for app in APPS:
            if app not in running:
                daemonize([os.path.join(APP_DIR, app)])

    def reset_servers(self):
        # A TFTP server, running: a test may have stopped or frozen it.
        pids = self.tftp_pids()
        if not all(process_running(pid) for pid in pids):
            kill_all(pids)
        try:
            self.start_tftp()
        except OSError as err:
            if err.errno != errno.EADDRINUSE:
                raise  # else the server holds its port
        for sub in ("tftp", "ftp", "http"):
            clear_dir(os.path.join(SRV, sub))
        self.set_ftp_account(**FTP_ACCOUNT)
        self.set_http_rules({})

    def apply(self, desc):
        """Applies every key of a complete description."""
        self.desc = dict(desc)
        self.set_facts(board_type=unescape(desc["board_type"]), uboot_rev=unescape(desc["uboot_rev"]),
                       cmdline=unescape(desc["cmdline"]), nvram_identity=unescape(desc["nvram_identity"]))
        self.set_version(read_text(desc["version_file"]) if desc["version_file"] else None)
        self.set_devcap(read_text(desc["devcap"]) if desc["devcap"] else None)
        env = {}
        if desc["nvram_env"]:
            for line in read_text(desc["nvram_env"]).splitlines():
                if line.strip() and not line.startswith("#"):
                    name, _, value = line.partition("=")
                    env[name.strip()] = value
        self.set_nvram_env(env)
        self.set_fail_tools(parse_tools(desc["fail_tools"]))
        self.load_flash(parse_blocks(desc["bad_blocks"]), nand_faults(desc))

    def configure(self, **keys):
        """Applies the description in force changed by keys written as in a
        description file (file keys name files, lists are comma-separated)."""
        self.apply(changed_description(self.desc, keys))

    @staticmethod
    def run(args, timeout=120, **kwargs):
        """Runs a command (a list, or a shell command text) and returns the
        CompletedProcess with stdout and stderr as text."""
        return subprocess.run(args, shell=isinstance(args, str), capture_output=True, text=True,
                              errors="replace", timeout=timeout, **kwargs)

    # ---- board facts ----

    def set_facts(self, board_type=None, uboot_rev=None, cmdline=None, nvram_identity=None):
        """Texts of /proc/board_type and /proc/uboot_rev (shown with a line
        feed added), /proc/cmdline and /proc/nvram. None leaves one as it is."""
        for name, value in (("board_type", board_type), ("uboot_rev", uboot_rev), ("nvram", nvram_identity)):
            if value is not None:
                write_text(os.path.join(CONTROL, name), value)
        if cmdline is not None:
            write_text(CMDLINE_FILE, cmdline.rstrip("\n") + "\n")

    @staticmethod
    def _install(path, text):
        if text is None:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_text(path, text)

    def set_version(self, text):
        """Content of /program/.version; None removes it."""
        self._install(VERSION_FILE, text)

    def set_devcap(self, text):
        """Content of /var/devcap/devcap.xml; None removes it."""
        self._install(DEVCAP_FILE, text)

    def set_fail_tools(self, tools):
        write_text(os.path.join(STATE, "fail_tools"), "".join(t + "\n" for t in parse_tools(" ".join(tools))))

    # ---- flash ----

    def load_flash(self, bad_blocks=(), faults=None):
        """Fresh, erased chips: mtd0 (RAM, NOR-like) and mtd1..mtd12 (NAND),
        with the given absolute NAND blocks bad and the NAND faults and
        delays of faults (boarddesc.nand_faults). Erases in place when the
        chips already have exactly these bad blocks and delays and no
        wearing block or page (much quicker than loading the drivers again);
        wearing blocks and pages always get a fresh driver, whose counters
        start from zero."""
        blocks = parse_blocks(",".join(str(b) for b in bad_blocks))
        faults = faults or nand_faults(read_description())
        params = {"bad_blocks": blocks, "faults": faults}
        try:
            with open(FLASH_STATE) as f:
                current = json.load(f)
        except (FileNotFoundError, ValueError):
            current = None
        wearing = any(faults[key] for key in WEAR_KEYS)
        if current == params and not wearing and \
                sum(mtd_bad_count(n) for n in range(1, NAND_MTDS + 1)) == len(blocks):
            if not self.fresh_flash:
                erase_flash(blocks)
            self.fresh_flash = False
            return
        try:
            os.unlink(FLASH_STATE)
        except FileNotFoundError:
            pass
        loaded = read_text("/proc/modules")
        for module in ("nandsim", "mtdram"):
            if module + " " in loaded:
                run("/sbin/rmmod", module)
        run("/sbin/modprobe", "mtdram", *driver_params("mtdram"))
        run("/sbin/modprobe", "nandsim", *driver_params("nandsim", blocks, faults))
        self.flash_loaded(blocks, faults)
        self.fresh_flash = False

    @staticmethod
    def flash_loaded(blocks, faults):
        """Records the parameters of freshly loaded flash drivers."""
        for n in range(NAND_MTDS + 1):
            if not os.path.exists("/dev/mtd%d" % n):
                raise RuntimeError("/dev/mtd%d did not appear" % n)
        with open(FLASH_STATE, "w") as f:
            json.dump({"bad_blocks": blocks, "faults": faults}, f)

    # ---- nvram ----

    def nvram_env(self):
        """The boot loader variables in the nvram store, as a dict."""
        env = {}
        for line in read_text(os.path.join(CONTROL, "nvram_env")).splitlines():
            name, _, value = line.partition("=")
            env[name] = value
        return env

    def set_nvram_env(self, env):
        """Replaces the whole store."""
        text = "".join("%s=%s\n" % (name, value) for name, value in env.items())
        write_text(os.path.join(CONTROL, "nvram_env"), text)
        if self.nvram_env() != {str(k): str(v) for k, v in env.items()}:
            raise ValueError("the nvram store refused some variables (name < 64, value < 1024 bytes)")

    def nvram_requests(self):
        """Requests seen by /dev/hal_nvram: "get NAME", "set NAME=VALUE"
        (" -> -ERRNO" appended on failure)."""
        return read_text(os.path.join(CONTROL, "nvram_log")).splitlines()

    # ---- what the board recorded ----

    def resets(self):
        """CLOCK_MONOTONIC times (ns) of the writes of "r" to /proc/rmc/test."""
        return [int(line) for line in read_text(os.path.join(CONTROL, "resets")).split()]

    def signals(self, name=None):
        """Signals that the init received: [(name, monotonic ns, sender pid)]."""
        result = []
        for line in read_text(os.path.join(STATE, "signals")).splitlines():
            sig, ns, sender = line.split()
            if name is None or sig == name:
                result.append((sig, int(ns), int(sender)))
        return result

    def reboot_requests(self):
        """Times (ns) of the SIGTERMs that reached process 1."""
        return [ns for _, ns, _ in self.signals("TERM")]

    def tool_calls(self, tool=None):
        """Calls of the stand-in tools in the order they ended: [{"tool",
        "argv", "status", "start" (CLOCK_MONOTONIC ns)}]."""
        calls = [json.loads(line) for line in read_text(os.path.join(STATE, "calls.log")).splitlines()]
        return [c for c in calls if tool is None or c["tool"] == tool]

    @staticmethod
    def kept(kind, name):
        """Path of what a tool kept: kind "ubi" (volume name), "flash_tool"
        (file name) or "loadtools" ("ManuInfo" or "CfgInfo")."""
        return os.path.join(STATE, kind, name)

    @staticmethod
    def apps_running():
        """Names among daemon and core that are running."""
        found = set()
        pids_of(lambda pid, argv0, exe: exe.startswith(APP_DIR + "/") and process_alive(pid) and
                found.add(os.path.basename(exe)))
        return [app for app in APPS if app in found]

    # ---- servers ----

    @staticmethod
    def server_dir(kind):
        """Folder served by "tftp", "ftp" or "http" (HTTP and HTTPS)."""
        return os.path.join(SRV, kind)

    @staticmethod
    def set_ftp_account(user, password):
        with open(FTP_ACCOUNT_FILE, "w") as f:
            json.dump({"user": user, "password": password}, f)

    @staticmethod
    def set_http_rules(rules):
        with open(HTTP_RULES, "w") as f:
            json.dump(rules, f)

    @staticmethod
    def server_log(kind):
        """Requests seen by the "http" (HTTP and HTTPS; in the order they
        began, each listed once it has ended) or "ftp" server."""
        records = [json.loads(line) for line in read_text(os.path.join(STATE, kind + ".log")).splitlines()]
        return sorted(records, key=lambda r: r.get("start", 0)) if kind == "http" else records


def main(argv):
    if len(argv) == 3 and argv[1] == "boot":
        rundir = argv[2]
        desc = read_description(os.path.join(rundir, "board")) if os.path.exists(
            os.path.join(rundir, "board")) else read_description()
        Board().boot(desc, verbose=os.path.exists(os.path.join(rundir, "verbose")))
        return 0
    if len(argv) == 2 and argv[1] == "reset":
        Board().reset(read_description())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
