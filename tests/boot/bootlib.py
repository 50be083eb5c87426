"""Helpers of the boot tests: FAT images, the boot image layout, QEMU runs.

lay_out_boot_image() stands in for the installer: it writes the boot image
file and sector 0 the way the install does, so that the loader can be
booted before (and independently of) the C++ install procedure.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import mkqvb  # noqa: E402

SECTOR = 512
QEMU = "qemu-system-i386"
SYSLINUX_MBR = "/usr/lib/syslinux/mbr/mbr.bin"
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")

# BootParams, as offsets in the boot sector.
IMAGE_START_SECTOR = 480
DISK_BUFFER_SEGMENT = 484
DISK_BUFFER_SECTORS = 486
BIOS_DRIVE = 488
BOOT_DATA_SEGMENT = 490
BOOT_CODE_SEGMENT = 492
HEADER_SECTION = 494
BPB_FIRST, BPB_END = 11, 90


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, env=MTOOLS_ENV, **kw)


def round_up(n, unit):
    return (n + unit - 1) // unit * unit


def checksum(data: bytes) -> int:
    """The test application's sum: h = rol(h, 5) + byte, 32 bits."""
    h = 0
    for b in data:
        h = (((h << 5) | (h >> 27)) & 0xFFFFFFFF) + b & 0xFFFFFFFF
    return h


def nasm(source, output, preinclude=None, defines=()):
    # -I: the includes the test applications share (tests/tools).
    cmd = ["nasm", "-f", "bin", "-I", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools") + "/",
           "-o", output]
    if preinclude:
        cmd += ["-p", preinclude]
    cmd += ["-D%s" % d for d in defines]
    run(*cmd, source)
    with open(output, "rb") as f:
        return f.read()


# --- Disk images ---------------------------------------------------------------

def make_floppy(path):
    """A 1.44 MB FAT12 floppy; returns the volume's byte offset (0)."""
    if os.path.exists(path):
        os.unlink(path)
    run("mkfs.fat", "-C", "-i", "12345678", path, "1440")
    return 0


