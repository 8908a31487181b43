"""The board's MTD flash: the drivers that make it, the place of each
device on the NAND chip, and raw access to the devices (MEMGETINFO,
MEMGETBADBLOCK, MEMERASE, reads). A device is named by its number n
(/dev/mtd<n>) or by its path."""

import fcntl
import os
import struct

import boardconst
from boardconst import BLOCK_SIZE, MEMERASE, MEMGETBADBLOCK, MEMGETINFO, NAND_MTDS, NOR_SIZE, PAGE_SIZE

FLASH_DRIVERS = ("mtdram", "nandsim")  # loaded in this order: mtd0 first
NAND_ID = "0xec,0xf1,0x00,0x95"        # 128 MiB, 2048-byte pages


def driver_params(driver, bad_blocks=(), faults=None, nand_parts=None):
    """Module parameters of a flash driver; bad_blocks: absolute NAND blocks;
    faults: boarddesc.nand_faults() of the description (wearing blocks and
    pages by absolute number, and the chip's delays); nand_parts: the blocks
    of mtd1..mtd11 (default: boardconst.NAND_PARTS, from the updater's
    flash layout)."""
    if driver == "mtdram":
        return ("total_size=%d" % (NOR_SIZE >> 10), "erase_size=%d" % (BLOCK_SIZE >> 10))
    if driver == "nandsim":
        faults = faults or {}
        parts = nand_parts or boardconst.NAND_PARTS
        params = ("id_bytes=" + NAND_ID, "parts=" + ",".join(str(p) for p in parts))
        blocks = ",".join(str(b) for b in bad_blocks)
        if blocks:
            params += ("badblocks=" + blocks,)
        for key, param in (("weak_blocks", "weakblocks"), ("weak_pages", "weakpages"),
                           ("grave_pages", "gravepages")):
            if faults.get(key):
                params += (param + "=" + ",".join(str(n) if count is None else "%d:%d" % (n, count)
                                                  for n, count in faults[key]),)
        if faults.get("nand_delays"):
            # The three delays alone: no time per byte on the chip's bus.
            read_us, program_us, erase_ms = faults["nand_delays"]
            params += ("do_delays=1", "access_delay=%d" % read_us, "programm_delay=%d" % program_us,
                       "erase_delay=%d" % erase_ms, "input_cycle=0", "output_cycle=0")
        return params
    return ()


def device(mtd):
    """The path of /dev/mtd<mtd>, or mtd itself when it is a path."""
    return mtd if isinstance(mtd, str) else "/dev/mtd%d" % mtd


def mtd_blocks(mtd):
    """(first absolute NAND block, block count) of /dev/mtd<mtd> (1..12)."""
    if mtd not in boardconst.MTD_BLOCKS:
        raise ValueError("mtd%d is not on the NAND chip" % mtd)
    return boardconst.MTD_FIRST_BLOCK[mtd], boardconst.MTD_BLOCKS[mtd]


def block_of_mtd(mtd, block):
    """Absolute NAND block number of block `block` of /dev/mtd<mtd>."""
    first, count = mtd_blocks(mtd)
    if not 0 <= block < count:
        raise ValueError("mtd%d has no block %d" % (mtd, block))
    return first + block


def page_of_mtd(mtd, offset):
    """Absolute NAND page number of the page that holds byte `offset` of
    /dev/mtd<mtd> (the numbering of weak_pages and grave_pages)."""
    first, count = mtd_blocks(mtd)
    if not 0 <= offset < count * BLOCK_SIZE:
        raise ValueError("mtd%d has no byte %d" % (mtd, offset))
    return first * (BLOCK_SIZE // PAGE_SIZE) + offset // PAGE_SIZE


def mtd_info(mtd):
    """MEMGETINFO of /dev/mtd<mtd>: type, flags, size, erasesize, writesize, oobsize."""
    fd = os.open(device(mtd), os.O_RDONLY)
    try:
        raw = fcntl.ioctl(fd, MEMGETINFO, bytes(32))
    finally:
        os.close(fd)
    values = struct.unpack("=B3xIIIIIQ", raw)
    return dict(zip(("type", "flags", "size", "erasesize", "writesize", "oobsize"), values))


def mtd_is_bad(mtd, block):
    """MEMGETBADBLOCK for block `block` of /dev/mtd<mtd> (> 0: bad)."""
    fd = os.open(device(mtd), os.O_RDONLY)
    try:
        arg = bytearray(struct.pack("q", block * BLOCK_SIZE))
        return fcntl.ioctl(fd, MEMGETBADBLOCK, arg, True) > 0
    finally:
        os.close(fd)


def mtd_bad_count(mtd):
    """Bad blocks of /dev/mtd<mtd> as the driver counts them (mtd a number)."""
    with open("/sys/class/mtd/mtd%d/bad_blocks" % mtd) as f:
        return int(f.read())


def mtd_read(mtd, offset=0, length=None):
    """Bytes of /dev/mtd<mtd> (bad blocks included, as the driver reads them)."""
    with open(device(mtd), "rb", buffering=0) as f:
        f.seek(offset)
        return f.read(length if length is not None else mtd_info(mtd)["size"] - offset)


def mtd_erase(mtd, offset, length):
    """One MEMERASE of the blocks that hold the bytes [offset, offset +
    length) (it fails when one of them is bad)."""
    start = offset - offset % BLOCK_SIZE
    end = -(-(offset + length) // BLOCK_SIZE) * BLOCK_SIZE
    fd = os.open(device(mtd), os.O_RDWR)
    try:
        fcntl.ioctl(fd, MEMERASE, struct.pack("=II", start, end - start))
    finally:
        os.close(fd)


def erase_flash(bad_blocks):
    """Erases mtd0 and every good block of mtd1..mtd12."""
    mtd_erase(0, 0, NOR_SIZE)
    for mtd in range(1, NAND_MTDS + 1):
        first, count = mtd_blocks(mtd)
        start = 0
        for bad in [b - first for b in bad_blocks if first <= b < first + count] + [count]:
            if bad > start:
                mtd_erase(mtd, start * BLOCK_SIZE, (bad - start) * BLOCK_SIZE)
            start = bad + 1
