#!/usr/bin/env python3
"""The size of the updater as the device gets it: the ARMv7 `update` of the
armv7 preset (MinSizeRel), stripped, against its budget of 128 KiB.

    bench/binary_size.py [--no-build] [--binary BINARY] [--keyed] [--symbols N] [--against BINARY] [--by-file]

Builds the preset's `update` (unless --no-build), strips a copy and prints
its size, its sections and its largest symbols (--binary: of another
unstripped ARMv7 `update`, built by hand; no build then). --keyed also builds it with
two trusted keys made for the measurement (build/armv7-keyed), as a device
that requires signed packages gets it. --against BINARY (an unstripped
ARMv7 `update` of another revision) prints the change of every section and
the symbols that changed most. --by-file sums the symbols by the source
file that defines them (from the object files of the binary's build
folder; inline code and templates that several files define are one row).
The last line is "figure size_bytes N".
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUDGET = 128 * 1024
TOOL = "arm-linux-gnueabihf-"


def sh(args, **kwargs):
    return subprocess.run(args, cwd=ROOT, check=True, text=True, capture_output=True, **kwargs).stdout


def build(keyed):
    sh(["cmake", "--preset", "armv7"])
    sh(["cmake", "--build", "--preset", "armv7", "-j4", "--target", "update"])
    if not keyed:
        return None
    out = os.path.join(ROOT, "build", "armv7-keyed")
    keys = os.path.join(out, "keys")
    os.makedirs(keys, exist_ok=True)
    pubs = []
    for name in ("a", "b"):
        key, pub = os.path.join(keys, name + ".key"), os.path.join(keys, name + ".pub")
        for path in (key, pub):
            if os.path.exists(path):
                os.unlink(path)
        sh(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key])
        sh(["openssl", "pkey", "-in", key, "-pubout", "-out", pub])
        pubs.append(pub)
    sh(["cmake", "--preset", "armv7", "-B", out, "-DUPDATE_BUILD_TESTS=OFF", "-DUPDATE_TRUSTED_KEYS=" + ";".join(pubs)])
    sh(["cmake", "--build", out, "-j4", "--target", "update"])
    return os.path.join(out, "update")


def stripped_size(binary):
    with tempfile.TemporaryDirectory(prefix="binary-size-") as tmp:
        out = os.path.join(tmp, "update")
        sh([TOOL + "strip", "-o", out, binary])
        return os.path.getsize(out), sections(out)


def sections(binary):
    """Section name -> size (size -A), the allocated ones and the rest."""
    rows = {}
    for line in sh([TOOL + "size", "-A", binary]).splitlines():
        m = re.match(r"^(\.\S+)\s+(\d+)\s+\d+$", line)
        if m:
            rows[m.group(1)] = int(m.group(2))
    return rows


def symbols(binary):
    """Demangled symbol name -> size; a name that occurs twice is summed."""
    rows = {}
    for line in sh([TOOL + "nm", "--size-sort", "-S", "-C", binary]).splitlines():
        m = re.match(r"^[0-9a-f]+ ([0-9a-f]+) \S (.*)$", line)
        if m:
            name = m.group(2)
            rows[name] = rows.get(name, 0) + int(m.group(1), 16)
    return rows


def by_file(binary):
    """Source file -> bytes of the binary's symbols that it defines."""
    build = os.path.dirname(os.path.abspath(binary))
    owner = {}
    for top, _, files in os.walk(os.path.join(build, "CMakeFiles")):
        if not os.path.basename(top).startswith("update") and "/update" not in top:
            continue
        for name in files:
            if not name.endswith(".o"):
                continue
            path = os.path.join(top, name)
            source = re.sub(r"^.*?\.dir/", "", path)[:-2]
            for line in sh([TOOL + "nm", "--defined-only", path]).splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[1] in "tTdDrRbBW":
                    owner[parts[2]] = source if owner.get(parts[2], source) == source else "(inline, templates)"
    totals = {}
    for line in sh([TOOL + "nm", "--size-sort", "-S", binary]).splitlines():
        parts = line.split()
        if len(parts) == 4:
            where = owner.get(parts[3], "(libraries, start-up)")
            totals[where] = totals.get(where, 0) + int(parts[1], 16)
    return totals


def short(name, width=100):
    return name if len(name) <= width else name[:width - 3] + "..."


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--no-build", action="store_true", help="measure build/armv7/update as it is")
    parser.add_argument("--binary", metavar="BINARY", help="measure this unstripped ARMv7 update instead")
    parser.add_argument("--keyed", action="store_true", help="also the updater built with two trusted keys")
    parser.add_argument("--symbols", type=int, default=25, metavar="N", help="largest symbols shown (25)")
    parser.add_argument("--against", metavar="BINARY", help="an unstripped ARMv7 update to compare with")
    parser.add_argument("--by-file", action="store_true", help="the symbols' bytes by source file")
    args = parser.parse_args()

    keyed = None if args.no_build or args.binary else build(args.keyed)
    binary = args.binary or os.path.join(ROOT, "build", "armv7", "update")
    size, now = stripped_size(binary)
    print("stripped ARMv7 update: %d bytes, budget %d, %d left" % (size, BUDGET, BUDGET - size))
    if keyed:
        print("with two trusted keys: %d bytes" % stripped_size(keyed)[0])

    before = stripped_size(args.against) if args.against else None
    print("\n%-20s %8s%s" % ("section", "bytes", "  %8s %8s" % ("before", "change") if before else ""))
    for name in sorted(set(now) | set(before[1] if before else {}), key=lambda n: -now.get(n, 0)):
        if before:
            old = before[1].get(name, 0)
            print("%-20s %8d  %8d %+8d" % (name, now.get(name, 0), old, now.get(name, 0) - old))
        else:
            print("%-20s %8d" % (name, now[name]))
    if before:
        print("%-20s %8d  %8d %+8d" % ("stripped file", size, before[0], size - before[0]))

    syms = symbols(binary)
    print("\nlargest symbols")
    for name, length in sorted(syms.items(), key=lambda kv: -kv[1])[:args.symbols]:
        print("%8d  %s" % (length, short(name)))
    if before:
        old = symbols(args.against)
        changes = {n: syms.get(n, 0) - old.get(n, 0) for n in set(syms) | set(old)}
        print("\nsymbols that changed most (now, before, change)")
        for name, change in sorted(changes.items(), key=lambda kv: -abs(kv[1]))[:args.symbols]:
            print("%8d %8d %+8d  %s" % (syms.get(name, 0), old.get(name, 0), change, short(name)))
    if args.by_file:
        files = by_file(binary)
        old = by_file(args.against) if args.against else {}
        print("\nsymbol bytes by source file%s" % (" (now, before, change)" if args.against else ""))
        for name in sorted(set(files) | set(old), key=lambda n: -files.get(n, 0)):
            if args.against:
                print("%8d %8d %+8d  %s" % (files.get(name, 0), old.get(name, 0), files.get(name, 0) - old.get(name, 0),
                                          name))
            else:
                print("%8d  %s" % (files[name], name))
    print("figure size_bytes %d" % size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
