"""Install and restore end to end with the POSIX build on images made by
mkfs.fat, read back with mtools and checked with fsck.fat."""
import os
import struct
import subprocess
import unittest

from harness import SHORT_USAGE, TempDirTest, fsck_clean, mkfs, read, run, sh
import harness

LOADER = os.path.join(os.environ.get("VORLAKEN_BUILD", "build/host"), "loader", "loader.bin")
BOOT_MBR = os.path.join(os.path.dirname(LOADER), "mbr.bin")

PROGRESS = ("writing boot loader to disk...\n"
            "writing app header to disk...\n"
            "writing application to disk{dots}\n"
            "checking disk integrity...\n"
            "boot image file starts at physical sector {sector}\n"
            "writing boot sector...\n")


def loader_bytes():
    with open(LOADER, "rb") as f:
        data = f.read()
    return data + bytes(1024 - len(data))


def pad(data):
    return data + bytes(-len(data) % 512)


def expected_boot_image(app):
    """Loader sector, header block, present sections: each padded to 512."""
    header = bytearray(app.header_block())
    header[60 + 16 * app.header_index] &= ~0x20  # the header's own entry is not loaded again
    out = loader_bytes()[512:1024] + pad(bytes(header))
    for s in app.sections:
        if s.present and not s.is_header:
            out += pad(s.data)
    return out


def mdir(image):
    return sh(f"mdir -a -i '{image}' ::").decode("latin-1")


def mtype(image, name):
    return subprocess.run(["mtype", "-i", image, "::" + name], capture_output=True, env=harness.ENV).stdout


def attributes(image, name):
    """The attribute letters mattrib shows for a file, e.g. 'ASR'."""
    line = sh(f"mattrib -i '{image}' '::{name}'").decode("latin-1")
    return "".join(sorted(c for c in line.split(":")[0] if c in "ASRH"))


