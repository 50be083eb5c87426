"""The hand-over road: with Wine reporting Windows 98 to VORLAKEN.EXE, the
command goes to VORLK16.EXE beside it (here a stand-in that records its
command line and ends with the status it is told), and what Wine does with
the real DOS program."""
import os
import re
import shutil
import unittest

from winehelp import BANNER, BUILD, PROGRAM, USAGE, WINE32_PROBLEM, WineCase, tool, windows_path

APP_CONTENT = b"the application image"


class HandOver(WineCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        out, err, status = cls.wine("reg", "add", "HKCU\\Software\\Wine\\AppDefaults\\VORLAKEN.EXE",
                                    "/v", "Version", "/d", "win98", "/f")
        assert status == 0, (out, err)
        cls.dir = os.path.join(cls.work, "Program Files Long")
        os.mkdir(cls.dir)
        shutil.copy(PROGRAM, cls.dir)
        shutil.copy(tool("record_child"), os.path.join(cls.dir, "VORLK16.EXE"))
        cls.exe = windows_path(os.path.join(cls.dir, "VORLAKEN.EXE"))
        cls.lonely = os.path.join(cls.work, "no child here")
        os.mkdir(cls.lonely)
        shutil.copy(PROGRAM, cls.lonely)
        cls.root = os.path.join(cls.work, "q")
        os.mkdir(cls.root)
        with open(os.path.join(cls.root, "my long app.qvb"), "wb") as f:
            f.write(APP_CONTENT)
        cls.map_drive("q", directory=cls.root)
        cls.record = os.path.join(cls.work, "record.txt")

    def hand_over(self, tail, status=0, exe=None):
        """Runs the line; returns its output and the child's command line
        (None when the child did not run)."""
        if os.path.exists(self.record):
            os.remove(self.record)
        exe = exe or self.exe
        env = {"VORLK16_RECORD": windows_path(self.record), "VORLK16_STATUS": str(status)}
        result = self.launch('"%s"%s' % (exe, tail), app=exe, env=env)
        child_line = None
        if os.path.exists(self.record):
            with open(self.record, "rb") as f:
                lines = f.read().decode("latin-1").split("\n")
            self.assertEqual(len(lines), 2, lines)  # the child ran once
            child_line = lines[0]
        return result, child_line

    def probe(self, *commands):
        out, err, status = self.wine(tool("tfile_probe"), *commands)
        self.assertEqual((err, status), ("", 0))
        return out.split("\r\n")[:-1]

    def test_short_names_and_arguments(self):
        result, line = self.hand_over(' /y "Q:\\my long app.qvb" c: 0x80 ldr.exe', status=7)
        self.assertEqual(result, (BANNER + "stand-in child ran\r\n", "", 7))
        child, app, *rest = line.split(" ")
        self.assertEqual(rest, ["c:", "0x80", "ldr.exe"])  # /y is not passed on
        # The child is found beside the program, through its directory's
        # short form; the application file through its own.
        directory, name = child.rsplit("\\", 1)
        self.assertEqual(name, "VORLK16.EXE")
        self.assertNotEqual(directory, windows_path(self.dir))
        self.assertRegex(directory.rsplit("\\", 1)[1], r"^[^ .]{1,8}(\.[^ .]{1,3})?$")
        self.assertRegex(app, r"^Q:\\[^ .\\]{1,8}\.QVB$")
        self.assertEqual(self.probe("find", directory + "\\VORLAKEN.EXE", "0", "get", app),
                         ["VORLAKEN.EXE", APP_CONTENT.decode()])

    def test_argument_lists(self):
        child = None
        cases = [
            (" /remove q:", 0, "/remove q:"),
            (" /y /remove q:", 0, "/remove q:"),
            (" nosuch.qvb a: 1 2 extra", 255, "nosuch.qvb a: 1 2"),  # a missing file keeps its name
            (" app a: -Y", 3, "app a:"),
            (" app b: 1", 1, "app b: 1"),
            (' "" a:', 0, " a:"),
        ]
        for tail, status, arguments in cases:
            with self.subTest(tail=tail):
                result, line = self.hand_over(tail, status)
                self.assertEqual(result, (BANNER + "stand-in child ran\r\n", "", status))
                head, rest = line.split(" ", 1)
                self.assertEqual(rest, arguments)
                self.assertTrue(head.endswith("\\VORLK16.EXE"), head)
                if child:
                    self.assertEqual(head, child)
                child = head

    def test_argument_errors_are_caught_before_the_hand_over(self):
        for tail in [" app cd", " app", " /y a:"]:
            with self.subTest(tail=tail):
                self.assertEqual(self.hand_over(tail), ((BANNER + USAGE, "", 1), None))

    def test_missing_child(self):
        exe = windows_path(os.path.join(self.lonely, "VORLAKEN.EXE"))
        self.assertEqual(self.hand_over(" app a:", exe=exe),
                         ((BANNER + "unable to execute VORLK16.EXE\r\n"
                                    "please make sure that VORLK16.EXE is on your PATH\r\n", "", 1), None))

    def test_real_dos_program(self):
        # Wine starts a DOS program through winevdm.exe, a 32-bit program
        # (seen with WINEDEBUG=+process: "starting ... as Win16/DOS binary",
        # then C:\windows\syswow64\winevdm.exe). Where 32-bit programs do
        # not run, that start fails, and the hand-over ends as when the
        # child is missing: its message, status 1, the drive untouched.
        if not WINE32_PROBLEM:
            self.skipTest("32-bit Wine runs here: winevdm.exe would take the DOS program, which these tests "
                          "have not seen")
        real = os.path.join(self.work, "real child")
        os.mkdir(real)
        shutil.copy(PROGRAM, real)
        shutil.copy(os.path.join(BUILD, "VORLK16.EXE"), real)
        image = os.path.join(self.work, "a.img")
        with open(image, "wb") as f:
            f.write(bytes(1474560))
        self.map_drive("a", directory=self.root, device=image)
        try:
            exe = windows_path(os.path.join(real, "VORLAKEN.EXE"))
            self.assertEqual(self.hand_over(' "Q:\\my long app.qvb" a:', exe=exe),
                             ((BANNER + "unable to execute VORLK16.EXE\r\n"
                                        "please make sure that VORLK16.EXE is on your PATH\r\n", "", 1), None))
        finally:
            self.map_drive("a")
        with open(image, "rb") as f:
            self.assertTrue(f.read() == bytes(1474560), "the drive was written")


if __name__ == "__main__":
    unittest.main()
