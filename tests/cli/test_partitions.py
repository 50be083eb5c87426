"""PATH@N targets on disks that sfdisk partitioned (MBR and GPT): hidden
sectors taken from the partition, the warnings about what keeps a BIOS from
reaching the volume, --mbr, and the GPT's refusals."""
import os
import struct
import subprocess
import unittest

from harness import SHORT_USAGE, TempDirTest, fsck_clean, mkfs, poke, read, run, sh
import harness
from test_install import BOOT_MBR, expected_boot_image, mtype

START = 2048
FAULTY = os.environ.get("VORLAKEN_FAULTY", "vorlaken_faulty")
GPT_BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"


def boot_mbr():
    with open(BOOT_MBR, "rb") as f:
        return f.read()


def warning_no_code(disk):
    return f"vorlaken: warning: the MBR of {disk} holds no boot code, so a BIOS will not start partition 1 (--mbr writes one)\n"


def warning_inactive(disk):
    return f"vorlaken: warning: partition 1 of {disk} is not marked active, so an MBR will not start it (--mbr marks it)\n"


def warning_gpt_no_code(disk):
    return (f"vorlaken: warning: the protective MBR of {disk} holds no boot code; a BIOS needs a GPT-aware one to start "
            "partition 1\n")


def warning_gpt_attribute(disk):
    return (f"vorlaken: warning: partition 1 of {disk} lacks the legacy-BIOS-bootable attribute, so a GPT-aware MBR will "
            "not start it\n")


def warning_hidden(hidden):
    return (f"vorlaken: warning: the volume's boot sector gives {hidden} hidden sectors, but the partition starts at sector "
            f"{START}; using {START}\n")


class PartitionedDisks(TempDirTest):
    def setUp(self):
        super().setUp()
        self.app = harness.sample_app()
        self.qvb = self.path("DEMO.QVB")
        self.app.write(self.qvb)

    def disk(self, name, fat=16, megabytes=20, active=True, gpt=False, attrs="", hidden=START, code=False,
             second=False):
        """sfdisk's disk with a FAT partition at 2048 (and with second, a
        small one behind it); mkfs.fat -h hidden (None: no -h); code puts our
        boot MBR in bytes 0..439."""
        disk = self.path(name)
        if os.path.exists(disk):
            os.remove(disk)
        sh(f"truncate -s {megabytes}M '{disk}'")
        size = (megabytes - 2) * 2048 if second else ""
        if gpt:
            script = f"label: gpt\nstart={START}, size={(megabytes - 2) * 2048}, type={GPT_BASIC_DATA}"
            script += f', attrs="{attrs}"' if attrs else ""
        else:
            script = f"{START},{size},{6 if fat == 16 else 'c'}{',*' if active else ''}"
        if second:
            script += f"\n{(megabytes - 1) * 2048},,6"
        subprocess.run(["sfdisk", "-q", disk], input=(script + "\n").encode(), check=True, capture_output=True)
        sectors = (megabytes - 2) * 2048 if second or gpt else megabytes * 2048 - START
        h = "" if hidden is None else f"-h {hidden}"
        sh(f"mkfs.fat -i 12345678 -F {fat} --offset {START} {h} '{disk}' {sectors // 2}")
        if code:
            poke(disk, 0, boot_mbr())
        return disk

    def assert_installed(self, disk, hidden):
        """The boot image file lies where the new boot sector says, counted
        from the start of the disk, and that sector gives hidden sectors."""
        sector0 = read(disk, START * 512, 512)
        self.assertEqual(struct.unpack_from("<I", sector0, 28)[0], hidden)
        start = struct.unpack_from("<I", sector0, 480)[0]
        content = expected_boot_image(self.app)
        self.assertEqual(read(disk, start * 512, len(content)), content)
        ok, report = fsck_clean(disk, offset=START * 512)
        self.assertTrue(ok, report)


