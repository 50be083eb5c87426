"""The Windows build's command line under Wine: banner and usage, how the
command line is cut into arguments, the count and drive checks, and which
drive letters ask before the boot sector is replaced."""
import os
import shutil
import subprocess
import unittest

from winehelp import BANNER, PROGRAM, PROMPT, USAGE, WineCase, tool, windows_path

LONG = "L" * 260  # one more than the alternate loader's name may have


class SplitCommandLine(WineCase):
    """The argument list as show_args prints it, for exact command lines."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = os.path.join(cls.work, "dir with blank")
        os.mkdir(cls.dir)
        shutil.copy(tool("show_args"), cls.dir)
        cls.exe = windows_path(os.path.join(cls.dir, "show_args.exe"))

    def split(self, tail, head=None):
        """The entries after entry 0 for the line head + tail, with the
        program path quoted at the head unless head says otherwise."""
        head = '"%s"' % self.exe if head is None else head
        out, err, status = self.launch(head + tail, app=self.exe)
        self.assertEqual((err, status), ("", 0))
        lines = out.split("\r\n")
        self.assertEqual(lines[-2], "entry0=" + self.exe)
        self.assertEqual(lines[0], "n=%d" % (len(lines) - 2))
        return [line[1:-1] for line in lines[1:-2]]

    def test_tokens(self):
        cases = [
            (" a  b", ["a", "b"]),
            (' "b c" d', ["b c", "d"]),
            (' e"f g', ['e"f', "g"]),             # a quote inside a token is kept
            (' "h"i', ["h", "i"]),                 # text after a closing quote is a new token
            (' "" j', ["", "j"]),                  # an empty argument
            (' "open to the end', ["open to the end"]),
            (" tab\there", ["tab\there"]),         # only blanks separate
            (" \xe9:", ["\xe9:"]),                 # bytes from 0x80 up arrive unchanged
            (" 1 2 3 4 5 6 7 8 9 10 11", ["1", "2", "3", "4", "5", "6", "7", "8", "9"]),
            ("", []),
            ("   ", []),
        ]
        for tail, expected in cases:
            with self.subTest(tail=tail):
                self.assertEqual(self.split(tail), expected)

    def test_program_path_at_the_head(self):
        # Unquoted with blanks: blotted out as one token.
        self.assertEqual(self.split(" a b", head=self.exe), ["a", "b"])
        # Not the module path byte for byte (other case): split at its blanks.
        self.assertEqual(self.split(" a", head=self.exe.lower()), ["with", "blank\\show_args.exe", "a"])
        # A bare program name is token 0 like any other.
        self.assertEqual(self.split(" a", head="show_args"), ["a"])


class WholeProgram(WineCase):
    """Exact output and exit status of VORLAKEN.EXE for whole command lines.
    The alternate loader's name (argument 4) is echoed when it is too long,
    which shows how the line was cut."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = os.path.join(cls.work, "Program Files")
        os.mkdir(cls.dir)
        shutil.copy(PROGRAM, cls.dir)
        cls.exe = windows_path(os.path.join(cls.dir, "VORLAKEN.EXE"))

    def run_line(self, tail, head=None, stdin=b""):
        head = '"%s"' % self.exe if head is None else head
        return self.launch(head + tail, app=self.exe, stdin=stdin)

    def test_usage(self):
        for tail in ["", " app", " 1 2 3 4 5 6", " 1 2 3 4 5 6 7 8 9 10 11", " app cd", " /y app", " /y /y a:",
                     ' app "a:" 1 2 3 4']:
            with self.subTest(tail=tail):
                self.assertEqual(self.run_line(tail), (BANNER + USAGE, "", 1))

    def test_loader_name_shows_the_split(self):
        refused = BANNER + "Loader file name too long: %s\r\n"
        cases = [
            (" app a: 1 " + LONG, LONG),
            (' app a: 1 "%s"x' % LONG, LONG),          # x is a sixth token, ignored
            (' app a: 1 %s"q more' % LONG, LONG + '"q'),  # quote kept, more ignored
            (" /y app a: 1 " + LONG, LONG),
            (" app a: 1 " + LONG + " /Yes", LONG),
            (' app "a:" 1 "%s"' % (LONG[:-2] + "  "), LONG[:-2] + "  "),
        ]
        for tail, shown in cases:
            with self.subTest(tail=tail[:40]):
                self.assertEqual(self.run_line(tail), (refused % shown, "", 1))
        # The program path unquoted, with blanks, at the head of the line.
        self.assertEqual(self.run_line(" app a: 1 " + LONG, head=self.exe), (refused % LONG, "", 1))

    def test_program_path_too_long(self):
        # The program path has room for 255 characters.
        for length, expected in ((255, USAGE), (256, None)):
            with self.subTest(length=length):
                directory = os.path.join(self.work, "deep%d" % length)
                filler = length - len(windows_path(os.path.join(directory, "VORLAKEN.EXE")))
                directory = os.path.join(directory, "d" * (filler - 100 - 2), "e" * 100)
                os.makedirs(directory)
                program = os.path.join(directory, "VORLAKEN.EXE")
                shutil.copy(PROGRAM, program)
                path = windows_path(program)
                self.assertEqual(len(path), length)
                if expected is None:
                    expected = "Program path too long: %s...\r\n" % path[:255]
                self.assertEqual(self.wine(program, "app"), (BANNER + expected, "", 1))

    def test_application_name_too_long(self):
        name = "d" * 125
        self.assertEqual(self.run_line(" %s a:" % name),
                         (BANNER + "Application file name too long: %s.QVB\r\n" % name.upper(), "", 1))

    def test_which_drives_ask_first(self):
        # No drive is mapped, so a run that does not ask ends at the device.
        no_device = "Open target device failed, error code: 2\r\n"
        refused = PROMPT + "Boot sector not changed.\r\n"
        cases = [
            (b"a:", None), (b"b", None), (b"@", None),
            (b"c:", "asks"), (b"z", "asks"), (b"{:", "asks"), (b"\x7f", "asks"),
            (b"\xe9:", None),  # from 0x80 up the letter compares as less than B
        ]
        for drive, asks in cases:
            with self.subTest(drive=drive):
                line = b'"' + self.exe.encode() + b'" app ' + drive
                expected = BANNER + (refused if asks else no_device)
                self.assertEqual(self.launch(line, app=self.exe, stdin=b"n\r\n"), (expected, "", 1))
        self.assertEqual(self.run_line(" /y app m:", stdin=b"n\r\n"), (BANNER + no_device, "", 1))
        self.assertEqual(self.run_line(" app m:", stdin=b""), (BANNER + refused, "", 1))
        self.assertEqual(self.run_line(" app m:", stdin=b"yes\r\n"), (BANNER + PROMPT + no_device, "", 1))

    def test_restore_without_saved_boot_sector(self):
        # The raw volume is a plain floppy: sector 0 is not the loader's, so
        # there is simply nothing to restore.
        volume = os.path.join(self.work, "plain.img")
        subprocess.run(["mkfs.fat", "-i", "12345678", "-C", volume, "1440"], check=True, capture_output=True)
        self.map_drive("q", directory=self.work, device=volume)
        try:
            self.assertEqual(self.run_line(" /Remove q:"), (BANNER + "no boot code found\r\n", "", 1))
            self.assertEqual(self.run_line(" /y /restore q"), (BANNER + "no boot code found\r\n", "", 1))
        finally:
            self.map_drive("q")


if __name__ == "__main__":
    unittest.main()
