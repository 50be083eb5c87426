"""Exit 0 only when the medium holds what was written: a disk that claims
more than it keeps (as counterfeit cards and sticks do) is served through
FUSE and attached as a loop device, with the volume's free space past what
it keeps. The install must name the medium and leave a sector 0 that loads
nothing it lost; an honest disk of the same shape installs."""
import os
import re
import shutil
import struct
import subprocess
import unittest

import harness
from harness import TempDirTest, run

import fusedisk  # noqa: E402  (tests/tools is on the path through harness)

SAMPLE = os.path.join(os.environ.get("VORLAKEN_BUILD", ""), "sample", "SAMPLE.QVB")
CLAIMED = 256 << 20
KEPT = 64 << 20


def free_space_from(image, offset, user_file=None):
    """Fills the FAT32 volume image up to byte offset, so that its first
    free cluster starts there: with one file of zeros, or, with user_file =
    (name, first byte, contents), with that file placed from that byte of
    the disk on and zeros before and after it."""
    boot = harness.read(image, 0, 512)
    bps, spc, reserved, fats = struct.unpack_from("<HBHB", boot, 11)
    fat_size = struct.unpack_from("<I", boot, 36)[0]
    data = (reserved + fats * fat_size) * bps
    cluster = spc * bps
    start = data + cluster  # cluster 2 is the root directory
    files = []
    if user_file:
        name, at, contents = user_file
        files += [("FILLER1", at - start), (name, contents)]
        start = at + len(contents)
    files.append(("FILLER", offset - start))
    for name, contents in files:
        path = image + "." + name
        with open(path, "wb") as f:
            if isinstance(contents, bytes):
                f.write(contents)
            else:
                f.truncate(contents)
        harness.sh(f"mcopy -i '{image}' '{path}' ::{name}")
        os.remove(path)


def attach(path):
    p = subprocess.run(["losetup", "-f", "--show", path], capture_output=True)
    if p.returncode != 0:
        raise unittest.SkipTest("this machine cannot attach a loop device: " + p.stderr.decode().strip())
    return p.stdout.decode().strip()


def detach(device):
    subprocess.run(["losetup", "-d", device], capture_output=True)


