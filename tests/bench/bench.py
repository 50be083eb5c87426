#!/usr/bin/env python3
"""Benchmarks of the POSIX build and the disk loader; prints figures beside
their targets. Run through scripts/bench.sh, which builds what it needs.

    bench.py --build BUILD_DIR [--runs N] [--boot-runs N] [--skip-boot]

1. Install speed: a 64 MiB application onto a fresh FAT32 image, against the
   lower bound (vorlaken_replay writing the sector ranges that the install
   changed, each once, with as many fsync barriers as the install makes), dd
   writing the same number of bytes into an identical fresh image and mcopy
   copying a file of that size in; the same for a small application on a
   1.44 MB floppy. Runs alternate between the commands, each on its own fresh
   copy of the image; the figures are medians. Then the two ratios the
   install is held to (install --no-verify / dd conv=fsync, and install with
   its read-back / dd conv=fsync + dd iflag=direct), the system calls of one
   run of each (strace -f -c, which unlike wall time repeats on a busy
   machine), and the bytes the install writes against the boot image file's
   size.
2. Sector transfers of one install by phase (vorlaken_phases), and the
   least number of reads the placement check can do.
3. Peak memory (maximum resident size) of the install for 1, 64 and 256 MiB
   applications.
3a. Scaling: install times of 1, 16, 64 and 256 MiB applications on FAT12,
   FAT16 and FAT32 (4 KiB and 512-byte clusters), per MiB, to show that
   nothing grows faster than the application.
4. Boot in QEMU: the loader's disk requests for a 16 MiB application with
   disk buffers of 4, 16 and 128 sectors, against the expected number, and
   the wall time of each boot.
"""

import argparse
import os
import random
import re
import shutil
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


def changed_ranges(before, after, chunk=MiB):
    """The runs of sectors in which image `after` differs from `before`:
    a list of (byte offset, bytes)."""
    ranges = []
    start = None
    with open(before, "rb") as a, open(after, "rb") as b:
        at = 0
        while True:
            x, y = a.read(chunk), b.read(chunk)
            if not x and not y:
                break
            if x == y:
                if start is not None:
                    ranges.append((start, at - start))
                    start = None
                at += len(y)
                continue
            for k in range(0, len(y), SECTOR):
                same = x[k:k + SECTOR] == y[k:k + SECTOR]
                if not same and start is None:
                    start = at + k
                elif same and start is not None:
                    ranges.append((start, at + k - start))
                    start = None
            at += len(y)
        if start is not None:
            ranges.append((start, at - start))
    return ranges


