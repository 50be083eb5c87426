"""What a run leaves when it cannot finish or has company: the saved boot
sector file in every state, the retry that gives the drive its own boot
sector back before it frees anything, two runs on one target, signals at
any moment, and inputs that are not files at all."""
import fcntl
import os
import random
import signal
import shutil
import struct
import subprocess
import sys
import unittest

import harness
from harness import TempDirTest, fsck_clean, mkfs, read, run, sh
from test_install import expected_boot_image

import fusedisk  # noqa: E402  (tests/tools is on the path through harness)

FAULTY = os.environ.get("VORLAKEN_FAULTY", "vorlaken_faulty")
RETRY = ("The new boot image file is not contiguous or the disk is full\n"
         "Retrying with all old .QVA files deleted...\n")
LOADER_OEM_NAME = b"Tarvelo "


def root_names(image, offset=None):
    """Names in the root directory (8.3, as mtools shows them)."""
    target = f"{image}@@{offset}" if offset else image
    out = sh(f"mdir -a -b -i '{target}' ::").decode("latin-1")
    return sorted(os.path.basename(l.strip()).upper() for l in out.splitlines() if l.strip())


def mtype(image, name):
    p = subprocess.run(["mtype", "-i", image, "::" + name], capture_output=True, env=harness.ENV)
    return p.stdout if p.returncode == 0 else None


def put_file(image, name, data, workdir):
    """Replaces the root directory file name with data (None: deletes it)."""
    subprocess.run(["mattrib", "-i", image, "-r", "-s", "::" + name], capture_output=True, env=harness.ENV)
    subprocess.run(["mdel", "-i", image, "::" + name], capture_output=True, env=harness.ENV)
    if data is not None:
        host = os.path.join(workdir, "put.bin")
        with open(host, "wb") as f:
            f.write(data)
        sh(f"mcopy -i '{image}' '{host}' ::{name}")


def other_app(section_bytes):
    """An application whose boot sector differs from sample_app's in more
    than the start sector: its disk buffer lies elsewhere."""
    import mkqvb
    rnd = random.Random(7)
    return harness.App([
        mkqvb.boot_code(0x10000, rnd.randbytes(500)),
        mkqvb.boot_data(0x20000, rnd.randbytes(100), mem_size=0x1000),
        mkqvb.header(0x30000),
        mkqvb.disk_buffer(0x90000, 32 * 1024),
        mkqvb.Section(kind=5, address=0x300000, data=rnd.randbytes(section_bytes)),
    ])


def is_loader_sector(sector):
    return sector[3:11] == LOADER_OEM_NAME


class DriveState:
    """Checks the invariants of a volume after a run that may have stopped
    anywhere: sector 0 is the old one or a loader sector whose boot image
    lies where it says, the saved boot sector is the original, no temporary
    file is left (but the new file, once sector 0's write was under way) and
    fsck.fat finds nothing."""

    def __init__(self, test, original0, loads):
        self.test = test
        self.original0 = original0
        # {sector 0 content: boot image content it must load, or None}
        self.loads = loads

    def check(self, image, note=""):
        t = self.test
        sector0 = read(image, 0, 512)
        if sector0 in self.loads:
            content = self.loads[sector0]
        else:
            t.assertTrue(is_loader_sector(sector0), note)
            content = self.loads.get("new")
        if content is not None:
            start = struct.unpack_from("<I", sector0, 480)[0]
            t.assertEqual(read(image, start * 512, len(content)), content, "sector 0 loads wrong data. " + note)
        names = root_names(image)
        if "writing boot sector...\n" not in note:
            t.assertFalse([n for n in names if n.endswith(".TMP")], note + str(names))
        t.assertLessEqual(len([n for n in names if n.endswith(".TMP")]), 1, note + str(names))
        saved = mtype(image, "BOOTSECT.QVT")
        if saved is not None:
            t.assertEqual(saved, self.original0, note)
        # A device that fails between an entry's removal (durable) and the
        # freeing of its chain leaves lost clusters, never more.
        ok, report = fsck_clean(image, lost_ok=True)
        t.assertTrue(ok, note + report)


