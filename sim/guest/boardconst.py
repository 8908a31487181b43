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
# of 1024 erase blocks, cut into mtd1..mtd11 with the sizes of positions
# 1..11 of the updater's flash layout (uboot, env, config, kernel, program,
# ActiveX, backenv, custom, uboot_slave, kernel_slave, program_slave); mtd12
# takes the rest.
BLOCK_SIZE = 0x20000  # erase block of both chips
PAGE_SIZE = 2048      # NAND page
OOB_SIZE = 64         # NAND spare area of a page
NOR_SIZE = 128 << 20
NAND_BLOCKS = 1024
NAND_POSITIONS = range(1, 12)       # the layout's positions on mtd1..mtd11
NAND_MTDS = len(NAND_POSITIONS) + 1  # mtd1..mtd12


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

# ---- the partition that the board's profile writes each image of a
# package to, by the image's name in the package tool: read from the table
# the build writes beside the tool (tools/images.json, from the component
# table, the write table and the profile), on first use.
IMAGE_TABLE = os.path.join(os.path.dirname(PKGTOOL), "images.json")


# ---- the flash layout of the updater's profile, by position: rows of
# name, offset, size and erase block, from the table the build writes beside
# the tool (tools/flash_layout.json, from the flash module's layouts), on
# first use. The NAND chip's partitions follow from it:
#   NAND_PARTS       blocks of mtd1..mtd11
#   MTD_BLOCKS       blocks of /dev/mtd<n>, n = 1..12
#   MTD_FIRST_BLOCK  the absolute NAND block where /dev/mtd<n> starts
LAYOUT_TABLE = os.path.join(os.path.dirname(PKGTOOL), "flash_layout.json")


def _table(path, what):
    import json
    try:
        with open(path) as f:
            return json.load(f)
    except OSError as error:
        raise RuntimeError("no %s at %s: build the updater first (%s)" % (what, path, error)) from None


def _image_devices():
    return {row["name"]: row["device"] for row in _table(IMAGE_TABLE, "image table") if row["device"] is not None}


def layout_table(updater):
    """The flash layout table of the build of `updater`."""
    return os.path.join(os.path.dirname(updater), "tools", "flash_layout.json")


def flash_layout(table=None):
    """The rows of a flash layout table (default: the updater's) by position."""
    table = table or LAYOUT_TABLE
    return {row["position"]: row for row in _table(table, "flash layout")}


def nand_parts(table=None):
    """Blocks of mtd1..mtd11 by a flash layout table (default: the updater's)."""
    table = table or LAYOUT_TABLE
    layout = flash_layout(table) if table != LAYOUT_TABLE else __getattr__("FLASH_LAYOUT")
    parts = []
    for position in NAND_POSITIONS:
        size = layout[position]["size"]
        if size % BLOCK_SIZE:
            raise RuntimeError("%s: partition %d is not whole erase blocks" % (table, position))
        parts.append(size // BLOCK_SIZE)
    return tuple(parts)


def _mtd_blocks():
    parts = __getattr__("NAND_PARTS")
    return {n: size for n, size in enumerate(parts + (NAND_BLOCKS - sum(parts),), 1)}


def _mtd_first_block():
    blocks = __getattr__("MTD_BLOCKS")
    return {n: sum(blocks[m] for m in range(1, n)) for n in blocks}


_LAZY = {"IMAGE_DEVICES": _image_devices, "FLASH_LAYOUT": flash_layout, "NAND_PARTS": nand_parts,
         "MTD_BLOCKS": _mtd_blocks, "MTD_FIRST_BLOCK": _mtd_first_block}


def __getattr__(name):
    """A value read from the build's tables, once (also for the module's own
    use: a name looked up inside the module does not reach this)."""
    if name in globals():
        return globals()[name]
    if name in _LAZY:
        globals()[name] = _LAZY[name]()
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
