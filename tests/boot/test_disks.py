"""Partitioned disks made the usual Linux way, installed on by the POSIX
build and booted in QEMU: partitions whose boot sector gives no hidden
sectors, the boot MBR of our own (--mbr), GPT disks behind a GPT-aware MBR.

    test_disks.py [unittest arguments]

$VORLAKEN names the POSIX build and $VORLAKEN_LOADER its loader image (for
the start message); the boot MBR is loader/mbr.bin beside it. syslinux's
mbr.bin and gptmbr.bin serve as independent MBRs.
"""

import os
import struct
import subprocess
import unittest

import bootlib
from bootlib import SECTOR, mkqvb
import test_boot
from test_boot import Application, BootTest, pattern

PROGRAM = os.environ.get("VORLAKEN")
OUR_MBR = os.path.join(os.path.dirname(test_boot.LOADER), "mbr.bin")
SYSLINUX_GPTMBR = "/usr/lib/syslinux/mbr/gptmbr.bin"
START = 2048
# The FAT32 partition type of a GPT (Microsoft basic data).
GPT_BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def partitioned_disk(path, fat_bits, megabytes, active=True, gpt=False, hidden=True, attrs=""):
    """A disk with one FAT partition from sector 2048 to (nearly) the end,
    made by sfdisk and mkfs.fat; nothing is written to bytes 0..439.
    hidden=False formats it the way mkfs.fat --offset does without -h."""
    with open(path, "wb") as f:
        f.truncate(megabytes * 1024 * 1024)
    if gpt:
        script = "label: gpt\nstart=%d, type=%s%s\n" % (START, GPT_BASIC_DATA, ', attrs="%s"' % attrs if attrs else "")
    else:
        script = "%d,,%s%s\n" % (START, {16: "6", 32: "c"}[fat_bits], ",*" if active else "")
    subprocess.run(["sfdisk", "-q", path], input=script.encode(), check=True, capture_output=True)
    # The partition's length as sfdisk made it (a GPT keeps its backup at the end).
    dump = subprocess.run(["sfdisk", "-d", path], check=True, capture_output=True).stdout.decode()
    sectors = int(dump.split("size=")[1].split(",")[0])
    args = ["mkfs.fat", "-F", str(fat_bits), "-i", "12345678", "--offset", str(START)]
    if hidden:
        args += ["-h", str(START)]
    if fat_bits == 32:
        args += ["-s", "1"]
    bootlib.run(*args, path, str(sectors // 2))
    return path


class Disks(BootTest):
    def setUp(self):
        super().setUp()
        if not PROGRAM:
            self.skipTest("$VORLAKEN does not name the POSIX build")
        self.app = Application(self.tmp, [mkqvb.Section(kind=5, address=0x120000, data=pattern(3000, 61))])

    def install(self, target, *options):
        """Runs the POSIX build; returns (stdout, stderr, status)."""
        p = subprocess.run([PROGRAM, *options, self.app.path, target], capture_output=True)
        return p.stdout.decode("latin-1"), p.stderr.decode("latin-1"), p.returncode

    def assert_boots(self, disk):
        status, out = bootlib.boot(self.tmp, disks=[disk], boot="c")
        self.assert_booted(self.app, status, out)
        return out


class HiddenSectors(Disks):
    def test_volume_formatted_without_hidden_sectors_boots(self):
        # mkfs.fat --offset without -h: the boot sector says 0 hidden sectors.
        disk = partitioned_disk(os.path.join(self.tmp, "usb.img"), 32, 40, hidden=False)
        bootlib.patch(disk, 0, contents(bootlib.SYSLINUX_MBR)[:440])
        before = bootlib.read(disk, START * SECTOR, SECTOR)
        out, err, status = self.install(disk + "@1")
        self.assertEqual((err, status), ("vorlaken: warning: the volume's boot sector gives 0 hidden sectors, but the "
                                         "partition starts at sector 2048; using 2048\n", 0), out)
        sector0 = bootlib.read(disk, START * SECTOR, SECTOR)
        self.assertEqual(struct.unpack_from("<I", sector0, 28)[0], START)
        self.assert_boots(disk)
        # /remove puts the volume's own boot sector back, hidden sectors 0.
        subprocess.run([PROGRAM, "/remove", disk + "@1"], check=True, capture_output=True)
        self.assertEqual(bootlib.read(disk, START * SECTOR, SECTOR), before)


class BootMbr(Disks):
    """--mbr on a disk that sfdisk made: no boot code, partition inactive."""

    def test_boots_fat16_and_fat32(self):
        for fat_bits, megabytes in ((16, 24), (32, 40)):
            with self.subTest(fat=fat_bits):
                disk = partitioned_disk(os.path.join(self.tmp, "hd%d.img" % fat_bits), fat_bits, megabytes,
                                        active=False)
                mbr_before = bootlib.read(disk, 0, SECTOR)
                out, err, status = self.install(disk + "@1", "--mbr")
                self.assertEqual((err, status), ("", 0), out)
                self.assertTrue(out.endswith("writing boot sector...\nwriting boot MBR, partition 1 active...\n"),
                                out)
                mbr = bootlib.read(disk, 0, SECTOR)
                self.assertEqual(mbr[:440], contents(OUR_MBR))
                self.assertEqual(mbr[440:446], mbr_before[440:446])             # disk signature
                self.assertEqual(mbr[446], 0x80)                                 # partition 1 active
                self.assertEqual(mbr[447:], mbr_before[447:])                    # the table, 55AA
                self.assert_boots(disk)

    def test_hands_over_the_drive_and_the_partition_entry(self):
        # Partition 2 of two: DS:SI must point at the second entry.
        disk = os.path.join(self.tmp, "two.img")
        with open(disk, "wb") as f:
            f.truncate(24 * 1024 * 1024)
        subprocess.run(["sfdisk", "-q", disk], input=b"2048,8192,6\n10240,,6\n", check=True, capture_output=True)
        second = 10240
        bootlib.run("mkfs.fat", "-F", "16", "-i", "12345678", "--offset", str(second), "-h", str(second), disk,
                    str((24 * 2048 - second) // 2))
        out, err, status = self.install(disk + "@2", "--mbr")
        self.assertEqual((err, status), ("", 0), out)
        entry = bootlib.read(disk, 446 + 16, 16)
        self.assertEqual(entry[0], 0x80)
        report = bootlib.nasm(os.path.join(bootlib.HERE, "report_handoff.asm"), os.path.join(self.tmp, "rep.bin"))
        bootlib.patch(disk, second * SECTOR, report)
        status, out = bootlib.boot(self.tmp, disks=[disk], boot="c")
        self.assertEqual((status, out), (1, "DL=80 SI=07CE ENTRY=%s\n" % entry.hex().upper()))

    def test_reads_by_chs_when_the_bios_has_no_extensions(self):
        # A first MBR hides the extensions and hands over to ours, kept at LBA 1.
        disk = partitioned_disk(os.path.join(self.tmp, "hd.img"), 16, 24, active=False)
        out, err, status = self.install(disk + "@1", "--mbr")
        self.assertEqual((err, status), ("", 0), out)
        bootlib.patch(disk, SECTOR, bootlib.read(disk, 0, SECTOR))
        hook = bootlib.nasm(os.path.join(bootlib.HERE, "chs_only_mbr.asm"), os.path.join(self.tmp, "chs.bin"))
        bootlib.patch(disk, 0, hook)
        out = self.assert_boots(disk)
        self.assertEqual(out.count("CHS READ\n"), 1, out)

    def test_failures_stop_with_a_message(self):
        cases = [
            # name, what is changed on the disk after the install, what the screen shows
            ("no active partition", (446, b"\x00"), "No active partition"),
            ("partition boot sector without 55AA", (START * SECTOR + 510, b"\x00\x00"), "Partition has no boot sector"),
            ("partition beyond the disk", (446 + 8, struct.pack("<I", 0x7FFFFFF0)), "Disk read error"),
        ]
        disk = partitioned_disk(os.path.join(self.tmp, "hd.img"), 16, 24, active=False)
        out, err, status = self.install(disk + "@1", "--mbr")
        self.assertEqual((err, status), ("", 0), out)
        pristine = contents(disk)
        for name, (offset, data), message in cases:
            with self.subTest(name):
                with open(disk, "wb") as f:
                    f.write(pristine)
                bootlib.patch(disk, offset, data)
                rows = bootlib.boot_until_screen_shows(self.tmp, message, disks=[disk], boot="c")
                self.assertIn(message, rows, rows)


class GptDisk(Disks):
    def test_partition_behind_a_gpt_aware_mbr_boots(self):
        disk = partitioned_disk(os.path.join(self.tmp, "gpt.img"), 32, 40, gpt=True, attrs="LegacyBIOSBootable")
        bootlib.patch(disk, 0, contents(SYSLINUX_GPTMBR)[:440])
        out, err, status = self.install(disk + "@1")
        self.assertEqual((err, status), ("", 0), out)
        self.assertIn("boot image file starts at physical sector", out)
        self.assert_boots(disk)


if __name__ == "__main__":
    unittest.main()
