#!/usr/bin/env python3
"""Crash points of the POSIX build: every state a kill or a power loss can leave.

Each scenario runs once under the recording build (write_recorder.cpp), which
logs every sector write and every flush of the target. From that log the
states a stop could leave are rebuilt on copies of the image as it was before
the run:

  kill        the first k writes, for every k;
  power loss  for every crash point k, everything up to the last flush before
              it, plus a subset of the writes issued since: none, all, only
              the last one, and random halves from fixed seeds.

Every state is checked:
  - every file that was on the volume before is intact (read back with mcopy);
  - sector 0 is the old one or the complete new one (or the volume's original
    boot sector: the retry puts it back before it deletes the old image);
  - when sector 0 is a loader sector, the sectors it loads from
    image_start_sector on hold exactly the boot image file it was written for,
    in clusters that the first FAT holds as one chain;
  - a BOOTSECT.QVT of 512 bytes equals the volume's original sector 0, and the
    original boot sector is either on sector 0 or in that file;
  - fsck.fat -n finds at most lost clusters, a wrong free count, or FAT copies
    that differ while the first one is intact (a stop between the writes of
    the two copies); a leftover temporary file is counted on its own;
  - another program then writes files (mcopy, into the root and into a
    subdirectory), which may take clusters the stop left free; running the
    same command again finishes the job, /remove then puts the original boot
    sector back, and after each run every user file, those new ones
    included, is read back byte for byte. When the rerun refuses and blames
    what the stop left (lost clusters, a temporary file), the user does
    what it says (fsck.fat -a and the deletion of the FSCKnnnn.REC files it
    keeps, or the deletion of the named file) and runs it once more: advice
    after which the refusal still blames the stop is a fault.

Besides a floppy, a small FAT16 volume and a FAT32 partition, one scenario
is a 64 MiB CF card four fifths full whose re-install needs the retry.

By default a sample of the distinct states of each scenario is checked, from a
fixed seed; --all (or VORLAKEN_CRASH_ALL=1) checks every one. The counts per
outcome class are printed for each scenario; the run fails when any state
shows a damaged file, wrong data behind the loader, a lost original boot
sector or another fault. Hazards (sector 0 loading intact data from clusters
the FAT has freed) are counted and shown; --strict makes them fail the run.
"""
import argparse
import collections
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import mkqvb  # noqa: E402

SECTOR = 512
IMAGE_START_SECTOR_AT = 480  # BootParams.image_start_sector, u32 from the start of the drive
OEM_NAME = (3, 11)
PARTITION_START = 2048       # sectors; the FAT32 volume's hidden sectors
HALF_SEEDS = (1, 2, 3)
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")

# Outcome classes that break the promise: any of them fails the run.
FAULTS = ("damaged file", "wrong data loaded", "boot sector unknown", "boot sector lost",
          "saved boot sector wrong", "fsck: other", "rerun fails",
          "rerun loses boot sector", "rerun damages a file", "advice does not work")
# Outcome classes that are sound now but unsafe later; they fail the run
# only with --strict. "loads freed clusters": sector 0 loads a boot image
# whose data are intact but whose clusters the FAT no longer holds (the old
# image deleted before sector 0 points at the new one); the next file
# written, such as the new file of a second try, may take them.
HAZARDS = ("loads freed clusters", "fsck: loaded boot image file freed")
# A hazard state whose next install puts the original boot sector back, on
# the medium, before it writes anything else: nothing of this program can
# take the freed clusters while sector 0 still loads them.
DEFUSED = "next install restores boot sector first"


def sh(args, check=True, stdin=None):
    p = subprocess.run(args, capture_output=True, env=ENV, input=stdin, timeout=300)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))} failed ({p.returncode}): {p.stdout.decode()}{p.stderr.decode()}")
    return p


def app_image(seed, payload, boot_data_at):
    """Boot code, boot data, the header, a disk buffer and a section above 1 MB."""
    rnd = random.Random(seed)
    return [
        mkqvb.boot_code(0x10000, rnd.randbytes(700)),
        mkqvb.boot_data(boot_data_at, rnd.randbytes(100), mem_size=0x1000),
        mkqvb.header(0x30000),
        mkqvb.disk_buffer(0x80000, 64 * 1024),
        mkqvb.Section(kind=5, address=0x200000, data=rnd.randbytes(payload)),
    ]


# ---- Volumes -----------------------------------------------------------------

class Volume:
    """A disk image, where its FAT volume starts, and how the tools name it."""

    def __init__(self, path, offset):
        self.path = path
        self.offset = offset  # bytes
        self.target = f"{path}@1" if offset else path
        self.mtools = f"{path}@@{offset}" if offset else path

    def with_path(self, path):
        return Volume(path, self.offset)


def user_files(name):
    """Files a user keeps on the volume: a long name, one in a subdirectory."""
    rnd = random.Random(name)
    return {
        "README.TXT": rnd.randbytes(700),
        "A long file name of the user.dat": rnd.randbytes(1500),
        "DOCS/NOTES.TXT": rnd.randbytes(2100),
    }


