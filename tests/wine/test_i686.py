"""The shipped i686 VORLAKEN.EXE runs under Wine: its banner and usage text
and status 1. The other tests here run the same program, or, where 32-bit
Wine cannot run, the x86_64 build; then this test is skipped and its reason
names why."""
import os
import unittest

from winehelp import BANNER, USAGE, WIN32, WINE32_PROBLEM, WineCase, pe_machine

PRODUCT = os.path.join(WIN32, "VORLAKEN.EXE")


@unittest.skipIf(WINE32_PROBLEM, WINE32_PROBLEM)
class Product(WineCase):

    def test_usage(self):
        self.assertEqual(pe_machine(PRODUCT), "i386")
        self.assertEqual(self.wine(PRODUCT), (BANNER + USAGE, "", 1))


if __name__ == "__main__":
    unittest.main()
