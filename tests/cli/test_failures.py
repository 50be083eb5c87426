"""What an install or a restore leaves behind when it cannot finish: a
fragmented or full disk, and a device that fails a read, a write or a flush
at every step."""
import os
import unittest

from harness import BANNER, TempDirTest, fsck_clean, mkfs, read, run, sh
import harness

RETRY = ("The new boot image file is not contiguous or the disk is full\n"
         "Retrying with all old .QVA files deleted...\n")
NOT_CONTIGUOUS = "QVA file not contiguous. Delete all files on target drive and try again\n"
FAULTY = os.environ.get("VORLAKEN_FAULTY", "vorlaken_faulty")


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
        self.assertTrue(out.endswith(NOT_CONTIGUOUS), out)
        self.assertEqual(read(img, 0, 512), sector0)
        after = listing(img)
        self.assertEqual([n for n in after if "BOOTSECT" not in n], before)
        ok, report = fsck_clean(img)
        self.assertTrue(ok, report)

    def test_disk_full(self):
        img = mkfs(self.path("fl.img"), 1440)
        sector0 = read(img, 0, 512)
        app = harness.sample_app(section_bytes=1600 * 1024)
        app.write(self.path("BIG.QVB"))
        out, _, status = run([self.path("BIG.QVB"), img])
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith(RETRY + NOT_CONTIGUOUS), out)
        self.assertEqual(read(img, 0, 512), sector0)
        self.assertEqual([n for n in listing(img) if "BOOTSECT" not in n], [])
        ok, report = fsck_clean(img)
        self.assertTrue(ok, report)


class FailingDevice(TempDirTest):
    """Every read, write and flush of an install and a restore fails once in
    turn: the run stops with a message and status 1, sector 0 keeps its old
    content unless its own write went through, and the volume stays clean."""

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
                    env = dict(harness.ENV, **{f"VORLAKEN_FAIL_{kind}": str(n)})
                    p = subprocess.run([FAULTY] + args(image), capture_output=True, env=env)
                    out = p.stdout.decode("latin-1")
                    self.assertEqual(p.returncode, 1, out)
                    self.assertTrue(out.startswith(BANNER) and len(out) > len(BANNER), out)
                    # A failed run never reports success, and sector 0 is
                    # either as it was or (when only what came after its
                    # write failed) as a finished run leaves it.
                    self.assertIn(read(image, 0, 512), (sector0, finished0), out)
                    ok, report = fsck_clean(image)
                    self.assertTrue(ok, out + report)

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
