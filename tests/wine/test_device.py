"""The Windows sector device on an image file that Wine maps as the raw
volume of drive Q (q:: in dosdevices), through sector_probe."""
import os
import unittest

from winehelp import WineCase, tool

SECTOR = 512
GIB = 1 << 30


def pattern(number):
    """512 bytes that name their sector."""
    return (b"S%08x." % number) * 51 + b"\x55\xaa"


class SectorDevice(WineCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Sparse: 3 GiB that take almost no room.
        cls.image = os.path.join(cls.work, "volume.img")
        with open(cls.image, "wb") as f:
            f.truncate(3 * GIB)
            for number in (0, 1, 4194303, 4194304, 6291455):
                f.seek(number * SECTOR)
                f.write(pattern(number))
        cls.map_drive("q", device=cls.image)

    def probe(self, *commands):
        return self.wine(tool("sector_probe"), *commands)

    def sector_at(self, number):
        with open(self.image, "rb") as f:
            f.seek(number * SECTOR)
            return f.read(SECTOR)

    def test_reads_every_sector_of_a_volume_beyond_2_gib(self):
        # The last sector below 2 GiB, the first one at 2 GiB (which a 32-bit
        # position cannot reach) and the last one of the volume.
        numbers = [0, 1, 4194303, 4194304, 6291455]
        out, err, status = self.probe("open", "Q", *sum((["read", str(n)] for n in numbers), []), "close")
        self.assertEqual((err, status), ("", 0))
        expected = "".join("%d: %s\r\n" % (n, pattern(n).hex()) for n in numbers)
        self.assertEqual(out, expected)

    def test_opens_again_after_close(self):
        out, err, status = self.probe("open", "Q", "read", "0", "close", "open", "Q", "read", "1", "close")
        self.assertEqual((out, err, status), ("0: %s\r\n1: %s\r\n" % (pattern(0).hex(), pattern(1).hex()), "", 0))

    def test_writes_land_at_their_own_byte_position(self):
        cases = [(2, 0xA1), (4194304, 0xB2), (6291454, 0xC3)]
        before = {n: self.sector_at(n) for n in (1, 3, 4194303, 4194305, 6291455)}
        args = sum((["write", str(n), "%x" % b] for n, b in cases), [])
        out, err, status = self.probe("open", "Q", *args, "close")
        self.assertEqual((out, err, status), ("".join("%d: written\r\n" % n for n, _ in cases), "", 0))
        for number, byte in cases:
            self.assertEqual(self.sector_at(number), bytes([byte]) * SECTOR, number)
        # Neighbours untouched, and nothing wrapped to a lower sector.
        for number, content in before.items():
            self.assertEqual(self.sector_at(number), content, number)
        self.assertEqual(os.path.getsize(self.image), 3 * GIB)

    def test_the_medium_reader_reads_what_was_written(self):
        # A second, unbuffered handle: runs that start and end off the
        # 4 KiB alignment, across 2 GiB, up to the volume's last sector;
        # beyond it the read fails without ending the run.
        cases = [(1, 3), (4194302, 4), (6291448, 8)]
        args = sum((["medium", str(n), str(c)] for n, c in cases), [])
        out, err, status = self.probe("open", "Q", "write", "4194302", "7d", *args, "medium", "6291455", "2", "close")
        self.assertEqual((err, status), ("", 0))
        expected = "".join("medium %d: %s\r\n" % (n, " ".join(self.sector_at(k).hex() for k in range(n, n + c)))
                           for n, c in cases)
        self.assertEqual(out, "4194302: written\r\n" + expected + "medium 6291455: failed\r\n")

    def test_failures_name_the_operation_and_stop(self):
        beyond = "SetFilePointer on target device failed, error code: 27\r\n"  # ERROR_SECTOR_NOT_FOUND
        cases = [
            (["open", "R", "read", "0"], "Open target device failed, error code: 2\r\n"),  # no such drive
            (["open", "Q", "read", "6291456"], beyond),
            (["open", "Q", "write", "6291456", "ee"], beyond),
            # 2^32-1 sectors: far beyond the end, and no wrap to a low sector.
            (["open", "Q", "write", "0xffffffff", "ee"], beyond),
            # 2^23 sectors would be byte position 2^32, which wraps to 0 in 32 bits.
            (["open", "Q", "write", "8388608", "ee"], beyond),
        ]
        for commands, message in cases:
            with self.subTest(commands=commands):
                self.assertEqual(self.probe(*commands), (message, "", 1))
        self.assertEqual(self.sector_at(0), pattern(0))
        self.assertEqual(os.path.getsize(self.image), 3 * GIB)


WARNING = ("Warning: the volume's boot sector gives %d hidden sectors, but the partition starts at sector %d; "
           "using %d\r\n")


class HiddenSectors(WineCase):
    """volume_hidden_sectors of the Windows device: the partition's start
    where Windows tells it (IOCTL_DISK_GET_PARTITION_INFO_EX on the volume),
    else the boot sector's value. Wine gives no partition for an image file,
    so sector_probe_told answers the query from PARTITION_START instead."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.image = os.path.join(cls.work, "volume.img")
        with open(cls.image, "wb") as f:
            f.truncate(1 << 20)
        cls.map_drive("q", device=cls.image)

    def test_without_a_partition_the_boot_sector_stands(self):
        self.assertEqual(self.wine(tool("sector_probe"), "open", "Q", "hidden", "0", "hidden", "63", "close"),
                         ("hidden 0: 0\r\nhidden 63: 63\r\n", "", 0))

    def test_the_partition_start_wins_with_one_warning(self):
        cases = [
            # PARTITION_START, boot sector values asked in turn, output
            ("2048", ["0", "0", "2048"], WARNING % (0, 2048, 2048) + "hidden 0: 2048\r\n" * 2 + "hidden 2048: 2048\r\n"),
            ("2048", ["2048"], "hidden 2048: 2048\r\n"),
            ("63", ["2048", "0"], WARNING % (2048, 63, 63) + "hidden 2048: 63\r\nhidden 0: 63\r\n"),
            ("0", ["63"], WARNING % (63, 0, 0) + "hidden 63: 0\r\n"),
            ("", ["0", "63"], "hidden 0: 0\r\nhidden 63: 63\r\n"),  # Windows cannot tell
        ]
        for start, values, expected in cases:
            with self.subTest(start=start, values=values):
                commands = sum((["hidden", v] for v in values), [])
                self.assertEqual(self.wine(tool("sector_probe_told"), "open", "Q", *commands, "close",
                                           env={"PARTITION_START": start}), (expected, "", 0))


if __name__ == "__main__":
    unittest.main()
