"""Runs the Windows build under Wine for the tests in this directory.

CTest passes VORLAKEN_WIN32 and VORLAKEN_WIN64, the build directories of the
two Windows presets. The tests run the product, the i686 VORLAKEN.EXE of the
win32 preset, with the test tools of that build. Where 32-bit Wine cannot
run (not installed, or a kernel that runs no 32-bit code) they run the same
sources built for x86_64 instead (preset win64), and say so: prepare.py
prints which program is under test ("testing VORLAKEN.EXE (PE i386)"), and
test_i686.py reports the i686 run as skipped with the reason. prepare.py
builds what is needed and a Wine prefix template. Each test class works in
a prefix of its own, copied from the template, with one wineserver kept
running for the whole class. Without Wine the tests skip.
"""
import errno
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

WINE = os.environ.get("VORLAKEN_WINE", "/usr/lib/wine/wine64")
# Debian's 32-bit loader (package wine32:i386); WINE hands i386 programs to it.
WINE32_LOADER = os.environ.get("VORLAKEN_WINE32", "/usr/lib/wine/wine")
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WIN32 = os.environ.get("VORLAKEN_WIN32", os.path.join(SOURCE, "build", "win32"))
WIN64 = os.environ.get("VORLAKEN_WIN64", os.path.join(SOURCE, "build", "win64"))

# PE machine types.
PE_MACHINES = {0x014C: "i386", 0x8664: "x86-64"}


def wine32_problem():
    """None when 32-bit Wine runs programs here, else why it cannot."""
    if not os.path.exists(WINE32_LOADER):
        return "32-bit Wine is not installed (Debian: wine32:i386, see scripts/setup.sh)"
    try:
        p = subprocess.run([WINE32_LOADER, "--version"], capture_output=True, timeout=60)
    except OSError as e:
        if e.errno == errno.ENOEXEC:
            return "32-bit Wine cannot run here: the kernel of this machine runs no 32-bit programs"
        return "32-bit Wine cannot run here: %s" % e
    if p.returncode != 0:
        return "32-bit Wine cannot run here: %s --version ended with status %d" % (WINE32_LOADER, p.returncode)
    return None


WINE32_PROBLEM = wine32_problem()
# The build under test: the product where 32-bit Wine runs, else the x86_64 one.
BUILD = WIN64 if WINE32_PROBLEM else WIN32
PROGRAM = os.path.join(BUILD, "VORLAKEN.EXE")
TOOLS = os.path.join(BUILD, "tests", "wine")
TEMPLATE = os.path.join(BUILD, "wine-template")


def pe_machine(path):
    """The machine type of a PE file ("i386", "x86-64"), as its header says."""
    with open(path, "rb") as f:
        data = f.read(4096)
    lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    if data[lfanew:lfanew + 4] != b"PE\0\0":
        raise ValueError("%s is no PE file" % path)
    machine = struct.unpack_from("<H", data, lfanew + 4)[0]
    return PE_MACHINES.get(machine, "machine %04Xh" % machine)


def under_test():
    """The line that says which program the tests run."""
    line = "testing VORLAKEN.EXE (PE %s)" % pe_machine(PROGRAM)
    if WINE32_PROBLEM:
        line += ", not the i686 product: " + WINE32_PROBLEM
    return line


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
        if not os.path.exists(PROGRAM) or not os.path.exists(tool("launch")):
            raise AssertionError("%s is missing: run prepare.py or the wine_build test first" % PROGRAM)
        if not WINE32_PROBLEM:
            assert pe_machine(PROGRAM) == "i386", PROGRAM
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
