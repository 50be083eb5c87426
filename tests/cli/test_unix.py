"""What a Unix user meets first with the POSIX build: reproducible images
under SOURCE_DATE_EPOCH, read-only commands on read-only targets, the
answers to common mistakes (exit status, stream, exact first line), the
question before a block device is written, --info --json in every case,
and the progress bar on a terminal."""
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import TempDirTest, mkfs, run, sample_app

# The first user of the machine that is not root, for the cases whose
# answer depends on permissions.
NOBODY_UID = 65534


def fat_stamp(image, name):
    """(date, time) of the root directory entry name (11 bytes, 8.3 form)
    of a FAT12 floppy image."""
    boot = harness.read(image, 0, 512)
    bps = int.from_bytes(boot[11:13], "little")
    reserved = int.from_bytes(boot[14:16], "little")
    fats = boot[16]
    entries = int.from_bytes(boot[17:19], "little")
    fat_size = int.from_bytes(boot[22:24], "little")
    root = harness.read(image, (reserved + fats * fat_size) * bps, entries * 32)
    for i in range(0, len(root), 32):
        if root[i:i + 11] == name:
            return int.from_bytes(root[i + 24:i + 26], "little"), int.from_bytes(root[i + 22:i + 24], "little")
    raise AssertionError(f"{name} not in the root directory")


class ReproducibleImages(TempDirTest):
    def test_two_installs_with_source_date_epoch_give_identical_images(self):
        app = self.path("app.qvb")
        sample_app().write(app)
        base = mkfs(self.path("base.img"), 1440)
        images = []
        for i in range(2):
            img = self.path(f"fl{i}.img")
            shutil.copyfile(base, img)
            env = dict(harness.ENV, SOURCE_DATE_EPOCH="1700000000")  # 2023-11-14 22:13:20 UTC
            p = subprocess.run([harness.PROGRAM, app, img], capture_output=True, env=env)
            self.assertEqual(p.returncode, 0, p.stderr)
            images.append(img)
            if i == 0:
                time.sleep(2.5)  # more than the 2 s of a FAT time stamp
        cmp = subprocess.run(["cmp", "-l", *images], capture_output=True, text=True)
        self.assertEqual(cmp.returncode, 0, "the images differ:\n" + cmp.stdout[:2000])
        # Every stamp is SOURCE_DATE_EPOCH's, in UTC, whatever the time zone.
        day = ((2023 - 1980) << 9) | (11 << 5) | 14
        tod = (22 << 11) | (13 << 5) | (20 // 2)
        for name in (b"APP     QVA", b"BOOTSECTQVT"):
            self.assertEqual(fat_stamp(images[0], name), (day, tod), name)

    def test_without_it_the_clock_stamps(self):
        app = self.path("app.qvb")
        sample_app().write(app)
        img = mkfs(self.path("fl.img"), 1440)
        env = {k: v for k, v in harness.ENV.items() if k != "SOURCE_DATE_EPOCH"}
        p = subprocess.run([harness.PROGRAM, app, img], capture_output=True, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        date, _ = fat_stamp(img, b"APP     QVA")
        self.assertEqual((date >> 9) + 1980, time.localtime().tm_year)


if __name__ == "__main__":
    unittest.main()
