"""Runs the Windows build under Wine for the tests in this directory.

CTest passes VORLAKEN_WIN64 and VORLAKEN_WIN32, the build directories of the
two Windows presets (prepare.py builds them and a Wine prefix template). Each
test class works in a prefix of its own, copied from the template, with one
wineserver kept running for the whole class. Without Wine the tests skip.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

WINE = os.environ.get("VORLAKEN_WINE", "/usr/lib/wine/wine64")
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
WIN64 = os.environ.get("VORLAKEN_WIN64", "")
WIN32 = os.environ.get("VORLAKEN_WIN32", "")
TOOLS = os.path.join(WIN64, "tests", "wine")
TEMPLATE = os.path.join(WIN64, "wine-template")

# The Windows build writes its text streams in text mode: every line feed
# reaches the pipe as CR LF.
BANNER = "Vorlaken 32-bit boot disk utility, version 3.08 - (c) 2026 Vorlaken developers\r\n"
USAGE = (
    "Usage: Vorlaken [/y] AppName[.qvb] Drive: [BIOS_ID [Loader]]\r\n"
    "or     Vorlaken /remove       Drive:\r\n"
    "Parameters:\r\n"
    "   /y         Yes. Replace hard disk boot sectors without asking\r\n"
    "   AppName    Name of application\r\n"
    "   Drive      Logical target drive (A:, B:, C:, etc.)\r\n"
    "   BIOS_ID    BIOS device identification (decimal)\r\n"
    "   Loader     EXE file name of an alternate disk loader\r\n"
    "   /remove    Restore original boot sector\r\n"
    "Example:\r\n"
    "   Vorlaken MyProg A:\r\n"
)
PROMPT = (
    "*** Caution! You have requested to replace the boot sector\r\n"
    "on your hard disk. You will NOT be able to boot your current OS\r\n"
    "from disk once this program has completed.\r\n\r\n"
    "Do you want to continue (Y = Yes, N = No, press N to abort)? "
)


def wine_available():
    return os.path.exists(WINE)


def windows_path(unix_path):
    """The path under Wine's drive Z:, which is the Unix root."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def tool(name):
    return os.path.join(TOOLS, name + ".exe")


def make_prefix(path):
    """A fresh Wine prefix at path (slow: about 8 s)."""
    env = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all")
    subprocess.run([WINE, "wineboot", "--init"], env=env, capture_output=True, timeout=300)
    subprocess.run([WINESERVER, "-w"], env=env, capture_output=True, timeout=300)


class WineCase(unittest.TestCase):
    """A test class with a Wine prefix of its own for all its tests."""

    @classmethod
    def setUpClass(cls):
        if not wine_available():
            raise unittest.SkipTest("Wine is not installed (%s)" % WINE)
        if not os.path.exists(os.path.join(WIN64, "VORLAKEN.EXE")):
            raise AssertionError("the win64 build is missing: run prepare.py or the wine_build test first")
        cls.work = tempfile.mkdtemp(prefix="vorlaken-wine-")
        cls.prefix = os.path.join(cls.work, "prefix")
        if os.path.isdir(TEMPLATE):
            shutil.copytree(TEMPLATE, cls.prefix, symlinks=True)
        else:
            make_prefix(cls.prefix)
        cls.env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG="-all")
        for name in ("LAUNCH_LINE", "LAUNCH_APP", "VORLK16_RECORD", "VORLK16_STATUS"):
            cls.env.pop(name, None)
        subprocess.run([WINESERVER, "-p"], env=cls.env, check=True, timeout=60)
        # The first program in a session starts Wine's own background
        # services, which live as long as the wineserver; they must not
        # inherit the pipes of a test's run, or its output never ends.
        subprocess.run([WINE, tool("launch")], env=cls.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([WINESERVER, "-k"], env=cls.env, capture_output=True, timeout=60)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def map_drive(cls, letter, directory=None, device=None):
        """Maps letter: to a directory (its files) and letter:: to an image
        file (its raw volume)."""
        dosdevices = os.path.join(cls.prefix, "dosdevices")
        for name, target in ((letter + ":", directory), (letter + "::", device)):
            link = os.path.join(dosdevices, name)
            if os.path.lexists(link):
                os.remove(link)
            if target:
                os.symlink(os.path.abspath(target), link)

    @classmethod
    def wine(cls, program, *args, stdin=b"", env=None, cwd=None):
        """Runs program under Wine; returns (stdout, stderr, exit status)."""
        p = subprocess.run([WINE, program] + list(args), input=stdin, capture_output=True,
                           env=dict(cls.env, **(env or {})), cwd=cwd or cls.work, timeout=120)
        return p.stdout.decode("latin-1"), p.stderr.decode("latin-1"), p.returncode

    @classmethod
    def launch(cls, line, app=None, stdin=b"", env=None, cwd=None):
        """Starts a program with exactly this command line (bytes or text)."""
        if isinstance(line, str):
            line = line.encode("latin-1")
        extra = dict(env or {}, LAUNCH_LINE=line.hex())
        if app:
            extra["LAUNCH_APP"] = app
        return cls.wine(tool("launch"), stdin=stdin, env=extra, cwd=cwd)
