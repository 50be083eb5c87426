"""VORLAKEN.EXE carries the DOS build as its DOS part: started under DOS it
is the DOS build, started under Windows it is the Windows build, and it
stays a well-formed PE file. Checks the i686 product under DOSBox-X, objdump
and Wine (the x86_64 build, which gets the DOS part by the same step, where
it is built because 32-bit Wine cannot run), and put_dos_part.py itself.

Run by CTest after the Windows builds (fixture windows_builds); exits with
77 (skipped) when there is no node to run the emulator."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import doshelp as d
from test_dos import BANNER_16, BANNER_32, USAGE

sys.path.insert(0, os.path.join(d.SOURCE, "tests", "wine"))
from winehelp import WINE32_PROBLEM  # noqa: E402

WIN32_EXE = os.environ.get("VORLAKEN_WIN32", os.path.join(d.SOURCE, "build", "win32", "VORLAKEN.EXE"))
WIN64_EXE = os.environ.get("VORLAKEN_WIN64", os.path.join(d.SOURCE, "build", "win64", "VORLAKEN.EXE"))
PUT_DOS_PART = os.path.join(d.SOURCE, "dos", "put_dos_part.py")
WINE = os.environ.get("VORLAKEN_WINE", "/usr/lib/wine/wine64")
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def mz_load_module(data):
    """The bytes DOS loads from an MZ file: from the end of its header to the
    end of its image."""
    pages, last = u16(data, 4), u16(data, 2)
    end = pages * 512 - ((512 - last) if last else 0)
    return data[u16(data, 8) * 16:end]


# MZ header fields that start the DOS program: minimum and maximum memory,
# SS, SP, IP, CS (offsets 10 to 23, checksum at 18 excluded).
START_FIELDS = ((10, "min"), (12, "max"), (14, "ss"), (16, "sp"), (20, "ip"), (22, "cs"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DosPartTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(WIN32_EXE):
            self.fail(f"{WIN32_EXE} is missing: the Windows builds (fixture windows_builds) come first")
        # The x86_64 build is made (and an older one kept up to date) only
        # where 32-bit Wine cannot run.
        self.builds = [WIN32_EXE] + ([WIN64_EXE] if WINE32_PROBLEM else [])
        self.dir = tempfile.mkdtemp(prefix="dosexe")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_dos_part_is_the_dos_build(self):
        for exe in self.builds:
            with self.subTest(exe=exe):
                # The DOS build is delivered beside the program as well, and
                # both are byte for byte the VORLK16.EXE these tests run.
                dos = read(os.path.join(os.path.dirname(exe), "VORLK16.EXE"))
                self.assertEqual(dos, read(d.VORLK16))
                data = read(exe)
                self.assertEqual(mz_load_module(data), mz_load_module(dos))
                for offset, field in START_FIELDS:
                    self.assertEqual(u16(data, offset), u16(dos, offset), field)
                self.assertEqual(u16(data, 6), 0, "relocations")
                # The PE part lies wholly inside what DOS takes for the header.
                lfanew = u32(data, 0x3C)
                self.assertEqual(data[lfanew:lfanew + 4], b"PE\0\0")
                self.assertGreater(u16(data, 8) * 16, lfanew)

    def test_i686_file_is_a_well_formed_pe(self):
        data = read(WIN32_EXE)
        p = subprocess.run(["objdump", "-p", WIN32_EXE], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("file format pei-i386", p.stdout)
        self.assertIn("Magic\t\t\t010b\t(PE32)", p.stdout)
        self.assertIn("DLL Name: KERNEL32.dll", p.stdout)
        # Headers, then each section's raw data in the file, in order; none
        # of them runs into the DOS part behind them.
        lfanew = u32(data, 0x3C)
        coff = lfanew + 4
        count, optional_size = u16(data, coff + 2), u16(data, coff + 16)
        optional = coff + 20
        file_alignment, size_of_headers = u32(data, optional + 36), u32(data, optional + 60)
        section_alignment = u32(data, optional + 32)
        dos_start = u16(data, 8) * 16
        table = optional + optional_size
        self.assertLessEqual(table + 40 * count, size_of_headers)
        end = size_of_headers
        next_rva = -(-size_of_headers // section_alignment) * section_alignment
        for i in range(count):
            entry = table + 40 * i
            virtual_size, rva, raw_size, raw = struct.unpack_from("<IIII", data, entry + 8)
            self.assertEqual(rva, next_rva, f"section {i} follows the one before in memory")
            next_rva = rva + -(-virtual_size // section_alignment) * section_alignment
            if raw_size:
                self.assertEqual(raw % file_alignment, 0)
                self.assertGreaterEqual(raw, end)
                end = raw + raw_size
        self.assertLessEqual(end, dos_start)
        self.assertEqual(u32(data, optional + 56), next_rva, "SizeOfImage")

    def test_product_runs_as_the_dos_build_under_dos(self):
        d.sample_app(self.path("DEMO.QVB"))
        d.make_floppy(self.path("fl.img"))
        posix_img = self.path("posix.img")
        shutil.copyfile(self.path("fl.img"), posix_img)
        status, installed, _ = d.posix_run(["DEMO.QVB", "posix.img"], cwd=self.dir)
        self.assertEqual(status, 0)
        files = {"VORLAKEN.EXE": WIN32_EXE, "DEMO.QVB": self.path("DEMO.QVB"), "fl.img": self.path("fl.img")}
        runs = d.run_dos("7.10", files, ["VORLAKEN.EXE", "VORLAKEN.EXE DEMO A:"],
                         setup=["imgmount a fl.img -t floppy"], read=["fl.img"], out_dir=self.dir)
        self.assertEqual((runs[0].status, runs[0].stdout), (1, BANNER_16 + USAGE))
        self.assertEqual((runs[1].status, runs[1].stdout), (0, BANNER_16 + installed))
        self.assertEqual(d.sector0(self.path("fl.img")), d.sector0(posix_img))
        self.assertEqual(d.read_file(self.path("fl.img"), "DEMO.QVA"), d.read_file(posix_img, "DEMO.QVA"))

    @unittest.skipUnless(os.path.exists(WINE), "Wine is not installed")
    def test_windows_build_with_its_dos_part_runs_under_wine(self):
        exe = WIN64_EXE if WINE32_PROBLEM else WIN32_EXE
        if not os.path.exists(exe):
            self.fail(f"{exe} is missing: the Windows builds (fixture windows_builds) come first")
        prefix = self.path("prefix")
        template = os.path.join(os.path.dirname(exe), "wine-template")
        if os.path.isdir(template):
            shutil.copytree(template, prefix, symlinks=True)
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        self.addCleanup(subprocess.run, [WINESERVER, "-k"], env=env, capture_output=True, timeout=60)
        # Output goes to files: Wine's background services may hold on to
        # pipes long after the program has ended.
        with open(self.path("out.txt"), "wb") as out, open(self.path("err.txt"), "wb") as err:
            p = subprocess.run([WINE, exe], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                               timeout=600)
        stdout = read(self.path("out.txt")).decode("latin1").replace("\r\n", "\n")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(stdout, BANNER_32 + USAGE)


class PutDosPartTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="putdos")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def put(self, exe, dos):
        return subprocess.run([sys.executable, PUT_DOS_PART, exe, dos], capture_output=True, text=True)

    def test_second_run_replaces_the_dos_part(self):
        if not os.path.exists(WIN32_EXE):
            self.skipTest("no i686 build")
        exe = os.path.join(self.dir, "A.EXE")
        shutil.copyfile(WIN32_EXE, exe)
        before = read(exe)
        beside = os.path.join(os.path.dirname(WIN32_EXE), "VORLK16.EXE")
        self.assertEqual(self.put(exe, beside).returncode, 0)
        self.assertEqual(read(exe), before)

    def test_refusals(self):
        exe = os.path.join(self.dir, "A.EXE")
        dos = os.path.join(self.dir, "D.EXE")
        with open(dos, "wb") as f:
            f.write(read(d.VORLK16))
        cases = [
            ("not an MZ file", b"ELF" + bytes(200), None),
            ("no PE header", read(d.VORLK16), None),
            ("relocations", read(WIN32_EXE) if os.path.exists(WIN32_EXE) else None,
             read(d.VORLK16)[:6] + b"\x01\x00" + read(d.VORLK16)[8:]),
        ]
        for why, program, dos_program in cases:
            if program is None:
                continue
            with self.subTest(why=why):
                with open(exe, "wb") as f:
                    f.write(program)
                with open(dos, "wb") as f:
                    f.write(dos_program or read(d.VORLK16))
                p = self.put(exe, dos)
                self.assertEqual(p.returncode, 1)
                self.assertIn(why, p.stderr)
                self.assertEqual(read(exe), program, "a refused file is left as it was")


if __name__ == "__main__":
    if not d.node_ready():
        print("node and npm are needed to run DOSBox-X: the DOS tests are skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