class SavedBootSector(TempDirTest):
    """BOOTSECT.QVT counts only when it holds exactly one sector."""

    def setUp(self):
        super().setUp()
        self.app = harness.sample_app()
        self.app.write(self.path("DEMO.QVB"))

    def test_damaged_copy_is_replaced_while_sector0_is_the_volumes_own(self):
        for size in (0, 3, 513):
            with self.subTest(size=size):
                img = mkfs(self.path("fl.img"), 1440)
                original0 = read(img, 0, 512)
                put_file(img, "BOOTSECT.QVT", b"\x55" * size, self.dir)
                out, err, status = run([self.path("DEMO.QVB"), img])
                self.assertEqual((err, status), ("", 0), out)
                self.assertEqual(mtype(img, "BOOTSECT.QVT"), original0)
                flags = sh(f"mattrib -i '{img}' ::BOOTSECT.QVT").decode().split(":")[0]
                self.assertEqual(sorted(c for c in flags if c.isalpha()), ["A", "R", "S"])
                self.assertFalse([n for n in root_names(img) if n.endswith(".TMP")])
                ok, report = fsck_clean(img)
                self.assertTrue(ok, report)
                self.assertEqual(run(["/remove", img])[2], 0)
                self.assertEqual(read(img, 0, 512), original0)

    def test_install_goes_on_when_the_original_is_unknown(self):
        # Sector 0 already holds the loader, and the copy of the original
        # is gone, damaged or another volume's: saving sector 0 now would
        # keep the loader as "the original". The install goes on without a
        # copy and says so once; /remove then says why it cannot restore.
        foreign = mkfs(self.path("other.img"), 16 * 1024, "-F 16")
        cases = ((None, "missing"), (b"", "damaged"), (b"\x55" * 513, "damaged"),
                 (read(foreign, 0, 512), "from another volume"), (bytes(512), "from another volume"))
        for data, state in cases:
            with self.subTest(state=state, size=None if data is None else len(data)):
                img = mkfs(self.path("fl.img"), 1440)
                self.assertEqual(run([self.path("DEMO.QVB"), img])[2], 0)
                put_file(img, "BOOTSECT.QVT", data, self.dir)
                out, err, status = run([self.path("DEMO.QVB"), img])
                self.assertEqual((err, status), (
                    "vorlaken: warning: the original boot sector is unknown: sector 0 already holds the disk loader "
                    f"and {img}: BOOTSECT.QVT is {state}; installing without it, /remove will not be possible on this "
                    "drive\n", 0), out)
                self.assertEqual(mtype(img, "BOOTSECT.QVT"), data)
                start = struct.unpack_from("<I", read(img, 480, 4))[0]
                content = expected_boot_image(self.app)
                self.assertEqual(read(img, start * 512, len(content)), content)
                ok, report = fsck_clean(img)
                self.assertTrue(ok, report)
                before = read(img)
                out, err, status = run(["/remove", img])
                self.assertEqual((out, status), ("", 1))
                self.assertTrue(err.startswith(("vorlaken: the original boot sector is unknown", f"vorlaken: {img}: BOOTSECT.QVT: saved boot sector file")),
                                err)
                self.assertEqual(read(img), before)


