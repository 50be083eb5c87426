"""The product, the i686 VORLAKEN.EXE, checked as a file: a 32-bit PE
console program that needs nothing but KERNEL32 and the C runtime. The x86_64
build, which the tests run only where 32-bit Wine cannot, is checked the
same way when it is there."""
import os
import re
import subprocess
import unittest

from winehelp import WIN32, WIN64, WINE32_PROBLEM

ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll"}


def headers(path, objdump):
    return subprocess.run([objdump, "-p", path], capture_output=True, check=True, text=True).stdout


class ProductFile(unittest.TestCase):

    def check(self, path, objdump, machine_format, magic):
        text = headers(path, objdump)
        self.assertIn("file format " + machine_format, text)
        self.assertRegex(text, r"Magic\s+%s" % magic)
        self.assertRegex(text, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", text)}
        self.assertIn("kernel32.dll", dlls)
        self.assertLessEqual(dlls, ALLOWED_DLLS)
        # Starts with an MZ program whose header points at the PE header.
        with open(path, "rb") as f:
            head = f.read(0x40)
            self.assertEqual(head[:2], b"MZ")
            f.seek(int.from_bytes(head[0x3C:0x40], "little"))
            self.assertEqual(f.read(4), b"PE\0\0")

    def test_i686_product(self):
        self.check(os.path.join(WIN32, "VORLAKEN.EXE"), "i686-w64-mingw32-objdump", "pei-i386", r"010b\s+\(PE32\)")

    def test_x86_64_test_build(self):
        # The same sources, run by the tests under Wine in the product's place.
        if not WINE32_PROBLEM:
            self.skipTest("not built: 32-bit Wine runs here, so the tests run the i686 product")
        self.check(os.path.join(WIN64, "VORLAKEN.EXE"), "x86_64-w64-mingw32-objdump", "pei-x86-64", r"020b\s+\(PE32\+\)")


if __name__ == "__main__":
    unittest.main()
