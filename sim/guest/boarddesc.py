"""Board descriptions: files of `key = value` lines that say what the
simulated board shows (its facts, version and capability files, nvram store,
bad and wearing NAND blocks and pages, the NAND chip's timing, failing
tools). See sim/README.md for the keys."""

import os

from boardconst import BLOCK_SIZE, NAND_BLOCKS, PAGE_SIZE

DEFAULTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "defaults")

# The stand-in tools (sim/tools): the flash tools live in /usr/sbin, the
# device tools on PATH.
FLASH_TOOLS = ("nandwrite", "nandwrite_mboot", "ubiupdatevol")
DEVICE_TOOLS = ("flash_tool", "loadtools")
TOOLS = FLASH_TOOLS + DEVICE_TOOLS

# Key -> default. Text keys take "\n", "\t" and "\\" escapes; file keys name
# a file (relative to the description's folder), an empty value meaning "no
# such file" / "nothing".
FILE_KEYS = ("version_file", "devcap", "nvram_env")
DEFAULTS = {
    "board_type": "NVR-HI3536-16CH",
    "uboot_rev": "V158B01",
    "cmdline": "mem=512M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=squashfs ro",
    "nvram_identity": "DEVICE_SERIAL_NUMBER:SIM00000000001\\n"
                      "MAC_ADDRESS:00:12:34:56:78:9a\\n"
                      "BOARD_SERIAL_NUMBER:BRD00000000001\\n",
    "version_file": os.path.join(DEFAULTS_DIR, "version"),
    "devcap": os.path.join(DEFAULTS_DIR, "devcap.xml"),
    "nvram_env": os.path.join(DEFAULTS_DIR, "nvram_env"),
    "bad_blocks": "",
    "weak_blocks": "",
    "weak_pages": "",
    "grave_pages": "",
    "nand_delays": "",
    "fail_tools": "",
}
# The NAND faults that wear out as the flash is used (nandsim's counters):
# key -> (what is counted, how many there are).
WEAR_KEYS = {
    "weak_blocks": ("block", NAND_BLOCKS),
    "weak_pages": ("page", NAND_BLOCKS * (BLOCK_SIZE // PAGE_SIZE)),
    "grave_pages": ("page", NAND_BLOCKS * (BLOCK_SIZE // PAGE_SIZE)),
}
DELAY_NAMES = ("page read (us)", "page program (us)", "block erase (ms)")


class DescriptionError(Exception):
    pass


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in "nt\\":
            out.append({"n": "\n", "t": "\t", "\\": "\\"}[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def parse_blocks(text):
    """The absolute NAND block numbers of a bad_blocks value, sorted, once each."""
    blocks = []
    for word in text.replace(",", " ").split():
        try:
            block = int(word, 0)
        except ValueError:
            raise DescriptionError("bad_blocks: %r is not a block number" % word) from None
        if not 0 <= block < NAND_BLOCKS:
            raise DescriptionError("bad_blocks: %d is outside 0..%d" % (block, NAND_BLOCKS - 1))
        blocks.append(block)
    return sorted(set(blocks))


def parse_wear(key, text):
    """[[number, count], ...] of a wear key's value "N[:COUNT], ...", sorted
    (count None: the driver's default of 3)."""
    what, limit = WEAR_KEYS[key]
    found = {}
    for word in text.replace(",", " ").split():
        number, colon, count = word.partition(":")
        try:
            number = int(number, 0)
            count = int(count, 0) if colon else None
        except ValueError:
            raise DescriptionError("%s: %r is not %s[:COUNT]" % (key, word, what.upper())) from None
        if not 0 <= number < limit or (count is not None and count < 0):
            raise DescriptionError("%s: %r is outside %s 0..%d, COUNT >= 0" % (key, word, what, limit - 1))
        found[number] = count
    return [[number, found[number]] for number in sorted(found)]


def parse_delays(text):
    """[page read us, page program us, block erase ms] of a nand_delays
    value, or [] (no delays)."""
    words = text.replace(",", " ").split()
    if not words:
        return []
    try:
        delays = [int(word, 0) for word in words]
    except ValueError:
        delays = []
    if len(delays) != len(DELAY_NAMES) or min(delays) < 0:
        raise DescriptionError("nand_delays: expected %s, got %r" % (", ".join(DELAY_NAMES), text))
    return delays


def nand_faults(desc):
    """The NAND chip's wear and timing of a complete description: a dict of
    the wear keys' lists and nand_delays' list (see boardmtd.driver_params)."""
    faults = {key: parse_wear(key, desc[key]) for key in WEAR_KEYS}
    faults["nand_delays"] = parse_delays(desc["nand_delays"])
    return faults


def parse_tools(text):
    """The tool names of a fail_tools value."""
    tools = text.replace(",", " ").split()
    for tool in tools:
        if tool not in TOOLS:
            raise DescriptionError("fail_tools: %r is not one of %s" % (tool, ", ".join(TOOLS)))
    return tools


def read_description(path=None, text=None, base=None):
    """The description of file path (or of text, with relative file names
    from folder base) as a complete dict of raw values: defaults filled in,
    file keys made absolute. Raises DescriptionError."""
    desc = dict(DEFAULTS)
    if path is not None:
        with open(path) as f:
            text = f.read()
        base = os.path.dirname(os.path.abspath(path))
    base = base or os.getcwd()
    for number, line in enumerate((text or "").splitlines(), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        key, eq, value = stripped.partition("=")
        key, value = key.strip(), value.strip()
        if not eq or key not in DEFAULTS:
            raise DescriptionError("line %d: expected one of %s = VALUE" % (number, ", ".join(DEFAULTS)))
        if key in FILE_KEYS and value:
            value = os.path.join(base, value)
            if not os.path.isfile(value):
                raise DescriptionError("%s: no such file %s" % (key, value))
        desc[key] = value
    parse_blocks(desc["bad_blocks"])
    nand_faults(desc)
    parse_tools(desc["fail_tools"])
    return desc


def changed_description(desc, keys, base=None):
    """desc with keys (written as in a description file; relative file
    names from folder base, else the current folder) replaced."""
    changed = read_description(text="".join("%s = %s\n" % (key, value) for key, value in keys.items()), base=base)
    return {key: changed[key] if key in keys else desc[key] for key in DEFAULTS}
