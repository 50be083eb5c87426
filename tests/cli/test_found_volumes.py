"""Volumes as another program or an earlier stop left them: stale entries
whose clusters are free or shared, leftovers of interrupted runs, a saved
boot sector from elsewhere, names already taken, a full root directory, a
retry that cannot fit. Each run either makes the drive boot exactly the file
it wrote or leaves the volume as it was, with a reason."""
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import unittest

import harness
from harness import TempDirTest, fsck_clean, mkfs, read, run, sh
from test_crash_safety import RETRY, put_file, root_names
from test_install import expected_boot_image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
import bootlib  # noqa: E402
import fusedisk  # noqa: E402  (tests/tools is on the path through harness)

SAMPLE = os.path.join(os.environ.get("VORLAKEN_BUILD", "build/host"), "sample", "SAMPLE.QVB")
# Said on the retry road before the old boot images go.
BOOTS_ORIGINAL = ("vorlaken: warning: the old boot image files go first: the drive boots its original boot sector "
                  "until the install is complete\n")


def fat_bits(img):
    return {b"FAT12   ": 12, b"FAT16   ": 16}.get(read(img, 54, 8), 32)


def first_cluster(img, name):
    """First cluster of a root directory file, from mtools' own view."""
    out = sh(f"mshowfat -i '{img}' '::{name}'").decode()
    return int(out.split("<")[1].split("-")[0])


def chain_of(img, name):
    out = sh(f"mshowfat -i '{img}' '::{name}'").decode()
    clusters = []
    for part in out.split("<")[1].split(">")[0].split():
        a, _, b = part.partition("-")
        clusters += range(int(a), int(b or a) + 1)
    return clusters


