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


def partitioned_disk(path, fat_bits, megabytes, active=True, gpt=False, hidden=True, attrs="", start=START):
    """A disk with one FAT partition from sector `start` (2048) to (nearly)
    the end, made by sfdisk and mkfs.fat; nothing is written to bytes 0..439.
    hidden=False formats it the way mkfs.fat --offset does without -h."""
    with open(path, "wb") as f:
        f.truncate(megabytes * 1024 * 1024)
    if gpt:
        script = "label: gpt\nstart=%d, type=%s%s\n" % (start, GPT_BASIC_DATA, ', attrs="%s"' % attrs if attrs else "")
    else:
        script = "%d,,%s%s\n" % (start, {16: "6", 32: "c"}[fat_bits], ",*" if active else "")
    subprocess.run(["sfdisk", "-q", path], input=script.encode(), check=True, capture_output=True)
    # The partition's length as sfdisk made it (a GPT keeps its backup at the end).
    dump = subprocess.run(["sfdisk", "-d", path], check=True, capture_output=True).stdout.decode()
    sectors = int(dump.split("size=")[1].split(",")[0])
    args = ["mkfs.fat", "-F", str(fat_bits), "-i", "12345678", "--offset", str(start)]
    if hidden:
        args += ["-h", str(start)]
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


    def test_volume_installed_through_a_loop_device_with_an_offset_boots(self):
        # losetup --offset over the partition: the install counts the loop
        # device's offset in front of the volume.
        disk = partitioned_disk(os.path.join(self.tmp, "usb.img"), 32, 40, hidden=False)
        bootlib.patch(disk, 0, contents(bootlib.SYSLINUX_MBR)[:440])
        if os.geteuid() != 0:
            self.skipTest("loop devices need root")
        p = subprocess.run(["losetup", "-f", "--show", "--offset", str(START * SECTOR), disk], capture_output=True)
        if p.returncode != 0:
            self.skipTest("this machine cannot attach a loop device: " + p.stderr.decode().strip())
        loop = p.stdout.decode().strip()
        try:
            out, err, status = self.install(loop, "-y")
        finally:
            subprocess.run(["losetup", "-d", loop], capture_output=True)
        self.assertEqual((err, status), ("vorlaken: warning: the volume's boot sector gives 0 hidden sectors, but the "
                                         "partition starts at sector 2048; using 2048\n", 0), out)
        self.assert_boots(disk)


class InfoAgreesWithTheBoot(Disks):
    """--info after what other tools do to an installed floppy: status 0
    exactly where QEMU boots the application."""

    def mtools(self, *commands):
        for c in commands:
            subprocess.run(c, shell=True, check=True, capture_output=True, env=bootlib.MTOOLS_ENV)

    def test_changes_made_with_mtools(self):
        img = os.path.join(self.tmp, "fl.img")
        other = os.path.join(self.tmp, "other.bin")
        with open(other, "wb") as f:
            f.write(pattern(20000, 99))
        filler = os.path.join(self.tmp, "filler.bin")
        with open(filler, "wb") as f:
            f.write(pattern(3000, 98))
        qva = os.path.join(self.tmp, "test.qva")
        cases = [
            # name, commands on image i, boots
            ("as installed", [], True),
            ("mren", ["mattrib -i {i} -r ::TEST.QVA", "mren -i {i} ::TEST.QVA ::KEEP.BIN"], True),
            ("mmove into a directory", ["mattrib -i {i} -r ::TEST.QVA", "mmd -i {i} ::SUB",
                                        "mmove -i {i} ::TEST.QVA ::SUB/TEST.QVA"], True),
            ("BOOTSECT.QVT deleted", ["mattrib -i {i} -r ::BOOTSECT.QVT", "mdel -i {i} ::BOOTSECT.QVT"], True),
            ("mcopy over it", ["mattrib -i {i} -r ::TEST.QVA", "mcopy -o -i {i} {o} ::TEST.QVA"], False),
            ("copied elsewhere", ["mtype -i {i} ::TEST.QVA > {q}", "mattrib -i {i} -r ::TEST.QVA",
                                  "mdel -i {i} ::TEST.QVA", "mcopy -i {i} {f} ::FILLER.BIN",
                                  "mcopy -i {i} {q} ::TEST.QVA"], False),
        ]
        for name, commands, boots in cases:
            with self.subTest(name):
                bootlib.make_floppy(img)
                self.assertEqual(self.install(img)[1:], ("", 0))
                self.mtools(*(c.format(i=img, o=other, f=filler, q=qva) for c in commands))
                p = subprocess.run([PROGRAM, "--info", img], capture_output=True)
                self.assertEqual(p.returncode, 0 if boots else 1, p.stderr)
                status, out = bootlib.boot(self.tmp, floppy=img, seconds=60 if boots else 4)
                if boots:
                    self.assert_booted(self.app, status, out)
                else:
                    self.assertNotIn("RESULT PASS", out)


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