class RetryRestoresFirst(TempDirTest):
    """A re-install that needs the retry frees the old boot image file,
    whose clusters the new file may take. Whatever step fails, sector 0 never
    loads clusters that no longer hold the file it was written for."""

    def prepare(self):
        img = mkfs(self.path("fl.img"), 1440)
        original0 = read(img, 0, 512)
        old = other_app(400 * 1024)
        old.write(self.path("OLD.QVB"))
        self.assertEqual(run([self.path("OLD.QVB"), img])[2], 0)
        # Fill what is left with 8 KiB files and free every other one: the
        # new file fits only once OLD.QVA is gone.
        harness.fill_and_free_every_other(img, self.dir)
        return img, original0, read(img, 0, 512), expected_boot_image(old)

    def test_every_failing_step_of_the_retry(self):
        img, original0, old0, old_content = self.prepare()
        new = harness.sample_app(section_bytes=60 * 1024)
        new.write(self.path("DEMO.QVB"))
        pristine = read(img)
        counts = self.path("counts")
        p = subprocess.run([FAULTY, self.path("DEMO.QVB"), img], capture_output=True,
                           env=dict(harness.ENV, VORLAKEN_COUNT_FILE=counts))
        out = p.stdout.decode("latin-1")
        self.assertEqual(p.returncode, 0, out)
        self.assertEqual(out.count(RETRY), 1, out)
        new0 = read(img, 0, 512)
        self.assertEqual(read(img, struct.unpack_from("<I", new0, 480)[0] * 512, len(expected_boot_image(new))),
                         expected_boot_image(new))
        reads, writes, flushes = (int(x) for x in read(counts).decode().split())
        state = DriveState(self, original0, {old0: old_content, original0: None, "new": expected_boot_image(new)})
        for kind, total in (("WRITE", writes), ("FLUSH", flushes)):
            for n in range(1, total + 1):
                with self.subTest(fail=kind, n=n):
                    with open(img, "wb") as f:
                        f.write(pristine)
                    p, reached = harness.run_failing(FAULTY, [self.path("DEMO.QVB"), img], kind, n, counts)
                    self.assertEqual(p.returncode, 1 if reached else 0, p.stdout)
                    state.check(img, p.stdout.decode("latin-1"))


    def test_every_stop_of_the_first_try_leaves_only_what_the_next_install_takes_back(self):
        # The first try finds no run for the new file. Were it written
        # scattered and freed again, a power loss while its chain is freed
        # would leave pieces whose head is gone: lost clusters that no later
        # run can tell as this program's, which the user must repair by hand.
        recorder = FreeCountAfterAStop.RECORDER
        if not os.path.exists(recorder):
            self.skipTest("the recording build is not there: " + recorder)
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "crash"))
        from crash_points import parse_log
        img, _, _, _ = self.prepare()
        # Scattered, its chain would span several FAT sectors.
        new = harness.sample_app(section_bytes=300 * 1024)
        new.write(self.path("DEMO.QVB"))
        pre = read(img)
        log = self.path("writes.log")
        p = subprocess.run([recorder, self.path("DEMO.QVB"), img], capture_output=True,
                           env=dict(harness.ENV, VORLAKEN_WRITE_LOG=log))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn(RETRY, p.stdout.decode("latin-1"))
        records, barriers = parse_log(log, 0)
        # The stops of the first try, up to the retry's first write (the
        # drive's own boot sector back on sector 0). A power loss may keep
        # any sector of a FAT write and lose the others: those writes are
        # split into sectors.
        retry_starts = next(i for i, r in enumerate(records) if r[0][0] == 0)
        records = records[:retry_starts]
        barriers = [b for b in barriers if b <= retry_starts]
        split, at = [], {}
        for i, r in enumerate(records):
            at[i] = len(split)
            split += [[u] for u in r] if len(r) <= 8 else [r]
        at[len(records)] = len(split)
        seen = set()
        for label, overlay in FreeCountAfterAStop.states(split, [at[b] for b in barriers]):
            key = tuple(sorted(overlay.items()))
            if key in seen:
                continue
            seen.add(key)
            with self.subTest(state=label):
                data = bytearray(pre)
                for at, sector in overlay.items():
                    data[at:at + 512] = sector
                with open(img, "wb") as f:
                    f.write(data)
                out, _, code = run([self.path("DEMO.QVB"), img])
                self.assertEqual(code, 0, out)
                new0 = read(img, 0, 512)
                self.assertEqual(read(img, struct.unpack_from("<I", new0, 480)[0] * 512,
                                      len(expected_boot_image(new))), expected_boot_image(new))
                # Nothing lost, nothing damaged; FAT copies a kill left
                # apart where the first one is intact may stay so.
                _, report = fsck_clean(img)
                findings = [l for l in report.splitlines()[1:] if l.strip() and not l.startswith(
                    ("FATs differ but appear to be intact", "  Using first FAT", "Leaving", img))]
                self.assertEqual(findings, [], report)


