"""The room check of the Windows build under Wine: the free space comes from
GetDiskFreeSpaceA on drive Q's files (a directory), the old boot images are
counted in its raw volume (an image file)."""
import os
import subprocess
import sys
import unittest

from winehelp import BANNER, PROGRAM, WineCase, tool, windows_path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import mkqvb  # noqa: E402

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
# sysfs reports no free blocks at all: a drive with no room, on any Linux.
NO_ROOM = "/sys/fs"


def sh(command):
    return subprocess.run(command, shell=True, check=True, capture_output=True, env=ENV).stdout


class Room(WineCase):

    def test_free_space_of_a_directory(self):
        directory = os.path.join(self.work, "q")
        os.mkdir(directory)
        self.map_drive("q", directory=directory)
        out, err, status = self.wine(tool("tfile_probe"), "space", "Q", "space", "M")
        self.assertEqual((err, status), ("", 0))
        here, missing = out.split("\r\n")[:2]
        free_clusters, cluster_bytes = (int(x) for x in here.split())
        self.assertEqual(missing, "failed")
        # Other programs write to the same file system meanwhile: the two
        # counts agree to within a small share of it.
        st = os.statvfs(directory)
        self.assertAlmostEqual(free_clusters * cluster_bytes, st.f_bavail * st.f_frsize,
                               delta=st.f_blocks * st.f_frsize // 100)

        self.map_drive("q", directory=NO_ROOM)
        out, err, status = self.wine(tool("tfile_probe"), "space", "Q")
        self.assertEqual(int(out.split()[0]), 0)

    def test_application_larger_than_the_room_changes_nothing(self):
        # The volume holds an old boot image of 4 KiB (counted: it would be
        # deleted) and a hidden one (not counted); the drive's files have no
        # room at all, and the saved boot sector file is missing, so one
        # cluster more is needed for it.
        image = os.path.join(self.work, "fl.img")
        sh(f"mkfs.fat -i 12345678 -C '{image}' 1440")
        blob = os.path.join(self.work, "blob")
        with open(blob, "wb") as f:
            f.write(os.urandom(4096))
        sh(f"mcopy -i '{image}' '{blob}' ::OLD.QVA && mcopy -i '{image}' '{blob}' ::HIDDEN.QVA && "
           f"mattrib -i '{image}' +h ::HIDDEN.QVA")
        app = os.path.join(self.work, "DEMO.QVB")
        mkqvb.write(app, [
            mkqvb.boot_code(0x10000, bytes(700)),
            mkqvb.boot_data(0x20000, bytes(100), mem_size=0x1000),
            mkqvb.header(0x30000),
            mkqvb.disk_buffer(0x80000, 64 * 1024),
            mkqvb.Section(kind=5, address=0x200000, data=bytes(range(256)) * 40),
        ])
        # The boot image file: the loader's second sector, the header block
        # (60 + 5 * 16 bytes) and the three other present sections, each in
        # whole 512-byte clusters; and one for the saved boot sector file.
        needed = 512 + 512 + 1024 + 512 + 10240 + 512
        with open(image, "rb") as f:
            before = f.read()
        self.map_drive("q", directory=NO_ROOM, device=image)
        try:
            out, err, status = self.wine(PROGRAM, "/y", windows_path(app), "q:")
        finally:
            self.map_drive("q")
        self.assertEqual((out, err, status), (
            BANNER + "Not enough space on target drive: %d KB needed, 4 KB free (4 KB of it in old .QVA "
            "files)\r\n" % ((needed + 1023) // 1024), "", 1))
        with open(image, "rb") as f:
            self.assertTrue(f.read() == before, "the volume was changed")


if __name__ == "__main__":
    unittest.main()