class HiddenSectors(PartitionedDisks):
    def test_partition_start_wins_over_the_boot_sector(self):
        cases = [
            # name, mkfs.fat -h, warning
            ("-h 2048", START, ""),
            ("no -h", None, warning_hidden(0)),
            ("-h 63", 63, warning_hidden(63)),
        ]
        for name, hidden, warning in cases:
            with self.subTest(name):
                disk = self.disk("disk.img", hidden=hidden, code=True)
                original = read(disk, START * 512, 512)
                out, err, status = run([self.qvb, disk + "@1"])
                self.assertEqual((err, status), (warning, 0), out)
                self.assertEqual(out.count("boot image file starts at physical sector"), 1)
                self.assert_installed(disk, START)
                # The saved boot sector keeps the volume's own bytes.
                self.assertEqual(mtype(f"{disk}@@{START * 512}", "BOOTSECT.QVT"), original)
                self.assertEqual(run(["/remove", disk + "@1"])[2], 0)
                self.assertEqual(read(disk, START * 512, 512), original)

    def test_whole_volume_image_keeps_its_hidden_sectors(self):
        # A volume image may be meant for a partition elsewhere.
        img = mkfs(self.path("vol.img"), 1440, "-h 63")
        out, err, status = run([self.qvb, img])
        self.assertEqual((err, status), ("", 0), out)
        sector0 = read(img, 0, 512)
        self.assertEqual(struct.unpack_from("<I", sector0, 28)[0], 63)
        start = struct.unpack_from("<I", sector0, 480)[0]
        content = expected_boot_image(self.app)
        self.assertEqual(read(img, (start - 63) * 512, len(content)), content)


class LoopDevices(PartitionedDisks):
    """A loop device that maps a disk image from an offset on: the disk a
    BIOS boots is the image, where the volume starts that much further on."""

    def test_the_loop_offset_counts_in_front_of_the_volume(self):
        # mkfs.fat --offset without -h: the boot sector says 0.
        disk = self.disk("disk.img", hidden=None, code=True)
        original = read(disk, START * 512, 512)
        loop = harness.attach_loop(self, disk, START * 512)
        out, err, status = run(["--info", loop])
        self.assertEqual((err, status), (f"vorlaken: no boot sector of this program's loader in sector 0: nothing is installed\n"
                                         f"vorlaken: hidden sectors is 0, but the volume starts at sector {START} of its disk\n",
                                         1))
        self.assertIn(f"hidden sectors: 0 (the volume starts at sector {START})\n", out)
        out, err, status = run(["-y", self.qvb, loop])
        self.assertEqual((err, status), (warning_hidden(0), 0), out)
        self.assertEqual(out.count("boot image file starts at physical sector"), 1)
        self.assert_installed(disk, START)
        out, err, status = run(["--info", loop])
        self.assertEqual((err, status), ("", 0), out)
        self.assertIn(f"hidden sectors: {START} (the volume starts at sector {START})\n", out)
        self.assertEqual(run(["/remove", loop])[2], 0)
        self.assertEqual(read(disk, START * 512, 512), original)

    def test_an_offset_that_is_no_whole_sector_is_refused(self):
        # The loader reads whole sectors of the disk: such a volume is out
        # of its reach.
        disk = self.disk("disk.img", hidden=None, code=True)
        before = read(disk)
        loop = harness.attach_loop(self, disk, START * 512 - 100)
        message = (f"vorlaken: {loop}: starts {START * 512 - 100} bytes into its loop device's backing file, not at a "
                   "sector boundary, where the loader cannot read it\n")
        for args in (["-y", self.qvb, loop], ["--info", loop]):
            with self.subTest(args[-2]):
                out, err, status = run(args)
                self.assertEqual((err, status), (message, 1), out)
        self.assertEqual(read(disk), before)

    def test_partition_of_a_loop_device_with_an_offset(self):
        # The disk image behind 1 MiB of something else: partition 1 of the
        # loop device starts at 2048 + 2048 of the file.
        inner = self.disk("inner.img", hidden=START, code=True)
        outer = self.path("outer.img")
        with open(outer, "wb") as f:
            f.write(b"\xF6" * (START * 512) + read(inner))
        loop = harness.attach_loop(self, outer, START * 512)
        out, err, status = run(["-y", self.qvb, loop + "@1"])
        self.assertEqual((err, status), (f"vorlaken: warning: the volume's boot sector gives {START} hidden sectors, but the "
                                         f"partition starts at sector {2 * START}; using {2 * START}\n", 0), out)
        sector0 = read(outer, 2 * START * 512, 512)
        self.assertEqual(struct.unpack_from("<I", sector0, 28)[0], 2 * START)
        start = struct.unpack_from("<I", sector0, 480)[0]
        self.assertEqual(read(outer, start * 512, 512), expected_boot_image(self.app)[:512])
        out, err, status = run(["--info", loop + "@1"])
        self.assertEqual((err, status), ("", 0), out)
        self.assertIn(f"hidden sectors: {2 * START} (the volume starts at sector {2 * START})\n", out)
        # The partition's own device (partx) starts there too.
        p = subprocess.run(["partx", "-a", loop], capture_output=True)
        if p.returncode == 0:
            self.addCleanup(subprocess.run, ["partx", "-d", loop], capture_output=True)
            out, err, status = run(["--info", loop + "p1"])
            self.assertEqual((err, status), ("", 0), out)
            self.assertIn(f"hidden sectors: {2 * START} (the volume starts at sector {2 * START})\n", out)
            subprocess.run(["partx", "-d", loop], capture_output=True)
        # The MBR a BIOS reads is the file's, not the loop device's.
        out, err, status = run(["-y", "--mbr", self.qvb, loop + "@1"])
        self.assertEqual((out, err, status), ("", f"vorlaken: --mbr would write sector 0 of {loop}, but a BIOS reads the MBR from"
                                                  f" its backing file, in which {loop} starts at sector {START}\n", 1))


