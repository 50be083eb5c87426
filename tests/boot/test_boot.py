"""Boots the disk loader in QEMU and checks what it hands the application.

    test_boot.py [--loader LOADER.BIN] [unittest arguments]

The loader image defaults to $VORLAKEN_LOADER, then build/loader-dev.
Each case builds a .QVB around handoff.asm, lays out a FAT volume with it
and boots it; the application checks the hand-off state and every loaded
region and reports through port E9h.
"""

import os
import struct
import sys
import tempfile
import unittest

import bootlib
from bootlib import SECTOR, mkqvb

HERE = bootlib.HERE
sys.path.insert(0, os.path.join(HERE, "..", "sample"))
import pack_sample  # noqa: E402

LOADER = os.environ.get("VORLAKEN_LOADER",
                        os.path.join(HERE, "..", "..", "build", "loader-dev", "loader", "loader.bin"))


def loader_bytes():
    with open(LOADER, "rb") as f:
        return f.read()


def pattern(length, seed):
    """Bytes that show a shift or a swap: no two neighbours alike."""
    return bytes((i * 7 + seed + (i >> 8) * 13) & 0xFF for i in range(length))


class Application:
    """A test .QVB: handoff.asm as boot code, plus the given sections.

    Table order: header, boot code, boot data, `sections`, disk buffer.
    """

    def __init__(self, tmp, sections=(), code_address=0x10000, data_address=0x20000,
                 data_present=True, header_address=0x30000, buffer_address=0x70000,
                 buffer_size=64 * 1024, code_size=None):
        self.tmp = tmp
        self.path = os.path.join(tmp, "TEST.QVB")
        self.buffer_segment = buffer_address >> 4

        def table(code):
            return [mkqvb.header(header_address),
                    mkqvb.boot_code(code_address, code, mem_size=len(code) + 256),
                    mkqvb.Section(kind=mkqvb.BOOT_DATA, address=data_address, present=data_present,
                                  data=pattern(100, 1) if data_present else b"", mem_size=4096),
                    *sections,
                    mkqvb.disk_buffer(buffer_address, buffer_size)]

        defines = dict(EXPECT_CODE_SEGMENT=code_address >> 4, EXPECT_DATA_SEGMENT=data_address >> 4,
                       EXPECT_BUFFER_SEGMENT=self.buffer_segment)
        # The regions' checksums do not change the code's length, so one
        # assembly with dummies fixes every size and a second one the sums.
        regions = [(0, 0, 0)] * (2 + len(sections))
        for _ in range(2):
            code = self._assemble(defines, regions, code_size)
            image = mkqvb.write(self.path, table(code))
            self.app = bootlib.parse_qvb(image)
            regions = bootlib.expected_regions(self.app, skip={1})
            regions += [(0, 0, 0)] * (2 + len(sections) - len(regions))

    def _assemble(self, defines, regions, code_size):
        inc = os.path.join(self.tmp, "case.inc")
        with open(inc, "w") as f:
            for name, value in defines.items():
                f.write("%%define %s 0x%x\n" % (name, value))
            f.write("%macro REGIONS 0\n")
            for r in regions:
                f.write("        dd 0x%x, 0x%x, 0x%x\n" % r)
            f.write("%endmacro\n")
        code = bootlib.nasm(os.path.join(HERE, "handoff.asm"), os.path.join(self.tmp, "handoff.bin"), inc)
        if code_size is not None:
            assert len(code) <= code_size
            code += bytes(code_size - len(code))
        return code


class BootTest(unittest.TestCase):
    def setUp(self):
        if not bootlib.have_tools():
            self.skipTest("nasm, qemu-system-i386, dosfstools, mtools or fdisk missing")
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.banner = loader_bytes()[281:350].decode("ascii")

    def tearDown(self):
        self.tmpdir.cleanup()

    def floppy(self, app, bios_drive=0xFF):
        path = os.path.join(self.tmp, "fl.img")
        bootlib.make_floppy(path)
        bootlib.lay_out_boot_image(path, 0, app.path, LOADER, bios_drive)
        return path

    def hard_disk(self, app, fat_bits, bios_drive=0xFF, mbr=None, no_chs=False):
        path = os.path.join(self.tmp, "hd.img")
        offset = bootlib.make_hard_disk(path, fat_bits, {16: 24, 32: 40}[fat_bits], mbr)
        if no_chs:
            bootlib.patch(path, offset + 24, bytes(2))    # sectors_per_track
        bootlib.lay_out_boot_image(path, offset, app.path, LOADER, bios_drive)
        return path

    def assert_booted(self, app, status, out, dots=None):
        """The application found everything in place, and the screen shows
        the start message with one dot per disk request."""
        self.assertNotIn("FAIL", out)
        self.assertIn("RESULT PASS", out)
        self.assertEqual(status, 1, out)
        rows = out.split("SCREEN\n", 1)[1].split("\n")
        rows = [r.rstrip() for r in rows]
        self.assertIn(self.banner, rows, out)
        after = rows[rows.index(self.banner) + 1]
        expected = bootlib.expected_dots(app.app) if dots is None else dots
        self.assertEqual(after, "loading program" + "." * expected)