class LoadedImageGone(TempDirTest):
    """Sector 0 holds the loader, but the boot image file it loads was
    deleted by another program (or by an install stopped between its
    deletion and sector 0): its clusters are free. The next install puts the
    original boot sector back, on the medium, before it writes anything, so
    that a stop during that install never leaves the loader over clusters
    the new file has taken."""

    GONE = "vorlaken: warning: the boot image that sector 0 loads is gone; putting the original boot sector back first\n"
    START = 2048  # sectors in front of the partition

    def volume(self, kind):
        """(path for the program, mtools image, byte offset of the volume)."""
        if kind == "floppy":
            return mkfs(self.path("fl.img"), 1440), self.path("fl.img"), 0
        disk = self.path("disk.img")
        sh(f"truncate -s 40M '{disk}'")
        subprocess.run(["sfdisk", "-q", disk], input=f"{self.START},,c,*\n".encode(), check=True,
                       capture_output=True)
        sh(f"mkfs.fat -i 12345678 -F 32 --offset {self.START} -h {self.START} '{disk}' {38 * 1024}")
        return f"{disk}@1", f"{disk}@@{self.START * 512}", self.START * 512

    def test_install_over_a_deleted_boot_image(self):
        old = other_app(200 * 1024)
        old.write(self.path("OLD.QVB"))
        new = harness.sample_app(section_bytes=60 * 1024)
        new.write(self.path("DEMO.QVB"))
        new_content = expected_boot_image(new)
        for kind in ("floppy", "FAT32 partition"):
            with self.subTest(volume=kind):
                target, mimg, at = self.volume(kind)
                disk = mimg.split("@@")[0]
                original0 = read(disk, at, 512)
                self.assertEqual(run([self.path("OLD.QVB"), target])[2], 0)
                # While the file is there, a re-install says nothing new.
                out, err, status = run([self.path("OLD.QVB"), target])
                self.assertEqual(status, 0, out + err)
                self.assertNotIn(self.GONE, err)
                put_file(mimg, "OLD.QVA", None, self.dir)
                self.assertEqual(root_names(disk, at or None), ["BOOTSECT.QVT"])
                pristine = read(disk)

                counts = self.path("counts")
                p = subprocess.run([FAULTY, self.path("DEMO.QVB"), target], capture_output=True,
                                   env=dict(harness.ENV, VORLAKEN_COUNT_FILE=counts))
                out, err = p.stdout.decode("latin-1"), p.stderr.decode("latin-1")
                self.assertEqual(p.returncode, 0, out + err)
                # (behind the warning that the disk's MBR has no boot code)
                self.assertTrue(err.endswith(self.GONE), err)
                new0 = read(disk, at, 512)
                self.assertEqual(read(disk, struct.unpack_from("<I", new0, 480)[0] * 512, len(new_content)),
                                 new_content)
                writes = int(read(counts).decode().split()[1])

                # A device that fails at every write in turn: the first one
                # is sector 0 going back; after it, sector 0 is the original
                # or the complete new one.
                for n in range(1, writes + 1):
                    with open(disk, "wb") as f:
                        f.write(pristine)
                    p, reached = harness.run_failing(FAULTY, [self.path("DEMO.QVB"), target], "WRITE", n, counts)
                    note = f"write {n}: " + p.stdout.decode("latin-1")
                    self.assertEqual(p.returncode, 1 if reached else 0, note)
                    sector0 = read(disk, at, 512)
                    if n == 1:
                        self.assertEqual(read(disk), pristine, note)
                        continue
                    self.assertTrue(sector0 in (original0, new0), note + "sector 0 is neither the original "
                                    "nor the new boot sector (a loader over clusters taken again?)")
                    if sector0 == new0:
                        self.assertEqual(
                            read(disk, struct.unpack_from("<I", new0, 480)[0] * 512, len(new_content)),
                            new_content, note)
                    self.assertEqual(mtype(mimg, "BOOTSECT.QVT"), original0, note)
                    temps = [m for m in root_names(disk, at or None) if m.endswith(".TMP")]
                    # The new file keeps its temporary name only where sector 0's write was under way.
                    self.assertEqual(temps, [] if "writing boot sector...\n" not in note else temps[:1], note)
                    ok, report = fsck_clean(disk, offset=at or None)
                    self.assertTrue(ok, note + report)