class Warnings(PartitionedDisks):
    def test_warnings_name_what_keeps_the_bios_away(self):
        cases = [
            # name, disk options, expected standard error
            ("boot code, active", dict(code=True), lambda d: ""),
            ("no boot code", dict(), warning_no_code),
            ("not active", dict(code=True, active=False), warning_inactive),
            ("neither", dict(active=False), lambda d: warning_no_code(d) + warning_inactive(d)),
            ("GPT, boot code, attribute", dict(gpt=True, fat=32, megabytes=40, code=True, attrs="LegacyBIOSBootable"),
             lambda d: ""),
            ("GPT, neither", dict(gpt=True, fat=32, megabytes=40),
             lambda d: warning_gpt_no_code(d) + warning_gpt_attribute(d)),
        ]
        for name, options, expected in cases:
            with self.subTest(name):
                disk = self.disk("disk.img", **options)
                mbr = read(disk, 0, 512)
                out, err, status = run([self.qvb, disk + "@1"])
                self.assertEqual((err, status), (expected(disk), 0), out)
                self.assert_installed(disk, START)
                self.assertEqual(read(disk, 0, 512), mbr)  # without --mbr the MBR is not touched
                # /remove has nothing to warn about.
                self.assertEqual(run(["/remove", disk + "@1"])[1:], ("", 0))