def overlay_sections(base, size, seed):
    """A pattern section and, loaded after it at the same address, one of
    `size` bytes: the region shows exactly how many bytes the second copy
    wrote (its data, zeros to a 4-byte boundary, the pattern beyond)."""
    return [mkqvb.Section(kind=5, address=base, data=pattern(size + 64, seed)),
            mkqvb.Section(kind=6, address=base, data=pattern(size, seed + 100))]


class BootFromFloppy(BootTest):
    """FAT12 floppy, drive 00h: every read goes by CHS."""

    def test_sections_of_every_shape_arrive_by_chs(self):
        sections = [
            mkqvb.Section(kind=5, address=0x180000, data=pattern(5000, 3)),   # above 1 MB, first in table
            *overlay_sections(0x50000, 1, 5),                                 # 1 byte: 4 copied
            *overlay_sections(0x60000, 3 * SECTOR, 7),                        # 512 x k: exactly that
            *overlay_sections(0x64000, 1001, 9),                              # rounded up to 1004
            mkqvb.Section(kind=5, address=0x68000, data=pattern(700, 11), present=False),
            mkqvb.Section(kind=5, address=0x40000, data=pattern(40 * SECTOR + 17, 13)),  # crosses tracks
        ]
        app = Application(self.tmp, sections)
        status, out = bootlib.boot(self.tmp, floppy=self.floppy(app), boot="a")
        self.assert_booted(app, status, out)

    def test_transfer_area_across_a_64k_boundary(self):
        # B = 7F00h: the transfer area starts at 7F600h, five sectors short
        # of 80000h, so the floppy DMA refuses the longer pieces (error 09h).
        sections = [mkqvb.Section(kind=5, address=0x200000, data=pattern(60 * SECTOR, 21))]
        app = Application(self.tmp, sections, buffer_address=0x7F000, buffer_size=64 * 1024)
        status, out = bootlib.boot(self.tmp, floppy=self.floppy(app), boot="a")
        self.assert_booted(app, status, out)

    def test_disk_buffer_where_the_bios_loads_the_sector(self):
        # B = 07C0h: the sector is moved onto itself.
        sections = [mkqvb.Section(kind=5, address=0x100000, data=pattern(3000, 23))]
        app = Application(self.tmp, sections, buffer_address=0x7C00, buffer_size=16 * 1024)
        status, out = bootlib.boot(self.tmp, floppy=self.floppy(app), boot="a")
        self.assert_booted(app, status, out)


class BootFromHardDisk(BootTest):
    """Partitioned disk, drive 80h: extended reads, hidden sectors."""

    def test_fat16_requests_split_by_the_transfer_area(self):
        # 1-sector header; code, a big and a small section of 10, 300 and 2
        # sectors; a 128-sector disk buffer, so 125 sectors per request:
        # stage 2, header, 1, 3, 1.
        sections = [mkqvb.Section(kind=5, address=0x300000, data=pattern(300 * SECTOR, 31)),
                    mkqvb.Section(kind=5, address=0x50000, data=pattern(2 * SECTOR - 5, 33))]
        app = Application(self.tmp, sections, data_present=False, code_size=10 * SECTOR,
                          buffer_size=128 * SECTOR)
        status, out = bootlib.boot(self.tmp, disks=[self.hard_disk(app, 16)], boot="c")
        self.assert_booted(app, status, out, dots=7)

    def test_fat32_with_the_smallest_disk_buffer(self):
        # 4 sectors: one sector per request. The volume claims no sectors
        # per track, so a single read by CHS would stop the boot: every
        # read has to be an extended one.
        sections = [mkqvb.Section(kind=5, address=0x1000000, data=pattern(9 * SECTOR + 3, 41)),
                    *overlay_sections(0x250000, 1, 43),
                    *overlay_sections(0x260000, 2 * SECTOR, 45)]
        app = Application(self.tmp, sections, header_address=0x400000, buffer_size=4 * SECTOR)
        status, out = bootlib.boot(self.tmp, disks=[self.hard_disk(app, 32, no_chs=True)], boot="c")
        self.assert_booted(app, status, out)

    def test_requests_stop_at_127_sectors(self):
        # A 200-sector disk buffer leaves 197 for transfers; one BIOS call
        # still reads at most 127.
        sections = [mkqvb.Section(kind=5, address=0x400000, data=pattern(300 * SECTOR, 47))]
        app = Application(self.tmp, sections, buffer_address=0x50000, buffer_size=200 * SECTOR)
        status, out = bootlib.boot(self.tmp, disks=[self.hard_disk(app, 16)], boot="c")
        self.assert_booted(app, status, out)