class InstallFloppy(TempDirTest):
    def setUp(self):
        super().setUp()
        self.img = mkfs(self.path("fl.img"), 1440)
        self.original0 = read(self.img, 0, 512)
        self.app = harness.sample_app()
        self.app.write(self.path("DEMO.QVB"))

    def install(self, *extra, app=None):
        return run([app or self.path("DEMO.QVB"), self.img] + list(extra))

    def test_install_writes_file_boot_sector_and_saved_sector(self):
        out, err, status = self.install()
        self.assertEqual((err, status), ("", 0), out)
        content = expected_boot_image(self.app)
        # The file lies at image_start_sector and holds the loader's second
        # sector, the header and the sections, each padded to a sector.
        self.assertEqual(mtype(self.img, "DEMO.QVA"), content)
        sector0 = read(self.img, 0, 512)
        start = struct.unpack_from("<I", sector0, 480)[0]
        self.assertEqual(read(self.img, start * 512, len(content)), content)
        self.assertEqual(out, PROGRESS.format(dots="." * self.app.present_sections(), sector=start))
        self.assertEqual(attributes(self.img, "DEMO.QVA"), "ARS")
        self.assertEqual(attributes(self.img, "BOOTSECT.QVT"), "ARS")
        self.assertEqual(mtype(self.img, "BOOTSECT.QVT"), self.original0)
        # Loader bytes at 0..10, 90..479 and 510..511, the volume's at 11..89.
        loader = loader_bytes()
        self.assertEqual(sector0[:11], loader[:11])
        self.assertEqual(sector0[11:90], self.original0[11:90])
        self.assertEqual(sector0[90:480], loader[90:480])
        self.assertEqual(sector0[510:512], b"\x55\xAA")
        seg, sectors, drive, head, data_seg, code_seg = struct.unpack_from("<HHBBHH", sector0, 484)
        self.assertEqual((seg, sectors, drive, head), (self.app.disk_buffer.address // 16,
                                                         self.app.disk_buffer.mem_size // 512, 0xFF, 0))
        self.assertEqual((data_seg, code_seg), (self.app.boot_data.address // 16, self.app.boot_code.address // 16))
        header_entry = bytearray(self.app.entry_bytes(self.app.header_index))
        header_entry[0] &= ~0x20
        self.assertEqual(sector0[494:510], bytes(header_entry))
        ok, report = fsck_clean(self.img)
        self.assertTrue(ok, report)

    def test_bios_ids(self):
        for text, value in (("128", 128), ("0x80", 128), ("0200", 128), ("255", 255), ("0", 0)):
            with self.subTest(text=text):
                out, _, status = self.install(text)
                self.assertEqual(status, 0, out)
                self.assertEqual(read(self.img, 488, 1)[0], value)
        # Anything but a whole number from 0 to 255 is bad usage, refused
        # before the target is touched.
        before = read(self.img)
        for text in ("abc", "-1", "300", "12x", ""):
            with self.subTest(text=text):
                # "--" lets "-1" through as an argument rather than an option.
                self.assertEqual(run([self.path("DEMO.QVB"), self.img, "--", text]),
                                 ("", f"vorlaken: invalid BIOS_ID '{text}': give a BIOS drive number from 0 to 255"
                                      " (such as 0, 128 or 0x80)\n" + SHORT_USAGE, 2))
        self.assertEqual(read(self.img), before)

    def test_second_install_keeps_saved_sector_and_remove_restores_it(self):
        self.assertEqual(self.install()[2], 0)
        # A second install under another name replaces the first boot image.
        self.app.write(self.path("OTHER.QVB"))
        self.assertEqual(self.install(app=self.path("OTHER.QVB"))[2], 0)
        self.assertEqual(mtype(self.img, "BOOTSECT.QVT"), self.original0)
        listing = mdir(self.img)
        self.assertIn("OTHER", listing)
        self.assertNotIn("DEMO", listing)
        # It says what it restored and what it deleted; a second time, that
        # there was nothing left to do.
        for said in (f"{self.img}: boot sector restored from BOOTSECT.QVT\n{self.img}: OTHER.QVA deleted\n",
                     f"{self.img}: sector 0 already holds the saved boot sector from BOOTSECT.QVT; nothing to do\n"):
            self.assertEqual(run(["/remove", self.img]), (said, "", 0))
            self.assertEqual(read(self.img, 0, 512), self.original0)
            self.assertNotIn("QVA", mdir(self.img))
            self.assertEqual(attributes(self.img, "BOOTSECT.QVT"), "ARS")
        ok, report = fsck_clean(self.img)
        self.assertTrue(ok, report)

    def test_final_names(self):
        for name, final in (("longappname.qvb", "LONGAPPNAME.QVA"), ("my.app.qvb", "MY.APP.QVA")):
            with self.subTest(name=name):
                self.app.write(self.path(name))
                out, _, status = self.install(app=self.path(name))
                self.assertEqual(status, 0, out)
                self.assertEqual(mtype(self.img, final), expected_boot_image(self.app))
                self.assertIn(final, mdir(self.img))
                ok, report = fsck_clean(self.img)
                self.assertTrue(ok, report)

    def test_hidden_images_and_directories_are_left_alone(self):
        sh(f"mmd -i '{self.img}' ::KEEP.QVA")
        host = self.path("old.qva")
        with open(host, "wb") as f:
            f.write(b"old")
        for name in ("HIDDEN", "PLAIN", "SYSTEM"):
            sh(f"mcopy -i '{self.img}' '{host}' ::{name}.QVA")
        sh(f"mattrib -i '{self.img}' +h ::HIDDEN.QVA")
        sh(f"mattrib -i '{self.img}' +s +r ::SYSTEM.QVA")
        self.assertEqual(self.install()[2], 0)
        listing = mdir(self.img)
        self.assertIn("HIDDEN", listing)
        self.assertIn("KEEP", listing)
        self.assertNotIn("PLAIN", listing)
        self.assertNotIn("SYSTEM", listing)
        self.assertEqual(run(["/remove", self.img])[2], 0)
        listing = mdir(self.img)
        self.assertIn("HIDDEN", listing)
        self.assertIn("KEEP", listing)
        self.assertNotIn("DEMO", listing)

    def test_application_name_without_extension(self):
        # The host keeps its case: "demo" finds demo.qvb as well as DEMO.QVB,
        # and the name on the volume is upper case either way.
        out, _, status = run([self.path("DEMO"), self.img])
        self.assertEqual(status, 0, out)
        self.assertIn("DEMO", mdir(self.img))
        self.app.write(self.path("lower.qvb"))
        out, _, status = run([self.path("lower"), self.img])
        self.assertEqual(status, 0, out)
        self.assertIn("LOWER    QVA", mdir(self.img))

    def test_saved_boot_sector_not_one_sector_is_refused(self):
        # Empty, shorter and longer than a sector: none is ever written back.
        for size in (0, 3, 513):
            with self.subTest(size=size):
                img = mkfs(self.path("fl.img"), 1440)
                host = self.path("short")
                with open(host, "wb") as f:
                    f.write((b"\xEB\x3C\x90" + bytes(600))[:size])
                sh(f"mcopy -i '{img}' '{host}' ::BOOTSECT.QVT")
                before = read(img)
                self.assertEqual(run(["/remove", img]),
                                 ("", f"vorlaken: {img}: BOOTSECT.QVT: saved boot sector file is damaged (not 512 bytes long),"
                                  " boot sector not changed\n", 1))
                self.assertEqual(read(img), before)


class Progress(TempDirTest):
    """A boot image of more than a few MB gets a progress bar on stderr when
    stderr is a terminal, and none otherwise; stdout is the same either way."""

    def test_bar_only_on_a_terminal(self):
        import pty
        import re
        app = harness.sample_app(section_bytes=6 * 1024 * 1024)
        app.write(self.path("BIG.QVB"))
        img = mkfs(self.path("big.img"), 20000)
        fresh = read(img)
        out, err, status = run([self.path("BIG.QVB"), img])
        self.assertEqual((err, status), ("", 0), out)
        start = struct.unpack_from("<I", read(img, 0, 512), 480)[0]
        self.assertEqual(out, PROGRESS.format(dots="." * app.present_sections(), sector=start))

        with open(img, "wb") as f:
            f.write(fresh)
        controller, terminal = pty.openpty()
        p = subprocess.run([harness.PROGRAM, self.path("BIG.QVB"), img], stdout=subprocess.PIPE, stderr=terminal,
                           env=harness.ENV, timeout=120)
        os.close(terminal)
        bar = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            bar += chunk
        os.close(controller)
        self.assertEqual((p.returncode, p.stdout.decode()), (0, out))
        # A line of its own, redrawn in place, ended when the copy is done
        # (the terminal turns each line feed into CR LF).
        self.assertRegex(bar.decode(), r"^\r\n\r\[\.{30}\] 0\.0 of 6\.0 MiB\x1b\[K"
                                       r"(\r\[[#.]{30}\] \d+\.\d of 6\.0 MiB, \d+\.\d MiB/s\x1b\[K)*"
                                       r"\r\[#{30}\] 6\.0 of 6\.0 MiB, \d+\.\d MiB/s\x1b\[K\r\n$")


class Partitions(TempDirTest):
    """FAT16 and FAT32 partitions of MBR-partitioned disk images."""

    def make_disk(self, fat, megabytes):
        disk = self.path(f"disk{fat}.img")
        sh(f"truncate -s {megabytes}M '{disk}'")
        sh(f"printf '2048,,{'6' if fat == 16 else 'c'},*\\n' | sfdisk -q '{disk}'")
        sectors = megabytes * 2048 - 2048
        sh(f"mkfs.fat -i 12345678 -F {fat} --offset 2048 -h 2048 '{disk}' {sectors // 2}")
        with open(BOOT_MBR, "rb") as f:
            harness.poke(disk, 0, f.read())  # boot code in the MBR: nothing to warn about
        return disk

    def test_install_and_remove_on_partitions(self):
        app = harness.sample_app()
        app.write(self.path("DEMO.QVB"))
        for fat, size in ((16, 20), (32, 40)):
            with self.subTest(fat=fat):
                disk = self.make_disk(fat, size)
                base = 2048 * 512
                original = read(disk, base, 512)
                mbr = read(disk, 0, 512)
                out, err, status = run([self.path("DEMO.QVB"), disk + "@1"])
                self.assertEqual((err, status), ("", 0), out)
                sector0 = read(disk, base, 512)
                start = struct.unpack_from("<I", sector0, 480)[0]
                content = expected_boot_image(app)
                self.assertEqual(read(disk, start * 512, len(content)), content)  # counted from the disk's start
                self.assertEqual(sector0[11:90], original[11:90])
                self.assertEqual(read(disk, 0, 512), mbr)
                ok, report = fsck_clean(disk, offset=base)
                self.assertTrue(ok, report)
                self.assertEqual(run(["/remove", disk + "@1"])[2], 0)
                self.assertEqual(read(disk, base, 512), original)


if __name__ == "__main__":
    unittest.main()
