#!/usr/bin/env python3
"""Benchmarks of the POSIX build and the disk loader; prints figures beside
their targets. Run through scripts/bench.sh, which builds what it needs.

    bench.py --build BUILD_DIR [--runs N] [--boot-runs N] [--skip-boot]

1. Install speed: a 64 MiB application onto a fresh FAT32 image, against dd
   writing the same number of bytes into an identical fresh image and mcopy
   copying a file of that size in; the same for a small application on a
   1.44 MB floppy. Runs alternate between the three, each on its own fresh
   copy of the image; the figures are medians.
2. Sector transfers of one install by phase (vorlaken_phases), and the
   least number of reads the placement check can do.
3. Peak memory (maximum resident size) of the install for 1, 64 and 256 MiB
   applications.
4. Boot in QEMU: the loader's disk requests for a 16 MiB application with
   disk buffers of 4, 16 and 128 sectors, against the expected number, and
   the wall time of each boot.
"""

import argparse
import os
import random
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
import bootlib  # noqa: E402
import mkqvb  # noqa: E402

SECTOR = 512
MiB = 1024 * 1024
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, env=ENV)


def round_up(n, unit):
    return (n + unit - 1) // unit * unit


def ceil_div(n, d):
    return (n + d - 1) // d


# --- Applications ----------------------------------------------------------------

def application(total, large=4, small=200, seed=7, buffer_sectors=128, boot_code=None):
    """Sections for a .QVB of about `total` bytes of section data: boot code,
    boot data, the header, a disk buffer, then `large` big sections with
    `small` small ones (100 bytes to 16 KB) between them, all above 1 MB."""
    rnd = random.Random(seed)
    code = boot_code if boot_code is not None else rnd.randbytes(700)
    sections = [mkqvb.boot_code(0x10000, code, mem_size=len(code) + 256),
                mkqvb.boot_data(0x20000, rnd.randbytes(100), mem_size=0x1000),
                mkqvb.header(0x30000),
                mkqvb.disk_buffer(0x70000, buffer_sectors * SECTOR)]
    sizes = [rnd.randrange(100, 16000) for _ in range(small)]
    rest = max(total - sum(sizes) - len(code) - 100, large)
    address = 0x200000
    for i in range(large):
        size = rest // large if i < large - 1 else rest - rest // large * (large - 1)
        sections.append(mkqvb.Section(kind=5, address=address, data=rnd.randbytes(size)))
        address += round_up(size, 4096)
        for s in sizes[i * small // large:(i + 1) * small // large]:
            sections.append(mkqvb.Section(kind=6, address=address, data=rnd.randbytes(s)))
            address += round_up(s, 16)
    return sections


def boot_image_size(qvb, loader_size=1024):
    """Bytes of the boot image file the install writes for this .QVB (the
    built-in loader has loader_size 1024)."""
    app = bootlib.parse_qvb(qvb)
    size = loader_size - SECTOR + len(app["buffer"])
    for i, e in enumerate(app["entries"]):
        if app["buffer"][60 + 16 * i] & 0x20:
            size += round_up(e["file_size"], SECTOR)
    return size


# --- FAT images ---------------------------------------------------------------------

def geometry(image, offset=0):
    bs = bootlib.read(image, offset, SECTOR)
    spc, reserved, fats, root_entries, total16, fat16 = struct.unpack_from("<BHBHHxH", bs, 13)
    total32, fat32, _, _, root_cluster = struct.unpack_from("<IIHHI", bs, 32)
    fat_size = fat16 or fat32
    root_sectors = (root_entries * 32 + SECTOR - 1) // SECTOR
    data_start = reserved + fats * fat_size + root_sectors
    clusters = ((total16 or total32) - data_start) // spc
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    return dict(spc=spc, reserved=reserved, fat_size=fat_size, root_start=reserved + fats * fat_size,
                data_start=data_start, bits=bits, root_cluster=root_cluster)


def fresh_copy(pristine, path):
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["cp", "--sparse=always", pristine, path], check=True)
    return path