class EntryAndDrive(BootTest):
    """Entry at 07C0:0000, and which drive the loader reads."""

    def chain_mbr(self, read_drive, pass_dl, lba=2048):
        return bootlib.nasm(os.path.join(HERE, "chain.asm"), os.path.join(self.tmp, "chain.bin"),
                            defines=["READ_DRIVE=0x%x" % read_drive, "PASS_DL=0x%x" % pass_dl,
                                     "LBA=%d" % lba])

    def app(self):
        return Application(self.tmp, [mkqvb.Section(kind=5, address=0x120000, data=pattern(2000, 51))])

    def test_entered_at_07c0_0000(self):
        app = self.app()
        disk = self.hard_disk(app, 16, mbr=self.chain_mbr(0x80, 0x80))
        status, out = bootlib.boot(self.tmp, disks=[disk], boot="c")
        self.assert_booted(app, status, out)

    def test_explicit_drive_wins_over_dl(self):
        # The MBR hands over DL = 81h, a drive that does not exist.
        app = self.app()
        disk = self.hard_disk(app, 16, bios_drive=0x80, mbr=self.chain_mbr(0x80, 0x81))
        status, out = bootlib.boot(self.tmp, disks=[disk], boot="c")
        self.assert_booted(app, status, out)

    def test_drive_ffh_reads_the_drive_in_dl(self):
        # Booted from disk 80h, whose MBR chains to the volume on disk 81h
        # and says so in DL: every read must go to 81h.
        app = self.app()
        second = self.hard_disk(app, 16)
        first = os.path.join(self.tmp, "first.img")
        with open(first, "wb") as f:
            f.truncate(1024 * 1024)
        bootlib.patch(first, 0, self.chain_mbr(0x81, 0x81) + bytes(70) + b"\x55\xAA")
        status, out = bootlib.boot(self.tmp, disks=[first, second], boot="c")
        self.assert_booted(app, status, out)


class LoaderStops(BootTest):
    """Reads the loader cannot do end in the message "error" and a halt."""

    CASES = [
        # name, BootParams/BPB field, value
        ("read fails past the end of the floppy", bootlib.IMAGE_START_SECTOR, struct.pack("<I", 2880)),
        ("no sectors per track", 24, struct.pack("<H", 0)),
        ("no heads", 26, struct.pack("<H", 0)),
        ("cylinder beyond 1023", bootlib.IMAGE_START_SECTOR, struct.pack("<I", 1024 * 36)),
        ("track index beyond 16 bits", bootlib.IMAGE_START_SECTOR, struct.pack("<I", 0x01000000)),
    ]

    def test_unreadable_positions_stop_with_a_message(self):
        app = Application(self.tmp)
        for name, offset, value in self.CASES:
            with self.subTest(name):
                disk = self.floppy(app)
                bootlib.patch(disk, offset, value)
                rows = bootlib.boot_until_screen_shows(self.tmp, "error", floppy=disk, boot="a")
                self.assertIn(self.banner, rows, rows)
                at = rows.index(self.banner)
                self.assertEqual(rows[at + 1:at + 3], ["loading program.", "error"])


class SampleApplication(BootTest):
    """The sample of tests/sample greets, finds its data above 1 MB intact
    and ends QEMU by itself."""

    def test_sample_boots_from_a_floppy(self):
        qvb = pack_sample.build(self.tmp)
        disk = os.path.join(self.tmp, "fl.img")
        bootlib.make_floppy(disk)
        bootlib.lay_out_boot_image(disk, 0, qvb, LOADER)
        status, out = bootlib.boot(self.tmp, floppy=disk, boot="a")
        rows = [r.rstrip() for r in out.split("\n")]
        self.assertIn("Hello from SAMPLE, loaded by the Vorlaken disk loader.", rows)
        self.assertIn("Data section above 1 MB: OK", rows)
        self.assertEqual(status, 1, out)


class LoaderImage(unittest.TestCase):
    """The image's bytes that the installer and the boot depend on."""

    def test_layout_is_pinned(self):
        image = loader_bytes()
        self.assertEqual(len(image), 944)
        self.assertEqual(image[0:3], b"\xE9\x6D\x01")            # jmp near 368
        self.assertEqual(image[3:11], b"Tarvelo ")                # oem_name
        self.assertEqual(image[11:90], bytes(79))                 # BIOS parameter block
        self.assertEqual(image[276:280], bytes(4))                # far pointer slot, left zero
        message = image[280:368]                                  # CR, banner, LF, CR, text, NUL
        self.assertEqual(message[0:1], b"\r")
        banner = message[1:70]
        self.assertIn(b"Vorlaken disk loader", banner)
        self.assertTrue(all(0x20 <= b < 0x7F for b in banner))
        self.assertEqual(message[70:], b"\n\rloading program\0")
        self.assertEqual(image[470:510], bytes(40))              # zeros, BootParams
        self.assertEqual(image[510:512], b"\x55\xAA")
        self.assertEqual(image[920:944], bytes(8) +
                         bytes.fromhex("FFFF0000009BDF00") +      # 08h: code, 4 GB
                         bytes.fromhex("FFFF00000093DF00"))       # 10h: data, 4 GB


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--loader":
        LOADER = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
