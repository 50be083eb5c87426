"""Every refusal of an application image or an alternate loader: its exact
message, exit status 1, and a target left untouched."""
import os
import struct
import unittest

import harness
import mkqvb
from harness import TempDirTest, mkfs, read, run


def app_sections(**changes):
    """The sections of a valid application, with some replaced by changes."""
    sections = {
        "code": mkqvb.boot_code(0x10000, b"\xF4" * 100),
        "data": mkqvb.boot_data(0x20000, b"\0" * 16),
        "header": mkqvb.header(0x30000),
        "buffer": mkqvb.disk_buffer(0x80000, 4096),
    }
    sections.update(changes)
    return [s for s in sections.values() if s is not None]


def exe(last_page, pages, relocations, paragraphs, body=b"", signature=b"MZ"):
    head = signature + struct.pack("<HHHH", last_page, pages, relocations, paragraphs)
    return head + bytes(paragraphs * 16 - len(head)) + body


class ApplicationImageRefusals(TempDirTest):
    def check(self, data, expected):
        img = mkfs(self.path("fl.img"), 1440)
        before = read(img)
        path = self.path("APP.QVB")
        with open(path, "wb") as f:
            f.write(data)
        out, err, status = run([path, img])
        self.assertEqual((out, err, status), ("", "vorlaken: " + expected.format(path=path), 1))
        self.assertEqual(read(img), before)

    def test_messages(self):
        valid = app_sections()
        big = mkqvb.Section(kind=5, address=0x200000, data=b"x" * 1000)
        cases = [
            ("missing file", None, "QVB file not found: tried {path}\n"),
            ("magic", mkqvb.build(valid, magic=b"Quva01\0\0"), "{path}: application file invalid\n"),
            ("byte after magic", mkqvb.build(valid, magic=b"Quva02X\0"), "{path}: application file invalid\n"),
            ("header size", mkqvb.build(valid, header_size=28), "{path}: application file header invalid\n"),
            ("both", mkqvb.build(valid, magic=b"Quva03\0\0", header_size=0),
             "{path}: application file invalid\n"),
            ("version 2", mkqvb.build(valid, version=2), "old image file; rebuild with current version of Quvantel-32\n"),
            ("version 4", mkqvb.build(valid, version=4), "old image file; rebuild with current version of Quvantel-32\n"),
            ("data below 1536", mkqvb.build(app_sections(data=mkqvb.boot_data(1535, b"\0" * 16))),
             "application data clashes with BIOS data\n"),
            ("no sections", mkqvb.build([], section_count=0),
             "{path}: no boot code, boot data, or header found\n"),
            ("no boot code", mkqvb.build(app_sections(code=None)),
             "{path}: no boot code, boot data, or header found\n"),
            ("no disk buffer", mkqvb.build(app_sections(buffer=None)),
             "no disk buffer found; add LOCATE DISKBUFFER to your config file\n"),
            ("disk buffer 2047", mkqvb.build(app_sections(buffer=mkqvb.disk_buffer(0x80000, 2047))),
             "disk buffer too small\n"),
            ("disk buffer in the boot sector", mkqvb.build(app_sections(buffer=mkqvb.disk_buffer(0x7C10, 4096))),
             "disk buffer overlaps the boot sector at 7C00h\n"),
            ("disk buffer above 1 MB", mkqvb.build(app_sections(buffer=mkqvb.disk_buffer(0x100000, 4096))),
             "disk buffer must lie below 1 MB\n"),
            # What a careful reader refuses beyond the format's own checks.
            ("cut in the magic", mkqvb.build(valid)[:8], "{path}: application file invalid\n"),
            # Bytes past the end read as zeros: an empty header block.
            ("cut after the magic", mkqvb.build(valid)[:10],
             "old image file; rebuild with current version of Quvantel-32\n"),
            ("header block cut off", mkqvb.build(valid, truncate=len(mkqvb.build(valid)) - 1),
             "{path}: application file truncated\n"),
            ("table past the block", mkqvb.build(valid, section_count=40),
             "{path}: application section table invalid\n"),
            ("link outside", mkqvb.build(app_sections(extra=mkqvb.Section(kind=8, address=0, present=False, link=77))),
             "{path}: application section table invalid\n"),
            ("link cycle", mkqvb.build(app_sections(a=mkqvb.Section(kind=8, address=0, present=False, link=5),
                                                    b=mkqvb.Section(kind=16, address=0, present=False, link=4))),
             "{path}: application section table invalid\n"),
            # A header block longer than the file: its bytes were never read.
            ("huge header", mkqvb.build(valid, app_header_size=0x7FFFFFFF),
             "{path}: application file truncated\n"),
            ("header size that cannot be rounded", mkqvb.build(valid, app_header_size=0xFFFFFE01),
             "{path}: application header too large\n"),
            ("section data missing", mkqvb.build(app_sections(big=big), truncate=24 + 100 + 16 + 500),
             "{path}: application file truncated\n"),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                if data is None:
                    # Every path tried is named: as given, then beside the program.
                    img = mkfs(self.path("fl.img"), 1440)
                    program_dir = os.path.dirname(os.path.realpath(harness.PROGRAM))
                    tried = self.path("NONE.QVB") + ", " + os.path.join(program_dir, "NONE.QVB")
                    self.assertEqual(run([self.path("NONE.QVB"), img]), ("", "vorlaken: " + expected.format(path=tried), 1))
                else:
                    self.check(data, expected)

    def test_disk_buffer_of_2048_bytes_is_enough(self):
        img = mkfs(self.path("fl.img"), 1440)
        path = self.path("APP.QVB")
        mkqvb.write(path, app_sections(buffer=mkqvb.disk_buffer(0x7C00, 2048)))
        out, _, status = run([path, img])
        self.assertEqual(status, 0, out)


class VolumeRefusals(TempDirTest):
    """Volumes the install cannot work on are refused before anything is
    written."""

    def test_messages(self):
        app = self.path("APP.QVB")
        mkqvb.write(app, app_sections())
        cases = [
            ("1024-byte sectors", 11, b"\x00\x04", "{img}: the FAT volume has 1024-byte sectors, but the loader reads "
             "512-byte sectors; make the file system again with 512-byte sectors (mkfs.fat -S 512)\n"),
            ("no cluster size", 13, b"\x00", "target drive holds no usable FAT file system: invalid cluster size\n"),
            ("no FAT", 16, b"\x00", "target drive holds no usable FAT file system: no FAT\n"),
        ]
        for name, offset, data, expected in cases:
            with self.subTest(name):
                img = mkfs(self.path("fl.img"), 1440)
                with open(img, "r+b") as f:
                    f.seek(offset)
                    f.write(data)
                before = read(img)
                self.assertEqual(run([app, img]), ("", "vorlaken: " + expected.format(img=img), 1))
                self.assertEqual(read(img), before)

    def test_geometry_that_lies(self):
        # Fields another file system would refuse: a cluster that is not a
        # power of two sectors (a FAT16 volume read through one is taken
        # for FAT12), a FAT12/FAT16 volume whose FAT size stands only in
        # the FAT32 field, and a volume whose sectors, counted from the
        # start of its disk, pass 2^32. Nothing is written.
        app = self.path("APP.QVB")
        mkqvb.write(app, app_sections())
        no_fs = "vorlaken: target drive holds no usable FAT file system: "
        cases = [
            ("3 sectors per cluster", 1440, "", [(13, b"\x03")], "invalid cluster size"),
            ("6 sectors per cluster", 16 * 1024, "-F 16 -s 4", [(13, b"\x06")], "invalid cluster size"),
            ("255 sectors per cluster", 16 * 1024, "-F 16 -s 4", [(13, b"\xff")], "invalid cluster size"),
            ("FAT size in the 32-bit field", 1440, "", [(22, b"\0\0"), (36, struct.pack("<I", 9))],
             "no FAT size in the FAT12/FAT16 field"),
            ("hidden sectors near 2^32", 1440, "", [(28, struct.pack("<I", 0xFFFFFFFF))],
             "it ends beyond sector 4294967295 of its disk"),
            ("hidden sectors plus size past 2^32", 1440, "", [(28, struct.pack("<I", 0xFFFFFFFF - 2000))],
             "it ends beyond sector 4294967295 of its disk"),
        ]
        for what, kib, options, pokes, why in cases:
            with self.subTest(what):
                img = mkfs(self.path("v.img"), kib, options)
                for offset, data in pokes:
                    with open(img, "r+b") as f:
                        f.seek(offset)
                        f.write(data)
                before = read(img)
                for args in ([app, img], ["--dry-run", app, img]):
                    self.assertEqual(run(args), ("", no_fs + why + "\n", 1), args)
                    self.assertEqual(read(img), before)


    def test_a_diskette_has_its_formats_geometry(self):
        # The loader reads a diskette by CHS with the parameter block's
        # geometry: one that is not the format's would make it read (and
        # run) the wrong sectors. Drives 80h and up ask the BIOS instead.
        app = self.path("APP.QVB")
        mkqvb.write(app, app_sections())
        cases = [
            # KiB, mkfs.fat -g, BIOS_ID, refused as (heads/sectors of the volume, of the format)
            (1440, "2/9", [], ("2/9", "2/18")),
            (1440, "1/18", [], ("1/18", "2/18")),
            (1440, "2/36", ["0"], ("2/36", "2/18")),
            (1440, "2/9", ["0x80"], None),
            (720, None, [], None),
            (1440, None, [], None),
        ]
        for kib, geometry, bios_id, refused in cases:
            with self.subTest(kib=kib, geometry=geometry, bios_id=bios_id):
                img = mkfs(self.path("fl.img"), kib, f"-g {geometry}" if geometry else "")
                before = read(img)
                out, err, status = run(["-q", app, img] + bios_id)
                if refused is None:
                    self.assertEqual(status, 0, err)
                    self.assertTrue(harness.fsck_clean(img)[0])
                    continue
                self.assertEqual((out, err, status), (
                    "", f"vorlaken: {img}: this {kib} KiB diskette volume's parameter block gives the geometry "
                    f"{refused[0]} (heads/sectors per track), but the {kib} KiB format is {refused[1]}: the loader "
                    "would read the wrong sectors; make the file system again with mkfs.fat without -g; nothing "
                    "written\n", 1))
                self.assertEqual(read(img), before)


class LoaderRefusals(TempDirTest):
    def test_messages(self):
        cases = [
            ("signature", exe(432, 3, 0, 32, bytes(944), signature=b"ZM"),
             "vorlaken: {path}: the disk loader is no DOS EXE file (it does not start with MZ)\n"),
            ("relocations", exe(432, 3, 1, 32, bytes(944)),
             "vorlaken: {path}: the disk loader has relocations, which a program loaded by the boot sector "
             "cannot have\n"),
            # Junk where the relocation count would be is no relocation.
            ("junk", b"MZ junk", "vorlaken: {path}: the disk loader is shorter than a DOS EXE header\n"),
            ("short header", b"MZ\x00\x00", "vorlaken: {path}: disk loader file truncated\n"),
            ("short module", exe(100, 1, 0, 2, bytes(68)), "vorlaken: {path}: disk loader too small\n"),
            ("module cut off", exe(432, 3, 0, 32, bytes(500)),
             "vorlaken: {path}: disk loader file truncated\n"),
            # 200 pages declared, 600 bytes there.
            ("huge module", exe(0, 200, 0, 2, bytes(600)), "vorlaken: {path}: disk loader file truncated\n"),
        ]
        app = self.path("APP.QVB")
        mkqvb.write(app, app_sections())
        for name, data, expected in cases:
            with self.subTest(name):
                img = mkfs(self.path(name + ".img"), 1440)
                before = read(img)
                loader = self.path("LOADER.EXE")
                with open(loader, "wb") as f:
                    f.write(data)
                out, err, status = run([app, img, "128", loader])
                self.assertEqual((out, status), ("", 1))
                self.assertEqual(err, expected.format(path=loader))
                self.assertEqual(read(img), before)
        img = mkfs(self.path("nf.img"), 1440)
        out, err, status = run([app, img, "128", self.path("NOLOADER.EXE")])
        self.assertEqual((out, status), ("", 1))
        self.assertEqual(err, "vorlaken: " + self.path("NOLOADER.EXE") + ": No such file or directory\n")

    def test_alternate_loader_of_three_sectors(self):
        # A 1025-byte load module: two loader sectors in front of the header,
        # and a disk buffer of at least 2560 bytes.
        img = mkfs(self.path("fl.img"), 1440)
        app = self.path("APP.QVB")
        body = bytes(range(256)) * 4 + b"\x01"
        loader = self.path("LOADER.EXE")
        with open(loader, "wb") as f:
            f.write(exe(1, 4, 0, 32, body))
        mkqvb.write(app, app_sections(buffer=mkqvb.disk_buffer(0x80000, 2559)))
        self.assertEqual(run([app, img, "0", loader]), ("", "vorlaken: disk buffer too small\n", 1))
        mkqvb.write(app, app_sections(buffer=mkqvb.disk_buffer(0x80000, 2560)))
        out, _, status = run([app, img, "0", loader])
        self.assertEqual(status, 0, out)
        qva = harness.sh(f"mtype -i '{img}' ::APP.QVA")
        self.assertEqual(qva[:1024], body[512:] + bytes(1024 - len(body[512:])))

    def test_header_block_and_loader_beyond_64_kib(self):
        # Nothing in the format bounds them at 64 KiB: a header block of
        # 70,000 bytes (a long tail behind the section table) and a load
        # module of 70,000 bytes go into the boot image file as they are.
        img = mkfs(self.path("fl.img"), 1440)
        app = self.path("APP.QVB")
        tail = bytes(range(251)) * 279
        sections = app_sections(buffer=mkqvb.disk_buffer(0x80000, 72 * 1024))
        header_block = mkqvb.app_header_block(sections, tail=tail)
        self.assertGreater(len(header_block), 0x10000)
        with open(app, "wb") as f:
            f.write(mkqvb.build(sections, app_header_tail=tail))
        body = bytes(range(256)) * 273 + bytes(112)
        loader = self.path("LOADER.EXE")
        with open(loader, "wb") as f:
            f.write(exe((512 + len(body)) % 512, (512 + len(body) + 511) // 512, 0, 32, body))
        out, err, status = run([app, img, "0", loader])
        self.assertEqual((err, status), ("", 0), out)
        qva = harness.sh(f"mtype -i '{img}' ::APP.QVA")
        loader_part = len(body) - 512 + (-len(body)) % 512
        self.assertEqual(qva[:len(body) - 512], body[512:])
        # The header block follows the loader's sectors, its present bit
        # cleared in the header entry (index 2).
        block = qva[loader_part:loader_part + len(header_block)]
        entry = 60 + 16 * 2
        self.assertEqual(block[:entry] + block[entry + 1:], header_block[:entry] + header_block[entry + 1:])
        self.assertEqual(block[entry], header_block[entry] & ~0x20)


if __name__ == "__main__":
    unittest.main()
