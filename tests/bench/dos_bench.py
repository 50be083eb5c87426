#!/usr/bin/env python3
"""Benchmark of the DOS build (VORLK16.EXE) in DOSBox-X; prints figures
beside their targets. Run through scripts/bench.sh --dos, or on its own:

    dos_bench.py [--build BUILD_DIR] [--sizes 64K,1M,32M] [--kinds 12,16,32] [--cycles N] [--version 7.10]

The emulator runs at a fixed cycle count, where the guest's timer advances
with the emulated instructions and not with host time; DOSMETER.EXE
(tests/bench/dosmeter.cpp) reads it, the PIT, inside the guest. DOS itself
runs as host code there and costs almost no guest time, so the reference is
a plain copy loop written as guest code: the application file copied from
C: to the target drive in pieces of 32 KiB, as COPY does. Per FAT kind and
application size, one session on two fresh images of the same volume:
1. the copy loop onto the first image, the copy deleted again;
2. the install onto the first image, timed to its write of sector 0 and to
   its end (the end includes the read-back from the medium);
3. the install onto the second image, untimed, with its absolute-sector
   requests (INT 25h/26h, INT 21h 7305h) logged and its file reads and
   writes counted by a hook;
4. the contiguity walk of the placement check over the installed file's
   clusters, repeated, timed against the same FAT reads alone: the guest
   cycles per cluster;
5. the digest that the install takes of the boot image file while it
   writes it, over as many bytes (up to 4 MiB, scaled beyond: its cost per
   byte is flat); the read-back takes it once more. The install less these
   two is shown beside the install.
Both images are checked with fsck.fat -n afterwards. The targets are shown,
not enforced: the script fails only when a run itself fails."""

import argparse
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dos"))
import doshelp as d  # noqa: E402

KiB = 1024
MiB = 1024 * KiB
PIT_HZ = 1193182
SIZES = "64K,256K,1M,4M,16M,32M"
# The digest is timed over at most this many bytes.
DIGEST_SAMPLE = 4 * MiB


def parse_size(text):
    unit = {"K": KiB, "M": MiB}[text[-1].upper()]
    return int(text[:-1]) * unit


def size_text(n):
    return f"{n // MiB} MiB" if n >= MiB else f"{n // KiB} KiB"