def make_hard_disk(path, fat_bits, megabytes, mbr=None, start=2048):
    """A disk with one active FAT partition from sector `start` to the end.

    mbr: the boot code for bytes 0..439 (default: syslinux's mbr.bin).
    Returns the partition's byte offset.
    """
    total = megabytes * 1024 * 1024 // SECTOR
    with open(path, "wb") as f:
        f.truncate(total * SECTOR)
    part_type = {16: "6", 32: "c"}[fat_bits]
    subprocess.run(["sfdisk", "-q", path], input=("%d,,%s,*\n" % (start, part_type)).encode(),
                   check=True, capture_output=True)
    sectors = total - start
    args = ["mkfs.fat", "-F", str(fat_bits), "-i", "12345678", "--offset", str(start), "-h", str(start)]
    if fat_bits == 32:
        args += ["-s", "1"]
    run(*args, path, str(sectors // 2))
    if mbr is None:
        with open(SYSLINUX_MBR, "rb") as f:
            mbr = f.read()
    patch(path, 0, mbr[:440])
    return start * SECTOR


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def read(path, offset, length):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


# --- A minimal FAT reader: where a file starts, and whether it is in one run ---

def file_clusters(path, volume_offset, name83):
    """The cluster chain of root directory entry `name83` (11 bytes)."""
    bs = read(path, volume_offset, SECTOR)
    spc, reserved, fats, root_entries, total16, fat16 = struct.unpack_from("<BHBHHxH", bs, 13)
    total32, fat32, _, _, root_cluster = struct.unpack_from("<IIHHI", bs, 32)
    fat_size = fat16 or fat32
    root_sectors = (root_entries * 32 + SECTOR - 1) // SECTOR
    data_start = reserved + fats * fat_size + root_sectors
    clusters = ((total16 or total32) - data_start) // spc
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    fat = read(path, volume_offset + reserved * SECTOR, fat_size * SECTOR)

    def next_cluster(c):
        if bits == 12:
            v = struct.unpack_from("<H", fat, c + c // 2)[0]
            return v >> 4 if c & 1 else v & 0xFFF
        if bits == 16:
            return struct.unpack_from("<H", fat, 2 * c)[0]
        return struct.unpack_from("<I", fat, 4 * c)[0] & 0x0FFFFFFF

    def chain(c):
        out = []
        while 2 <= c < clusters + 2 and len(out) <= clusters:
            out.append(c)
            c = next_cluster(c)
        return out

    def sector_of(c):
        return data_start + (c - 2) * spc

    if bits == 32:
        root = b"".join(read(path, volume_offset + sector_of(c) * SECTOR, spc * SECTOR)
                        for c in chain(root_cluster))
    else:
        root = read(path, volume_offset + (reserved + fats * fat_size) * SECTOR, root_sectors * SECTOR)
    for at in range(0, len(root), 32):
        entry = root[at:at + 32]
        if entry[0] == 0:
            break
        if entry[0] == 0xE5 or entry[11] == 0x0F:
            continue
        if entry[:11] == name83:
            first = struct.unpack_from("<H", entry, 20)[0] << 16 | struct.unpack_from("<H", entry, 26)[0]
            return chain(first), sector_of(first)
    raise LookupError("%r not in the root directory" % name83)


# --- The installer's part ------------------------------------------------------

def parse_qvb(image: bytes):
    """What the install takes from a .QVB: the AppHeader buffer (header entry's
    present bit cleared, zero-filled to whole sectors), each entry's data and
    the entries of the kinds that matter."""
    app_offset, app_size = struct.unpack_from("<II", image, 12)
    block = bytearray(image[app_offset:app_offset + app_size])
    count = block[3]
    entries, at = [], 24

    def kind(i, depth=0):
        k = block[60 + 16 * i] & 0x1F
        return kind(block[61 + 16 * i], depth + 1) if k in (8, 16) and depth < 256 else k

    roles = {}
    for i in range(count):
        flags, link, file_size, mem_size, address = struct.unpack_from("<BBxxIII", block, 60 + 16 * i)
        data = image[at:at + file_size] if flags & 0x20 else b""
        if flags & 0x20:
            at += file_size
        k = kind(i)
        roles[k] = i
        if k == 9:
            block[60 + 16 * i] &= ~0x20
        entries.append(dict(flags=flags, file_size=file_size, mem_size=mem_size, address=address, data=data))
    buffer = bytes(block) + bytes(round_up(len(block), SECTOR) - len(block))
    return dict(buffer=buffer, entries=entries, roles=roles, app_header_size=app_size)


def boot_image_file(loader: bytes, app) -> bytes:
    """Stage 2 sector, the AppHeader buffer, each present section in whole sectors."""
    stage2 = loader[SECTOR:2 * SECTOR]
    out = stage2 + bytes(SECTOR - len(stage2)) + app["buffer"]
    for i, e in enumerate(app["entries"]):
        if app["buffer"][60 + 16 * i] & 0x20:
            out += e["data"] + bytes(round_up(len(e["data"]), SECTOR) - len(e["data"]))
    return out


def install_with_program(program, disk, volume_offset, qvb_path, bios_drive=0xFF, name="TEST.QVA"):
    """Installs `qvb_path` with the POSIX build of the installer itself, on
    the volume at `volume_offset` of `disk` (a partition of its MBR when the
    offset is not 0). Returns image_start_sector."""
    target = disk
    if volume_offset:
        mbr = read(disk, 0, SECTOR)
        starts = [struct.unpack_from("<I", mbr, 446 + 16 * i + 8)[0] * SECTOR for i in range(4)]
        target = "%s@%d" % (disk, starts.index(volume_offset) + 1)
    with tempfile.TemporaryDirectory() as tmp:
        local = os.path.join(tmp, name.split(".")[0] + ".QVB")
        shutil.copyfile(qvb_path, local)
        args = [program, local, target] + ([] if bios_drive == 0xFF else [str(bios_drive)])
        subprocess.run(args, check=True, capture_output=True)
    return struct.unpack_from("<I", read(disk, volume_offset, SECTOR), IMAGE_START_SECTOR)[0]


def lay_out_boot_image(disk, volume_offset, qvb_path, loader_path, bios_drive=0xFF, name="TEST.QVA"):
    """Installs `qvb_path` on the FAT volume at `volume_offset` of `disk`:
    the boot image file in the root directory, then the loader's boot sector
    with the volume's BIOS parameter block and the BootParams. The volume
    must be fresh enough for the file to land in one run of clusters.
    Returns image_start_sector.

    With $VORLAKEN naming the installer program, the installer itself does
    the work (its built-in loader is the same image)."""
    if os.environ.get("VORLAKEN"):
        return install_with_program(os.environ["VORLAKEN"], disk, volume_offset, qvb_path, bios_drive, name)
    with open(loader_path, "rb") as f:
        loader = f.read()
    with open(qvb_path, "rb") as f:
        app = parse_qvb(f.read())
    with tempfile.TemporaryDirectory() as tmp:
        local = os.path.join(tmp, name)
        with open(local, "wb") as f:
            f.write(boot_image_file(loader, app))
        run("mcopy", "-i", "%s@@%d" % (disk, volume_offset), local, "::" + name)
    base, ext = name.split(".")
    chain, first_sector = file_clusters(disk, volume_offset, (base.ljust(8) + ext.ljust(3)).encode())
    if chain != list(range(chain[0], chain[0] + len(chain))):
        raise AssertionError("boot image file is not contiguous: %r" % chain)
    volume = read(disk, volume_offset, SECTOR)
    hidden = struct.unpack_from("<I", volume, 28)[0]
    start = hidden + first_sector

    roles, entries = app["roles"], app["entries"]
    sector0 = bytearray(loader[:SECTOR])
    sector0[BPB_FIRST:BPB_END] = volume[BPB_FIRST:BPB_END]
    buf = entries[roles[17]]
    struct.pack_into("<IHHB", sector0, IMAGE_START_SECTOR, start, (buf["address"] >> 4) & 0xFFFF,
                     (buf["mem_size"] // SECTOR) & 0xFFFF, bios_drive)
    struct.pack_into("<HH", sector0, BOOT_DATA_SEGMENT, (entries[roles[2]]["address"] >> 4) & 0xFFFF,
                     (entries[roles[1]]["address"] >> 4) & 0xFFFF)
    h = roles[9]
    sector0[HEADER_SECTION:HEADER_SECTION + 16] = app["buffer"][60 + 16 * h:76 + 16 * h]
    patch(disk, volume_offset, bytes(sector0))
    return start


# --- What the loader should leave behind ----------------------------------------

def expected_regions(app, skip=()):
    """(address, length, checksum) of every range the loader writes: the
    header and each present section, copied in whole doublewords, later
    copies over earlier ones. Entries in `skip` are left out."""
    writes = []
    h = app["entries"][app["roles"][9]]
    writes.append((app["roles"][9], h["address"], app["buffer"][:round_up(h["file_size"], 4)]))
    for i, e in enumerate(app["entries"]):
        if app["buffer"][60 + 16 * i] & 0x20:
            size = round_up(len(e["data"]), 4)
            writes.append((i, e["address"], e["data"] + bytes(size - len(e["data"]))))
    regions = []
    for i, address, own in writes:
        if i in skip:
            continue
        length = len(own)
        content = bytearray(length)
        for _, other, data in writes:
            lo, hi = max(address, other), min(address + length, other + len(data))
            if lo < hi:
                content[lo - address:hi - address] = data[lo - other:hi - other]
        regions.append((address, length, checksum(content)))
    return regions


def expected_dots(app):
    """One dot for stage 2 and one per request of at most 127 sectors and
    at most the transfer area (disk buffer sectors - 3)."""
    per_request = min(127, app["entries"][app["roles"][17]]["mem_size"] // SECTOR - 3)
    sizes = [app["entries"][app["roles"][9]]["file_size"]]
    sizes += [len(e["data"]) for i, e in enumerate(app["entries"]) if app["buffer"][60 + 16 * i] & 0x20]
    return 1 + sum(-(-round_up(s, SECTOR) // SECTOR // per_request) for s in sizes)


# --- QEMU ------------------------------------------------------------------------

def qemu_command(floppy=None, disks=(), boot="a"):
    cmd = [QEMU, "-display", "none", "-no-reboot", "-m", "64",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    # floppy: one image, or a list of them for drives A: and B:.
    for index, image in enumerate([floppy] if isinstance(floppy, str) else floppy or ()):
        cmd += ["-drive", "file=%s,if=floppy,index=%d,format=raw" % (image, index)]
    for d in disks:
        cmd += ["-drive", "file=%s,if=ide,format=raw" % d]
    return cmd + ["-boot", boot]


def boot(tmp, floppy=None, disks=(), boot="a", seconds=60):
    """Boots until the test application ends QEMU through port F4h.
    Returns (exit status, what went to port E9h). A boot that reaches the
    application ends in a second on a quiet machine; the limit is for one
    that never does, and leaves room for a machine busy with other work."""
    out = os.path.join(tmp, "debug.txt")
    cmd = ["timeout", str(seconds)] + qemu_command(floppy, disks, boot) + ["-debugcon", "file:" + out]
    status = subprocess.run(cmd, capture_output=True).returncode
    with open(out, "rb") as f:
        return status, f.read().decode("latin-1")


def screen_rows(dump: bytes):
    return [dump[r * 160:(r + 1) * 160:2].decode("latin-1").rstrip() for r in range(25)]


# How long boot_until_screen_shows waits for its text. The watch ends as
# soon as the text shows, which takes a second or two on a quiet machine;
# the limit is only there for a boot that never shows it, and is set for a
# machine that is busy with other builds and boots, which can be many times
# slower.
SCREEN_WAIT_SECONDS = 120


def boot_until_screen_shows(tmp, text, floppy=None, disks=(), boot="a", seconds=SCREEN_WAIT_SECONDS,
                            debugcon=None):
    """For boots that never reach an application: watches the text screen
    through the QEMU monitor until a row contains `text` or time runs out.
    Returns the screen rows. debugcon: a file for what goes to port E9h."""
    dump = os.path.join(tmp, "screen.bin")
    cmd = qemu_command(floppy, disks, boot) + ["-monitor", "stdio", "-serial", "none"]
    if debugcon:
        cmd += ["-debugcon", "file:" + debugcon]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    rows = []
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(0.25)
            if os.path.exists(dump):
                os.unlink(dump)
            proc.stdin.write(('pmemsave 0xb8000 4000 "%s"\n' % dump).encode())
            proc.stdin.flush()
            for _ in range(40):
                if os.path.exists(dump) and os.path.getsize(dump) == 4000:
                    break
                time.sleep(0.05)
            else:
                continue
            time.sleep(0.05)
            with open(dump, "rb") as f:
                rows = screen_rows(f.read())
            if any(text in r for r in rows):
                break
    finally:
        try:
            proc.stdin.write(b"quit\n")
            proc.stdin.flush()
            proc.stdin.close()
            proc.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            proc.kill()
            proc.wait()
    return rows


# --- Bochs -----------------------------------------------------------------------
# A second BIOS. Debian's build has no "nogui" display and starts in its
# debugger: the VNC display without waiting for a client, "c" from a command
# file, and no sound (without a sound card its ALSA output aborts Bochs).
BOCHS = "bochs"
BOCHSRC = """megs: 64
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest
floppya: 1_44=%(floppy)s, status=inserted
ata0: enabled=1, ioaddr1=0x1f0, ioaddr2=0x3f0, irq=14
ata0-master: type=disk, path=%(disk)s, mode=flat
boot: floppy
display_library: rfb, options="timeout=0"
port_e9_hack: enabled=1
cpu: count=1, ips=10000000
speaker: enabled=0
sound: waveoutdrv=dummy, waveindrv=dummy, midioutdrv=dummy
log: -
panic: action=fatal
error: action=ignore
info: action=ignore
"""


def have_bochs():
    return bool(shutil.which(BOCHS)) and all(os.path.exists(f) for f in (
        "/usr/share/bochs/BIOS-bochs-latest", "/usr/share/bochs/VGABIOS-lgpl-latest"))


def bochs_boot(tmp, floppy, disk, seconds=60):
    """Boots `floppy` in Bochs with `disk` as its first hard disk until the
    test application reports its result on port E9h, or time runs out.
    Returns Bochs's console: what went to port E9h among its own lines."""
    rc = os.path.join(tmp, "bochsrc")
    with open(rc, "w") as f:
        f.write(BOCHSRC % dict(floppy=floppy, disk=disk))
    commands = os.path.join(tmp, "bochs.commands")
    with open(commands, "w") as f:
        f.write("c\n")
    console = os.path.join(tmp, "bochs.out")
    text = ""
    with open(console, "wb") as out:
        proc = subprocess.Popen([BOCHS, "-q", "-f", rc, "-rc", commands], cwd=tmp, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.25)
                with open(console, "rb") as f:
                    text = f.read().decode("latin-1")
                at = text.find("RESULT ")
                if at >= 0 and "\n" in text[at:]:     # the whole line is there
                    break
        finally:
            proc.kill()
            proc.wait()
            if os.path.exists(disk + ".lock"):      # left by Bochs, which was not let to end
                os.unlink(disk + ".lock")
    with open(console, "rb") as f:
        return f.read().decode("latin-1")


def have_tools():
    return all(shutil.which(t) for t in ("nasm", QEMU, "mkfs.fat", "mcopy", "sfdisk", "timeout"))
