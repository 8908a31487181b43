"""Building the simulated board (sim/board build): for one architecture the
kernel, its modules and the board's own (sim/kmod), the stand-in tools
(sim/tools), the initramfs and, for the ARMv7 board, the armhf root tree.
Everything goes into sim/out (boardconst.board_out) and is built again only
when its inputs change. See sim/README.md."""

import fcntl
import glob
import lzma
import os
import re
import shutil
import subprocess
import sys

SIM = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(SIM)
sys.path.insert(0, os.path.join(SIM, "guest"))
import boardconst  # noqa: E402

OUT = boardconst.board_out("host")  # the host board's outputs, and what both share
ARMV7_TOOLCHAIN = os.path.join(REPO, "cmake", "armv7-linux-gnueabihf.cmake")
# The armhf root tree of the ARMv7 board: Debian's packages of what runs
# inside (the programs, the servers, the libraries the updater links).
ARMV7_PACKAGES = ("python3", "python3-pytest", "python3-pytest-timeout", "python3-pyftpdlib", "busybox", "bash",
                  "tftpd-hpa", "nginx", "openssl", "ca-certificates", "curl", "util-linux", "mount", "kmod",
                  "procps", "strace", "libmxml1", "libcjson1", "libcurl4", "libssl3", "zlib1g", "libstdc++6")


class BoardError(Exception):
    pass


def signature(paths):
    parts = []
    for path in sorted(paths):
        st = os.stat(path)
        parts.append("%s %d %d" % (path, st.st_size, st.st_mtime_ns))
    return "\n".join(parts) + "\n"


def stale(target, inputs=(), text=""):
    """True when target is missing or was built from other inputs (files, and
    a text such as a package list); returns the function that marks it fresh."""
    sig_file = target + ".inputs"
    sig = text + signature(inputs)
    try:
        with open(sig_file) as f:
            fresh = os.path.exists(target) and f.read() == sig
    except FileNotFoundError:
        fresh = False

    def mark():
        with open(sig_file, "w") as f:
            f.write(sig)
    return (not fresh), mark