class FreeCountAfterAStop(TempDirTest):
    """FSInfo's free count on a FAT32 volume never says more than the FAT
    has free, in any state a kill or a power loss leaves: another program
    trusts it. mtools, told that a file fits, writes what room there is and
    reports success for a file cut short."""

    RECORDER = os.path.join(os.environ.get("VORLAKEN_BUILD", ""), "tests", "crash", "vorlaken_recorder")

    @staticmethod
    def counts(image):
        """(FSInfo's free count, free clusters in the first FAT) of an image
        given as a function from (byte offset, length) to bytes."""
        boot = image(0, 512)
        reserved, fats, spc = struct.unpack_from("<H", boot, 14)[0], boot[16], boot[13]
        total, fat_size = struct.unpack_from("<I", boot, 32)[0], struct.unpack_from("<I", boot, 36)[0]
        info = image(struct.unpack_from("<H", boot, 48)[0] * 512, 512)
        clusters = (total - reserved - fats * fat_size) // spc
        fat = image(reserved * 512, (clusters + 2) * 4)
        free = sum(1 for (v,) in struct.iter_unpack("<I", fat[8:]) if v & 0x0FFFFFFF == 0)
        return struct.unpack_from("<I", info, 488)[0], free

    @staticmethod
    def states(records, barriers):
        """Every kill (the first k writes), and every power loss that keeps
        what the last flush made durable plus one write issued since: the
        sectors each state changes (byte offset -> content)."""
        def overlay(writes):
            return {at: sector for r in writes for at, sector in r}
        for k in range(len(records) + 1):
            yield f"kill after {k} writes", overlay(records[:k])
        for k in range(1, len(records) + 1):
            durable = max([b for b in barriers if b < k], default=0)
            for j in range(durable, k - 1):
                yield f"power loss at write {k}, write {j + 1} landed", overlay(records[:durable] + [records[j]])

    def test_every_stop_of_an_install_on_a_nearly_full_volume(self):
        if not os.path.exists(self.RECORDER):
            self.skipTest("the recording build is not there: " + self.RECORDER)
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "crash"))
        from crash_points import parse_log
        img = mkfs(self.path("vol.img"), 34 * 1024, "-F 32 -s 1")
        # A user's file takes all but 160 clusters; the install takes about
        # 100 of them.
        info, free = self.counts(lambda at, n: read(img, at, n))
        self.assertEqual(info, free)
        sh(f"head -c {(free - 160) * 512} /dev/urandom > '{self.path('big.bin')}'")
        sh(f"mcopy -i '{img}' '{self.path('big.bin')}' ::BIG.BIN")
        harness.sample_app(section_bytes=40 * 1024).write(self.path("DEMO.QVB"))
        pre = read(img)
        log = self.path("writes.log")
        p = subprocess.run([self.RECORDER, self.path("DEMO.QVB"), img], capture_output=True,
                           env=dict(harness.ENV, VORLAKEN_WRITE_LOG=log))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        records, barriers = parse_log(log, 0)
        other = os.urandom(512)
        state = self.path("state.img")
        seen = set()
        for label, overlay in self.states(records, barriers):
            key = tuple(sorted(overlay.items()))
            if key in seen:
                continue
            seen.add(key)
            with self.subTest(state=label):
                def image(at, n):
                    data = bytearray(pre[at:at + n])
                    for o, sector in overlay.items():
                        if at <= o < at + n:
                            data[o - at:o - at + 512] = sector
                    return bytes(data)
                info, free = self.counts(image)
                self.assertLessEqual(info, free, "FSInfo counts clusters as free that the FAT holds")
                # Another program writes a file as large as the count says
                # fits: it is refused, or it is there whole.
                data = bytearray(pre)
                for o, sector in overlay.items():
                    data[o:o + 512] = sector
                with open(state, "wb") as f:
                    f.write(data)
                with open(self.path("other.bin"), "wb") as f:
                    f.write(other * info)
                if subprocess.run(["mcopy", "-i", state, self.path("other.bin"), "::OTHER.BIN"],
                                  capture_output=True, env=harness.ENV).returncode == 0:
                    self.assertEqual(mtype(state, "OTHER.BIN"), other * info)