def volume_for(kind, app_bytes, path):
    """A fresh volume for an application of app_bytes: a 1.44 MB floppy for
    FAT12 up to 1 MiB, else a partitioned disk image. Returns (drive type,
    cluster bytes)."""
    if kind == 12 and app_bytes <= MiB:
        d.make_floppy(path)
        return "floppy", 512
    mib = app_bytes // MiB
    if kind == 12:
        # FAT12 keeps below 4085 clusters: clusters of 4 to 16 KiB.
        spc = 8 if mib <= 8 else 32
        disk_mib = max(8, mib + mib // 4 + 4)
        make_fat12_disk(path, disk_mib, spc)
        return "hdd", spc * 512
    if kind == 16:
        d.make_disk(path, max(16, mib + 16), 16, "-s 4")
        return "hdd", 2048
    # FAT32 needs 65,525 clusters: with 512-byte clusters, about 33 MB.
    d.make_disk(path, max(40, mib + 16), 32, "-s 1")
    return "hdd", 512


def make_fat12_disk(path, mib, spc):
    d.remove_if_there(path)
    with open(path, "wb") as f:
        f.truncate(mib * MiB)
    d.sh(f"printf '{d.PARTITION_START},,1,*\\n' | sfdisk -q {path}")
    size_kib = mib * 1024 - d.PARTITION_START // 2
    d.sh(f"mkfs.fat --offset {d.PARTITION_START} -h {d.PARTITION_START} -F 12 -s {spc} -i 12345678 {path} {size_kib}")


def field(line, name):
    for word in line.split():
        key, _, value = word.partition("=")
        if key == name:
            return int(value)
    raise ValueError(f"no {name} in {line!r}")


def marked_line(run, mark):
    for line in run.stdout.splitlines():
        if line.startswith(mark):
            return line
    raise AssertionError(f"no {mark} line: {run!r}")


def requests_of_log(path):
    """[(kind, count, first sector)] of DOSMETER's log."""
    with open(path, "rb") as f:
        data = f.read()
    return [struct.unpack_from("<BxHI", data, i)[0:3] for i in range(0, len(data) - len(data) % 8, 8)]


def measure(args, work, kind, app_bytes, attempts=3):
    """The figures of one cell. The emulator's file writes have been seen to
    fail now and then on a loaded machine (a copy that stops part way); a
    cell whose runs do not all succeed is measured afresh."""
    for attempt in range(attempts):
        try:
            return measure_once(args, work, kind, app_bytes)
        except AssertionError as e:
            if attempt == attempts - 1:
                raise
            print(f"  (FAT{kind}, {size_text(app_bytes)}: measured again: {str(e)[:200]})", file=sys.stderr)


def measure_once(args, work, kind, app_bytes):
    app = os.path.join(work, "DEMO.QVB")
    d.sample_app(app, payload_bytes=app_bytes)
    timed_img, counted_img = os.path.join(work, "t.img"), os.path.join(work, "c.img")
    mount, cluster_bytes = volume_for(kind, app_bytes, timed_img)
    volume_for(kind, app_bytes, counted_img)
    first, second = ("A", "B") if mount == "floppy" else ("D", "E")
    clusters = (app_bytes + cluster_bytes - 1) // cluster_bytes
    repeat = max(1, min(64, 65536 // max(clusters, 1)))
    files = {"VORLK16.EXE": args.vorlk16, "DOSMETER.EXE": args.dosmeter, "DEMO.QVB": app,
             "t.img": timed_img, "c.img": counted_img}
    runs = d.run_dos(args.version, files,
                     [f"DOSMETER /C DEMO.QVB {first}:\\COPY.BIN", f"DEL {first}:\\COPY.BIN",
                      f"DOSMETER /T VORLK16.EXE /y DEMO {first}:",
                      f"DOSMETER /L LOG.BIN VORLK16.EXE /y DEMO {second}:",
                      f"DOSMETER /W {second}: DEMO.QVA {repeat}",
                      f"DOSMETER /D {min(app_bytes + 8 * KiB, DIGEST_SAMPLE) // KiB}"],
                     setup=[f"imgmount {first.lower()} t.img -t {mount}", f"imgmount {second.lower()} c.img -t {mount}"],
                     read=["LOG.BIN", "t.img", "c.img"], out_dir=work,
                     conf=["[cpu]", "core=normal", f"cycles=fixed {args.cycles}"],
                     timeout_ms=max(120000, app_bytes // MiB * 20000))
    copy, _, install, counted, walk, digest = runs
    for run in (copy, install, counted, walk, digest):
        if run.status != 0:
            raise AssertionError(f"a run failed: {run!r}")
    problems = d.fsck_problems(timed_img) + d.fsck_problems(counted_img)
    if problems:
        raise AssertionError(f"fsck.fat: {problems}")
    copy_line, time_line = marked_line(copy, "@@COPY"), marked_line(install, "@@TIME")
    count_line, walk_line = marked_line(counted, "@@COUNT"), marked_line(walk, "@@WALK")
    digest_line = marked_line(digest, "@@DIGEST")
    log = requests_of_log(os.path.join(work, "LOG.BIN"))
    # Up to the write of sector 0 the install's own requests; behind it the
    # read-back from the medium.
    sector0 = next(i for i, (k, n, s) in enumerate(log) if k & 1 and s == 0)
    cycles_per_clock = args.cycles * 1000 / PIT_HZ
    walked = field(walk_line, "repeat") * field(walk_line, "clusters")
    abs_total = field(count_line, "abs_reads") + field(count_line, "abs_writes")
    return {
        "copy_ms": field(copy_line, "clocks") * 1000 / PIT_HZ,
        "install_ms": field(time_line, "clocks") * 1000 / PIT_HZ,
        "sector0_ms": field(time_line, "sector0") * 1000 / PIT_HZ,
        "requests_to_sector0": sector0 + 1,
        "requests_after": abs_total - (sector0 + 1),
        "sectors_to_sector0": sum(n for _, n, _ in log[:sector0 + 1]),
        "file_reads": field(count_line, "file_reads"),
        "file_writes": field(count_line, "file_writes"),
        "walk_cycles": (field(walk_line, "clocks") - field(walk_line, "read_clocks")) * cycles_per_clock / walked,
        "walk_cycles_with_reads": field(walk_line, "clocks") * cycles_per_clock / walked,
        "clusters": field(walk_line, "clusters"),
        "digest_ms": field(digest_line, "clocks") * 1000 / PIT_HZ * (app_bytes + 8 * KiB)
        / field(digest_line, "bytes"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(d.SOURCE, "build", "host"),
                        help="build directory with VORLK16.EXE and tests/DOSMETER.EXE")
    parser.add_argument("--sizes", default=SIZES, help=f"application sizes (default {SIZES})")
    parser.add_argument("--kinds", default="12,16,32", help="FAT kinds (default 12,16,32)")
    parser.add_argument("--cycles", type=int, default=20000, help="emulated cycles per millisecond (default 20000)")
    parser.add_argument("--version", default="7.10", help="DOS version (FAT32 needs 7.10)")
    args = parser.parse_args()
    args.vorlk16 = os.path.join(args.build, "VORLK16.EXE")
    args.dosmeter = os.path.join(args.build, "tests", "DOSMETER.EXE")
    for f in (args.vorlk16, args.dosmeter):
        if not os.path.exists(f):
            sys.exit(f"dos_bench.py: {f} is missing; build the targets vorlk16 and dosmeter")
    if not d.node_ready():
        sys.exit("dos_bench.py: node and npm are needed to run DOSBox-X")
    sizes = [parse_size(s) for s in args.sizes.split(",")]
    kinds = [int(k) for k in args.kinds.split(",")]

    print(f"DOS build in DOSBox-X, DOS {args.version}, cycles=fixed {args.cycles}; guest time from the PIT")
    print("| FAT | application | copy loop | install to sector 0 | install | ÷ copy loop (to sector 0) "
          "| digest, one pass | install less two digests, ÷ copy loop "
          "| sector requests to sector 0 (sectors) | read-back requests | file reads / writes "
          "| walk cycles per cluster (with its reads) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    results = {}
    with tempfile.TemporaryDirectory(prefix="vorlaken-dosbench-") as work:
        for kind in kinds:
            for size in sizes:
                r = measure(args, work, kind, size)
                results[kind, size] = r
                print(f"| FAT{kind} | {size_text(size)} | {r['copy_ms']:.2f} ms | {r['sector0_ms']:.1f} ms "
                      f"| {r['install_ms']:.1f} ms | {r['install_ms'] / r['copy_ms']:.0f}× "
                      f"({r['sector0_ms'] / r['copy_ms']:.0f}×) "
                      f"| {r['digest_ms']:.1f} ms | {r['install_ms'] - 2 * r['digest_ms']:.1f} ms, "
                      f"{(r['install_ms'] - 2 * r['digest_ms']) / r['copy_ms']:.1f}× "
                      f"| {r['requests_to_sector0']} ({r['sectors_to_sector0']}) | {r['requests_after']} "
                      f"| {r['file_reads']} / {r['file_writes']} "
                      f"| {r['walk_cycles']:.1f} ({r['walk_cycles_with_reads']:.1f}) over {r['clusters']} |",
                      flush=True)

    def target(text, ok):
        print(f"  [target: {text}] {'met' if ok else 'NOT MET'}")

    big = results.get((16, 32 * MiB))
    if big:
        target("install ÷ copy loop at 32 MiB on FAT16 <= 15", big["install_ms"] / big["copy_ms"] <= 15)
        print(f"  without the two digests: {(big['install_ms'] - 2 * big['digest_ms']) / big['copy_ms']:.1f}×")
        target("sector requests of a 32 MiB FAT16 install <= 24 (up to sector 0)", big["requests_to_sector0"] <= 24)
        one = results.get((16, MiB))
        if one:
            print(f"  ratio at 1 MiB / at 32 MiB on FAT16: {one['install_ms'] / one['copy_ms']:.0f}× / "
                  f"{big['install_ms'] / big['copy_ms']:.0f}× (target: flat)")
    floppy = results.get((12, MiB))
    if floppy:
        target("sector requests of a 1 MiB floppy install <= 12 (up to sector 0)", floppy["requests_to_sector0"] <= 12)
    if results:
        worst = max(r["walk_cycles"] for r in results.values() if r["clusters"] >= 256) \
            if any(r["clusters"] >= 256 for r in results.values()) else None
        if worst is not None:
            target("contiguity walk <= 30 cycles per cluster (runs of 256 clusters or more)", worst <= 30)


if __name__ == "__main__":
    main()
