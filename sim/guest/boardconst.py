"""Facts of the simulated board that its set-up, the board tests and the
benchmarks share: the flash geometry and layout, the MTD and nvram request
numbers, the updater under test, the package tool and the partition of each
image of a package, and the build's FTP account.

Plain values only (no device access), so that the host's sim/board can
import it as well as the board."""

import os
import struct

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# ---- flash

# mtd0: a NOR-like RAM chip (mtdram). mtd1..mtd12: one NAND chip (nandsim)
# of 1024 erase blocks, cut into mtd1..mtd11 with the sizes of flash layout 7
# (positions 1..11: uboot, env, config, kernel, program, ActiveX, backenv,
# custom, uboot_slave, kernel_slave, program_slave); mtd12 takes the rest.
BLOCK_SIZE = 0x20000  # erase block of both chips
PAGE_SIZE = 2048      # NAND page
OOB_SIZE = 64         # NAND spare area of a page
NOR_SIZE = 128 << 20
NAND_BLOCKS = 1024
NAND_PARTS = (6, 4, 80, 64, 687, 64, 4, 8, 4, 24, 66)  # blocks of mtd1..mtd11
NAND_MTDS = len(NAND_PARTS) + 1                         # mtd1..mtd12

# Blocks of /dev/mtd<n> and the absolute NAND block where it starts, n = 1..12.
MTD_BLOCKS = {n: size for n, size in enumerate(NAND_PARTS + (NAND_BLOCKS - sum(NAND_PARTS),), 1)}
MTD_FIRST_BLOCK = {n: sum(MTD_BLOCKS[m] for m in range(1, n)) for n in MTD_BLOCKS}


def _ioc(direction, number, size):
    """A Linux ioctl request number of type 'M' (the MTD requests)."""
    return direction << 30 | size << 16 | ord("M") << 8 | number


_IOW, _IOR = 1, 2
MEMGETINFO = _ioc(_IOR, 1, 32)           # struct mtd_info_user
MEMERASE = _ioc(_IOW, 2, 8)              # struct erase_info_user
# struct mtd_oob_buf: two 32-bit fields and a pointer, 12 bytes on ARMv7 and
# 16 on x86-64 (the layout of the machine that runs this: the board's).
MEMREADOOB = _ioc(_IOR | _IOW, 4, struct.calcsize("IIP"))
MEMGETBADBLOCK = _ioc(_IOW, 11, 8)       # loff_t

# ---- nvram driver (/dev/hal_nvram): requests on one 1088-byte record of a
# NUL-terminated name (64 bytes) and value (1024 bytes).
NVRAM_GET = 0x40614
NVRAM_SET = 0x40615
NVRAM_NAME_SIZE = 64
NVRAM_VALUE_SIZE = 1024

# ---- the boards: "armv7" (the device's architecture, qemu-system-arm) and
# "host" (x86-64, for quick work on the host build).
ARCHES = ("armv7", "host")
# sim/board's default (BOARD_ARCH or --arch choose another).
DEFAULT_ARCH = "armv7"
# The board this runs on, inside a board (on the host: the one sim/board boots).
ARCH = "armv7" if os.uname().machine.startswith("arm") else os.environ.get("BOARD_ARCH") or DEFAULT_ARCH


def board_out(arch):
    """The folder of what sim/board builds for the board of arch."""
    out = os.path.join(REPO, "sim", "out")
    return out if arch == "host" else os.path.join(out, arch)


def default_updater(arch):
    """The updater that the board of arch tests when $BOARD_UPDATE names none:
    the build of its architecture (cmake --preset armv7 or host)."""
    return os.path.join(REPO, "build", arch, "update")


# ---- the updater under test: $BOARD_UPDATE, else the build of the board's architecture.
UPDATER = os.environ.get("BOARD_UPDATE") or default_updater(ARCH)
# The package tool of the same build.
PKGTOOL = os.path.join(os.path.dirname(UPDATER), "tools", "pkgtool")
# The customization archives of the zip makers (sim/zipcorpus.py), by maker.
ZIP_CORPUS = os.path.join(board_out("host"), "zips")

# ---- the partition that the board's profile writes each image of a
# package to, by the image's name in the package tool: read from the table
# the build writes beside the tool (tools/images.json, from the component
# table, the write table and the profile), on first use.
IMAGE_TABLE = os.path.join(os.path.dirname(PKGTOOL), "images.json")


def _image_devices():
    import json
    try:
        with open(IMAGE_TABLE) as f:
            rows = json.load(f)
    except OSError as error:
        raise RuntimeError("no image table at %s: build the updater first (%s)" % (IMAGE_TABLE, error)) from None
    return {row["name"]: row["device"] for row in rows if row["device"] is not None}


def __getattr__(name):
    if name == "IMAGE_DEVICES":
        globals()[name] = _image_devices()
        return globals()[name]
    raise AttributeError(name)


def _cmake_cache(build_dir):
    """The entries of build_dir/CMakeCache.txt (NAME:TYPE=VALUE lines)."""
    entries = {}
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), errors="replace") as f:
            for line in f:
                name, eq, value = line.rstrip("\n").partition("=")
                if eq and not line.startswith(("#", "//")):
                    entries[name.partition(":")[0]] = value
    except OSError:
        pass
    return entries


# The FTP account the updater uses when its command line names none: the
# build settings UPDATE_FTP_USER and UPDATE_FTP_PASSWORD of the updater's
# build, with the defaults of the top-level CMakeLists.txt.
_BUILD = _cmake_cache(os.path.dirname(UPDATER))
FTP_ACCOUNT = {"user": _BUILD.get("UPDATE_FTP_USER", "admin"),
               "password": _BUILD.get("UPDATE_FTP_PASSWORD", "xqzrv")}
