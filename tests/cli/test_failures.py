"""What an install or a restore leaves behind when it cannot finish: a
fragmented or full disk, and a device that fails a read, a write or a flush
at every step."""
import os
import re
import unittest

from harness import TempDirTest, fsck_clean, mkfs, read, run, sh
import harness

RETRY = ("The new boot image file is not contiguous or the disk is full\n"
         "Retrying with all old .QVA files deleted...\n")
NOT_CONTIGUOUS = "QVA file not contiguous; delete all files on target drive and try again\n"
FAULTY = os.environ.get("VORLAKEN_FAULTY", "vorlaken_faulty")
# Said on the retry road before the old boot images go.
BOOTS_ORIGINAL = ("vorlaken: warning: the old boot image files go first: the drive boots its original boot sector "
                  "until the install is complete\n")


def listing(image):
    """Names in the root directory, without dates."""
    out = sh(f"mdir -a -b -i '{image}' ::").decode("latin-1")
    return sorted(l.strip() for l in out.splitlines() if l.strip())


class Fragmented(TempDirTest):
    def fragmented_floppy(self, old_image):
        """A floppy whose free space is all in 8 KiB holes, with an old boot
        image of 400 KiB at its start when old_image is set."""
        img = mkfs(self.path("fl.img"), 1440)
        blob = self.path("blob")
        if old_image:
            open(blob, "wb").write(os.urandom(400 * 1024))
            sh(f"mcopy -i '{img}' '{blob}' ::OLD.QVA")
        open(blob, "wb").write(os.urandom(8 * 1024))
        names = [f"::F{i:03}.BIN" for i in range(200)]
        # Fill what is left, then delete every other file.
        for name in names:
            if os.system(f"MTOOLS_SKIP_CHECK=1 mcopy -i '{img}' '{blob}' {name} >/dev/null 2>&1") != 0:
                break
        sh(f"mdel -i '{img}' " + " ".join(names[::2]) + " 2>/dev/null || true")
        return img

    def test_retry_deletes_old_images_and_then_fits(self):
        img = self.fragmented_floppy(old_image=True)
        app = harness.sample_app(section_bytes=60 * 1024)
        app.write(self.path("DEMO.QVB"))
        out, err, status = run([self.path("DEMO.QVB"), img])
        self.assertEqual((err, status), ("", 0), out)
        self.assertEqual(out.count(RETRY), 1)
        names = listing(img)
        self.assertIn("DEMO.QVA", " ".join(names))
        self.assertNotIn("OLD", " ".join(names))
        ok, report = fsck_clean(img)
        self.assertTrue(ok, report)

    def test_no_room_even_after_the_retry(self):
        img = self.fragmented_floppy(old_image=False)
        before = listing(img)
        sector0 = read(img, 0, 512)
        app = harness.sample_app(section_bytes=60 * 1024)
        app.write(self.path("DEMO.QVB"))
        out, err, status = run([self.path("DEMO.QVB"), img])
        self.assertEqual(status, 1)
        self.assertEqual(out.count(RETRY), 1)
        # Before the -6 text of the retry, the largest free run is named
        # beside what the file needs: the holes are 8 KiB, the space behind
        # the last file a little more.
        # They go with the failure, on stderr.
        largest = re.fullmatch(r"vorlaken: the largest run of free clusters on the target holds (\d+) KB, "
                               r"the boot image file needs (\d+) KB\n" + re.escape("vorlaken: " + NOT_CONTIGUOUS), err)
        self.assertTrue(largest, err)
        self.assertTrue(8 <= int(largest.group(1)) < 60, out)
        self.assertEqual(int(largest.group(2)), (boot_image_bytes(app) + 1023) // 1024)
        self.assertEqual(read(img, 0, 512), sector0)
        after = listing(img)
        self.assertEqual([n for n in after if "BOOTSECT" not in n], before)
        ok, report = fsck_clean(img)
        self.assertTrue(ok, report)



PROGRESS = ("writing boot loader to disk...\n"
            "writing app header to disk...\n"
            "writing application to disk")
CHECKING = "\nchecking disk integrity...\n"


def round_up(n, unit):
    return (n + unit - 1) // unit * unit


def boot_image_bytes(app):
    """The boot image file's length: the loader's second sector, the header
    block and every other present section, each in whole sectors."""
    size = 512 + round_up(len(app.header_block()), 512)
    return size + sum(round_up(len(s.data), 512) for s in app.sections if s.present and not s.is_header)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def free_bytes(image):
    """Free bytes of the volume as mtools counts them in the FAT."""
    out = sh(f"mdir -i '{image}' ::").decode("latin-1")
    line = [l for l in out.splitlines() if l.strip().endswith("bytes free")][0]
    return int("".join(c for c in line if c.isdigit()))


class Room(TempDirTest):
    """The room on the volume is counted before anything is written: the
    boot image file (and the saved boot sector file, when it is still to be
    written) against the free clusters plus those of the old boot images."""

    def test_application_larger_than_the_volume_changes_nothing(self):
        # mkfs.fat size and options, the application's payload, the files on
        # the volume (name, bytes, attributes: old boot images count, a
        # hidden one and other files do not) and whether a saved boot
        # sector file is there already (no cluster needed for it then).
        cases = [
            ("FAT12 floppy", 1440, "", 1600 * 1024, [], False),
            ("FAT12, old images", 1440, "", 1150 * 1024,
             [("OLD.QVA", 300 * 1024, "+r +s"), ("HIDDEN.QVA", 200 * 1024, "+h"), ("DATA.BIN", 100 * 1024, "")],
             True),
            ("FAT16", 16 * 1024, "-F 16 -s 4", 17 * 1024 * 1024, [("OLD.QVA", 1024 * 1024, "")], False),
            ("FAT32", 40 * 1024, "-F 32 -s 1", 40 * 1024 * 1024, [("OLD.QVA", 3 * 1024 * 1024, "+r +s")], True),
        ]
        for what, kib, options, payload, files, saved in cases:
            with self.subTest(what):
                img = mkfs(self.path("v.img"), kib, options)
                cluster = int(sh(f"minfo -i '{img}' :: | sed -n 's/^cluster size: \\([0-9]*\\) sectors/\\1/p'")) * 512
                old = 0
                for name, size, attributes in files:
                    write_file(self.path("blob"), os.urandom(size))
                    sh(f"mcopy -i '{img}' '{self.path('blob')}' ::{name}")
                    if attributes:
                        sh(f"mattrib -i '{img}' {attributes} ::{name}")
                    if name.endswith(".QVA") and "+h" not in attributes:
                        old += round_up(size, cluster)
                if saved:
                    write_file(self.path("blob"), os.urandom(512))
                    sh(f"mcopy -i '{img}' '{self.path('blob')}' ::BOOTSECT.QVT")
                app = harness.sample_app(section_bytes=payload)
                app.write(self.path("BIG.QVB"))
                needed = round_up(boot_image_bytes(app), cluster) + (0 if saved else cluster)
                free = free_bytes(img) + old
                before = read(img)
                out, err, status = run([self.path("BIG.QVB"), img])
                self.assertEqual((err, out, status), (
                    "vorlaken: not enough space on target drive: %d KB needed, %d KB free (%d KB of it in old "
                    ".QVA files)\n" % ((needed + 1023) // 1024, free // 1024, old // 1024), "", 1))
                self.assertTrue(read(img) == before, "the volume was changed")

    def test_fits_only_after_the_old_images_go(self):
        # A first install leaves the saved boot sector file and OLD.QVA; the
        # new application needs more than is free, but not more than is free
        # once OLD.QVA is gone. The first try finds no room and says so in
        # its progress; the retry deletes OLD.QVA and goes through.
        img = mkfs(self.path("fl.img"), 1440)
        harness.sample_app(section_bytes=700 * 1024, seed=2).write(self.path("OLD.QVB"))
        out, err, status = run([self.path("OLD.QVB"), img])
        self.assertEqual((err, status), ("", 0), out)
        app = harness.sample_app(section_bytes=900 * 1024, seed=3)
        app.write(self.path("DEMO.QVB"))
        self.assertGreater(boot_image_bytes(app), free_bytes(img))
        out, err, status = run([self.path("DEMO.QVB"), img])
        self.assertEqual((err, status), (BOOTS_ORIGINAL, 0), out)
        dots = "." * app.present_sections()
        first_try = PROGRESS + dots + CHECKING + RETRY
        self.assertTrue(out.startswith(first_try + PROGRESS + dots + CHECKING), out)
        self.assertEqual(out.count(RETRY), 1)
        self.assertEqual(listing(img), ["::/BOOTSECT.QVT", "::/DEMO.QVA"])
        content = sh(f"mtype -i '{img}' ::DEMO.QVA")
        self.assertEqual(len(content), boot_image_bytes(app))
        payload = app.sections[-1].data
        self.assertEqual(content[-round_up(len(payload), 512):][:len(payload)], payload)
        ok, report = fsck_clean(img)
        self.assertTrue(ok, report)


class FailingDevice(TempDirTest):
    """Every read, write and flush of an install and a restore fails once in
    turn: the run stops with a message and status 1, sector 0 keeps its old
    content unless its own write went through, and the volume stays clean
    but for lost clusters. No temporary file is left, but for the new file
    once sector 0's write is under way (sector 0 may load it): the next
    install takes it back."""

    def counts(self, args, image):
        count_file = self.path("counts")
        env = dict(harness.ENV, VORLAKEN_COUNT_FILE=count_file)
        import subprocess
        p = subprocess.run([FAULTY] + args, capture_output=True, env=env)
        self.assertEqual(p.returncode, 0, p.stdout)
        return [int(x) for x in open(count_file).read().split()]

    def check_each_failure(self, args, fresh_image, what):
        import subprocess
        image = fresh_image()
        reads, writes, flushes = self.counts(args(image), image)
        finished0 = read(image, 0, 512)  # sector 0 after a run that went through
        for kind, total in (("READ", reads), ("WRITE", writes), ("FLUSH", flushes)):
            for n in range(1, total + 1):
                with self.subTest(what=what, fail=kind, n=n):
                    image = fresh_image()
                    sector0 = read(image, 0, 512)
                    p, reached = harness.run_failing(FAULTY, args(image), kind, n, self.path("counts"))
                    out = p.stdout.decode("latin-1") + p.stderr.decode("latin-1")
                    if not reached:  # this run ended before its nth transfer
                        self.assertEqual(p.returncode, 0, out)
                        continue
                    self.assertEqual(p.returncode, 1, out)
                    # The failure's message, and only that, goes to stderr;
                    # the progress on stdout has its open line ended.
                    self.assertRegex(p.stderr.decode("latin-1"), r"^[^\n]+\n$")
                    self.assertRegex(p.stdout.decode("latin-1"), r"(^|\n)$")
                    # A failed run never reports success, and sector 0 is
                    # either as it was or (when only what came after its
                    # write failed) as a finished run leaves it.
                    self.assertIn(read(image, 0, 512), (sector0, finished0), out)
                    # A failure between an entry's durable removal and the
                    # freeing of its chain leaves lost clusters, never more.
                    ok, report = fsck_clean(image, lost_ok=True)
                    self.assertTrue(ok, out + report)
                    # The temporary file goes again, whatever failed before
                    # sector 0; after it, the next install removes it.
                    temps = [n for n in listing(image) if n.endswith(".TMP")]
                    if temps:
                        self.assertIn("writing boot sector...\n", out)
                        self.assertEqual(len(temps), 1, temps)
                        o2, e2, s2 = run(args(image))
                        self.assertEqual(s2, 0, o2 + e2)
                        self.assertFalse([n for n in listing(image) if n.endswith(".TMP")], o2 + e2)

    def test_install(self):
        app = harness.sample_app()
        app.write(self.path("DEMO.QVB"))

        def fresh():
            if os.path.exists(self.path("fl.img")):
                os.remove(self.path("fl.img"))
            return mkfs(self.path("fl.img"), 1440)

        self.check_each_failure(lambda img: [self.path("DEMO.QVB"), img], fresh, "install")

    def test_restore(self):
        app = harness.sample_app()
        app.write(self.path("DEMO.QVB"))
        installed = mkfs(self.path("installed.img"), 1440)
        self.assertEqual(run([self.path("DEMO.QVB"), installed])[2], 0)
        data = read(installed)

        def fresh():
            path = self.path("fl.img")
            open(path, "wb").write(data)
            return path

        self.check_each_failure(lambda img: ["/remove", img], fresh, "restore")


if __name__ == "__main__":
    unittest.main()
