#!/usr/bin/python3
"""Customization archives from the zip makers people use, for the board's
customization scenarios:

    zipcorpus.py OUT

makes OUT/NAME.zip, each of the same "oem" folder (manufacturing
information, configuration, boot logo, resources), by:

    infozip          Info-ZIP zip -r
    infozip-comment  ... and a comment added with zip -z
    python-comment   Python's zipfile, deflated, with an archive comment
    python-stream    Python's zipfile written to a stream: every entry with
                     a data descriptor
    7z               7z a -tzip (p7zip)
    bsdtar           bsdtar --format zip (libarchive)

Run on the build machine by sim/boardbuild.py (the makers are Debian
packages that scripts/setup --board installs)."""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

FILES = {
    "manuinfo.txt": b"DEVICE_SERIAL_NUMBER:ABC\nCUSTOMER:ACME\nPRODUCT:NVR\n",
    "cfginfo.txt": b"@@\r\nE_CONFIG_VER:1.00\r\nOEM_NAME:ACME\r\n$$\r\n",
    "bootlogo_non.gz": bytes(range(256)) * 64,
    "res.zip": b"PK-resources " * 400,
}
COMMENT = b"ACME customization 1.00, made for the NVR"
MAKERS = ("infozip", "infozip-comment", "python-comment", "python-stream", "7z", "bsdtar")


class Stream(io.RawIOBase):
    """A file that cannot seek: zipfile then writes data descriptors."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, data):
        return self.f.write(data)


def python_zip(out, src, comment=b"", stream=False):
    with open(out, "wb") as f:
        with zipfile.ZipFile(Stream(f) if stream else f, "w", zipfile.ZIP_DEFLATED) as z:
            for name in sorted(FILES):
                z.write(os.path.join(src, "oem", name), "oem/" + name)
            z.comment = comment


def make(maker, out, src):
    if maker == "python-comment":
        python_zip(out, src, comment=COMMENT)
    elif maker == "python-stream":
        python_zip(out, src, stream=True)
    elif maker.startswith("infozip"):
        subprocess.run(["zip", "-q", "-r", out, "oem"], cwd=src, check=True)
        if maker == "infozip-comment":
            subprocess.run(["zip", "-q", "-z", out], cwd=src, input=COMMENT + b"\n", check=True)
    elif maker == "7z":
        subprocess.run(["7z", "a", "-bd", "-tzip", out, "oem"], cwd=src, check=True, stdout=subprocess.DEVNULL)
    elif maker == "bsdtar":
        subprocess.run(["bsdtar", "--format", "zip", "-cf", out, "oem"], cwd=src, check=True)


def main(out):
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as src:
        os.mkdir(os.path.join(src, "oem"))
        for name, data in FILES.items():
            with open(os.path.join(src, "oem", name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(src, "oem", name), 0o644)
        for maker in MAKERS:
            target = os.path.join(out, maker + ".zip")
            if os.path.exists(target):
                os.unlink(target)
            make(maker, os.path.abspath(target), src)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for tool in ("zip", "7z", "bsdtar"):
        if not shutil.which(tool):
            sys.exit("zipcorpus: %s is missing: run scripts/setup --board" % tool)
    main(sys.argv[1])