def place_files(vol, files, workdir):
    made = set()
    for name, data in files.items():
        parts = name.split("/")
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in made:
                sh(["mmd", "-i", vol.mtools, "::" + d], check=False)
                made.add(d)
        src = os.path.join(workdir, "place.tmp")
        with open(src, "wb") as f:
            f.write(data)
        sh(["mcopy", "-i", vol.mtools, src, "::" + name])
        os.remove(src)


def make_floppy(path):
    sh(["mkfs.fat", "-i", "12345678", "-C", path, "1440"])
    return Volume(path, 0)


def make_fat16(path):
    # One sector per cluster like the others, a few thousand clusters: the
    # smallest FAT16 volume mkfs.fat makes.
    sh(["mkfs.fat", "-i", "12345678", "-F", "16", "-s", "1", "-C", path, str(4 * 1024)])
    return Volume(path, 0)


def make_fat32_disk(path):
    total = 36 * 2048  # sectors: a FAT32 volume needs 65525 clusters
    with open(path, "wb") as f:
        f.truncate(total * SECTOR)
    sh(["sfdisk", "-q", path], stdin=f"{PARTITION_START},,c,*\n".encode())
    sh(["mkfs.fat", "-i", "12345678", "-F", "32", "-s", "1", "--offset", str(PARTITION_START),
        "-h", str(PARTITION_START), path, str((total - PARTITION_START) // 2)])
    return Volume(path, PARTITION_START * SECTOR)


def make_cf_card(path):
    sh(["mkfs.fat", "-i", "12345678", "-F", "16", "-C", path, str(CF_CARD_KIB)])
    return Volume(path, 0)


def fill_cf_card(vol, workdir):
    """Fills the card with files of CF_PIECE bytes and deletes every fifth,
    the first of them (the one behind the boot image) included: four fifths
    full, no free run longer than a piece but where the old image lies.
    Returns the files that stay (name -> content)."""
    kept, n = {}, 0
    while free_bytes(vol) >= CF_PIECE:
        name = f"LOGS/L{n:04d}.LOG"
        data = random.Random(name).randbytes(CF_PIECE)
        place_files(vol, {name: data}, workdir)
        if n % 5:
            kept[name] = data
        n += 1
    for i in range(0, n, 5):
        sh(["mdel", "-i", vol.mtools, f"::LOGS/L{i:04d}.LOG"])
    return kept


def free_bytes(vol):
    out = sh(["mdir", "-i", vol.mtools, "::"]).stdout.decode()
    m = re.search(r"([\d ]+) bytes free", out)
    return int(m.group(1).replace(" ", ""))


def fragment_free_space(vol, workdir, files):
    """Leaves no run of more than one free cluster: a filler file takes most
    of the free space, single-cluster files the rest, and every other one of
    those is deleted again. Returns the files that stay (name -> content)."""
    cluster = SECTOR  # both volumes have one sector per cluster
    kept = {}
    big = free_bytes(vol) - 96 * cluster
    if big > 0:
        data = bytes(random.Random("BIG").randbytes(4096)) * (big // 4096) + bytes(big % 4096)
        place_files(vol, {"FILL/BIG.DAT": data}, workdir)
        kept["FILL/BIG.DAT"] = data
    small = {}
    n = 0
    while free_bytes(vol) >= cluster:
        name = f"FILL/F{n:04d}.DAT"
        small[name] = (name.encode() * 64)[:cluster]
        place_files(vol, {name: small[name]}, workdir)
        n += 1
    for i, name in enumerate(sorted(small)):
        if i % 2:
            sh(["mdel", "-i", vol.mtools, "::" + name])
        else:
            kept[name] = small[name]
    return kept


# ---- Reading states ----------------------------------------------------------

def read_at(path, offset, count):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(count)


def read_volume_files(vol, workdir, wanted=()):
    """Files on the volume, read back with mcopy: path -> bytes. mcopy stops at
    the first file whose cluster chain it cannot follow, so when the copy of
    everything fails, each wanted file is copied on its own."""
    out = os.path.join(workdir, "files")

    def copy(sources):
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        return sh(["mcopy", "-s", "-n", "-i", vol.mtools] + sources + [out + "/"], check=False).returncode == 0

    def collect():
        found = {}
        for root, _, names in os.walk(out):
            for n in names:
                p = os.path.join(root, n)
                with open(p, "rb") as f:
                    found[os.path.relpath(p, out)] = f.read()
        return found

    if copy(["::*"]) or not wanted:
        return collect()
    found = {}
    for name in wanted:
        if copy(["::" + name]):
            found.update({name: d for d in collect().values()})
    return found


def root_names(vol):
    p = sh(["mdir", "-b", "-a", "-i", vol.mtools, "::"], check=False)
    return [l[3:] for l in p.stdout.decode("latin-1").splitlines() if l.startswith("::/")]


TEMP_NAME = re.compile(r"/[^/]+\.TMP")     # a temporary file in the root directory
IMAGE_NAME = re.compile(r"/[^/]+\.QVA")    # a boot image file
FREED_CHAIN = re.compile(r"Contains a free cluster \(\d+\)\. Assuming EOF\.|"
                         r"File size is \d+ bytes, cluster chain length is \d+ bytes\.")


def fsck_findings(vol, workdir):
    """fsck.fat -n on the volume alone: its findings as (file path or None,
    text) pairs. The report that the FAT32 backup boot sector differs is left
    out: the install writes sector 0 only."""
    target = vol.path
    if vol.offset:
        target = os.path.join(workdir, "volume.img")
        with open(vol.path, "rb") as f, open(target, "wb") as out:
            f.seek(vol.offset)
            shutil.copyfileobj(f, out, 1 << 20)
    p = sh(["fsck.fat", "-n", target], check=False)
    lines = (p.stdout.decode("latin-1") + p.stderr.decode("latin-1")).splitlines()
    # Findings start at the left margin; their details are indented.
    blocks = []
    for line in lines[1:]:
        if not line.strip():
            continue
        if line.startswith(" ") and blocks:
            blocks[-1].append(line.strip())
        else:
            blocks.append([line.strip()])
    findings = []
    for b in blocks:
        head = b[0]
        if head.startswith(("Leaving filesystem unchanged", "Checking", "Starting check")) or \
                re.match(r"\S+: \d+ files, \d+/\d+ clusters$", head):
            continue
        if head.startswith("There are differences between boot sector and its backup") or \
                head.startswith("This is mostly harmless"):
            continue
        if head.startswith("/"):
            findings.append((head.split("  ")[0].strip(), " ".join(b)))
        else:
            findings.append((None, " ".join(b)))
    return findings


def fsck_classes(vol, workdir, loaded_names=()):
    """The findings of fsck.fat -n as outcome classes, and the texts of those
    that are faults. Findings that need no repair of anything the user or the
    boot depends on: clusters no file owns, a wrong free count, FAT copies that
    differ while the first is intact (a stop between the writes of the two
    copies), a damaged temporary file or boot image file that sector 0 does
    not load (one being created or deleted). Files that share clusters are
    always a fault."""
    classes, faults = set(), []
    for path, text in fsck_findings(vol, workdir):
        if path is None:
            if text.startswith("FATs differ but appear to be intact."):
                classes.add("fsck: FAT copies differ")
            elif re.match(r"Reclaimed \d+ unused clusters? \(\d+ bytes\)", text):
                classes.add("fsck: lost clusters")
            elif re.match(r"Free cluster summary wrong \(\d+ vs\. really \d+\)", text):
                classes.add("fsck: wrong free count")
            else:
                faults.append(text)
        elif TEMP_NAME.fullmatch(path) and "share clusters" not in text:
            classes.add("fsck: damaged temp file")
        elif IMAGE_NAME.fullmatch(path) and path[1:] not in loaded_names and "share clusters" not in text:
            classes.add("fsck: damaged boot image file not loaded")
        elif IMAGE_NAME.fullmatch(path) and FREED_CHAIN.match(text[len(path):].strip()):
            # The file sector 0 loads, deleted halfway: its chain is freed.
            classes.add("fsck: loaded boot image file freed")
        else:
            faults.append(text)
    if faults:
        classes.add("fsck: other")
    if not classes:
        classes.add("fsck: clean")
    return classes, faults


# ---- Scenarios ---------------------------------------------------------------

class Scenario:
    def __init__(self, name, volume_kind, kind):
        self.name, self.volume_kind, self.kind = name, volume_kind, kind


SCENARIOS = [Scenario(f"{v} {k}", v, k) for v in ("FAT12 floppy", "FAT16 volume", "FAT32 partition")
             for k in ("first install", "re-install", "re-install with retry", "remove")]
# A card as devices in the field keep it: 64 MiB, four fifths full of the
# device's files, free space in pieces smaller than the application, and an
# application a little larger than the one it replaces, so that only the
# retry (the old image deleted first) finds room for it.
SCENARIOS.append(Scenario("FAT16 CF card re-install with retry", "FAT16 CF card", "re-install with retry"))
CF_CARD_KIB = 64 * 1024
CF_PIECE = 256 * 1024  # bytes of each file that fills the card; every fifth is deleted again


class Prepared:
    """A scenario's image before the run, what the run wrote, and what is expected."""


def prepare(sc, args, workdir):
    os.makedirs(workdir)
    p = Prepared()
    old_dir, new_dir = os.path.join(workdir, "old"), os.path.join(workdir, "new")
    os.makedirs(old_dir)
    os.makedirs(new_dir)
    retry = sc.kind == "re-install with retry"
    # The old application is larger than the new one, so that after the
    # retry deletes it the new file fits where it was.
    # Their boot data lie apart, so that the boot sectors written for them
    # differ even where the two files start at the same sector.
    cf_card = sc.volume_kind == "FAT16 CF card"
    old_payload, new_payload = (1400 * 1024, 1500 * 1024) if cf_card else (9000 if retry else 3000, 4000)
    mkqvb.write(os.path.join(old_dir, "DEMO.QVB"), app_image(1, old_payload, 0x20000))
    mkqvb.write(os.path.join(new_dir, "DEMO.QVB"), app_image(2, new_payload, 0x21000))
    img = os.path.join(workdir, "pre.img")
    vol = (make_floppy(img) if sc.volume_kind.startswith("FAT12") else make_cf_card(img) if cf_card else
           make_fat16(img) if sc.volume_kind.startswith("FAT16") else make_fat32_disk(img))
    p.files = user_files(sc.name)
    place_files(vol, p.files, workdir)
    p.original = read_at(img, vol.offset, SECTOR)
    if cf_card:
        # The device's log directory comes first, so that its first log
        # file lies right behind the old boot image.
        sh(["mmd", "-i", vol.mtools, "::LOGS"])
    if sc.kind != "first install":
        r = sh([args.program, os.path.join(old_dir, "DEMO.QVB"), vol.target])
        if r.returncode != 0:
            raise RuntimeError((r.stdout + r.stderr).decode())
    if cf_card:
        p.files.update(fill_cf_card(vol, workdir))
    elif retry:
        p.files.update(fragment_free_space(vol, workdir, p.files))
    p.vol = vol
    p.pre_sector0 = read_at(img, vol.offset, SECTOR)
    p.pre_files = read_volume_files(vol, workdir)
    p.old_image = p.pre_files.get("DEMO.QVA")

    command = ["/remove"] if sc.kind == "remove" else [os.path.join(new_dir, "DEMO.QVB")]
    p.command = command
    run_img = os.path.join(workdir, "run.img")
    shutil.copyfile(img, run_img)
    log = os.path.join(workdir, "writes.log")
    r = subprocess.run([args.recorder] + command + [vol.with_path(run_img).target], capture_output=True,
                       env=dict(ENV, VORLAKEN_WRITE_LOG=log), timeout=300)
    out = (r.stdout + r.stderr).decode("latin-1")
    if r.returncode != 0:
        raise RuntimeError(f"{sc.name}: the recorded run failed:\n{out}")
    if retry != ("Retrying" in out):
        raise RuntimeError(f"{sc.name}: the recorded run {'did not retry' if retry else 'retried'}:\n{out}")
    p.run_out = out
    p.records, p.barriers = parse_log(log, vol.offset)
    p.new_sector0 = read_at(run_img, vol.offset, SECTOR)
    post = read_volume_files(vol.with_path(run_img), workdir)
    p.new_image = post.get("DEMO.QVA") if sc.kind != "remove" else None
    if sc.kind != "remove" and p.new_image is None:
        raise RuntimeError(f"{sc.name}: no DEMO.QVA after the run")
    with open(img, "rb") as f:
        p.pre = f.read()
    # The log must hold every change: replayed in full it gives the image
    # the run left.
    whole = bytearray(p.pre)
    for r in p.records:
        for at, d in r:
            whole[at:at + SECTOR] = d
    with open(run_img, "rb") as f:
        if f.read() != bytes(whole):
            raise RuntimeError(f"{sc.name}: the write log does not give the image the run left")
    p.geometry = geometry(p.original, vol.offset)
    return p


def parse_log(path, offset):
    """Records of the log: a list of writes, each a list of (disk byte offset,
    512 bytes), and the number of writes before each flush."""
    with open(path, "rb") as f:
        data = f.read()
    records, barriers = [], []
    i = 0
    while i < len(data):
        tag = data[i:i + 1]
        if tag == b"F":
            barriers.append(len(records))
            i += 1
        elif tag == b"W":
            sector, count = struct.unpack_from("<II", data, i + 1)
            i += 9
            units = []
            for k in range(count):
                units.append((offset + (sector + k) * SECTOR, data[i + k * SECTOR:i + (k + 1) * SECTOR]))
            i += count * SECTOR
            records.append(units)
        else:
            raise RuntimeError(f"bad write log at byte {i}")
    return records, barriers


def geometry(sector0, offset):
    """Names the regions of the volume, for the description of writes."""
    reserved = struct.unpack_from("<H", sector0, 14)[0]
    fats = sector0[16]
    root_entries = struct.unpack_from("<H", sector0, 17)[0]
    fat_size = struct.unpack_from("<H", sector0, 22)[0] or struct.unpack_from("<I", sector0, 36)[0]
    root_sectors = (root_entries * 32 + 511) // 512
    data = reserved + fats * fat_size + root_sectors
    return offset // SECTOR, reserved, fats, fat_size, data


def describe_sector(g, disk_sector):
    base, reserved, fats, fat_size, data = g
    s = disk_sector - base
    if s == 0:
        return "sector 0"
    if s < reserved:
        return f"reserved {s}"
    if s < reserved + fats * fat_size:
        return f"FAT{(s - reserved) // fat_size + 1}"
    if s < data:
        return "root dir"
    return f"data {s}"


def describe_write(p, units):
    first = units[0][0] // SECTOR
    what = describe_sector(p.geometry, first)
    return what if len(units) == 1 else f"{what} +{len(units)}"


# ---- States ------------------------------------------------------------------

def states_of(p):
    """Every state to check: (description, units applied in order)."""
    n = len(p.records)
    flat = []
    for r in p.records:
        flat.append(r)
    out = []
    for k in range(n + 1):
        out.append(("kill", f"kill after {k}/{n} writes", [u for r in p.records[:k] for u in r]))
    for k in range(1, n + 1):
        durable = max([b for b in p.barriers if b < k], default=0)  # a flush after write k comes after the stop
        base = [u for r in p.records[:durable] for u in r]
        pending = [u for r in p.records[durable:k] for u in r]
        label = f"power loss at write {k}/{n} ({describe_write(p, p.records[k - 1])}), flushed {durable}"
        subsets = [("none", []), ("all", pending), ("last", list(p.records[k - 1]))]
        for seed in HALF_SEEDS:
            rnd = random.Random(seed * 1000003 + k)
            if len(pending) > 1:
                keep = sorted(rnd.sample(range(len(pending)), len(pending) // 2))
                subsets.append((f"half#{seed}", [pending[i] for i in keep]))
        for name, units in subsets:
            out.append(("power loss", f"{label}, {name}", base + units))
    return out


def overlay_of(p, units):
    """The sectors in which the state differs from the image before the run."""
    ov = {}
    for at, data in units:
        ov[at] = data
    return {at: d for at, d in ov.items() if p.pre[at:at + SECTOR] != d}


def key_of(ov):
    h = hashlib.blake2b(digest_size=16)
    for at in sorted(ov):
        h.update(struct.pack("<Q", at))
        h.update(ov[at])
    return h.hexdigest()


def write_state(p, ov, path):
    with open(path, "wb") as f:
        f.write(p.pre)
        for at, d in ov.items():
            f.seek(at)
            f.write(d)


def loads(p, path, sector0, image):
    """Whether the sectors a loader sector loads hold exactly image."""
    start = struct.unpack_from("<I", sector0, IMAGE_START_SECTOR_AT)[0]
    return read_at(path, start * SECTOR, len(image)) == image


def fat_entry(path, vol, bpb, cluster):
    reserved = struct.unpack_from("<H", bpb, 14)[0]
    fat32 = struct.unpack_from("<H", bpb, 22)[0] == 0
    clusters_fat12 = bpb[54:62] == b"FAT12   "
    if fat32:
        raw = read_at(path, vol.offset + reserved * SECTOR + cluster * 4, 4)
        return struct.unpack("<I", raw)[0] & 0x0FFFFFFF, 0x0FFFFFF8
    if clusters_fat12:
        raw = read_at(path, vol.offset + reserved * SECTOR + cluster * 3 // 2, 2)
        v = struct.unpack("<H", raw)[0]
        return (v >> 4 if cluster & 1 else v & 0xFFF), 0xFF8
    raw = read_at(path, vol.offset + reserved * SECTOR + cluster * 2, 2)
    return struct.unpack("<H", raw)[0], 0xFFF8


def root_entries(path, vol, bpb):
    """The root directory's short entries in use: (name, first cluster)."""
    reserved = struct.unpack_from("<H", bpb, 14)[0]
    spc = bpb[13]
    root_entries_count = struct.unpack_from("<H", bpb, 17)[0]
    fat_size = struct.unpack_from("<H", bpb, 22)[0] or struct.unpack_from("<I", bpb, 36)[0]
    first_data = reserved + bpb[16] * fat_size + (root_entries_count * 32 + 511) // 512
    if root_entries_count:
        raw = read_at(path, vol.offset + (reserved + bpb[16] * fat_size) * SECTOR, root_entries_count * 32)
    else:
        raw, c = b"", struct.unpack_from("<I", bpb, 44)[0]
        for _ in range(64):  # a short root: the test volumes hold a few files
            raw += read_at(path, vol.offset + (first_data + (c - 2) * spc) * SECTOR, spc * SECTOR)
            c, eoc = fat_entry(path, vol, bpb, c)
            if c < 2 or c >= eoc:
                break
    out = []
    for i in range(0, len(raw), 32):
        e = raw[i:i + 32]
        if e[0] == 0:
            break
        if e[0] == 0xE5 or e[11] & 0x0F == 0x0F or e[11] & 0x08:
            continue
        name = e[0:8].decode("latin-1").rstrip() + ("." + e[8:11].decode("latin-1").rstrip() if e[8:11].strip() else "")
        cluster = struct.unpack_from("<H", e, 26)[0] | (struct.unpack_from("<H", e, 20)[0] << 16)
        out.append((name, cluster))
    return out


def first_loaded_cluster(p, vol, sector0):
    start = struct.unpack_from("<I", sector0, IMAGE_START_SECTOR_AT)[0]
    data = p.geometry[4]
    return (start - vol.offset // SECTOR - data) // p.original[13] + 2


def loaded_clusters_owned(p, path, vol, sector0, length):
    """Whether the clusters a loader sector loads form one chain in the first
    FAT, cluster after cluster up to its end: no later write may take them."""
    spc = p.original[13]
    first = first_loaded_cluster(p, vol, sector0)
    count = (length // SECTOR + spc - 1) // spc
    for i in range(count):
        value, eoc = fat_entry(path, vol, p.original, first + i)
        if value != (first + i + 1 if i + 1 < count else value) or (i + 1 == count and value < eoc):
            return False
    return True


def check_state(sc, p, ov, workdir, args):
    """The outcome classes of one state and notes on its faults."""
    classes, notes = set(), []
    path = os.path.join(workdir, "state.img")
    write_state(p, ov, path)
    vol = p.vol.with_path(path)
    s0 = read_at(path, vol.offset, SECTOR)

    # What sector 0 boots.
    if s0 == p.original:
        classes.add("boots original")
    else:
        # The boot sector written for each boot image it may load; the old
        # and the new one are the same bytes when both files start at the
        # same sector with the same parameters.
        candidates = []
        if sc.kind != "first install" and s0 == p.pre_sector0:
            candidates.append(("old", p.old_image))
        if s0 == p.new_sector0 and sc.kind != "remove":
            candidates.append(("new", p.new_image))
        matching = [(n, i) for n, i in candidates if loads(p, path, s0, i)]
        name, image = (matching or candidates or [(None, None)])[0]
        if image is None:
            classes.add("boot sector unknown")
        elif not matching:
            classes.add("wrong data loaded")
        elif not loaded_clusters_owned(p, path, vol, s0, len(image)):
            classes.add("loads freed clusters")
            notes.append(f"sector 0 loads the {name} boot image from clusters the FAT does not hold for it")
        else:
            classes.add(f"boots {name}")
    # The files that hold what sector 0 loads: damage to them is never harmless.
    loaded = []
    if s0 != p.original:
        first = first_loaded_cluster(p, vol, s0)
        loaded = [n for n, c in root_entries(path, vol, p.original) if c == first]

    files = read_volume_files(vol, workdir, list(p.files) + ["BOOTSECT.QVT"])
    for name, data in p.files.items():
        if files.get(name) != data:
            classes.add("damaged file")
            notes.append(f"{name}: {'missing' if name not in files else 'differs'}")

    saved = files.get("BOOTSECT.QVT")
    if saved is None:
        classes.add("no BOOTSECT.QVT")
    elif len(saved) != SECTOR:
        classes.add(f"BOOTSECT.QVT of {len(saved)} bytes")
    elif saved != p.original:
        classes.add("saved boot sector wrong")
    if s0 != p.original and saved != p.original:
        classes.add("boot sector lost")

    names = root_names(vol)
    if any(re.fullmatch(r"[0-9A-Za-z]{3}[0-9A-Fa-f]{4}\.TMP", n) for n in names):
        classes.add("temp file left")
    fsck, other = fsck_classes(vol, workdir, loaded)
    classes |= fsck
    notes += [f"fsck: {o}" for o in other[:3]]

    # The user runs the same command again, then /remove.
    held = "temp file left" in classes or "fsck: lost clusters" in classes
    hazard = sorted(c for c in classes if c in HAZARDS)
    rerun = rerun_class(sc, p, vol, path, workdir, args, notes, held, log_first=bool(hazard), classes=classes)
    if isinstance(rerun, tuple):
        rerun, restored_first = rerun
        if restored_first:
            classes -= set(hazard)
            classes |= {f"{c} ({DEFUSED})" for c in hazard}
    classes.add(rerun)
    return classes, notes


def restores_first(p, log):
    """Whether the run logged in log wrote the original boot sector to sector 0
    as its first write and made it durable before its next write."""
    records, barriers = parse_log(log, p.vol.offset)
    return (len(records) > 0 and records[0] == [(p.vol.offset, p.original)]
            and 1 in barriers)


def rerun_class(sc, p, vol, path, workdir, args, notes, leftover, log_first=False, classes=None):
    """Runs the scenario's command once more on the state, then /remove.
    With log_first, the rerun goes through the recording build, and the class
    comes with whether it put the original boot sector back first."""
    log = os.path.join(workdir, "rerun.log")
    if os.path.exists(log):
        os.remove(log)
    cls = rerun_steps(sc, p, vol, path, workdir, args, notes, leftover, log if log_first else None,
                      classes if classes is not None else set())
    if not log_first:
        return cls
    return cls, sc.kind != "remove" and os.path.exists(log) and restores_first(p, log)


# What another program writes between the stop and the next run: a file in
# the root directory and one in a subdirectory.
OTHER_FILES = {"OTHER.BIN": random.Random("OTHER").randbytes(20 * 1024),
               "DOCS/OTHER2.BIN": random.Random("OTHER2").randbytes(6 * 1024)}


def another_program_writes(vol, workdir):
    """Copies OTHER_FILES onto the volume with mtools; those that found room
    are returned (name -> content)."""
    written = {}
    for name, data in OTHER_FILES.items():
        src = os.path.join(workdir, "other.tmp")
        with open(src, "wb") as f:
            f.write(data)
        if sh(["mcopy", "-i", vol.mtools, src, "::" + name], check=False).returncode == 0:
            written[name] = data
        os.remove(src)
    return written


def rerun_steps(sc, p, vol, path, workdir, args, notes, leftover, log, classes):
    def said(r):
        return (r.stdout + r.stderr).decode("latin-1")

    def failed(what, r):
        notes.append(f"{what}: " + " | ".join(said(r).splitlines()[-3:]))

    refused = None
    # Whatever the stop left free may be taken by the next file written.
    wanted = dict(p.files)
    wanted.update(another_program_writes(vol, workdir))

    def damaged(after):
        files = read_volume_files(vol, workdir, list(wanted))
        bad = [n for n, d in wanted.items() if files.get(n) != d]
        if bad:
            notes.append(f"{after} damaged: {', '.join(bad)}")
        return bad

    if sc.kind != "remove":
        if log:
            r = subprocess.run([args.recorder] + p.command + [vol.target], capture_output=True,
                               env=dict(ENV, VORLAKEN_WRITE_LOG=log), timeout=300)
        else:
            r = sh([args.program] + p.command + [vol.target], check=False)
        if damaged("rerun"):
            return "rerun damages a file"
        if r.returncode != 0:
            failed("rerun", r)
            # Room held by what the stop left (a temporary file, lost
            # clusters), as the refusal names it, is counted: the goal is
            # none. Without such, the other program's files took the room
            # the stop had freed (the retry's old image was gone already):
            # the drive boots its original boot sector.
            if "not contiguous" not in said(r) and "not enough space" not in said(r):
                return "rerun fails"
            if not held_by_stop(said(r)):
                return "rerun refuses (room taken by the other files)"
            # The user does what the refusal says, and runs it again. The
            # advice works when the next refusal, if any, no longer blames
            # what the stop left.
            refused = "rerun refuses (space held by the stop)"
            classes.add(refused)
            follow_advice(vol, said(r))
            if damaged("the advice followed"):
                return "rerun damages a file"
            r = sh([args.program] + p.command + [vol.target], check=False)
            if damaged("rerun after the advice"):
                return "rerun damages a file"
            if r.returncode != 0:
                failed("rerun after the advice", r)
                if held_by_stop(said(r)) or ("not contiguous" not in said(r) and "not enough space" not in said(r)):
                    return "advice does not work"
                return "advice followed, rerun refuses (room taken by the other files)"
            refused = "advice followed, rerun recovers"
        s = read_at(path, vol.offset, SECTOR)
        if not (s[OEM_NAME[0]:OEM_NAME[1]] == p.new_sector0[OEM_NAME[0]:OEM_NAME[1]] and loads(p, path, s, p.new_image)):
            notes.append("rerun: the new application does not boot")
            return "rerun fails"
    r = sh([args.program, "/remove", vol.target], check=False)
    if damaged("/remove after rerun"):
        return "rerun damages a file"
    if r.returncode != 0 or read_at(path, vol.offset, SECTOR) != p.original:
        failed("/remove after rerun", r)
        return "rerun loses boot sector"
    f2, other2 = fsck_classes(vol, workdir, ["DEMO.QVA"])
    if "fsck: other" in f2:
        notes.extend(f"fsck after rerun: {o}" for o in other2[:3])
        return "rerun fails"
    # And once more an install: the drive takes the new application again.
    if sc.kind != "remove":
        r = sh([args.program] + p.command + [vol.target], check=False)
        s = read_at(path, vol.offset, SECTOR)
        if damaged("install after /remove"):
            return "rerun damages a file"
        if r.returncode != 0 or not loads(p, path, s, p.new_image):
            failed("install after /remove", r)
            return "install after /remove fails"
    return refused or "rerun recovers"


def held_by_stop(said):
    """Whether a refusal blames space that a stop left held: clusters that no
    file owns, or a temporary file."""
    return "clusters that no file owns" in said or ".TMP holds" in said


def follow_advice(vol, said):
    """Does what a refusal tells the user: a check of the drive that keeps
    lost clusters as FSCKnnnn.REC files, then the deletion of those; the
    deletion of a temporary file it names."""
    if "clusters that no file owns" in said and "fsck.fat -a" in said:
        if vol.offset:
            # fsck.fat checks a volume: the partition goes out and back in.
            part = vol.path + ".part"
            with open(vol.path, "rb") as f, open(part, "wb") as out:
                f.seek(vol.offset)
                shutil.copyfileobj(f, out, 1 << 20)
            sh(["fsck.fat", "-a", part], check=False)
            with open(part, "rb") as f, open(vol.path, "r+b") as out:
                out.seek(vol.offset)
                shutil.copyfileobj(f, out, 1 << 20)
            os.remove(part)
        else:
            sh(["fsck.fat", "-a", vol.path], check=False)
        sh(["mdel", "-i", vol.mtools, "::FSCK*.REC"], check=False)
    for name in re.findall(r"([0-9A-Za-z]{3}[0-9A-Fa-f]{4}\.TMP) holds", said):
        sh(["mattrib", "-i", vol.mtools, "-r", "-h", "-s", "::" + name], check=False)
        sh(["mdel", "-i", vol.mtools, "::" + name], check=False)


def run_scenario(sc, args, workdir):
    p = prepare(sc, args, workdir)
    states = states_of(p)
    distinct = {}
    for kind, label, units in states:
        ov = overlay_of(p, units)
        distinct.setdefault(key_of(ov), (ov, []))[1].append((kind, label))
    keys = sorted(distinct)
    if not args.all and len(keys) > args.sample:
        keys = sorted(random.Random(args.seed).sample(keys, args.sample))
    counts = {"kill": collections.Counter(), "power loss": collections.Counter()}
    totals = collections.Counter()
    faults, hazards = [], []
    for key in keys:
        ov, where = distinct[key]
        classes, notes = check_state(sc, p, ov, workdir, args)
        for kind, label in where:
            totals[kind] += 1
            for c in classes:
                counts[kind][c] += 1
        bad = sorted(c for c in classes if c in FAULTS or (args.strict and c in HAZARDS))
        if bad:
            faults.append((where[0][1], len(where), bad, notes))
        elif any(c in HAZARDS for c in classes):
            hazards.append((where[0][1], len(where), sorted(c for c in classes if c in HAZARDS), notes))
    print(f"\n== {sc.name}: {len(p.records)} writes, {len(p.barriers)} flushes (after writes "
          f"{', '.join(map(str, p.barriers)) or '-'}); {len(distinct)} distinct states, {len(keys)} checked "
          f"({'all' if len(keys) == len(distinct) else f'sample, seed {args.seed}'})")
    print(f"   states checked: kill {totals['kill']}, power loss {totals['power loss']}")
    order = sorted(set(counts["kill"]) | set(counts["power loss"]),
                   key=lambda c: (c in FAULTS, c in HAZARDS, c.startswith("fsck"), c))
    width = max([46] + [len(c) + 1 for c in order])
    for c in order:
        mark = "FAULT" if c in FAULTS else "HAZARD" if c in HAZARDS else ""
        print(f"   {mark:7}{c:{width}} kill {counts['kill'][c]:5}   power loss {counts['power loss'][c]:5}")
    if args.verbose_writes:
        for i, r in enumerate(p.records):
            fl = " | flush" if (i + 1) in p.barriers else ""
            print(f"     write {i + 1}: {describe_write(p, r)}{fl}")
    for label, times, bad, notes in faults[:args.show]:
        print(f"   fault: {label} (x{times}): {', '.join(bad)}; {'; '.join(notes[:4])}")
    if len(faults) > args.show:
        print(f"   ... and {len(faults) - args.show} more distinct faulty states")
    for label, times, bad, notes in hazards[:args.show]:
        print(f"   hazard: {label} (x{times}): {', '.join(bad)}")
    if len(hazards) > args.show:
        print(f"   ... and {len(hazards) - args.show} more distinct states with a hazard")
    sys.stdout.flush()
    return not faults


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True, help="the POSIX build")
    ap.add_argument("--recorder", required=True, help="the POSIX build that logs its writes")
    ap.add_argument("--all", action="store_true", default=os.environ.get("VORLAKEN_CRASH_ALL") == "1",
                    help="check every state (VORLAKEN_CRASH_ALL=1)")
    ap.add_argument("--sample", type=int, default=int(os.environ.get("VORLAKEN_CRASH_SAMPLE", "30")),
                    help="distinct states checked per scenario without --all")
    ap.add_argument("--seed", type=int, default=int(os.environ.get("VORLAKEN_CRASH_SEED", "11")))
    ap.add_argument("--scenario", action="append", help="run only scenarios whose name contains this")
    ap.add_argument("--strict", action="store_true", default=os.environ.get("VORLAKEN_CRASH_STRICT") == "1",
                    help="hazards fail the run too (VORLAKEN_CRASH_STRICT=1)")
    ap.add_argument("--show", type=int, default=8, help="faulty states described per scenario")
    ap.add_argument("--verbose-writes", action="store_true", help="list the recorded writes")
    ap.add_argument("--keep", help="work in this directory and keep it")
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    args.recorder = os.path.abspath(args.recorder)

    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    top = args.keep or tempfile.mkdtemp(prefix="vorlaken-crash-", dir=base)
    ok = True
    try:
        for i, sc in enumerate(SCENARIOS):
            if args.scenario and not any(s.lower() in sc.name.lower() for s in args.scenario):
                continue
            ok &= run_scenario(sc, args, os.path.join(top, f"s{i}"))
    finally:
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)
    print("\ncrash points:", "no faults" if ok else "FAULTS FOUND")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