class BootMbr(PartitionedDisks):
    def test_second_partition_becomes_the_only_active_one(self):
        disk = self.disk("disk.img", second=True)  # partition 1 active
        sh(f"mkfs.fat -i 12345678 -F 12 --offset {20 * 2048 - 2048} -h {19 * 2048} '{disk}' 1024")
        before = read(disk, 0, 512)
        out, err, status = run(["--mbr", self.qvb, disk + "@2"])
        self.assertEqual((err, status), ("", 0), out)
        self.assertTrue(out.endswith("writing boot sector...\nwriting boot MBR, partition 2 active...\n"), out)
        after = read(disk, 0, 512)
        self.assertEqual(after[:440], boot_mbr())
        expected = bytearray(before)
        expected[:440] = boot_mbr()
        expected[446], expected[462] = 0x00, 0x80
        self.assertEqual(after, bytes(expected))

    def test_no_mbr_without_a_successful_install(self):
        disk = self.disk("disk.img", active=False)
        before = read(disk, 0, 512)
        cases = [
            ("application missing", ["--mbr", self.path("NONE.QVB"), disk + "@1"], 1),
            ("/remove", ["--mbr", "/remove", disk + "@1"], 2),  # bad usage
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                out, err, status = run(args)
                self.assertEqual(status, expected, out)
                self.assertEqual(read(disk, 0, 512), before)
        self.assertEqual(run(["--mbr", "/remove", disk + "@1"]),
                         ("", "vorlaken: --mbr goes only with an install, not with /remove\n" + SHORT_USAGE, 2))

    def test_mbr_write_is_checked_and_made_durable(self):
        # The device of vorlaken_faulty counts transfers and fails on request.
        counts = self.path("counts")

        def faulty(args, **fail):
            env = dict(harness.ENV, VORLAKEN_COUNT_FILE=counts, **{k: str(v) for k, v in fail.items()})
            p = subprocess.run([FAULTY] + args, capture_output=True, env=env)
            with open(counts) as f:
                return (p.stdout.decode("latin-1"), p.stderr.decode("latin-1")), p.returncode, \
                    [int(n) for n in f.read().split()]

        disk = self.disk("disk.img", active=False)
        pristine = read(disk)
        _, status, (_, plain_writes, plain_flushes) = faulty([self.qvb, disk + "@1"])
        self.assertEqual(status, 0)
        poke(disk, 0, pristine)
        _, status, (_, writes, flushes) = faulty(["--mbr", self.qvb, disk + "@1"])
        self.assertEqual(status, 0)
        # One more sector written, and one more flush behind it.
        self.assertEqual((writes, flushes), (plain_writes + 1, plain_flushes + 1))
        for name, fail in (("write", dict(VORLAKEN_FAIL_WRITE=writes)), ("flush", dict(VORLAKEN_FAIL_FLUSH=flushes))):
            with self.subTest(name):
                poke(disk, 0, pristine)
                (out, err), status, _ = faulty(["--mbr", self.qvb, disk + "@1"], **fail)
                self.assertEqual(status, 1)
                self.assertTrue(out.endswith("writing boot MBR, partition 1 active...\n"), out)
                self.assertEqual(err, f"vorlaken: {disk}: cannot write: Input/output error\n")
                if name == "write":
                    self.assertEqual(read(disk, 0, 512), pristine[:512])

    def test_refused_for_gpt_disks_and_whole_volumes(self):
        gpt = self.disk("gpt.img", gpt=True, fat=32, megabytes=40)
        volume = mkfs(self.path("fl.img"), 1440)
        cases = [
            (gpt + "@1", gpt, f"--mbr is for MBR disks; {gpt} has a GPT: it needs a GPT-aware boot MBR and the "
                              "partition's legacy-BIOS-bootable attribute\n"),
            (volume, volume, f"--mbr writes the MBR of a partitioned disk: name the partition as {volume}@N\n"),
        ]
        for target, image, message in cases:
            with self.subTest(target):
                before = read(image)
                self.assertEqual(run([self.qvb, target, "--mbr"]), ("", "vorlaken: " + message, 1))
                self.assertEqual(read(image), before)


class GptTargets(PartitionedDisks):
    def test_refusals_name_what_is_wrong(self):
        disk = self.disk("gpt.img", gpt=True, fat=32, megabytes=40)
        good = read(disk)

        def damaged(offset, data):
            poke(disk, 0, good)
            poke(disk, offset, data)

        cases = [
            # name, damage, target, message
            ("whole disk", None, disk,
             f"{disk}: holds a GPT partition table, not a FAT volume; name a partition as {disk}@N\n"),
            ("unused entry", None, disk + "@2", f"{disk}: partition 2 does not exist\n"),
            ("number beyond 128", None, disk + "@129", f"{disk}@129: partition number must be 1 to 128\n"),
            ("header CRC", (512 + 56, b"\x01"), disk + "@1",
             f"{disk}: the GPT cannot be used: its header's CRC32 does not match\n"),
            ("entry array CRC", (1024 + 56, b"\x01"), disk + "@1",
             f"{disk}: the GPT cannot be used: its partition entry array's CRC32 does not match\n"),
        ]
        for name, damage, target, message in cases:
            with self.subTest(name):
                if damage:
                    damaged(*damage)
                before = read(disk)
                self.assertEqual(run([self.qvb, target]), ("", "vorlaken: " + message, 1))
                self.assertEqual(read(disk), before)


if __name__ == "__main__":
    unittest.main()