class BiosWithoutExtensions(Disks):
    """A BIOS without the INT 13h extensions, played by a boot floppy
    (no_extensions_floppy.asm) that makes them fail and boots disk 80h by
    CHS. The volumes keep mkfs.fat's default geometry, which is not the
    16 heads and 63 sectors per track the BIOS addresses the disk with: every
    read of the loader goes by CHS and has to use the BIOS's geometry."""

    def shim(self, pass_reads=None, quirks=(), target=None):
        """The floppy image; pass_reads: CHS reads of the target drive let
        through before every further one fails; quirks: further defines of
        no_extensions_floppy.asm (CHANGE_REGISTERS, MOTOR_NEVER_OFF); target:
        the drive it boots (80h, or 1 for the second floppy drive)."""
        defines = list(quirks) + ([] if pass_reads is None else ["PASS_READS=%d" % pass_reads])
        defines += [] if target is None else ["TARGET_DRIVE=%d" % target]
        code = bootlib.nasm(os.path.join(bootlib.HERE, "no_extensions_floppy.asm"),
                            os.path.join(self.tmp, "shim.bin"), defines=defines)
        path = os.path.join(self.tmp, "shim.img")
        with open(path, "wb") as f:
            f.write(code + bytes(1440 * 1024 - len(code)))
        return path

    def installed_disk(self, fat_bits, megabytes, start):
        """Installed with --mbr on partition 1 from sector `start`, or, with
        start None, on a disk that is one volume (a superfloppy)."""
        disk = os.path.join(self.tmp, "hd.img")
        if start is None:
            with open(disk, "wb") as f:
                f.truncate(megabytes * 1024 * 1024)
            bootlib.run("mkfs.fat", "-F", str(fat_bits), "-i", "12345678", disk)
            target, options, volume = disk, (), 0
        else:
            partitioned_disk(disk, fat_bits, megabytes, active=False, start=start)
            target, options, volume = disk + "@1", ("--mbr",), start * SECTOR
        out, err, status = self.install(target, *options)
        self.assertEqual((err, status), ("", 0), out)
        geometry = struct.unpack_from("<HH", bootlib.read(disk, volume, SECTOR), 24)
        self.assertNotEqual(geometry, (63, 16), "the volume must not share the BIOS's geometry")
        return disk

    CASES = [
        # name, FAT, MB, first sector of the partition (None: no partition table)
        ("FAT16, --mbr", 16, 24, START),
        ("FAT32, --mbr", 32, 40, START),
        ("FAT16, partition at 63", 16, 24, 63),
        ("FAT16 superfloppy", 16, 24, None),
    ]

    def test_volumes_in_another_geometry_boot(self):
        for name, fat_bits, megabytes, start in self.CASES:
            with self.subTest(name):
                disk = self.installed_disk(fat_bits, megabytes, start)
                status, out = bootlib.boot(self.tmp, floppy=self.shim(), disks=[disk], boot="a")
                self.assert_booted(self.app, status, out)
                # The MBR's read (none on a superfloppy), then at least one per request.
                self.assertGreaterEqual(out.count("CHS READ\n"),
                                        (start is not None) + bootlib.expected_dots(self.app.app), out)

    def test_bios_that_changes_every_register_it_does_not_answer_in(self):
        # 00h, 02h, 08h and the failed extension calls come back with every
        # register but their answer changed (BP, SI, DI, DS, ES, FS, the
        # high halves, ...) and the direction flag set: the boot MBR, the
        # boot sector stage and stage 2 keep what they rely on themselves.
        disk = self.installed_disk(32, 40, START)
        shim = self.shim(quirks=["CHANGE_REGISTERS"])
        status, out = bootlib.boot(self.tmp, floppy=shim, disks=[disk], boot="a")
        self.assertIn("08H CHANGED REGISTERS\n", out)
        self.assert_booted(self.app, status, out)

    def test_floppy_through_a_bios_that_changes_registers(self):
        # The second floppy drive, read by CHS in pieces that end at a track
        # and shrink at the 64 KB DMA boundary: the transfer area of this
        # buffer starts five sectors short of 80000h.
        app = Application(self.tmp, [mkqvb.Section(kind=5, address=0x200000, data=pattern(60 * SECTOR, 63))],
                          buffer_address=0x7F000, buffer_size=64 * 1024)
        disk = self.floppy(app)
        shim = self.shim(quirks=["CHANGE_REGISTERS"], target=1)
        status, out = bootlib.boot(self.tmp, floppy=[shim, disk], boot="a")
        self.assert_booted(app, status, out)
        self.assertGreaterEqual(out.count("CHS READ\n"), bootlib.expected_dots(app.app), out)

    def test_motor_bits_that_never_clear_delay_the_application_only_a_while(self):
        disk = self.installed_disk(32, 40, START)
        status, out = bootlib.boot(self.tmp, floppy=self.shim(quirks=["MOTOR_NEVER_OFF"]), disks=[disk], boot="a")
        # The application runs and finds everything in place but the motor
        # bits, which this BIOS keeps set.
        failures = [line for line in out.split("\n") if line.startswith("FAIL")]
        self.assertEqual(failures, ["FAIL motors 00000001"], out)
        self.assertIn("RESULT FAIL", out)

    def test_volumes_in_another_geometry_boot_in_bochs(self):
        if not bootlib.have_bochs():
            self.skipTest("Bochs (bochs, bochsbios, vgabios) is not installed")
        for name, fat_bits, megabytes, start in self.CASES:
            with self.subTest(name):
                disk = self.installed_disk(fat_bits, megabytes, start)
                out = bootlib.bochs_boot(self.tmp, self.shim(), disk)
                self.assertNotIn("FAIL", out)
                self.assertIn("RESULT PASS", out)
                self.assertGreaterEqual(out.count("CHS READ\n"),
                                        (start is not None) + bootlib.expected_dots(self.app.app), out)

    def test_unreadable_sectors_stop_with_the_message(self):
        cases = [
            # name, CHS reads that succeed (the MBR's, stage 2's), the line above "error"
            ("stage 2 cannot be read", 1, "loading program."),
            ("the application cannot be read", 2, "loading program.."),
        ]
        disk = self.installed_disk(16, 24, START)
        log = os.path.join(self.tmp, "e9.txt")
        for name, passes, line in cases:
            with self.subTest(name):
                shim = self.shim(passes, quirks=["CHANGE_REGISTERS"])
                rows = bootlib.boot_until_screen_shows(self.tmp, "error", floppy=shim, disks=[disk],
                                                       boot="a", debugcon=log)
                self.assertIn(self.banner, rows, rows)
                at = rows.index(self.banner)
                self.assertEqual(rows[at + 1:at + 3], [line, "error"], rows)
                with open(log, encoding="latin-1") as f:
                    e9 = f.read()
                # The failing sector (each piece here is one) is tried 5 times,
                # with a reset between two tries.
                self.assertEqual((e9.count("CHS READ\n"), e9.count("RESET\n")), (passes + 5, 4), e9)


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
