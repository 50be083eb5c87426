#!/usr/bin/env python3
"""Long use of one card: days of file churn by another program, and each day an
install (sometimes a removal) that runs clean, is killed or is cut by a power
loss. What a single run's crash points cannot show shows here: what one run
leaves behind (lost clusters, a temporary file, an entry over freed clusters)
meets the next program's files and the next run.

The card is a 24 MiB FAT16 volume made by mkfs.fat. Each day of a seed:

  churn     mtools copies new files of random sizes into the root and into
            SUB/, deletes some and overwrites some, so that free space
            fragments and the card runs between half and nine tenths full;
  install   of a boot image of a size drawn for the day (the larger ones
            need the retry), or now and then --remove. The run goes through
            the recording build (write_recorder.cpp); it is kept as it ran,
            or cut after a random write (a kill), or cut by a power loss
            (everything up to the last flush before a random write, and a
            random subset of the writes since).

A model holds every user file's expected bytes. After every step every user
file is read back with mcopy and compared byte for byte; sector 0 must be the
volume's own boot sector or a loader that loads exactly a boot image written
by one of the runs; after every exit 0 of an install, sector 0 loads exactly
the new boot image, and fsck.fat -n finds at most lost clusters or a wrong
free count. A refusal of the install is counted by its cause; where it names
lost clusters or a temporary file, the user follows its advice (fsck.fat -a,
then deletes the FSCKnnnn.REC files; or deletes the named file) and the
install must then succeed.

The figures per seed are printed as a table. The run fails when a user file
is damaged, an install exits 0 with a sector 0 that does not load its image,
a stop leaves a sector 0 that loads anything else, fsck finds more than lost
clusters, or followed advice does not help.

    long_use.py --program build/host/vorlaken \\
                --recorder build/host/tests/crash/vorlaken_recorder --seeds 7 --days 40
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crash_points as cp  # noqa: E402
from crash_points import SECTOR, sh, read_at  # noqa: E402

CARD_KIB = 24 * 1024
MAX_ROOT_FILES = 120           # of the root's 512 entries; long names take more
TEMP_NAME = re.compile(r"[0-9A-Za-z]{3}[0-9A-Fa-f]{4}\.TMP")
LOST = re.compile(r"Reclaimed (\d+) unused clusters? \((\d+) bytes\)")


class Card:
    def __init__(self, path):
        self.path = path
        self.vol = cp.Volume(path, 0)

    def sector0(self):
        return read_at(self.path, 0, SECTOR)

    def free(self):
        return cp.free_bytes(self.vol)

    def root_names(self):
        return cp.root_names(self.vol)


def loads(path, sector0, image):
    start = struct.unpack_from("<I", sector0, cp.IMAGE_START_SECTOR_AT)[0]
    return read_at(path, start * SECTOR, len(image)) == image


class Seed:
    """One seed's run: the card, the model of the user's files, the figures."""

    def __init__(self, seed, args, workdir):
        self.seed, self.args, self.work = seed, args, workdir
        self.rnd = random.Random(seed)
        os.makedirs(workdir)
        self.card = Card(os.path.join(workdir, "card.img"))
        sh(["mkfs.fat", "-i", "12345678", "-F", "16", "-C", self.card.path, str(CARD_KIB)])
        sh(["mmd", "-i", self.card.path, "::SUB"])
        self.original = self.card.sector0()
        self.files = {}            # path on the card -> bytes
        self.next_name = 0
        self.booted = None         # the boot image sector 0 loads; None: the volume's own boot sector
        self.new_image = None      # the one the day's install writes
        self.f = dict(clean=0, killed=0, power=0, retries=0, removes=0, damaged=0, wrong_exit0=0,
                      wrong_stop=0, fsck_faults=0, refusals={}, advice_fails=0, lost_max=0, lost_end=0,
                      tmp_max=0, tmp_end=0, refused_days=0)
        self.notes = []

    # ---- Another program --------------------------------------------------

    def put(self, name, data):
        src = os.path.join(self.work, "put.tmp")
        with open(src, "wb") as f:
            f.write(data)
        ok = sh(["mcopy", "-o", "-i", self.card.path, src, "::" + name], check=False).returncode == 0
        os.remove(src)
        if ok:
            self.files[name] = data
        else:
            # A full card: mtools may leave part of the file; the user deletes it.
            sh(["mdel", "-i", self.card.path, "::" + name], check=False)
            self.files.pop(name, None)

    def churn(self):
        rnd = self.rnd
        size = CARD_KIB * 1024
        for _ in range(rnd.randint(4, 12)):
            used = 1 - self.card.free() / size
            choice = rnd.random()
            if self.files and (used > 0.9 or (used > 0.5 and choice < 0.35)):
                name = rnd.choice(sorted(self.files))
                sh(["mdel", "-i", self.card.path, "::" + name])
                del self.files[name]
            elif self.files and choice < 0.55:
                name = rnd.choice(sorted(self.files))
                self.put(name, rnd.randbytes(self.file_size()))
            else:
                in_root = sum(1 for n in self.files if "/" not in n) < MAX_ROOT_FILES and rnd.random() < 0.6
                self.next_name += 1
                name = ("" if in_root else "SUB/") + f"U{self.next_name:05d}.{rnd.choice(['LOG', 'DAT', 'CFG'])}"
                self.put(name, rnd.randbytes(self.file_size()))

    def file_size(self):
        r = self.rnd.random()
        if r < 0.5:
            return self.rnd.randint(1, 16 * 1024)
        if r < 0.85:
            return self.rnd.randint(16 * 1024, 256 * 1024)
        return self.rnd.randint(256 * 1024, 2 * 1024 * 1024)

    # ---- Checks -------------------------------------------------------------

    def check_files(self, day, after):
        found = cp.read_volume_files(self.card.vol, self.work, list(self.files))
        for name in sorted(self.files):
            if found.get(name) != self.files[name]:
                self.f["damaged"] += 1
                self.notes.append(f"day {day}, after {after}: {name} "
                                  f"{'missing' if name not in found else 'differs'}")
                # Counted once: the file leaves the model and the card.
                sh(["mdel", "-i", self.card.path, "::" + name], check=False)
                del self.files[name]

    def check_sector0(self, day, after, exit0_image=None):
        s0 = self.card.sector0()
        if exit0_image is not None:
            self.booted = exit0_image
            if not loads(self.card.path, s0, exit0_image):
                self.f["wrong_exit0"] += 1
                self.notes.append(f"day {day}, {after}: exit 0, but sector 0 does not load the new boot image")
            return
        if s0 == self.original:
            self.booted = None
        elif self.new_image is not None and loads(self.card.path, s0, self.new_image):
            self.booted = self.new_image
        elif self.booted is None or not loads(self.card.path, s0, self.booted):
            self.f["wrong_stop"] += 1
            self.notes.append(f"day {day}, after {after}: sector 0 loads neither what it loaded before "
                              f"nor the new boot image")

    def check_volume(self, day, after, strict):
        findings = cp.fsck_findings(self.card.vol, self.work)
        lost = 0
        for path, text in findings:
            m = LOST.match(text) if path is None else None
            if m:
                lost = int(m.group(2))
            elif TEMP_NAME.fullmatch(path[1:] if path else "") and "share clusters" not in text:
                pass  # a temporary file a stop left: the next install takes it back
            elif strict and not (path is None and text.startswith("Free cluster summary wrong")) and \
                    not (path is None and text.startswith("FATs differ but appear to be intact")):
                self.f["fsck_faults"] += 1
                self.notes.append(f"day {day}, after {after}: fsck: {text[:160]}")
        temps = sum(1 for n in self.card.root_names() if TEMP_NAME.fullmatch(n))
        self.f["lost_max"] = max(self.f["lost_max"], lost)
        self.f["tmp_max"] = max(self.f["tmp_max"], temps)
        self.f["lost_end"], self.f["tmp_end"] = lost, temps

    # ---- The runs ---------------------------------------------------------

    def image_for(self, day):
        """The application of the day and the boot image file it gives."""
        rnd = random.Random(self.seed * 100003 + day)
        payload = rnd.choice([rnd.randint(20, 400), rnd.randint(400, 2500), rnd.randint(2500, 5000)]) * 1024
        qvb = os.path.join(self.work, "APP.QVB")
        cp.mkqvb.write(qvb, cp.app_image(self.seed * 1000 + day, payload, 0x20000 + (day % 16) * 0x1000))
        scratch = os.path.join(self.work, "scratch.img")
        if os.path.exists(scratch):
            os.remove(scratch)
        sh(["mkfs.fat", "-i", "12345678", "-F", "16", "-C", scratch, str(CARD_KIB)])
        sh([self.args.program, "-q", qvb, scratch])
        out = os.path.join(self.work, "APP.QVA")
        sh(["mcopy", "-o", "-i", scratch, "::APP.QVA", out])
        with open(out, "rb") as f:
            return qvb, f.read()

    def run(self, command):
        """Runs command on the card, through the recorder; then keeps the
        result, or cuts it by a kill or a power loss. Returns the mode, the
        exit status (None when cut) and the output."""
        pre = os.path.join(self.work, "pre.img")
        shutil.copyfile(self.card.path, pre)
        log = os.path.join(self.work, "writes.log")
        if os.path.exists(log):
            os.remove(log)
        r = subprocess.run([self.args.recorder] + command + [self.card.path], capture_output=True,
                           env=dict(cp.ENV, VORLAKEN_WRITE_LOG=log), timeout=300)
        out = (r.stdout + r.stderr).decode("latin-1")
        records, barriers = cp.parse_log(log, 0) if os.path.exists(log) else ([], [])
        x = self.rnd.random()
        mode = "clean" if x < 0.5 or not records else "killed" if x < 0.75 else "power"
        if mode == "clean":
            return mode, r.returncode, out
        n = len(records)
        if mode == "killed":
            units = [u for rec in records[:self.rnd.randrange(n)] for u in rec]
        else:
            k = self.rnd.randint(1, n)
            durable = max([b for b in barriers if b < k], default=0)
            units = [u for rec in records[:durable] for u in rec]
            units += [u for rec in records[durable:k] for u in rec if self.rnd.random() < 0.5]
        shutil.copyfile(pre, self.card.path)
        with open(self.card.path, "r+b") as f:
            for at, data in units:
                f.seek(at)
                f.write(data)
        return mode, None, out

    def refusal_cause(self, out):
        text = out.lower()
        if "clusters that no file owns" in text:
            return "lost clusters"
        if re.search(r"\.tmp holds", text):
            return "temporary file"
        if "not enough space" in text or "not contiguous" in text:
            return "no room"
        lines = [l for l in out.splitlines() if l.startswith("vorlaken: ") and "warning" not in l]
        return (lines[-1][10:70] if lines else "no message")

    def follow_advice(self, out):
        """Does what the refusal says: a check of the drive and the deletion
        of what it keeps, or the deletion of the named temporary file."""
        text = out.lower()
        if "fsck.fat -a" in text and "clusters that no file owns" in text:
            sh(["fsck.fat", "-a", self.card.path], check=False)
            sh(["mdel", "-i", self.card.path, "::FSCK*.REC"], check=False)
        for name in re.findall(r"([0-9A-Za-z]{3}[0-9A-Fa-f]{4}\.TMP) holds", out):
            sh(["mattrib", "-i", self.card.path, "-r", "-h", "-s", "::" + name], check=False)
            sh(["mdel", "-i", self.card.path, "::" + name], check=False)

    def day(self, d):
        self.churn()
        self.check_files(d, "churn")
        self.check_volume(d, "churn", strict=False)
        remove = self.booted is not None and self.rnd.random() < 0.1
        if remove:
            command, image = ["--remove"], None
            self.f["removes"] += 1
        else:
            qvb, image = self.image_for(d)
            command = [qvb]
        self.new_image = image
        mode, rc, out = self.run(command)
        self.f[mode] += 1
        if "Retrying" in out:
            self.f["retries"] += 1
        what = f"{'--remove' if remove else 'install'} ({mode})"
        self.check_files(d, what)
        if rc == 0:
            if remove:
                self.booted = None
                if self.card.sector0() != self.original:
                    self.f["wrong_exit0"] += 1
                    self.notes.append(f"day {d}, {what}: exit 0, but sector 0 is not the volume's own")
            else:
                self.check_sector0(d, what, exit0_image=image)
        else:
            self.check_sector0(d, what)
        self.check_volume(d, what, strict=rc == 0)
        if rc not in (0, None) and not remove:
            cause = self.refusal_cause(out)
            self.f["refusals"][cause] = self.f["refusals"].get(cause, 0) + 1
            if cause in ("lost clusters", "temporary file"):
                self.follow_advice(out)
                self.check_files(d, "the advice followed")
                r = sh([self.args.program, "-q", command[0], self.card.path], check=False)
                self.check_files(d, "the install after the advice")
                self.check_sector0(d, "the install after the advice", exit0_image=image if r.returncode == 0 else None)
                again = (r.stdout + r.stderr).decode("latin-1")
                if r.returncode != 0 and self.refusal_cause(again) == "no room":
                    # What the advice blamed is gone; the user's files fill the card.
                    self.f["refused_days"] += 1
                elif r.returncode != 0:
                    self.f["advice_fails"] += 1
                    self.notes.append(f"day {d}: the advice followed, the install still fails: "
                                      + " | ".join(again.splitlines()[-2:]))
                self.check_volume(d, "the install after the advice", strict=r.returncode == 0)

    def faults(self):
        f = self.f
        return f["damaged"] + f["wrong_exit0"] + f["wrong_stop"] + f["fsck_faults"] + f["advice_fails"]


def table(results, days):
    head = ("seed", "clean", "kill", "power", "retry", "remove", "damaged", "wrong boot exit 0",
            "wrong boot stop", "fsck faults", "refusals (cause)", "advice fails", "then no room", "lost KiB max/end",
            ".TMP max/end")
    rows = []
    for s in results:
        f = s.f
        refusals = ", ".join(f"{n} {c}" for c, n in sorted(f["refusals"].items())) or "0"
        rows.append((str(s.seed), str(f["clean"]), str(f["killed"]), str(f["power"]), str(f["retries"]),
                     str(f["removes"]), str(f["damaged"]), str(f["wrong_exit0"]), str(f["wrong_stop"]),
                     str(f["fsck_faults"]), refusals, str(f["advice_fails"]), str(f["refused_days"]),
                     f"{f['lost_max'] // 1024}/{f['lost_end'] // 1024}", f"{f['tmp_max']}/{f['tmp_end']}"))
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(head)]
    print(f"\nlong use: 24 MiB FAT16 card, {days} days per seed")
    print(" | ".join(h.ljust(w) for h, w in zip(head, widths)))
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(" | ".join(c.ljust(w) for c, w in zip(r, widths)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True, help="the POSIX build")
    ap.add_argument("--recorder", required=True, help="the POSIX build that logs its writes")
    ap.add_argument("--seed", type=int, default=1, help="the first seed")
    ap.add_argument("--seeds", type=int, default=1, help="how many seeds, from --seed on")
    ap.add_argument("--days", type=int, default=40)
    ap.add_argument("--keep", help="work in this directory and keep it")
    ap.add_argument("--show", type=int, default=6, help="faults described per seed")
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    args.recorder = os.path.abspath(args.recorder)
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    top = args.keep or tempfile.mkdtemp(prefix="vorlaken-long-use-", dir=base)
    results = []
    try:
        for seed in range(args.seed, args.seed + args.seeds):
            s = Seed(seed, args, os.path.join(top, f"seed{seed}"))
            for d in range(1, args.days + 1):
                s.day(d)
            results.append(s)
            print(f"seed {seed}: {s.faults()} faults", flush=True)
            for n in s.notes[:args.show]:
                print(f"   {n}")
            if len(s.notes) > args.show:
                print(f"   ... and {len(s.notes) - args.show} more")
    finally:
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)
    table(results, args.days)
    bad = sum(s.faults() for s in results)
    print("\nlong use:", "no faults" if not bad else f"{bad} FAULTS")
    return 0 if not bad else 1


if __name__ == "__main__":
    sys.exit(main())