def set_fat_entries(img, clusters, value):
    """Writes value into the FAT entries of clusters, in every FAT copy."""
    boot = read(img, 0, 512)
    reserved, fats = struct.unpack_from("<H", boot, 14)[0], boot[16]
    fat_size = struct.unpack_from("<H", boot, 22)[0] or struct.unpack_from("<I", boot, 36)[0]
    bits = fat_bits(img)
    with open(img, "r+b") as f:
        for copy in range(fats):
            base = (reserved + copy * fat_size) * 512
            for c in clusters:
                if bits == 16:
                    f.seek(base + c * 2)
                    f.write(struct.pack("<H", value & 0xFFFF))
                elif bits == 32:
                    f.seek(base + c * 4)
                    f.write(struct.pack("<I", value))
                else:
                    f.seek(base + c * 3 // 2)
                    pair = struct.unpack("<H", f.read(2))[0]
                    pair = (pair & 0x000F) | ((value & 0xFFF) << 4) if c & 1 else (pair & 0xF000) | (value & 0xFFF)
                    f.seek(base + c * 3 // 2)
                    f.write(struct.pack("<H", pair))


class Found(TempDirTest):
    def app(self, name, section_bytes, seed=1):
        a = harness.sample_app(section_bytes=section_bytes, seed=seed)
        path = self.path(name)
        a.write(path)
        return a, path

    def assert_boots_exactly(self, img, app, offset=0):
        """Sector 0 loads exactly the boot image file of app, --info agrees,
        and fsck finds nothing wrong."""
        start = struct.unpack_from("<I", read(img, offset + 480, 4))[0]
        content = expected_boot_image(app)
        self.assertEqual(read(img, start * 512, len(content)), content)
        out, err, status = run(["--info", img])
        self.assertEqual(status, 0, out + err)
        ok, report = fsck_clean(img)
        self.assertTrue(ok, report)


class StaleEntries(Found):
    """An old boot image file's entry whose clusters are free (the FAT of a
    stopped deletion landed, the entry's did not), or run into another file."""

    def test_stale_entry_over_free_clusters(self):
        # Installed, then sector 0 put back and the chain freed under the
        # entry: the next install takes those clusters for its own file and
        # must not free them again when it deletes the stale entry.
        for fat, kib, options in ((16, 16 * 1024, "-F 16"), (12, 1440, "")):
            with self.subTest(fat=fat):
                img = mkfs(self.path("v.img"), kib, options)
                big1, big1_path = self.app("BIG1.QVB", 300 * 1024 if fat == 16 else 200 * 1024)
                big2, big2_path = self.app("BIG2.QVB", 300 * 1024 if fat == 16 else 200 * 1024, seed=2)
                self.assertEqual(run([big1_path, img])[2], 0)
                harness.poke(img, 0, harness.sh(f"mtype -i '{img}' ::BOOTSECT.QVT"))
                set_fat_entries(img, chain_of(img, "BIG1.QVA"), 0)
                out, err, status = run([big2_path, img])
                self.assertEqual(status, 0, out + err)
                self.assertTrue(err.startswith(f"vorlaken: warning: {img}: BIG1.QVA: old boot image file does not own "
                                               "all its clusters"), err)
                self.assertEqual([n for n in root_names(img) if n.endswith(".QVA")], ["BIG2.QVA"])
                self.assert_boots_exactly(img, big2)

    def test_chain_that_runs_into_another_file(self):
        # OLD.QVA's last link points at the first cluster of USER.TXT: its
        # deletion must not free the user's file.
        img = mkfs(self.path("fl.img"), 1440)
        old, old_path = self.app("OLD.QVB", 20 * 1024)
        self.assertEqual(run([old_path, img])[2], 0)
        user = os.urandom(9000)
        with open(self.path("user.txt"), "wb") as f:
            f.write(user)
        sh(f"mcopy -i '{img}' '{self.path('user.txt')}' ::USER.TXT")
        chain = chain_of(img, "OLD.QVA")
        set_fat_entries(img, [chain[-1]], first_cluster(img, "USER.TXT"))
        new, new_path = self.app("NEW.QVB", 30 * 1024, seed=3)
        out, err, status = run([new_path, img])
        self.assertEqual(status, 0, out + err)
        self.assertEqual(err, f"vorlaken: warning: {img}: OLD.QVA shares clusters with USER.TXT (cross-linked files): "
                              "removing it frees only the clusters no other file reaches; a check of the drive "
                              "(fsck.fat -n, chkdsk) shows the cross-links\n")
        self.assertEqual(sh(f"mtype -i '{img}' ::USER.TXT"), user)
        start = struct.unpack_from("<I", read(img, 480, 4))[0]
        content = expected_boot_image(new)
        self.assertEqual(read(img, start * 512, len(content)), content)


class CrossLinks(Found):
    """A user file that shares clusters with an old boot image file: it
    starts where the old image starts (its chain was freed and the file took
    it), the old image's chain runs into the middle of it, or its chain runs
    into the middle of the old image. Install, --remove and an install that
    takes the retry each leave the user file byte for byte as it was, and
    an install that ends with 0 boots exactly what it wrote."""

    SHAPES = ("starts at the old image", "old image runs into its 4th cluster", "it runs into the old image")

    def put(self, img, name, data):
        host = self.path("put.bin")
        with open(host, "wb") as f:
            f.write(data)
        sh(f"mcopy -i '{img}' '{host}' '::{name}'")

    def build(self, shape, where, run_kind):
        img = mkfs(self.path("fl.img"), 1440)
        name = "SUB/PHOTO.JPG" if where == "subdirectory" else "PHOTO.JPG"
        if where == "subdirectory":
            sh(f"mmd -i '{img}' ::SUB")
        photo = os.urandom(8 * 1024)
        if shape != "starts at the old image":
            self.put(img, name, photo)
        old, old_path = self.app("OLD.QVB", 6 * 1024, seed=7)
        self.assertEqual(run([old_path, img])[2], 0)
        old_chain = chain_of(img, "OLD.QVA")
        if shape == "starts at the old image":
            # The old image's chain was freed under its entry, and the user
            # file took it.
            set_fat_entries(img, old_chain, 0)
            photo = photo[:4096]
            self.put(img, name, photo)
            self.assertEqual(first_cluster(img, name), old_chain[0])
        elif shape == "old image runs into its 4th cluster":
            set_fat_entries(img, [old_chain[0]], chain_of(img, name)[3])
        else:
            set_fat_entries(img, [chain_of(img, name)[-1]], old_chain[-1])
        if run_kind == "retry":
            # A sound old image under another name holds the only run long
            # enough; the rest of the free space is in 8 KiB pieces.
            self.put(img, "GOOD.QVA", os.urandom(40 * 1024))
            harness.fill_and_free_every_other(img, self.dir)
        return img, name, photo

    def test_user_file_stays_whole(self):
        new, new_path = self.app("NEW.QVB", 30 * 1024, seed=8)
        outcomes = {}
        for shape in self.SHAPES:
            for where in ("root", "subdirectory"):
                for run_kind in ("install", "--remove", "retry"):
                    with self.subTest(shape=shape, where=where, run=run_kind):
                        img, name, photo = self.build(shape, where, run_kind)
                        args = ["--remove", img] if run_kind == "--remove" else [new_path, img]
                        out, err, status = run(args)
                        note = out + err
                        self.assertEqual(sh(f"mtype -i '{img}' '::{name}'"), photo, note)
                        outcomes[(run_kind, status)] = outcomes.get((run_kind, status), 0) + 1
                        self.assertEqual(status, 0, note)
                        self.assertIn(f"OLD.QVA shares clusters with {name} (cross-linked files)", err)
                        if run_kind == "--remove":
                            self.assertEqual(read(img, 0, 512), sh(f"mtype -i '{img}' ::BOOTSECT.QVT"))
                            self.assertNotIn("OLD.QVA", root_names(img))
                            continue
                        if run_kind == "retry":
                            self.assertIn(RETRY, out)
                        start = struct.unpack_from("<I", read(img, 480, 4))[0]
                        content = expected_boot_image(new)
                        self.assertEqual(read(img, start * 512, len(content)), content, note)
                        self.assertEqual([n for n in root_names(img) if n.endswith(".QVA")], ["NEW.QVA"])
        print(f"cross-link runs by (run, exit status): {outcomes}", file=sys.stderr)


class ActiveFat(Found):
    """FAT32 with mirroring off (ext_flags bit 7): only the FAT that bits 0-3
    name is kept. Every walk reads that one; a number beyond the FAT count
    leaves no FAT to trust."""

    def volume(self, ext_flags):
        img = mkfs(self.path("v.img"), 40000, "-F 32")
        harness.poke(img, 40, struct.pack("<H", ext_flags))
        return img

    def fats(self, img):
        boot = read(img, 0, 512)
        reserved, size = struct.unpack_from("<H", boot, 14)[0], struct.unpack_from("<I", boot, 36)[0]
        return [read(img, (reserved + i * size) * 512, size * 512) for i in range(boot[16])]

    def test_second_fat_active(self):
        img = self.volume(0x0081)
        fat0 = self.fats(img)[0]
        app, app_path = self.app("APP.QVB", 100 * 1024)
        out, err, status = run([app_path, img])
        self.assertEqual((err, status), ("", 0), out)
        fat0_after, fat1 = self.fats(img)
        self.assertEqual(fat0_after, fat0, "FAT 0 is not kept while FAT 1 is active")
        # The boot image file's chain is in FAT 1 alone: --info follows it.
        start = struct.unpack_from("<I", read(img, 480, 4))[0]
        self.assertEqual(read(img, start * 512, len(expected_boot_image(app))), expected_boot_image(app))
        first = (start - (32 + 2 * len(fat1) // 512)) + 2
        self.assertEqual(struct.unpack_from("<I", fat1, first * 4)[0] & 0x0FFFFFFF, first + 1)
        self.assertEqual(struct.unpack_from("<I", fat0, first * 4)[0], 0)
        out, err, status = run(["--info", img])
        self.assertEqual((err, status), ("", 0), out)
        self.assertIn("file at sector %d: APP.QVA, %d bytes, %d bytes in one run from there"
                      % (start, len(expected_boot_image(app)), len(expected_boot_image(app))), out)
        # A second install deletes the first image by FAT 1's chain.
        out, err, status = run([app_path, img])
        self.assertEqual((err, status), ("", 0), out)
        self.assertEqual(self.fats(img)[0], fat0)
        out, err, status = run(["--info", img])
        self.assertEqual((err, status), ("", 0), out)

    @unittest.skipUnless(bootlib.have_tools() and os.path.exists(SAMPLE), "needs QEMU and the packed sample")
    def test_second_fat_active_boots(self):
        img = self.volume(0x0081)
        sample = self.path("SAMPLE.QVB")
        shutil.copy(SAMPLE, sample)
        self.assertEqual(run([sample, img])[2], 0)
        status, screen = bootlib.boot(self.dir, disks=[img], boot="c")
        self.assertIn("Data section above 1 MB: OK", screen)

    def test_active_fat_beyond_the_count_is_refused(self):
        img = self.volume(0x0082)
        app, app_path = self.app("APP.QVB", 10 * 1024)
        before = read(img)
        self.assertEqual(run([app_path, img]), ("", "vorlaken: target drive holds no usable FAT file system: no usable "
                                                    "FAT (ext_flags names an active FAT beyond the FAT count)\n", 1))
        self.assertEqual(read(img), before)


class FreeCount(Found):
    def test_wrong_fsinfo_count_is_counted_afresh(self):
        # A FAT32 free count that cannot be right (more than the volume has,
        # or one the install's own changes would take below 0) is counted
        # afresh; a count of "unknown" stays unknown.
        for stored, fixed in ((0x7FFFFFF0, True), (3, True), (0xFFFFFFFF, False)):
            with self.subTest(stored=hex(stored)):
                img = mkfs(self.path("v.img"), 40000, "-F 32")
                fsinfo = struct.unpack_from("<H", read(img, 0, 512), 48)[0] * 512
                harness.poke(img, fsinfo + 488, struct.pack("<I", stored))
                app, app_path = self.app("APP.QVB", 100 * 1024)
                out, err, status = run([app_path, img])
                self.assertEqual((err, status), ("", 0), out)
                count = struct.unpack_from("<I", read(img, fsinfo + 488, 4))[0]
                if fixed:
                    ok, report = fsck_clean(img)
                    self.assertTrue(ok, report)
                    self.assertNotEqual(count, 0xFFFFFFFF)
                else:
                    self.assertEqual(count, 0xFFFFFFFF)


class Leftovers(Found):
    """Temporary files of interrupted runs do not hold the room of the next."""

    def test_killed_installs_leave_room_for_the_next(self):
        # A 24 MiB application on a 40 MiB volume: a leftover of it and the
        # new file do not fit side by side.
        img = mkfs(self.path("v.img"), 40 * 1024, "-F 32")
        big, big_path = self.app("BIG.QVB", 24 * 1024 * 1024)
        content = expected_boot_image(big)

        # The leftover as an install stopped after its copy leaves it: the
        # boot image file under its temporary name, sector 0 the original.
        self.assertEqual(run([big_path, img])[2], 0)
        harness.poke(img, 0, harness.sh(f"mtype -i '{img}' ::BOOTSECT.QVT"))
        sh(f"mattrib -i '{img}' -r -s ::BIG.QVA")
        sh(f"mren -i '{img}' ::BIG.QVA ::0001234.TMP")
        out, err, status = run([big_path, img])
        self.assertEqual((err, status),
                         (f"vorlaken: warning: {img}: 0001234.TMP: removing it, left behind by an interrupted run\n", 0), out)
        self.assert_boots_exactly(img, big)

    def test_kills_at_seeded_writes_leave_room_for_the_next(self):
        why = fusedisk.why_not()
        if why:
            self.skipTest(why)
        img = mkfs(self.path("v.img"), 40 * 1024, "-F 32")
        big, big_path = self.app("BIG.QVB", 24 * 1024 * 1024)
        content = expected_boot_image(big)
        pristine = read(img)
        # The number of write requests of a whole install, over which the
        # kills are spread: the volume is served through FUSE, which holds
        # the chosen request until the kill has been sent, so each kill lands
        # at a known point however busy the machine is.
        with fusedisk.FuseDisk(img, self.dir) as disk:
            self.assertEqual(run([big_path, disk.path])[2], 0)
        writes = disk.writes
        rnd = random.Random(5)
        with_leftover = lost = 0
        for attempt in range(8):
            with open(img, "wb") as f:
                f.write(pristine)
            # Most of the moments early on, where the extension and the
            # start of the copy are, as a user's Ctrl-C mostly lands.
            hold = 1 + int(writes * rnd.random() ** 2)
            with self.subTest(attempt=attempt, write=hold):
                with fusedisk.FuseDisk(img, self.dir, hold_write=hold) as disk:
                    p = subprocess.Popen([harness.PROGRAM, big_path, disk.path], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, env=harness.ENV)
                    disk.wait("held")
                    p.send_signal(signal.SIGKILL)
                    disk.open_gate()
                    p.wait()
                with_leftover += any(n.endswith(".TMP") for n in root_names(img))
                out, err, status = run([big_path, img])
                # A kill inside the extension leaves clusters that no entry
                # names yet: the refusal says so and how to free them.
                if status != 0:
                    self.assertIn("clusters that no file owns", out + err)
                    lost += 1
                    continue
                # Only the removal of a leftover (a file, or a chain whose entry
                # never landed) is said, and on the retry road what the drive
                # boots meanwhile.
                self.assertTrue(all(re.fullmatch(r"vorlaken: warning: .*: removing it, left behind by an interrupted run", line)
                                    or line.startswith("vorlaken: warning: freed ")
                                    or line + "\n" == BOOTS_ORIGINAL for line in err.splitlines()), err)
                # What stays is no file this program can recognise as its own.
                for name in root_names(img):
                    if name.endswith(".TMP"):
                        self.assertNotEqual(sh(f"mtype -i '{img}' ::{name}")[:512], content[:512], name)
                start = struct.unpack_from("<I", read(img, 480, 4))[0]
                self.assertEqual(read(img, start * 512, len(content)), content)
        print(f"kills that left a temporary file: {with_leftover} of 8; next install refused for lost clusters: "
              f"{lost}", file=sys.stderr)

    def test_only_our_temporary_files_go(self):
        img = mkfs(self.path("fl.img"), 1440)
        app, app_path = self.app("DEMO.QVB", 10 * 1024)
        ours_image = expected_boot_image(app)[:2048]
        ours_sector = read(img, 0, 512)
        theirs = os.urandom(2048)
        for name, data in (("0001234.TMP", ours_image), ("0005678.TMP", ours_sector), ("000ABCD.TMP", theirs),
                           ("OTHER.TMP", ours_image)):
            put_file(img, name, data, self.dir)
        out, err, status = run([app_path, img])
        self.assertEqual((err, status), (f"vorlaken: warning: {img}: 0001234.TMP: removing it, left behind by an interrupted run\n"
                                         f"vorlaken: warning: {img}: 0005678.TMP: removing it, left behind by an interrupted run\n",
                                         0), out)
        names = root_names(img)
        self.assertNotIn("0001234.TMP", names)
        self.assertNotIn("0005678.TMP", names)
        self.assertEqual(harness.sh(f"mtype -i '{img}' ::000ABCD.TMP"), theirs)
        self.assertIn("OTHER.TMP", names)
        self.assert_boots_exactly(img, app)


def fat16_entries(img):
    """The first FAT of a FAT16 volume, one number per cluster."""
    boot = read(img, 0, 512)
    fat = read(img, struct.unpack_from("<H", boot, 14)[0] * 512, struct.unpack_from("<H", boot, 22)[0] * 512)
    return struct.unpack(f"<{len(fat) // 2}H", fat)


def drop_root_entry(img, key):
    """Marks the root entry named key (11 bytes) deleted and leaves its
    chain allocated: the clusters are lost, as after a stop between the FAT
    and the entry of a new file."""
    boot = read(img, 0, 512)
    reserved, fats = struct.unpack_from("<H", boot, 14)[0], boot[16]
    fat_size, entries = struct.unpack_from("<H", boot, 22)[0], struct.unpack_from("<H", boot, 17)[0]
    root = (reserved + fats * fat_size) * 512
    raw = read(img, root, entries * 32)
    at = next(i for i in range(0, len(raw), 32) if raw[i:i + 11] == key)
    harness.poke(img, root + at, b"\xe5")


class OwnLeftovers(Found):
    """What a stopped run of this program leaves is taken back by the next
    install; nothing of anybody else is."""

    def test_lost_chains(self):
        # Two lost chains side by side, one that starts with the loader's
        # sector (a boot image file whose entry never landed) and one of
        # another program: only the first is freed.
        img = mkfs(self.path("v.img"), 16 * 1024, "-F 16")
        app, app_path = self.app("APP.QVB", 60 * 1024)
        ours = expected_boot_image(app)
        theirs = os.urandom(30 * 1024)
        keep = os.urandom(5000)
        for name, data in (("OURS.BIN", ours), ("THEIRS.BIN", theirs), ("KEEP.BIN", keep)):
            put_file(img, name, data, self.dir)
        chain_ours, chain_theirs = chain_of(img, "OURS.BIN"), chain_of(img, "THEIRS.BIN")
        drop_root_entry(img, b"OURS    BIN")
        drop_root_entry(img, b"THEIRS  BIN")
        out, err, status = run([app_path, img])
        kib = (len(chain_ours) * 2048 + 1023) // 1024
        self.assertEqual((err, status), ("vorlaken: warning: freed %d KB of lost clusters that an interrupted run left "
                                         "(a boot image file that lost its entry)\n" % kib, 0), out)
        self.assertEqual(harness.sh(f"mtype -i '{img}' ::KEEP.BIN"), keep)
        boot = read(img, 0, 512)
        fat = read(img, struct.unpack_from("<H", boot, 14)[0] * 512, struct.unpack_from("<H", boot, 22)[0] * 512)
        entry = lambda c: struct.unpack_from("<H", fat, c * 2)[0]
        # Their chain is as it was; ours was freed (the new file may have
        # taken some of it since).
        self.assertEqual([entry(c) for c in chain_theirs], chain_theirs[1:] + [0xFFFF])
        start = struct.unpack_from("<I", boot, 480)[0]
        self.assertEqual(read(img, start * 512, len(expected_boot_image(app))), expected_boot_image(app))
        report = subprocess.run(["fsck.fat", "-n", img], capture_output=True).stdout.decode()
        # The only finding left is their chain, lost as before.
        findings = [l for l in report.splitlines()[1:] if l.strip() and not l.startswith(("Leaving", img + ":"))]
        self.assertEqual(findings, [f"Reclaimed {len(chain_theirs)} unused clusters ({len(chain_theirs) * 2048} bytes)."],
                         report)

    def test_head_whose_tail_was_freed(self):
        # A lost chain of ours is freed in one batch, whose FAT sectors may
        # land in any order: a stop may leave the head part, whose last link
        # names a freed cluster. Another program may have written a file
        # there since. Either way the head (the loader's sector) marks the
        # part as ours.
        old, old_path = self.app("OLD.QVB", 60 * 1024)
        new, new_path = self.app("NEW.QVB", 40 * 1024, seed=2)
        user = os.urandom(9000)
        with open(self.path("user.bin"), "wb") as f:
            f.write(user)
        for then in ("nothing", "another file takes the freed cluster"):
            with self.subTest(then=then):
                img = mkfs(self.path("v.img"), 16 * 1024, "-F 16")
                self.assertEqual(run([old_path, img])[2], 0)
                chain = chain_of(img, "OLD.QVA")
                self.assertEqual(run([new_path, img])[2], 0)
                head = chain[:12]
                for c in head:
                    set_fat_entries(img, [c], c + 1)
                if then != "nothing":
                    sh(f"mcopy -i '{img}' '{self.path('user.bin')}' ::USER.BIN")
                    self.assertEqual(first_cluster(img, "USER.BIN"), head[-1] + 1)
                out, err, status = run([new_path, img])
                self.assertEqual((err, status), ("vorlaken: warning: freed %d KB of lost clusters that an interrupted run "
                                                 "left (a boot image file that lost its entry)\n" % (len(head) * 2), 0),
                                 out)
                if then != "nothing":
                    self.assertEqual(harness.sh(f"mtype -i '{img}' ::USER.BIN"), user)
                self.assert_boots_exactly(img, new)

    def test_what_a_cut_short_deletion_left(self):
        # The install deletes OLD.QVA (entry first, then its chain); a power
        # loss amid the freeing leaves some FAT sectors freed and others not:
        # a middle piece that links to a freed cluster and the tail stay
        # allocated with no head. The deleted entry still names the run.
        old, old_path = self.app("OLD.QVB", 60 * 1024)
        new, new_path = self.app("NEW.QVB", 40 * 1024, seed=2)
        keep, log = os.urandom(5000), os.urandom(7000)
        freed_line = ("vorlaken: warning: freed %d KB of lost clusters that an interrupted run left "
                      "(what remained of a deleted boot image file)\n")
        for case in ("pieces left", "reused by a file in SUB", "led into from outside"):
            with self.subTest(case=case):
                img = mkfs(self.path("v.img"), 16 * 1024, "-F 16")
                put_file(img, "KEEP.BIN", keep, self.dir)
                sh(f"mmd -i '{img}' ::SUB")
                self.assertEqual(run([old_path, img])[2], 0)
                chain = chain_of(img, "OLD.QVA")
                self.assertEqual(run([new_path, img])[2], 0)
                self.assertNotIn("OLD.QVA", root_names(img))
                middle, tail = chain[5:10], chain[15:]
                if case == "reused by a file in SUB":
                    # Another program took the freed clusters after a clean
                    # deletion: the deleted entry is stale.
                    log = os.urandom(len(chain) * 2048)
                    with open(self.path("log.bin"), "wb") as f:
                        f.write(log)
                    sh(f"mcopy -i '{img}' '{self.path('log.bin')}' ::SUB/LOG.BIN")
                    self.assertTrue(set(chain_of(img, "SUB/LOG.BIN")) & set(chain))
                else:
                    for piece in (middle, tail):
                        for c in piece:
                            set_fat_entries(img, [c], c + 1)
                    set_fat_entries(img, [tail[-1]], 0xFFFF)
                outside = 4000
                if case == "led into from outside":
                    set_fat_entries(img, [outside], tail[0])
                fat_before = fat16_entries(img)
                out, err, status = run([new_path, img])
                self.assertEqual(status, 0, out + err)
                fat_after = fat16_entries(img)
                self.assertEqual(harness.sh(f"mtype -i '{img}' ::KEEP.BIN"), keep)
                if case == "pieces left":
                    self.assertEqual(err, freed_line % ((len(middle) + len(tail)) * 2), out)
                    self.assert_boots_exactly(img, new)
                    continue
                self.assertEqual(err, "", out)
                if case == "reused by a file in SUB":
                    self.assertEqual(harness.sh(f"mtype -i '{img}' ::SUB/LOG.BIN"), log)
                    self.assert_boots_exactly(img, new)
                else:
                    # Another lost cluster leads into the tail: not ours, and
                    # nothing of the run is freed.
                    for c in middle + tail + [outside]:
                        self.assertEqual(fat_after[c], fat_before[c], c)
                    start = struct.unpack_from("<I", read(img, 480, 4))[0]
                    content = expected_boot_image(new)
                    self.assertEqual(read(img, start * 512, len(content)), content)
                    ok, report = fsck_clean(img, lost_ok=True)
                    self.assertTrue(ok, report)

    def test_file_cut_to_its_head(self):
        # A file of ours is freed while its entry is live: its head ends the
        # chain first, then the rest is freed. A stop leaves the live entry
        # over its head and lost clusters inside the run its size names (a
        # stop while a temporary file's run was linked in leaves the same);
        # another program may have written a file into what was freed. The
        # next install removes the entry and frees the whole run, and
        # nothing else.
        old, _ = self.app("OLD.QVB", 60 * 1024)
        new, new_path = self.app("NEW.QVB", 40 * 1024, seed=2)
        keep, user = os.urandom(5000), os.urandom(4 * 2048)
        with open(self.path("user.bin"), "wb") as f:
            f.write(user)
        for name in ("OLD.QVA", "0001234.TMP"):
            for cut in ("head alone", "rest partly freed"):
                with self.subTest(name=name, cut=cut):
                    img = mkfs(self.path("v.img"), 16 * 1024, "-F 16")
                    put_file(img, "KEEP.BIN", keep, self.dir)
                    put_file(img, name, expected_boot_image(old), self.dir)
                    chain = chain_of(img, name)
                    set_fat_entries(img, [chain[0]], 0xFFFF)
                    if cut == "rest partly freed":
                        set_fat_entries(img, chain[3:7], 0)
                        sh(f"mcopy -i '{img}' '{self.path('user.bin')}' ::USER.BIN")
                        self.assertEqual(chain_of(img, "USER.BIN"), chain[3:7])
                    out, err, status = run([new_path, img])
                    self.assertEqual(status, 0, out + err)
                    self.assertNotIn(name, root_names(img))
                    self.assertEqual(harness.sh(f"mtype -i '{img}' ::KEEP.BIN"), keep)
                    if cut == "rest partly freed":
                        self.assertEqual(harness.sh(f"mtype -i '{img}' ::USER.BIN"), user)
                    self.assertIn("freed %d KB of lost clusters" % ((len(chain) - 1 - (4 if cut != "head alone" else 0)) * 2), err)
                    self.assert_boots_exactly(img, new)

    def test_leftovers_in_the_root(self):
        # A full-size leftover whose first sector is the loader's and whose
        # rest is still zeros (a stop right after the extension), and an
        # empty one (a stop before the first sector): both go.
        img = mkfs(self.path("fl.img"), 1440)
        app, app_path = self.app("DEMO.QVB", 10 * 1024)
        content = expected_boot_image(app)
        zero_filled = content[:512] + bytes(len(content) - 512)
        put_file(img, "0001234.TMP", zero_filled, self.dir)
        put_file(img, "0005678.TMP", b"", self.dir)
        out, err, status = run([app_path, img])
        self.assertEqual((err, status), (f"vorlaken: warning: {img}: 0001234.TMP: removing it, left behind by an interrupted run\n"
                                         f"vorlaken: warning: {img}: 0005678.TMP: removing it, left behind by an interrupted run\n",
                                         0), out)
        self.assertEqual([n for n in root_names(img) if n.endswith(".TMP")], [])
        self.assert_boots_exactly(img, app)

    def test_no_room_names_the_leftover(self):
        # Another program's temporary file of our name pattern holds the
        # room: the refusal names it, and the POSIX build drops the advice
        # to delete every file.
        img = mkfs(self.path("fl.img"), 1440)
        put_file(img, "000ABCD.TMP", os.urandom(900 * 1024), self.dir)
        app, app_path = self.app("DEMO.QVB", 700 * 1024)
        before = read(img)
        out, err, status = run([app_path, img])
        self.assertEqual(status, 1, out + err)
        self.assertIn("not enough space on target drive: ", err)
        self.assertIn(f"vorlaken: {img}: 000ABCD.TMP holds 900 KB: a temporary file that this program does not know "
                      "as its own", err)
        self.assertNotIn("Delete all files", err)
        self.assertEqual(read(img), before)


class SavedSectorFromElsewhere(Found):
    def test_remove_and_install_with_a_foreign_copy(self):
        foreign = read(mkfs(self.path("floppy.img"), 1440), 0, 512)
        for what, data in (("another volume's", foreign), ("zeros", bytes(512))):
            with self.subTest(what):
                img = mkfs(self.path("v.img"), 16 * 1024, "-F 16")
                original0 = read(img, 0, 512)
                app, app_path = self.app("APP.QVB", 10 * 1024)
                self.assertEqual(run([app_path, img])[2], 0)
                put_file(img, "BOOTSECT.QVT", data, self.dir)
                before = read(img)
                self.assertEqual(run(["--remove", img]), (
                    "", f"vorlaken: {img}: BOOTSECT.QVT: saved boot sector file does not belong to this volume (another volume's "
                    "or no boot sector), boot sector not changed\n", 1))
                self.assertEqual(read(img), before)

                # While sector 0 is the volume's own, an install replaces
                # the foreign copy with it, and /remove then restores it.
                harness.poke(img, 0, original0)
                out, err, status = run([app_path, img])
                self.assertEqual((err, status), ("", 0), out)
                self.assertEqual(harness.sh(f"mtype -i '{img}' ::BOOTSECT.QVT"), original0)
                self.assertEqual(run(["--remove", img])[2], 0)
                self.assertEqual(read(img, 0, 512), original0)
                ok, report = fsck_clean(img)
                self.assertTrue(ok, report)


class NamesTaken(Found):
    def test_final_name_held_by_something_else(self):
        app, app_path = self.app("APP.QVB", 10 * 1024)
        long_app, long_path = self.app("LONGAPPNAME.QVB", 10 * 1024)
        cases = [
            ("a directory", app_path, lambda img: sh(f"mmd -i '{img}' ::APP.QVA"), "a directory or a hidden file"),
            ("a hidden file", app_path,
             lambda img: (put_file(img, "APP.QVA", b"mine", self.dir), sh(f"mattrib -i '{img}' +h ::APP.QVA")),
             "a directory or a hidden file"),
        ]
        for what, path, prepare, holder in cases:
            with self.subTest(what):
                img = mkfs(self.path("fl.img"), 1440)
                prepare(img)
                before = read(img)
                for args in ([path, img], ["--dry-run", path, img]):
                    self.assertEqual(run(args), ("", f"vorlaken: {img}: APP.QVA is taken by {holder} on the target drive, "
                                                     "boot sector not changed\n", 1), args)
                    self.assertEqual(read(img), before)

    def test_label_named_like_the_image(self):
        # A label is no file: neither as mlabel writes it (a long-name entry
        # "APP.QVA" in front of the label APP~QVA) nor as the 11 bytes of the
        # name itself does it take APP.QVA. The label stays as it was.
        app, app_path = self.app("APP.QVB", 10 * 1024)
        for what, make in (("as mlabel writes it", lambda img: sh(f"mlabel -i '{img}' ::APP.QVA")),
                           ("the name's own 11 bytes", None)):
            with self.subTest(what):
                img = mkfs(self.path("fl.img"), 1440, "-n 'APP     QVA'" if make is None else "")
                if make:
                    make(img)
                root = 19 * 512
                label_entries = read(img, root, 64 if make else 32)
                out, err, status = run([app_path, img])
                self.assertEqual((err, status), ("", 0), out)
                self.assertIn("APP.QVA", root_names(img))
                self.assertEqual(read(img, root, len(label_entries)), label_entries)
                self.assert_boots_exactly(img, app)

    def test_no_room_for_the_long_name(self):
        # A FAT12 root of 16 entries with 3 free: the temporary file takes
        # one, LONGAPPNAME.QVA needs three. The install stops before sector
        # 0, and nothing of it is left.
        img = mkfs(self.path("fl.img"), 1440, "-r 16")
        app, app_path = self.app("LONGAPPNAME.QVB", 10 * 1024)
        host = self.path("f")
        with open(host, "wb") as f:
            f.write(b"x")
        for i in range(13):
            sh(f"mcopy -i '{img}' '{host}' ::F{i}.BIN")
        before0 = read(img, 0, 512)
        files_before = root_names(img)
        out, err, status = run([app_path, img])
        self.assertEqual(status, 1, out + err)
        self.assertIn("unable to rename", out + err)
        self.assertEqual(read(img, 0, 512), before0)
        self.assertEqual([n for n in root_names(img) if n != "BOOTSECT.QVT"], files_before)


class FullRoot(Found):
    def test_full_root_with_an_old_image_takes_the_retry(self):
        # Every root entry taken, one of them OLD.QVA: its deletion makes
        # room for the new file, as the retry does for a full disk.
        img = mkfs(self.path("fl.img"), 1440, "-r 16")
        old, old_path = self.app("OLD.QVB", 10 * 1024)
        self.assertEqual(run([old_path, img])[2], 0)
        host = self.path("f")
        with open(host, "wb") as f:
            f.write(b"x")
        for i in range(14):
            sh(f"mcopy -i '{img}' '{host}' ::F{i}.BIN")
        new, new_path = self.app("NEW.QVB", 10 * 1024, seed=4)
        out, err, status = run([new_path, img])
        self.assertEqual((err, status), (BOOTS_ORIGINAL, 0), out)
        self.assertIn(RETRY, out)
        self.assertEqual([n for n in root_names(img) if n.endswith(".QVA")], ["NEW.QVA"])
        self.assert_boots_exactly(img, new)


class RetryThatCannotFit(Found):
    def test_retry_deletes_nothing_when_the_file_would_not_fit(self):
        # The old image plus the free clusters are still too few in one run
        # for the new file: nothing is deleted, the drive boots the old one.
        img = mkfs(self.path("fl.img"), 1440)
        old, old_path = self.app("OLD.QVB", 300 * 1024)
        self.assertEqual(run([old_path, img])[2], 0)
        harness.fill_and_free_every_other(img, self.dir)
        new, new_path = self.app("NEW.QVB", 700 * 1024, seed=4)
        sector0, names = read(img, 0, 512), root_names(img)
        out, err, status = run([new_path, img])
        self.assertEqual(status, 1, out + err)
        self.assertIn(RETRY, out)
        self.assertTrue(err.endswith("QVA file not contiguous; delete all files on target drive and try again\n"),
                        err)
        self.assertEqual((read(img, 0, 512), root_names(img)), (sector0, names))
        self.assert_boots_exactly(img, old)


    def test_refusal_names_what_holds_the_room(self):
        # The same, with another program's temporary file of our name
        # pattern among the files: the refusal names it, and the POSIX
        # build does not advise deleting every file.
        img = mkfs(self.path("fl.img"), 1440)
        old, old_path = self.app("OLD.QVB", 300 * 1024)
        self.assertEqual(run([old_path, img])[2], 0)
        theirs = os.urandom(40 * 1024)
        put_file(img, "000ABCD.TMP", theirs, self.dir)
        harness.fill_and_free_every_other(img, self.dir)
        new, new_path = self.app("NEW.QVB", 700 * 1024, seed=4)
        sector0, names = read(img, 0, 512), root_names(img)
        out, err, status = run([new_path, img])
        self.assertEqual(status, 1, out + err)
        self.assertIn(f"vorlaken: {img}: 000ABCD.TMP holds 40 KB: a temporary file that this program does not know "
                      "as its own", err)
        self.assertTrue(err.endswith("vorlaken: QVA file not contiguous\n"), err)
        self.assertEqual((read(img, 0, 512), root_names(img)), (sector0, names))
        self.assertEqual(harness.sh(f"mtype -i '{img}' ::000ABCD.TMP"), theirs)


class LostClusters(Found):
    def test_room_refusal_names_lost_clusters(self):
        # 1000 clusters marked in use that no file owns (each an end mark),
        # a directory tree with files beside them: the refusal counts only
        # the lost ones.
        img = mkfs(self.path("fl.img"), 1440)
        sh(f"mmd -i '{img}' ::SUB")
        sh(f"mmd -i '{img}' ::SUB/DEEPER")
        host = self.path("f")
        with open(host, "wb") as f:
            f.write(os.urandom(20000))
        sh(f"mcopy -i '{img}' '{host}' ::SUB/DEEPER/F.BIN")
        sh(f"mcopy -i '{img}' '{host}' ::TOP.BIN")
        set_fat_entries(img, range(1500, 2500), 0xFFF)
        app, app_path = self.app("APP.QVB", 900 * 1024)
        before = read(img)
        out, err, status = run([app_path, img])
        self.assertEqual(status, 1)
        self.assertIn("not enough space on target drive: ", out + err)
        self.assertIn("500 KB more are held by clusters that no file owns", out + err)
        self.assertEqual(read(img), before)


class TwoNamesOfOneDisk(Found):
    """An image file and a loop device over it are one disk: a run under
    either name keeps a run under the other off it."""

    def attach(self, img):
        p = subprocess.run(["losetup", "-f", "--show", img], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("cannot attach loop devices here: " + p.stderr.strip())
        dev = p.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", dev], capture_output=True)
        return dev

    def test_image_and_loop_device_exclude_each_other(self):
        img = mkfs(self.path("v.img"), 16 * 1024, "-F 16")
        dev = self.attach(img)
        app, app_path = self.app("APP.QVB", 10 * 1024)
        for held, target in ((dev, img), (img, dev)):
            with self.subTest(held=held, target=target):
                # Another run holds the disk under one name, as a run of this
                # program does: the loop device exclusively, the file locked.
                fd = os.open(held, os.O_RDONLY | (os.O_EXCL if held == dev else 0))
                try:
                    if held == img:
                        import fcntl
                        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    before = read(img)
                    for _ in range(5):
                        out, err, status = run(["-y", app_path, target])
                        self.assertEqual((out, err, status),
                                         ("", f"vorlaken: {target} is in use by another program\n", 1))
                        self.assertEqual(read(img), before)
                finally:
                    os.close(fd)
                out, err, status = run(["-y", app_path, target])
                self.assertEqual((err, status), ("", 0), out)


class Sweep(Found):
    """A small seeded sweep over volumes as people leave them: labels,
    directories, long names, nearly full roots, files named like ours, old
    boot images under other names. Every install either boots exactly what
    it wrote with every user file intact, or changes no user file and leaves
    sector 0 as it was."""

    CASES = 24

    def make_volume(self, rnd, img):
        kind = rnd.choice([("", 1440), ("-F 16", 16 * 1024), ("-r 32", 1440)])
        mkfs(img, kind[1], kind[0] + (" -n LABEL" if rnd.random() < 0.5 else ""))
        files = {}
        for i in range(rnd.randrange(0, 28)):
            name = rnd.choice([f"F{i}.BIN", f"Long file name {i}.txt", f"DIR{i}", f"X{i}.QVA", f"000{i:04X}.TMP"])
            data = rnd.randbytes(rnd.randrange(0, 6000))
            host = self.path("h")
            with open(host, "wb") as f:
                f.write(data)
            if name.startswith("DIR"):
                if subprocess.run(["mmd", "-i", img, "::" + name], capture_output=True, env=harness.ENV).returncode:
                    break
                name = f"{name}/IN.BIN"
            if subprocess.run(["mcopy", "-i", img, host, "::" + name], capture_output=True,
                              env=harness.ENV).returncode:
                break
            if not name.endswith(".QVA"):
                files[name] = data
        return files

    def test_seeded_volumes(self):
        rnd = random.Random(21)
        outcomes = {}
        for case in range(self.CASES):
            img = self.path("v.img")
            files = self.make_volume(rnd, img)
            name = rnd.choice(["APP", "LONGAPPNAME", "my app", "X1"])
            app, app_path = self.app(f"{name}.QVB", rnd.randrange(1, 200) * 1024, seed=case)
            sector0 = read(img, 0, 512)
            out, err, status = run([app_path, img])
            note = f"case {case}: {out}{err}"
            outcomes[status] = outcomes.get(status, 0) + 1
            for path, data in files.items():
                self.assertEqual(subprocess.run(["mtype", "-i", img, "::" + path], capture_output=True,
                                                env=harness.ENV).stdout, data, note + path)
            if status == 0:
                start = struct.unpack_from("<I", read(img, 480, 4))[0]
                content = expected_boot_image(app)
                self.assertEqual(read(img, start * 512, len(content)), content, note)
                ok, report = fsck_clean(img)
                self.assertTrue(ok, note + report)
            else:
                self.assertEqual(read(img, 0, 512), sector0, note)
        print(f"sweep outcomes by exit status: {outcomes}", file=sys.stderr)


class SampleBoots(Found):
    @unittest.skipUnless(bootlib.have_tools() and os.path.exists(SAMPLE), "needs QEMU and the packed sample")
    def test_sample_boots_after_a_stale_entry(self):
        img = mkfs(self.path("fl.img"), 1440)
        sample = self.path("SAMPLE.QVB")
        shutil.copy(SAMPLE, sample)
        stale, stale_path = self.app("STALE.QVB", 100 * 1024)
        self.assertEqual(run([stale_path, img])[2], 0)
        harness.poke(img, 0, harness.sh(f"mtype -i '{img}' ::BOOTSECT.QVT"))
        set_fat_entries(img, chain_of(img, "STALE.QVA"), 0)
        out, err, status = run([sample, img])
        self.assertEqual(status, 0, out + err)
        self.assertTrue(err.startswith("vorlaken: warning: ") and ": old boot image file " in err, err)
        status, screen = bootlib.boot(self.dir, floppy=img, boot="a")
        self.assertIn("Data section above 1 MB: OK", screen)


if __name__ == "__main__":
    unittest.main()