class OneRunAtATime(TempDirTest):
    LOCKED = "vorlaken: {} is in use by another program\n"

    def test_a_locked_target_is_refused_before_anything_is_written(self):
        harness.sample_app().write(self.path("DEMO.QVB"))
        img = mkfs(self.path("fl.img"), 1440)
        self.assertEqual(run([self.path("DEMO.QVB"), img])[2], 0)
        before = read(img)
        with open(img, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)  # as a run of the program holds it
            for args in ([self.path("DEMO.QVB"), img], ["/remove", img]):
                with self.subTest(args=args[0]):
                    out, err, status = run(args)
                    self.assertEqual((out, err, status), ("", self.LOCKED.format(img), 1))
        self.assertEqual(read(img), before)

    def test_two_installs_started_at_once(self):
        img = self.path("big.img")
        apps = {}
        for name, seed in (("ONE", 1), ("TWO", 2)):
            apps[name] = harness.sample_app(section_bytes=24 << 20, seed=seed)
            apps[name].write(self.path(f"{name}.QVB"))
        mkfs(self.path("fresh.img"), 96 * 1024, "-F 32")
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                shutil.copyfile(self.path("fresh.img"), img)
                procs = {name: subprocess.Popen([harness.PROGRAM, self.path(f"{name}.QVB"), img],
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.ENV)
                         for name in apps}
                results = {name: (p.communicate(timeout=120), p.returncode) for name, p in procs.items()}
                winners = [name for name, (_, status) in results.items() if status == 0]
                self.assertEqual(len(winners), 1, results)
                loser = "TWO" if winners == ["ONE"] else "ONE"
                (out, err), status = results[loser]
                self.assertEqual((out.decode(), err.decode(), status), ("", self.LOCKED.format(img), 1))
                names = root_names(img)
                self.assertEqual([n for n in names if n.endswith((".QVA", ".TMP"))], [winners[0] + ".QVA"])
                sector0 = read(img, 0, 512)
                content = expected_boot_image(apps[winners[0]])
                self.assertEqual(read(img, struct.unpack_from("<I", sector0, 480)[0] * 512, len(content)), content)
                ok, report = fsck_clean(img)
                self.assertTrue(ok, report)


