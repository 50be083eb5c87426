"""/remove end to end under Wine: drive Q's files live in a directory (q:),
its raw volume is an image file (q::)."""
import os
import subprocess
import tempfile
import unittest

from winehelp import BANNER, PROGRAM, WineCase, tool


def floppy():
    """A fresh 1.44 MB FAT12 volume made by mkfs.fat."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "fl.img")
        subprocess.run(["mkfs.fat", "-i", "12345678", "-C", path, "1440"], check=True, capture_output=True)
        with open(path, "rb") as f:
            return f.read()


VOLUME = floppy()
# The boot sector before the install, and what the install left on sector
# 0: another boot sector with the same BIOS parameter block.
SAVED = VOLUME[:512]
INSTALLED = b"\xeb\x3c\x90LOADER  " + SAVED[11:90] + bytes(420) + b"\x55\xaa"
VOLUME_REST = VOLUME[512:]
assert len(SAVED) == len(INSTALLED) == 512


class Remove(WineCase):

    def setUp(self):
        self.root = os.path.join(self.work, "root-" + self._testMethodName)
        os.mkdir(self.root)
        self.image = os.path.join(self.work, "volume-%s.img" % self._testMethodName)
        with open(self.image, "wb") as f:
            f.write(INSTALLED + VOLUME_REST)
        self.map_drive("q", directory=self.root, device=self.image)

    def tearDown(self):
        self.map_drive("q")

    def put(self, name, content=b"x", attributes=None):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(content)
        if attributes is not None:
            out, err, status = self.wine(tool("tfile_probe"), "attr", "Q:\\" + name, "%x" % attributes)
            self.assertEqual((out, err, status), ("ok\r\n", "", 0))

    def remove(self, *args):
        return self.wine(PROGRAM, *args)

    def volume(self):
        with open(self.image, "rb") as f:
            return f.read()

    def test_saved_boot_sector_goes_back_and_boot_images_go(self):
        self.put("BOOTSECT.QVT", SAVED, 0x25)
        self.put("DEMO.QVA", b"image", 0x25)   # as the install leaves it
        self.put("OLDER.QVA", b"older", 0x20)
        self.put("SYS.QVA", b"system", 0x04)
        self.put("HIDDEN.QVA", b"hidden", 0x02)
        os.mkdir(os.path.join(self.root, "X.QVA"))
        self.put("KEEP.TXT", b"keep")
        self.assertEqual(self.remove("/remove", "q:"), (BANNER, "", 0))
        self.assertEqual(self.volume(), SAVED + VOLUME_REST)
        self.assertEqual(sorted(os.listdir(self.root)), ["BOOTSECT.QVT", "HIDDEN.QVA", "KEEP.TXT", "X.QVA"])
        with open(os.path.join(self.root, "BOOTSECT.QVT"), "rb") as f:
            self.assertEqual(f.read(), SAVED)

        # A second restore writes the same sector again.
        with open(self.image, "r+b") as f:
            f.write(INSTALLED)
        self.assertEqual(self.remove("/RESTORE", "Q"), (BANNER, "", 0))
        self.assertEqual(self.volume(), SAVED + VOLUME_REST)

    def test_without_saved_boot_sector_nothing_changes(self):
        self.put("DEMO.QVA", b"image", 0x25)
        self.assertEqual(self.remove("/remove", "q:"), (BANNER + "no boot code found\r\n", "", 1))
        self.assertEqual(self.volume(), INSTALLED + VOLUME_REST)
        self.assertEqual(os.listdir(self.root), ["DEMO.QVA"])

    def test_without_saved_boot_sector_the_text_is_fixed(self):
        # Sector 0 holds this program's loader (known by its OEM name) and
        # BOOTSECT.QVT is gone; a drive letter that names no drive at all.
        # Both are told by the saved boot sector file alone, before the
        # device is opened.
        loader = b"\xeb\x3c\x90Tarvelo " + SAVED[11:90] + bytes(420) + b"\x55\xaa"
        with open(self.image, "wb") as f:
            f.write(loader + VOLUME_REST)
        self.put("DEMO.QVA", b"image", 0x25)
        for args in (("/remove", "q:"), ("/remove", "j:"), ("/restore", "J:")):
            with self.subTest(args=args):
                self.assertEqual(self.remove(*args), (BANNER + "no boot code found\r\n", "", 1))
                self.assertEqual(self.volume(), loader + VOLUME_REST)
                self.assertEqual(os.listdir(self.root), ["DEMO.QVA"])

    def test_saved_sector_of_another_volume_is_refused(self):
        other = bytearray(SAVED)
        other[19:21] = (2880 * 2).to_bytes(2, "little")  # a volume twice the size
        self.put("BOOTSECT.QVT", bytes(other), 0x25)
        out, err, status = self.remove("/remove", "q:")
        self.assertEqual((out, status), (BANNER + "Saved boot sector file Q:\\BOOTSECT.QVT does not belong to this "
                                         "volume (another volume's or no boot sector), boot sector not changed\r\n", 1))
        self.assertEqual(self.volume(), INSTALLED + VOLUME_REST)

    def test_without_raw_volume_the_device_reports(self):
        self.map_drive("q", directory=self.root)
        self.put("BOOTSECT.QVT", SAVED, 0x25)
        out, err, status = self.remove("/remove", "q:")
        self.assertEqual((out, err, status), (BANNER + "Open target device failed, error code: 2\r\n", "", 1))


if __name__ == "__main__":
    unittest.main()