def run_quiet(args, what, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if result.returncode != 0:
        sys.stderr.write(result.stdout)
        raise BoardError("%s failed (exit %d)" % (what, result.returncode))
    return result.stdout


def replace_file(target, data):
    with open(target + ".tmp", "wb") as f:
        f.write(data)
    os.replace(target + ".tmp", target)


def module_order(modules_dir, names):
    """Paths of the modules and their dependencies, dependencies first
    (modules_dir: /lib/modules/RELEASE or what stands for it)."""
    deps, by_name = {}, {}
    with open(os.path.join(modules_dir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
            by_name[os.path.basename(path).split(".ko")[0].replace("-", "_")] = path
    order = []

    def visit(path):
        if path in order:
            return
        for dep in deps[path]:
            visit(dep)
        order.append(path)
    for name in names:
        if name not in by_name:
            raise BoardError("the kernel in %s has no module %s" % (modules_dir, name))
        visit(by_name[name])
    for path in order:
        if not path.endswith(".ko"):
            raise BoardError("compressed kernel modules are not supported: " + path)
    return [os.path.join(modules_dir, p) for p in order]


class Cpio:
    """A newc cpio archive (the initramfs format)."""

    def __init__(self):
        self.data = bytearray()
        self.ino = 1
        self.dirs = set()

    def entry(self, name, mode, body=b"", rdev=(0, 0)):
        name_bytes = name.encode() + b"\0"
        fields = (self.ino, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1], len(name_bytes), 0)
        self.ino += 1
        self.data += b"070701" + b"".join(b"%08X" % v for v in fields) + name_bytes
        self.data += b"\0" * (-len(self.data) % 4) + body
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            path = "/".join(parts[:i])
            if path not in self.dirs:
                self.dirs.add(path)
                self.entry(path, 0o40755)

    def file(self, name, body, mode=0o755):
        self.directory(os.path.dirname(name.strip("/")))
        self.entry(name.strip("/"), 0o100000 | mode, body)

    def finish(self):
        self.entry("TRAILER!!!", 0)
        return bytes(self.data)


def build_initramfs(target, busybox, libs, modules):
    """sim/initramfs/init with busybox (and its libraries: (path inside, path
    here) pairs) and the modules that reach the root, loaded in this order."""
    init = os.path.join(SIM, "initramfs", "init")
    is_stale, mark = stale(target, [init, busybox, __file__] + [here for _, here in libs] + modules)
    if not is_stale:
        return target
    archive = Cpio()
    archive.directory("dev")
    archive.entry("dev/console", 0o20600, rdev=(5, 1))
    with open(init, "rb") as f:
        archive.file("init", f.read())
    with open(busybox, "rb") as f:
        archive.file("bin/busybox", f.read())
    for inside, here in libs:
        with open(here, "rb") as f:
            archive.file(inside, f.read())
    names = []
    for path in modules:
        name = os.path.basename(path)[:-3]
        names.append(name)
        with open(path, "rb") as f:
            archive.file("modules/%s.ko" % name, f.read(), 0o644)
    archive.file("modules.list", ("\n".join(names) + "\n").encode(), 0o644)
    replace_file(target, archive.finish())
    mark()
    return target


def build_module(kbuild_dir, dst, make_args=(), extra_sources=(), kbuild=None):
    """The board's module (sim/kmod) built against kbuild_dir into dst, with
    extra sources beside it (kbuild: the Kbuild text for them all)."""
    src = os.path.join(SIM, "kmod")
    inputs = [os.path.join(src, n) for n in os.listdir(src)] + list(extra_sources)
    ko = os.path.join(dst, "boardsim.ko")
    is_stale, mark = stale(ko, inputs, kbuild or "")
    if not is_stale:
        return ko
    os.makedirs(dst, exist_ok=True)
    for path in inputs:
        shutil.copy2(path, dst)
    if kbuild:
        with open(os.path.join(dst, "Kbuild"), "w") as f:
            f.write(kbuild)
    run_quiet(["make", "-C", kbuild_dir, "M=" + dst] + list(make_args) + ["modules"], "building the board module")
    mark()
    return ko


def build_tools(dst, cmake_args=()):
    if not os.path.exists(os.path.join(dst, "CMakeCache.txt")):
        run_quiet(["cmake", "-S", os.path.join(SIM, "tools"), "-B", dst, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
                  + list(cmake_args), "configuring the board tools")
    run_quiet(["cmake", "--build", dst, "-j%d" % max(2, min(4, os.cpu_count() or 2))], "building the board tools")


def build_pki():
    """A test CA and a certificate for localhost / 127.0.0.1 signed by it
    (one for both boards)."""
    pki = os.path.join(OUT, "pki")
    crt = os.path.join(pki, "server.crt")
    if os.path.exists(crt) and subprocess.run(["openssl", "x509", "-checkend", "2592000", "-noout", "-in", crt],
                                              stdout=subprocess.DEVNULL).returncode == 0:
        return
    os.makedirs(pki, exist_ok=True)
    ext = os.path.join(pki, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_quiet(["openssl", "req", "-x509"] + ec + ["-keyout", os.path.join(pki, "ca.key"),
               "-out", os.path.join(pki, "ca.crt"), "-days", "3650", "-subj", "/CN=board test CA",
               "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign"], "making the test CA")
    run_quiet(["openssl", "req"] + ec + ["-keyout", os.path.join(pki, "server.key"),
               "-out", os.path.join(pki, "server.csr"), "-subj", "/CN=localhost"], "making the server key")
    run_quiet(["openssl", "x509", "-req", "-in", os.path.join(pki, "server.csr"), "-CA", os.path.join(pki, "ca.crt"),
               "-CAkey", os.path.join(pki, "ca.key"), "-CAcreateserial", "-days", "825", "-extfile", ext,
               "-out", crt], "signing the server certificate")
    digest = subprocess.run(["openssl", "x509", "-noout", "-hash", "-in", os.path.join(pki, "ca.crt")],
                            capture_output=True, text=True, check=True).stdout
    with open(os.path.join(pki, "ca.hash"), "w") as f:
        f.write(digest)


class Built:
    """What the board of arch boots: its kernel image, initramfs, root image
    (None: the host's root), the folder that stands for /lib/modules/RELEASE
    and the kernel release."""

    def __init__(self, arch, release, kernel, initramfs, modules_dir, root_image=None):
        self.arch, self.release, self.kernel, self.initramfs = arch, release, kernel, initramfs
        self.modules_dir, self.root_image = modules_dir, root_image


# ---------------------------------------------------------------- host board

def host_release():
    """The installed Debian kernel that has headers (/lib/modules/R/build)."""
    wanted = os.environ.get("BOARD_KERNEL")
    releases = [wanted] if wanted else sorted(os.listdir("/lib/modules")) if os.path.isdir("/lib/modules") else []
    usable = [r for r in releases
              if os.path.exists("/lib/modules/%s/build/Makefile" % r) and os.path.exists("/boot/vmlinuz-" + r)]
    if not usable:
        raise BoardError("no installed kernel with headers (/boot/vmlinuz-R and /lib/modules/R/build): "
                         "run scripts/setup --board")
    return usable[-1]


def host_kernel(release):
    """The kernel as an uncompressed ELF image (booted through its PVH entry),
    which spares the emulated CPU the decompression: several seconds."""
    vmlinuz = "/boot/vmlinuz-" + release
    target = os.path.join(OUT, "vmlinux-" + release)
    is_stale, mark = stale(target, [vmlinuz])
    if not is_stale:
        return target
    with open(vmlinuz, "rb") as f:
        image = f.read()
    start = image.find(b"\xfd7zXZ\x00")
    if start < 0:
        return vmlinuz  # not an xz kernel: let QEMU boot it as it is
    elf = lzma.LZMADecompressor().decompress(image[start:])
    if not elf.startswith(b"\x7fELF"):
        return vmlinuz
    replace_file(target, elf)
    mark()
    return target


def shared_libraries(program):
    libs = []
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        words = line.split()
        if "=>" in words and len(words) > words.index("=>") + 1 and words[words.index("=>") + 1].startswith("/"):
            libs.append(words[words.index("=>") + 1])
        elif words and words[0].startswith("/"):
            libs.append(words[0])
    return libs


def build_zip_corpus(dst):
    """The customization archives of the zip makers (sim/zipcorpus.py)."""
    maker = os.path.join(SIM, "zipcorpus.py")
    is_stale, mark = stale(dst, [maker])
    if is_stale:
        run_quiet([sys.executable, maker, dst], "making the zip corpus")
        mark()


def build_host():
    release = host_release()
    modules_dir = "/lib/modules/" + release
    build_module(modules_dir + "/build", os.path.join(OUT, "kmod-" + release))
    build_tools(os.path.join(OUT, "tools"))
    build_zip_corpus(os.path.join(OUT, "zips"))
    busybox = shutil.which("busybox", path="/usr/bin:/bin")
    if not busybox:
        raise BoardError("busybox is missing: run scripts/setup --board")
    initramfs = build_initramfs(os.path.join(OUT, "initramfs-%s.cpio" % release), busybox,
                                [(lib, lib) for lib in shared_libraries(busybox)],
                                module_order(modules_dir, ("virtio_pci", "9pnet_virtio", "9p", "overlay")))
    return Built("host", release, host_kernel(release), initramfs, modules_dir)


# ---------------------------------------------------------------- ARMv7 board

def armv7_debs():
    """The armmp kernel, its headers and the kernel source that
    scripts/setup --board fetched: (release, image .deb, headers .deb, source .deb)."""
    debs = os.path.join(boardconst.board_out("armv7"), "debs")
    images = sorted(glob.glob(os.path.join(debs, "linux-image-*-armmp_*_armhf.deb")))
    if not images:
        raise BoardError("no ARMv7 kernel in %s: run scripts/setup --board" % debs)
    image = images[-1]
    release = os.path.basename(image)[len("linux-image-"):].split("_")[0]
    version = os.path.basename(image).split("_")[1]
    headers = os.path.join(debs, "linux-headers-%s_%s_armhf.deb" % (release, version))
    sources = glob.glob(os.path.join(debs, "linux-source-*_%s_all.deb" % version))
    if not os.path.exists(headers) or not sources:
        raise BoardError("the ARMv7 kernel's headers or sources (%s) are missing in %s: run scripts/setup --board"
                         % (version, debs))
    return release, image, headers, sources[0]


def extract_deb(deb, dst):
    """The files of a .deb in dst (made afresh)."""
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(dst)
    run_quiet(["dpkg-deb", "-x", deb, dst], "unpacking " + os.path.basename(deb))


def armv7_kernel(out, release, image_deb):
    """The kernel image and its modules tree (out/kernel), with mtdram added
    later by armv7_modules."""
    root = os.path.join(out, "kernel")
    target = os.path.join(root, "boot", "vmlinuz-" + release)
    is_stale, mark = stale(target, [image_deb])
    if is_stale:
        extract_deb(image_deb, root)
        mark()
    return target, os.path.join(root, "lib", "modules", release)


def armv7_headers(out, release, headers_deb):
    """The armmp headers unpacked, their scripts and tools those of the host's
    linux-kbuild package (the armhf headers package cannot be installed
    beside the host's compilers)."""
    root = os.path.join(out, "headers")
    tree = os.path.join(root, "usr", "src", "linux-headers-" + release)
    is_stale, mark = stale(os.path.join(tree, "Makefile"), [headers_deb])
    if is_stale:
        extract_deb(headers_deb, root)
        for name in ("scripts", "tools"):
            link = os.path.join(tree, name)
            target = os.path.normpath(os.path.join("/usr/src", os.readlink(link)))
            os.unlink(link)
            os.symlink(target, link)
        mark()
    with open(os.path.join(tree, "Makefile")) as f:
        common = re.search(r"include (\S+)/Makefile", f.read())
    if common and not os.path.exists(common.group(1)):
        raise BoardError("%s is missing: run scripts/setup --board" % common.group(1))
    return tree


def armv7_mtdram(out, source_deb):
    """drivers/mtd/devices/mtdram.c of Debian's kernel source (the armmp
    kernel has no mtdram)."""
    target = os.path.join(out, "mtdram.c")
    is_stale, mark = stale(target, [source_deb])
    if not is_stale:
        return target
    pack = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", source_deb], stdout=subprocess.PIPE)
    inner = subprocess.Popen(["tar", "-xO", "--wildcards", "./usr/src/linux-source-*.tar.xz"], stdin=pack.stdout,
                             stdout=subprocess.PIPE)
    pack.stdout.close()
    code = subprocess.run(["tar", "-xJO", "--wildcards", "*/drivers/mtd/devices/mtdram.c"], stdin=inner.stdout,
                          capture_output=True)
    inner.stdout.close()
    if inner.wait() or pack.wait() or code.returncode or not code.stdout:
        raise BoardError("cannot take mtdram.c from " + source_deb)
    replace_file(target, code.stdout)
    mark()
    return target


def armv7_modules(out, release, modules_dir, headers, mtdram_c):
    """boardsim.ko and mtdram.ko built for the armmp kernel; mtdram goes into
    the kernel's tree (extra/), so that the board's modprobe finds it."""
    cross = ["ARCH=arm", "CROSS_COMPILE=arm-linux-gnueabihf-"]
    kbuild = ("obj-m := boardsim.o mtdram.o\n"
              "CFLAGS_mtdram.o := -DCONFIG_MTDRAM_TOTAL_SIZE=%d -DCONFIG_MTDRAM_ERASE_SIZE=%d\n"
              % (boardconst.NOR_SIZE >> 10, boardconst.BLOCK_SIZE >> 10))
    dst = os.path.join(out, "kmod-" + release)
    build_module(headers, dst, cross, [mtdram_c], kbuild)
    extra = os.path.join(modules_dir, "extra", "mtdram.ko")
    is_stale, mark = stale(extra, [os.path.join(dst, "mtdram.ko")])
    if is_stale:
        os.makedirs(os.path.dirname(extra), exist_ok=True)
        shutil.copy2(os.path.join(dst, "mtdram.ko"), extra)
        run_quiet(["depmod", "-b", os.path.dirname(os.path.dirname(os.path.dirname(modules_dir))), release],
                  "listing the ARMv7 kernel's modules")
        mark()


def armv7_root(out):
    """The armhf root tree made with mmdebstrap (the armhf programs run
    through qemu-user-static in binfmt_misc), as a read-only ext4 image for
    virtio-blk: python over 9p would be slower. Made again only when the
    package list changes."""
    image = os.path.join(out, "root.img")
    tree = os.path.join(out, "root")
    text = "packages: %s\n" % " ".join(ARMV7_PACKAGES)
    is_stale, mark = stale(image, text=text)
    if not is_stale:
        return image, tree
    if not os.path.exists("/proc/sys/fs/binfmt_misc/qemu-arm"):
        raise BoardError("armhf programs cannot run here (no qemu-arm in binfmt_misc): run scripts/setup --board")
    for tool in ("mmdebstrap", "mke2fs"):
        if not shutil.which(tool):
            raise BoardError("%s is missing: run scripts/setup --board" % tool)
    shutil.rmtree(tree, ignore_errors=True)
    say("making the armhf root tree (a few minutes)")
    run_quiet(["mmdebstrap", "--arch=armhf", "--variant=apt", "--include=" + ",".join(ARMV7_PACKAGES),
               "--dpkgopt=path-exclude=/usr/share/{doc,man,locale}/*", "bookworm", tree], "mmdebstrap")
    size = int(run_quiet(["du", "-sm", tree], "measuring the root tree").split()[0])
    if os.path.exists(image):
        os.unlink(image)
    run_quiet(["mke2fs", "-q", "-t", "ext4", "-L", "boardroot", "-d", tree, image, "%dM" % (size + size // 2 + 64)],
              "making the root image")
    mark()
    return image, tree


def elf_needed(path):
    out = run_quiet(["readelf", "-d", path], "reading " + path)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", out)


def tree_libraries(tree, program):
    """(path inside, path here) of the libraries program needs in tree, and
    the dynamic loader."""
    found, todo = {}, [program]
    dirs = ("usr/lib/arm-linux-gnueabihf", "lib/arm-linux-gnueabihf", "usr/lib", "lib")
    while todo:
        for name in elf_needed(todo.pop()):
            if name in found:
                continue
            for d in dirs:
                here = os.path.join(tree, d, name)
                if os.path.exists(here):
                    found[name] = ("/" + d + "/" + name, os.path.realpath(here))
                    todo.append(here)
                    break
            else:
                raise BoardError("%s needs %s, which the root tree lacks" % (program, name))
    loader = "lib/ld-linux-armhf.so.3"
    found[loader] = ("/" + loader, os.path.realpath(os.path.join(tree, "usr", loader)))
    return list(found.values())


def build_armv7():
    for tool in ("arm-linux-gnueabihf-gcc", "depmod", "dpkg-deb", "readelf"):
        if not shutil.which(tool):
            raise BoardError("%s is missing: run scripts/setup --armv7 --board" % tool)
    out = boardconst.board_out("armv7")
    os.makedirs(out, exist_ok=True)
    release, image_deb, headers_deb, source_deb = armv7_debs()
    kernel, modules_dir = armv7_kernel(out, release, image_deb)
    headers = armv7_headers(out, release, headers_deb)
    armv7_modules(out, release, modules_dir, headers, armv7_mtdram(out, source_deb))
    build_tools(os.path.join(out, "tools"), ["-DCMAKE_TOOLCHAIN_FILE=" + ARMV7_TOOLCHAIN])
    build_zip_corpus(os.path.join(OUT, "zips"))
    root_image, tree = armv7_root(out)
    busybox = os.path.join(tree, "usr", "bin", "busybox")
    boot_modules = ("virtio_mmio", "virtio_blk", "crc32c_generic", "ext4", "9pnet_virtio", "9p", "overlay")
    initramfs = build_initramfs(os.path.join(out, "initramfs-%s.cpio" % release), busybox,
                                tree_libraries(tree, busybox), module_order(modules_dir, boot_modules))
    return Built("armv7", release, kernel, initramfs, modules_dir, root_image)


def say(text):
    print("board: " + text, file=sys.stderr, flush=True)


BUILDERS = {"host": build_host, "armv7": build_armv7}
QEMUS = {"host": "qemu-system-x86_64", "armv7": "qemu-system-arm"}


def build_all(arch):
    """Builds what the board of arch needs and is missing or stale; returns
    its Built."""
    for tool in (QEMUS[arch], "make", "cmake", "openssl"):
        if not shutil.which(tool):
            raise BoardError("%s is missing: run scripts/setup --board" % tool)
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        build_pki()
        return BUILDERS[arch]()
