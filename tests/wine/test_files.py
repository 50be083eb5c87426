"""The Windows file services on the target drive against Wine's Windows API,
through tfile_probe, with drive Q mapped to a directory."""
import os
import re
import unittest

from winehelp import WineCase, tool

# DOS attribute bits.
RO, HIDDEN, SYSTEM, DIRECTORY, ARCHIVE = 0x01, 0x02, 0x04, 0x10, 0x20


class FileServices(WineCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = os.path.join(cls.work, "q")
        os.mkdir(cls.root)
        cls.map_drive("q", directory=cls.root)

    def probe(self, *commands):
        out, err, status = self.wine(tool("tfile_probe"), *commands)
        self.assertEqual((err, status), ("", 0))
        return out.split("\r\n")[:-1]

    def names(self):
        return sorted(os.listdir(self.root))

    def test_temporary_names_fit_8_3(self):
        made = self.probe("temp", "Q", "temp", "Q")
        for path in made:
            self.assertRegex(path, r"^Q:\\000[0-9A-F]{1,4}\.TMP$")
        self.assertNotEqual(made[0], made[1])
        # Both exist (empty) under the names given, whatever case Wine uses
        # on the Unix side.
        on_disk = {name.upper(): os.path.getsize(os.path.join(self.root, name)) for name in self.names()}
        for path in made:
            self.assertEqual(on_disk.get(path[3:]), 0, path)
        for path in made:
            self.probe("remove", path)

    def test_temporary_name_on_a_missing_drive(self):
        self.assertEqual(self.probe("temp", "M"), ["failed"])

    def test_search_attribute_mask(self):
        # name, DOS attributes, found under mask 0x05 (read-only and system),
        # found under mask 0x00, found under mask 0x02.
        table = [
            ("PLAIN.QVA", 0, True, True, True),
            ("RO.QVA", RO, True, True, True),
            ("SYS.QVA", SYSTEM, True, False, False),
            ("BOOT.QVA", RO | SYSTEM | ARCHIVE, True, False, False),
            ("HID.QVA", HIDDEN, False, False, True),
            ("HIDSYS.QVA", HIDDEN | SYSTEM, False, False, False),
            ("DIR.QVA", DIRECTORY, False, False, False),
        ]
        commands = []
        for name, attributes, _, _, _ in table:
            if attributes & DIRECTORY:
                os.mkdir(os.path.join(self.root, name))
            else:
                with open(os.path.join(self.root, name), "wb") as f:
                    f.write(name.encode())
                commands += ["attr", "Q:\\" + name, "%x" % attributes]
        for name, _, _, _, _ in table:
            for mask in ("5", "0", "2"):
                commands += ["find", "Q:\\" + name, mask]
        lines = self.probe(*commands)
        found = lines[-3 * len(table):]
        for i, (name, _, under_5, under_0, under_2) in enumerate(table):
            expected = [name if hit else "none" for hit in (under_5, under_0, under_2)]
            self.assertEqual(found[3 * i:3 * i + 3], expected, name)

    def test_wildcard_matches_whole_names_only(self):
        directory = os.path.join(self.work, "p")
        os.mkdir(directory)
        self.map_drive("p", directory=directory)
        try:
            for name in ("LONGNAME.QVAX", "A.QVB", "QVA"):
                open(os.path.join(directory, name), "wb").close()
            os.mkdir(os.path.join(directory, "SUB.QVA"))
            self.assertEqual(self.probe("find", "P:\\*.QVA", "5"), ["none"])
            open(os.path.join(directory, "lower.qva"), "wb").close()
            self.assertEqual(self.probe("find", "P:\\*.QVA", "5"), ["lower.qva"])
        finally:
            self.map_drive("p")

    def test_rename_refuses_an_existing_name(self):
        lines = self.probe("put", "Q:\\OLD.TMP", "new content", "put", "Q:\\FINAL.QVA", "old",
                           "rename", "Q:\\OLD.TMP", "Q:\\FINAL.QVA",
                           "get", "Q:\\FINAL.QVA", "get", "Q:\\OLD.TMP",
                           "attr", "Q:\\FINAL.QVA", "0", "remove", "Q:\\FINAL.QVA",
                           "rename", "Q:\\OLD.TMP", "Q:\\FINAL.QVA", "get", "Q:\\FINAL.QVA",
                           "remove", "Q:\\FINAL.QVA")
        self.assertEqual(lines, ["ok", "ok", "refused", "old", "new content", "ok", "ok", "ok", "new content", "ok"])

    def test_read_only_file_is_deleted_only_after_its_attributes_are_cleared(self):
        lines = self.probe("put", "Q:\\RO.BIN", "x", "attr", "Q:\\RO.BIN", "25", "remove", "Q:\\RO.BIN",
                           "attr", "Q:\\RO.BIN", "0", "remove", "Q:\\RO.BIN", "remove", "Q:\\RO.BIN")
        self.assertEqual(lines, ["ok", "ok", "refused", "ok", "ok", "refused"])
        self.assertNotIn("RO.BIN", self.names())

    def test_extend_by_seeking_past_the_end(self):
        self.assertEqual(self.probe("extend", "Q:\\BIG.BIN", "3000000"), ["ok"])
        with open(os.path.join(self.root, "BIG.BIN"), "rb") as f:
            self.assertEqual(f.read(), bytes(3000000))
        os.remove(os.path.join(self.root, "BIG.BIN"))


if __name__ == "__main__":
    unittest.main()