def least_placement_reads(image, name83):
    """The fewest sector reads the placement check can do for the installed
    file `name83`: the root directory sectors up to its entry (on FAT32 with
    one FAT read per root cluster passed), and the FAT sectors that hold the
    entries of its clusters together with the first FAT sector, which the
    walk reads first. The entry keeps the slot the temporary file had."""
    g = geometry(image)
    chain, _ = bootlib.file_clusters(image, 0, name83)
    slot = root_slot(image, g, name83)
    root_reads = slot // 16 + 1
    if g["bits"] == 32:
        root_reads += slot // (16 * g["spc"])
    width = {12: 1.5, 16: 2, 32: 4}[g["bits"]]
    fat_sectors = {0}
    for c in chain:
        first_byte = int(c * width)
        last_byte = first_byte + (1 if g["bits"] == 12 else int(width) - 1)
        fat_sectors.update(range(first_byte // SECTOR, last_byte // SECTOR + 1))
    return root_reads, len(fat_sectors), root_reads + len(fat_sectors)


def root_slot(image, g, name83):
    if g["bits"] == 32:
        spc = g["spc"]
        data = b""
        c = g["root_cluster"]
        fat = bootlib.read(image, g["reserved"] * SECTOR, g["fat_size"] * SECTOR)
        while 2 <= c < 0x0FFFFFF8 and len(data) < 2 * MiB:
            data += bootlib.read(image, (g["data_start"] + (c - 2) * spc) * SECTOR, spc * SECTOR)
            c = struct.unpack_from("<I", fat, 4 * c)[0] & 0x0FFFFFFF
    else:
        data = bootlib.read(image, g["root_start"] * SECTOR, g["data_start"] * SECTOR - g["root_start"] * SECTOR)
    for at in range(0, len(data), 32):
        if data[at:at + 11] == name83:
            return at // 32
    raise LookupError(name83)


# --- Timing and memory -----------------------------------------------------------------

def timed(cmd):
    """Wall time of one run, and its maximum resident size in KiB as wait4
    reports it (which includes the memory of this Python process that the
    child had before its exec, hence the peaks come from vorlaken_phases)."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    err = p.stderr.read()
    p.stderr.close()
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), p.returncode, err.decode("latin-1")))
    return seconds, usage.ru_maxrss


def fmt_ms(seconds):
    return "%8.1f ms" % (seconds * 1000)


class Bench:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.vorlaken = os.path.join(args.build, "vorlaken")
        self.phases = os.path.join(args.build, "tests", "vorlaken_phases")
        self.loader = os.path.join(args.build, "loader", "loader.bin")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write_app(self, name, sections):
        qvb = mkqvb.write(self.path(name), sections)
        size = boot_image_size(qvb)
        # The references copy a file of exactly the boot image file's size.
        payload = self.path(name + ".bin")
        with open(payload, "wb") as f:
            f.write((qvb * (size // len(qvb) + 1))[:size])
        return self.path(name), payload, size

    # 1. Install against dd and mcopy.
    def install_speed(self, title, pristine, qvb, payload, size):
        g = geometry(pristine)
        seek = (g["data_start"] + 2 * g["spc"]) * SECTOR
        work = self.path("work.img")
        times = {"install": [], "dd": [], "dd conv=fsync": [], "mcopy": []}
        commands = {
            "install": lambda: [self.vorlaken, qvb, work],
            "dd": lambda: ["dd", "if=" + payload, "of=" + work, "bs=1M", "conv=notrunc", "oflag=seek_bytes",
                           "seek=%d" % seek, "status=none"],
            "dd conv=fsync": lambda: ["dd", "if=" + payload, "of=" + work, "bs=1M", "conv=notrunc,fsync",
                                      "oflag=seek_bytes", "seek=%d" % seek, "status=none"],
            "mcopy": lambda: ["mcopy", "-i", work, payload, "::APP.QVA"],
        }
        for _ in range(self.args.runs):
            for name, cmd in commands.items():
                fresh_copy(pristine, work)
                times[name].append(timed(cmd())[0])
        med = {k: statistics.median(v) for k, v in times.items()}
        print("\n%s: %d bytes, median of %d runs" % (title, size, self.args.runs))
        for name in commands:
            line = "  %-14s %s  (%.0f MB/s)" % (name, fmt_ms(med[name]), size / med[name] / 1e6)
            if name != "install":
                line += "   install / %s = %.2fx" % (name, med["install"] / med[name])
            print(line)
        return med

    # 2. Sector transfers by phase.
    def transfers(self, title, pristine, qvb):
        work = fresh_copy(pristine, self.path("work.img"))
        rows = self.run_phases(qvb, work)
        base = os.path.splitext(os.path.basename(qvb))[0].upper()
        name83 = (base.ljust(8) + "QVA").encode()
        root_reads, fat_reads, least = least_placement_reads(work, name83)
        print("\n%s: sector transfers of one install (sectors / calls)" % title)
        print("  %-18s %18s %18s %8s" % ("phase", "read", "written", "fsyncs"))
        labels = {"placement": "placement check", "files": "file services", "boot": "boot sector"}
        for key in ("placement", "files", "boot"):
            sr, r, sw, w, fl = rows[key]
            print("  %-18s %8d / %7d %8d / %7d %8d" % (labels[key], sr, r, sw, w, fl))
        got = rows["placement"][0]
        print("  placement check least possible: %d root directory + %d FAT sectors = %d;"
              " read %d  [target: equal] %s" % (root_reads, fat_reads, least, got, "met" if got == least else "NOT MET"))
        return rows, least

    def run_phases(self, qvb, image):
        """One install by vorlaken_phases: its counts by phase and its peak
        resident size in KiB."""
        out = self.path("phases.txt")
        env = dict(ENV, VORLAKEN_PHASE_FILE=out)
        subprocess.run([self.phases, qvb, image], check=True, capture_output=True, env=env)
        rows = {}
        for line in open(out):
            name, *numbers = line.split()
            rows[name] = [int(n) for n in numbers]
        return rows

    # 3. Peak memory.
    def memory(self, sizes_mib):
        pristine = self.path("mem.img")
        sh("mkfs.fat", "-F", "32", "-i", "12345678", "-C", pristine, str(640 * 1024))
        print("\nPeak memory of the install (maximum resident size, VmHWM), fresh 640 MiB FAT32 image")
        peaks = []
        for mib in sizes_mib:
            qvb = self.path("M%d.QVB" % mib)
            mkqvb.write(qvb, application(mib * MiB, seed=mib))
            seconds, _ = timed([self.vorlaken, qvb, fresh_copy(pristine, self.path("work.img"))])
            rss = self.run_phases(qvb, fresh_copy(pristine, self.path("work.img")))["peak"][0]
            peaks.append(rss)
            print("  %4d MiB application: %6d KiB   (install %.2f s)" % (mib, rss, seconds))
            os.unlink(qvb)
        grows = peaks[-1] - peaks[0]
        # A few pages either way are the C library's, not the install's.
        print("  growth from %d MiB to %d MiB: %+d KiB  [target: does not grow with the application] %s"
              % (sizes_mib[0], sizes_mib[-1], grows, "met" if grows <= 64 else "NOT MET"))
        os.unlink(self.path("work.img"))
        return peaks

    # 4. Boot in QEMU.
    def boot(self, buffers):
        mbr = bootlib.nasm(os.path.join(HERE, "count_mbr.asm"), self.path("mbr.bin"), defines=["LBA=2048"])
        code = bootlib.nasm(os.path.join(HERE, "report.asm"), self.path("report.bin"))
        with open(self.loader, "rb") as f:
            loader = f.read()
        message_end = loader.index(b"loading program")
        start_dots = loader[:message_end].count(b".") - loader[:280].count(b".")
        print("\nBoot in QEMU (TCG, virtio disk): 16 MiB application (two 8 MiB sections above 1 MB) on a"
              " FAT32 partition;\nrequests = dots the loader printed; wall time: median of %d boots (boots"
              " counted in brackets)" % self.args.boot_runs)
        print("  %-14s %10s %10s %12s %16s" % ("disk buffer", "requests", "expected", "INT 13h reads", "wall time"))
        for sectors in buffers:
            sections = application(16 * MiB, large=2, small=0, seed=sectors, buffer_sectors=sectors, boot_code=code)
            qvb = self.path("BOOT.QVB")
            image = mkqvb.write(qvb, sections)
            app = bootlib.parse_qvb(image)
            per_request = min(127, sectors - 3)
            sizes = [app["entries"][app["roles"][9]]["file_size"]]
            sizes += [e["file_size"] for i, e in enumerate(app["entries"]) if app["buffer"][60 + 16 * i] & 0x20]
            expected = 1 + sum(ceil_div(ceil_div(s, SECTOR), per_request) for s in sizes)
            disk = self.path("hd.img")
            offset = bootlib.make_hard_disk(disk, 32, 64, mbr=mbr)
            bootlib.install_with_program(self.vorlaken, disk, offset, qvb, name="BOOT.QVA")
            walls, counts = [], None
            for _ in range(self.args.boot_runs):
                start = time.perf_counter()
                status, out = boot_virtio(self.tmp, disk)
                walls.append(time.perf_counter() - start)
                m = re.search(r"READS ([0-9A-F]{8}) DOTS ([0-9A-F]{8})", out)
                if status != 1 or not m:
                    raise RuntimeError("boot with a %d-sector disk buffer failed (%d): %r" % (sectors, status, out))
                counts = int(m.group(1), 16), int(m.group(2), 16) - start_dots
                if walls[-1] > 15:
                    break  # one long boot tells enough
            reads, dots = counts
            print("  %4d sectors   %10d %10d %12d %9.2f s (%d)  %s" % (
                sectors, dots, expected, reads, statistics.median(walls), len(walls),
                "" if dots == expected else "MISMATCH"))
            os.unlink(disk)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="build directory with vorlaken and tests/vorlaken_phases")
    parser.add_argument("--runs", type=int, default=5, help="runs per install figure (median)")
    parser.add_argument("--boot-runs", type=int, default=3, help="boots per disk buffer size (median)")
    parser.add_argument("--skip-boot", action="store_true", help="leave out the QEMU boots")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vorlaken-bench-") as tmp:
        b = Bench(args, tmp)
        print("Vorlaken benchmarks: %d CPUs, %s" % (os.cpu_count(), cpu_model()))

        fat32 = b.path("fat32.img")
        sh("mkfs.fat", "-F", "32", "-i", "12345678", "-C", fat32, str(256 * 1024))
        big, big_payload, big_size = b.write_app("BIG.QVB", application(64 * MiB))
        med = b.install_speed("64 MiB application onto a fresh 256 MiB FAT32 image", fat32, big, big_payload, big_size)
        print("  [target: install <= 1.2x dd] %s   (against dd conv=fsync, durable like the install: %s)"
              % ("met" if med["install"] <= 1.2 * med["dd"] else "NOT MET",
                 "met" if med["install"] <= 1.2 * med["dd conv=fsync"] else "NOT MET"))
        print("  [target: install faster than mcopy] %s" % ("met" if med["install"] < med["mcopy"] else "NOT MET"))

        floppy = b.path("floppy.img")
        sh("mkfs.fat", "-i", "12345678", "-C", floppy, "1440")
        small, small_payload, small_size = b.write_app("SMALL.QVB", application(48 * 1024, large=2, small=10))
        b.install_speed("Small application onto a fresh 1.44 MB floppy", floppy, small, small_payload, small_size)

        b.transfers("64 MiB application, FAT32", fat32, big)
        b.transfers("Small application, 1.44 MB floppy", floppy, small)
        for name in (big, big_payload, small, small_payload, fat32):
            os.unlink(name)

        b.memory([1, 64, 256])
        if not args.skip_boot:
            b.boot([4, 16, 128])


def boot_virtio(tmp, disk, seconds=600):
    """Boots `disk` as a virtio disk until the application ends QEMU through
    port F4h; returns (exit status, what went to port E9h). The IDE disk of
    the boot tests moves every byte through emulated port I/O, which would
    hide the loader's own cost behind the emulator's."""
    out = os.path.join(tmp, "debug.txt")
    cmd = ["timeout", str(seconds), bootlib.QEMU, "-display", "none", "-no-reboot", "-m", "64",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-drive", "file=%s,if=virtio,format=raw" % disk, "-boot", "c", "-debugcon", "file:" + out]
    status = subprocess.run(cmd, capture_output=True).returncode
    with open(out, "rb") as f:
        return status, f.read().decode("latin-1")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


if __name__ == "__main__":
    main()
