"""The command line of the POSIX build: usage text, switches, targets."""
import os
import subprocess
import unittest

import harness
from harness import BANNER, USAGE, TempDirTest, mkfs, read, run, sh


class Usage(TempDirTest):
    def test_wrong_argument_counts_show_the_usage_text(self):
        for args in ([], ["app"], ["a", "b", "c", "d", "e", "f"], ["/y", "app"]):
            with self.subTest(args=args):
                self.assertEqual(run(args), (BANNER + USAGE, "", 1))

    def test_banner_comes_first_on_every_run(self):
        out, _, status = run(["app", self.path("missing.img")])
        self.assertTrue(out.startswith(BANNER))
        self.assertEqual(status, 1)


class Targets(TempDirTest):
    def test_refusals_name_what_is_wrong(self):
        disk = self.path("disk.img")
        sh(f"truncate -s 8M '{disk}'")
        sh(f"printf '2048,,6,*\\n' | sfdisk -q '{disk}'")
        cases = [
            ([self.path("nothing.img")], "Target not found: {}\n".format(self.path("nothing.img"))),
            ([self.dir], "Target is neither an image file nor a block device: {}\n".format(self.dir)),
            ([disk], "Target holds a partition table, not a FAT volume; name a partition as {}@N\n".format(disk)),
            ([disk + "@5"], "Partition number must be 1 to 4: {}@5\n".format(disk)),
            ([disk + "@2"], "Partition 2 does not exist on {}\n".format(disk)),
        ]
        for target, message in cases:
            with self.subTest(target=target):
                self.assertEqual(run(["app"] + target), (BANNER + message, "", 1))

    def test_restore_without_saved_boot_sector(self):
        img = mkfs(self.path("fl.img"), 1440)
        before = open(img, "rb").read()
        for spelling in ("/remove", "/RESTORE"):
            self.assertEqual(run([spelling, img]), (BANNER + "no boot code found\n", "", 1))
        self.assertEqual(open(img, "rb").read(), before)


class BlockDevices(TempDirTest):
    """Targets behind loop devices (needs root; skipped where loop devices
    cannot be had)."""

    def attach(self, image):
        p = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.strip())
        device = p.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        return device

    def test_block_device_asks_before_an_install(self):
        img = mkfs(self.path("fl.img"), 1440)
        device = self.attach(img)
        app = harness.sample_app()
        app.write(self.path("DEMO.QVB"))
        before = read(img, 0, 512)
        for answer in (b"n\n", b"\n", b""):
            with self.subTest(answer=answer):
                out, _, status = run([self.path("DEMO.QVB"), device], stdin=answer)
                self.assertEqual(out, BANNER + PROMPT + "Boot sector not changed.\n")
                self.assertEqual(status, 1)
                self.assertEqual(read(img, 0, 512), before)
        out, _, status = run([self.path("DEMO.QVB"), device], stdin=b"yes\n")
        self.assertEqual(status, 0, out)
        self.assertTrue(out.startswith(BANNER + PROMPT + "writing boot loader"), out)
        # /y skips the question; a restore never asks.
        out, _, status = run(["/y", self.path("DEMO.QVB"), device])
        self.assertEqual(status, 0, out)
        self.assertNotIn("Caution", out)
        self.assertEqual(run(["/remove", device]), (BANNER, "", 0))
        self.assertEqual(read(img, 0, 512), before)

    def test_mounted_target_is_refused_before_anything_is_read(self):
        img = self.path("ext.img")
        sh(f"truncate -s 4M '{img}' && mkfs.ext2 -q '{img}'")
        mnt = self.path("mnt")
        os.mkdir(mnt)
        p = subprocess.run(["mount", "-o", "loop", img, mnt], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("cannot mount here: " + p.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", mnt])
        self.assertEqual(run(["app", img]), (BANNER + f"Target is mounted, unmount it first: {img}\n", "", 1))


PROMPT = ("*** Caution! You have requested to replace the boot sector\n"
          "on your hard disk. You will NOT be able to boot your current OS\n"
          "from disk once this program has completed.\n\n"
          "Do you want to continue (Y = Yes, N = No, press N to abort)? ")


if __name__ == "__main__":
    unittest.main()