class CounterfeitMedia(TempDirTest):
    @classmethod
    def setUpClass(cls):
        why = fusedisk.why_not()
        if why:
            raise unittest.SkipTest(why)
        if not shutil.which("losetup"):
            raise unittest.SkipTest("losetup is not installed")
        cls.shared = harness.tempfile.mkdtemp(prefix="vorlaken-medium-")
        cls.volume = os.path.join(cls.shared, "volume.img")
        with open(cls.volume, "wb") as f:
            f.truncate(CLAIMED)
        harness.sh(f"mkfs.fat -F 32 -i 12345678 '{cls.volume}'")
        free_space_from(cls.volume, KEPT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, True)

    def serve(self, **disk):
        """The volume on a fresh backing file, served through FUSE."""
        backing = self.path("backing.img")
        harness.sh(f"cp --sparse=always '{self.volume}' '{backing}'")
        return backing, fusedisk.FuseDisk(backing, self.dir, size=CLAIMED, **disk)

    def install_and_look_again(self, disk, *options):
        """The install on a loop device over the FUSE file, then --info
        on a new attachment (no cache of the first one answers), and sector
        0 as that attachment reads it."""
        installed_on = attach(disk.path)
        try:
            out, err, status = run(["-y", *options, SAMPLE, installed_on])
        finally:
            detach(installed_on)
        # Another loop device, perhaps: the number is whichever is free now.
        device = attach(disk.path)
        try:
            info = run(["--info", device])
            with open(device, "rb") as f:
                sector0 = f.read(512)
        finally:
            detach(device)
        return (out, err, status, installed_on), info, sector0

    def test_a_disk_that_keeps_less_than_it_claims_is_named_and_boots_nothing_it_lost(self):
        original = harness.read(self.volume, 0, 512)
        cases = [
            # mode, bytes kept, the first sector lost (None: where the wrapped
            # writes land first depends on the order of the write-back)
            ("drop", KEPT, "the file's first"),
            ("drop", KEPT + (64 << 10), (KEPT + (64 << 10)) // 512),  # within the file, past its start
            ("wrap", KEPT, None),
        ]
        for mode, kept, first_lost in cases:
            with self.subTest(mode=mode, kept=kept):
                backing, disk = self.serve(keep=kept, mode=mode)
                with disk:
                    (out, err, status, device), info, sector0 = self.install_and_look_again(disk)
                start = re.search(r"boot image file starts at physical sector (\d+)", out)
                self.assertIsNotNone(start, out)
                message = re.fullmatch(
                    r"vorlaken: (\S+): the medium did not keep what was written at sector (\d+)"
                    r"(?: \(it landed on sector \d+ as well, and what that sector held may be lost\))?: the card or "
                    r"stick is failing or is not as large as it claims; boot sector (restored|not changed)\n", err)
                self.assertIsNotNone(message, err)
                self.assertEqual((status, message.group(1)), (1, device))
                # A fold is seen before sector 0 points at the file; a lost
                # write only in the read-back after it.
                self.assertEqual(message.group(3), "not changed" if mode == "wrap" else "restored")
                # Lost writes read back as FFh.
                if first_lost == "the file's first":
                    self.assertEqual(message.group(2), start.group(1))
                elif first_lost is not None:
                    self.assertGreater(first_lost, int(start.group(1)))
                    self.assertEqual(int(message.group(2)), first_lost)
                self.assertEqual(sector0, original)
                self.assertNotIn("holds no application header", info[0] + info[1])
                self.assertIn("nothing is installed", info[1])

    def test_a_disk_that_wraps_the_new_file_onto_a_user_file_is_named(self):
        # The free space starts 10 MiB past what the disk keeps, so the new
        # file lands 10 MiB into the disk: inside USER.DAT (8 to 12 MiB), not
        # on anything the rest of the read-back looks at.
        contents = bytes(range(251)) * (4 * 4177)
        volume = self.path("volume.img")
        with open(volume, "wb") as f:
            f.truncate(CLAIMED)
        harness.sh(f"mkfs.fat -F 32 -i 12345678 '{volume}'")
        free_space_from(volume, KEPT + (10 << 20), ("USER.DAT", 8 << 20, contents))
        original = harness.read(volume, 0, 512)
        backing = self.path("backing.img")
        os.rename(volume, backing)
        with fusedisk.FuseDisk(backing, self.dir, size=CLAIMED, keep=KEPT, mode="wrap") as disk:
            (out, err, status, device), info, sector0 = self.install_and_look_again(disk)
        message = re.fullmatch(
            r"vorlaken: (\S+): the medium did not keep what was written at sector (\d+) \(it landed on sector "
            r"(\d+) as well, and what that sector held may be lost\): the card or stick is failing or is not as "
            r"large as it claims; boot sector not changed\n", err)
        self.assertIsNotNone(message, err)
        self.assertEqual((status, message.group(1)), (1, device))
        written, landed = int(message.group(2)), int(message.group(3))
        self.assertEqual(landed, written % (KEPT // 512))
        self.assertTrue((8 << 20) <= landed * 512 < (8 << 20) + len(contents), landed)
        self.assertEqual(sector0, original)
        self.assertNotIn("holds no application header", info[0] + info[1])
        # What the message owns up to: the user file lost data.
        now = subprocess.run(["mtype", "-i", backing, "::USER.DAT"], capture_output=True, check=True).stdout
        self.assertEqual(len(now), len(contents))
        self.assertNotEqual(now, contents)

    def test_an_honest_disk_of_the_same_shape_installs(self):
        backing, disk = self.serve()
        with disk:
            (out, err, status, device), info, sector0 = self.install_and_look_again(disk)
        self.assertEqual((err, status), ("", 0))
        self.assertEqual(info[2], 0, info)
        ok, report = harness.fsck_clean(backing)
        self.assertTrue(ok, report)

    def test_no_verify_takes_the_medium_at_its_word(self):
        backing, disk = self.serve(keep=KEPT, mode="drop")
        with disk:
            (out, err, status, device), info, sector0 = self.install_and_look_again(disk, "--no-verify")
        # What the read-back would have caught: the drive now loads a file
        # that the medium lost.
        self.assertEqual((err, status), ("", 0))
        self.assertIn("holds no application header", info[0] + info[1])


class ReadBackOnEveryFileSystem(TempDirTest):
    def test_image_files_install_where_o_direct_is_refused_too(self):
        # tmpfs refuses O_DIRECT: the read-back drops the cached pages and
        # reads plainly there; ext4 and the like take O_DIRECT.
        places = [self.dir] + (["/dev/shm"] if os.path.isdir("/dev/shm") else [])
        for place in places:
            with self.subTest(place=place):
                image = os.path.join(place, f"vorlaken-medium-{os.getpid()}.img")
                self.addCleanup(lambda p=image: os.path.exists(p) and os.remove(p))
                harness.mkfs(image, 1440)
                out, err, status = run([SAMPLE, image])
                self.assertEqual((err, status), ("", 0))
                ok, report = harness.fsck_clean(image)
                self.assertTrue(ok, report)


if __name__ == "__main__":
    unittest.main()