def write_plan(path, image, ranges):
    """The replay plan of vorlaken_replay: each range's offset and length,
    then its bytes as they stand in `image`."""
    with open(image, "rb") as src, open(path, "wb") as out:
        for offset, length in ranges:
            src.seek(offset)
            out.write(struct.pack("<QQ", offset, length))
            out.write(src.read(length))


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
        self.replay = os.path.join(args.build, "tests", "vorlaken_replay")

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

    # 1. Install against its lower bound, dd and mcopy.
    def lower_bound_plan(self, pristine, qvb):
        """One install by vorlaken_phases: the plan of the sector ranges it
        changed, its barriers, and its transfers by phase."""
        work = fresh_copy(pristine, self.path("work.img"))
        rows = self.run_phases(qvb, work)
        plan = self.path("plan.bin")
        ranges = changed_ranges(pristine, work)
        write_plan(plan, work, ranges)
        barriers = sum(rows[k][4] for k in ("files", "placement", "boot"))
        return plan, max(barriers, 1), rows, len(ranges), sum(length for _, length in ranges)

    def install_speed(self, title, pristine, qvb, payload, size):
        g = geometry(pristine)
        seek = (g["data_start"] + 2 * g["spc"]) * SECTOR
        work = self.path("work.img")
        plan, barriers, rows, range_count, changed = self.lower_bound_plan(pristine, qvb)
        times = {"install": [], "install --no-verify": [], "lower bound": [], "dd": [], "dd conv=fsync": [],
                 "dd fsync+direct": [], "mcopy": []}
        # What the install with its read-back does, by dd: the bytes
        # written and made durable, then read back past the page cache.
        write_and_read = ("dd if=%s of=%s bs=1M conv=notrunc,fsync oflag=seek_bytes seek=%d status=none && "
                          "dd if=%s of=/dev/null bs=1M iflag=direct,skip_bytes,count_bytes skip=%d count=%d "
                          "status=none")
        commands = {
            "install": lambda: [self.vorlaken, qvb, work],
            "install --no-verify": lambda: [self.vorlaken, "--no-verify", qvb, work],
            "lower bound": lambda: [self.replay, plan, work, str(barriers)],
            "dd": lambda: ["dd", "if=" + payload, "of=" + work, "bs=1M", "conv=notrunc", "oflag=seek_bytes",
                           "seek=%d" % seek, "status=none"],
            "dd conv=fsync": lambda: ["dd", "if=" + payload, "of=" + work, "bs=1M", "conv=notrunc,fsync",
                                      "oflag=seek_bytes", "seek=%d" % seek, "status=none"],
            "dd fsync+direct": lambda: ["sh", "-c", write_and_read % (payload, work, seek, work, seek, size)],
            "mcopy": lambda: ["mcopy", "-i", work, payload, "::APP.QVA"],
        }
        for _ in range(self.args.runs):
            for name, cmd in commands.items():
                fresh_copy(pristine, work)
                if name == "lower bound":
                    # The replay times its writes and barriers itself.
                    out = subprocess.run(cmd(), check=True, capture_output=True, env=ENV).stdout
                    times[name].append(float(out))
                else:
                    times[name].append(timed(cmd())[0])
        med = {k: statistics.median(v) for k, v in times.items()}
        print("\n%s: %d bytes, median of %d runs" % (title, size, self.args.runs))
        for name in commands:
            line = "  %-14s %s  (%.0f MB/s)" % (name, fmt_ms(med[name]), size / med[name] / 1e6)
            if name != "install":
                line += "   install / %s = %.2fx" % (name, med["install"] / med[name])
            print(line)
        # The two ratios the install is held to, each against what dd needs
        # for the same work: without the read-back, the bytes written and
        # made durable; with it, the same and then read back past the cache.
        print("  ratio without the read-back: install --no-verify / dd conv=fsync = %.2fx  [target: <= 1.15x]"
              % (med["install --no-verify"] / med["dd conv=fsync"]))
        print("  ratio with the read-back:    install / dd fsync+direct            = %.2fx  [target: <= 1.15x]"
              % (med["install"] / med["dd fsync+direct"]))
        self.syscalls({name: commands[name] for name in
                       ("install", "install --no-verify", "dd conv=fsync", "dd fsync+direct")}, pristine, work)
        written = SECTOR * sum(rows[k][2] for k in ("files", "placement", "boot"))
        print("  lower bound: %d changed sector ranges, %d bytes, %d barrier(s)" % (range_count, changed, barriers))
        print("  bytes written by the install: %d = %.3fx the boot image file" % (written, written / size))
        os.unlink(plan)
        return med, written / size

    SYSCALLS = ("pread64", "pwrite64", "read", "write", "fsync", "fdatasync", "sync_file_range")

    def syscalls(self, commands, pristine, work):
        """The system calls of one run of each command, counted by strace -f -c
        (repeatable where wall times are not); skipped without strace."""
        if not shutil.which("strace"):
            print("  system calls: not counted (strace is not installed)")
            return
        print("  system calls of one run (strace -f -c):")
        print("    %-22s" % "" + "".join("%16s" % n for n in self.SYSCALLS))
        for name, cmd in commands.items():
            fresh_copy(pristine, work)
            out = self.path("strace.txt")
            subprocess.run(["strace", "-f", "-c", "-o", out] + cmd(), check=True, capture_output=True, env=ENV)
            calls = {}
            for line in open(out):
                fields = line.split()
                if len(fields) >= 5 and fields[0][0].isdigit() and fields[3].isdigit():
                    calls[fields[-1]] = int(fields[3])
            print("    %-22s" % name + "".join("%16d" % calls.get(n, 0) for n in self.SYSCALLS))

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
        print("  %d MiB application: %d KiB  [target: <= 4096 KiB] %s"
              % (sizes_mib[-1], peaks[-1], "met" if peaks[-1] <= 4096 else "NOT MET"))
        os.unlink(self.path("work.img"))
        return peaks

    # 3a. Scaling with the application's size.
    def scaling(self, sizes_mib):
        # name, mkfs.fat options, the largest application it holds (MiB),
        # and the image size in KiB for an application of n MiB.
        kinds = [
            ("FAT12, 8 KiB clusters", ["-F", "12", "-s", "16"], 31, lambda n: max(8 * 1024, n * 1024 + 8192)),
            ("FAT16, 4 KiB clusters", ["-F", "16", "-s", "8"], 255, lambda n: max(24 * 1024, n * 1024 + 16384)),
            ("FAT32, 4 KiB clusters", ["-F", "32", "-s", "8"], 1 << 20, lambda n: max(300 * 1024, n * 1024 + 40960)),
            ("FAT32, 512-byte clusters", ["-F", "32", "-s", "1"], 1 << 20,
             lambda n: max(40 * 1024, n * 1024 + 40960)),
        ]
        print("\nScaling: install time on a fresh image sized to the application (median of %d runs, 1 run at"
              " 256 MiB), and per MiB" % self.args.runs)
        print("  %-26s" % "" + "".join("%22s" % ("%d MiB" % n) for n in sizes_mib))
        skipped = []
        worst = 0.0
        qvbs = {}
        for n in sizes_mib:
            qvbs[n] = self.path("S%d.QVB" % n)
            mkqvb.write(qvbs[n], application(n * MiB, seed=100 + n))
        for name, options, largest, kib in kinds:
            cells = []
            per_mib = {}
            for n in sizes_mib:
                if n > largest:
                    cells.append("%22s" % "(does not fit)")
                    skipped.append("%d MiB on %s" % (n, name))
                    continue
                pristine = self.path("scale.img")
                if os.path.exists(pristine):
                    os.unlink(pristine)
                sh("mkfs.fat", *options, "-i", "12345678", "-C", pristine, str(kib(n)))
                work = self.path("work.img")
                runs = 1 if n >= 256 else self.args.runs
                t = statistics.median(timed([self.vorlaken, qvbs[n], fresh_copy(pristine, work)])[0]
                                      for _ in range(runs))
                per_mib[n] = t * 1000 / n
                cells.append("%10.0f ms %5.1f/MiB" % (t * 1000, per_mib[n]))
                os.unlink(work)
                os.unlink(pristine)
            print("  %-26s" % name + "".join(cells))
            # From 16 MiB on, where fixed costs no longer dominate.
            big = [per_mib[n] for n in sizes_mib if n >= 16 and n in per_mib]
            if len(big) >= 2:
                worst = max(worst, big[-1] / big[0])
        for path in qvbs.values():
            os.unlink(path)
        print("  skipped (a FAT of that kind cannot hold it): %s" % (", ".join(skipped) or "nothing"))
        print("  per-MiB time of the largest size against 16 MiB, worst kind: %.2fx  [target: nothing super-linear,"
              " <= 1.5x] %s" % (worst, "met" if worst <= 1.5 else "NOT MET"))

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
    parser.add_argument("--skip-scaling", action="store_true", help="leave out the table of sizes and FAT kinds")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vorlaken-bench-") as tmp:
        b = Bench(args, tmp)
        print("Vorlaken benchmarks: %d CPUs, %s" % (os.cpu_count(), cpu_model()))

        fat32 = b.path("fat32.img")
        sh("mkfs.fat", "-F", "32", "-i", "12345678", "-C", fat32, str(256 * 1024))
        big, big_payload, big_size = b.write_app("BIG.QVB", application(64 * MiB))
        med, ratio = b.install_speed("64 MiB application onto a fresh 256 MiB FAT32 image", fat32, big, big_payload,
                                     big_size)
        print("  [target: install <= 1.15x the lower bound] %s" % (
            "met" if med["install"] <= 1.15 * med["lower bound"] else "NOT MET"))
        print("  [target: install --no-verify <= 1.15x dd conv=fsync] %s" % (
            "met" if med["install --no-verify"] <= 1.15 * med["dd conv=fsync"] else "NOT MET"))
        print("  [target: install with its read-back <= 1.15x dd conv=fsync + dd iflag=direct] %s" % (
            "met" if med["install"] <= 1.15 * med["dd fsync+direct"] else "NOT MET"))
        print("  [target: install at most as slow as mcopy] %s" % (
            "met" if med["install"] <= med["mcopy"] else "NOT MET"))
        print("  [target: bytes written <= 1.02x the boot image file] %s" % ("met" if ratio <= 1.02 else "NOT MET"))

        floppy = b.path("floppy.img")
        sh("mkfs.fat", "-i", "12345678", "-C", floppy, "1440")
        small, small_payload, small_size = b.write_app("SMALL.QVB", application(48 * 1024, large=2, small=10))
        med, _ = b.install_speed("Small application onto a fresh 1.44 MB floppy", floppy, small, small_payload,
                                 small_size)
        # A few milliseconds either way are the machine's, not the install's.
        print("  [target: install at mcopy's, <= 1.1x] %s" % (
            "met" if med["install"] <= 1.1 * med["mcopy"] else "NOT MET"))

        b.transfers("64 MiB application, FAT32", fat32, big)
        b.transfers("Small application, 1.44 MB floppy", floppy, small)
        for name in (big, big_payload, small, small_payload, fat32):
            os.unlink(name)

        b.memory([1, 64, 256])
        if not args.skip_scaling:
            b.scaling([1, 16, 64, 256])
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
