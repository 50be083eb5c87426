"""The command line of the POSIX build: usage text, switches, targets."""
import os
import unittest

from harness import BANNER, USAGE, TempDirTest, mkfs, run, sh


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


if __name__ == "__main__":
    unittest.main()