class Signals(TempDirTest):
    """SIGINT, SIGTERM and SIGHUP at seeded write requests of a large
    re-install: the run stops with 128 + the signal's number and a message,
    or finishes; the drive boots the old application or the new one, and
    nothing is left behind."""

    def test_signals_at_seeded_writes(self):
        why = fusedisk.why_not()
        if why:
            self.skipTest(why)
        img = self.path("vol.img")
        fresh = mkfs(self.path("fresh.img"), 64 * 1024, "-F 32")
        original0 = read(fresh, 0, 512)
        old = other_app(200 * 1024)
        old.write(self.path("OLD.QVB"))
        self.assertEqual(run([self.path("OLD.QVB"), fresh])[2], 0)
        old0 = read(fresh, 0, 512)
        new = harness.sample_app(section_bytes=24 << 20, seed=4)
        new.write(self.path("NEW.QVB"))
        state = DriveState(self, original0, {old0: expected_boot_image(old), "new": expected_boot_image(new)})

        # The number of write requests of an uninterrupted run, to spread
        # the moments over it: the volume is served through FUSE, which holds
        # the chosen request until the signal has been sent, so that each
        # signal lands at a known point however busy the machine is.
        shutil.copyfile(fresh, img)
        with fusedisk.FuseDisk(img, self.dir) as disk:
            self.assertEqual(run([self.path("NEW.QVB"), disk.path])[2], 0)
        writes = disk.writes

        outcomes = {}
        for seed in range(16):
            rnd = random.Random(seed)
            number = (signal.SIGINT, signal.SIGINT, signal.SIGTERM, signal.SIGHUP)[seed % 4]
            hold = rnd.randint(1, writes)
            with self.subTest(seed=seed, signal=number.name, write=hold):
                shutil.copyfile(fresh, img)
                with fusedisk.FuseDisk(img, self.dir, hold_write=hold) as disk:
                    p = subprocess.Popen([harness.PROGRAM, self.path("NEW.QVB"), disk.path], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=harness.ENV)
                    disk.wait("held")
                    p.send_signal(number)
                    disk.open_gate()
                    out, err = p.communicate(timeout=120)
                out, err = out.decode("latin-1"), err.decode("latin-1")
                if p.returncode == -number:
                    # Ended by the signal itself: it came before the program
                    # could run a line of its own.
                    self.assertEqual(out + err, "")
                else:
                    self.assertIn(p.returncode, (0, 128 + number), out + err)
                if p.returncode > 0:
                    # The stop, and what the drive boots now.
                    self.assertRegex(err, r"^(vorlaken: interrupted, nothing changed\n"
                                          r"|vorlaken: interrupted before the boot sector was written\nvorlaken: .+ still boots "
                                          r"what it booted before; nothing of this run is left on it\n"
                                          r"|vorlaken: interrupted after the boot sector was written\nvorlaken: .+ boots the new "
                                          r"application; its old boot sector is kept in BOOTSECT.QVT\n)$")
                    if "after" not in err:
                        self.assertEqual(read(img, 0, 512), old0)
                outcome = {0: "finished", -number: "ended before start"}.get(p.returncode,
                                                                             err.strip().replace(disk.path, "TARGET"))
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                state.check(img, out + err)
        print("signal outcomes:", outcomes)


class NotAFile(TempDirTest):
    """An application or loader that is a FIFO, a device or a directory is
    refused at once (a FIFO would keep the program waiting for ever)."""

    def test_special_files_are_refused(self):
        harness.sample_app().write(self.path("DEMO.QVB"))
        os.mkfifo(self.path("fifo.qvb"))
        os.mkdir(self.path("dir.qvb"))
        os.mkfifo(self.path("FIFO.EXE"))
        img = mkfs(self.path("fl.img"), 1440)
        before = read(img)
        app_refused = "vorlaken: {}: application file is not a regular file\n"
        loader_refused = "vorlaken: {}: disk loader is not a regular file\n"
        cases = [
            ([self.path("fifo.qvb"), img], app_refused.format(self.path("fifo.qvb"))),
            ([self.path("dir.qvb"), img], app_refused.format(self.path("dir.qvb"))),
            ([self.path("DEMO.QVB"), img, "0", self.path("FIFO.EXE")], loader_refused.format(self.path("FIFO.EXE"))),
            ([self.path("DEMO.QVB"), img, "0", "/dev/zero"], loader_refused.format("/dev/zero")),
            ([self.path("DEMO.QVB"), img, "0", self.dir], loader_refused.format(self.dir)),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                p = subprocess.run([harness.PROGRAM] + args, capture_output=True, env=harness.ENV, timeout=30)
                self.assertEqual((p.stdout.decode(), p.stderr.decode(), p.returncode), ("", err, 1))
                self.assertEqual(read(img), before)

    def test_target_too_small_for_a_boot_sector(self):
        harness.sample_app().write(self.path("DEMO.QVB"))
        for size in (0, 100, 511):
            img = self.path(f"tiny{size}.img")
            with open(img, "wb") as f:
                f.write(bytes(size))
            for args in ([self.path("DEMO.QVB"), img], ["/remove", img]):
                with self.subTest(size=size, command=args[0]):
                    out, err, status = run(args)
                    self.assertEqual((out, err, status),
                                     ("", f"vorlaken: {img} is too small to hold a boot sector\n", 1))
                    self.assertEqual(os.path.getsize(img), size)


if __name__ == "__main__":
    unittest.main()
