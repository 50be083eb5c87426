"""What ships: the release build on a machine without GoogleTest, the
.deb of the POSIX build with its man page, and the .zip of the Windows and
DOS programs.

PosixPackageTest configures the release preset in a fresh build directory
with GoogleTest hidden from the search (CMAKE_DISABLE_FIND_PACKAGE_GTest),
builds it once, and checks `cmake --install`, the .deb that cpack makes of
it and the program in it. WindowsPackageTest runs cpack in build/win32,
which the windows_builds fixture has just built.

CTest passes VORLAKEN (the host build's program), VORLAKEN_WIN32 (the
win32 build directory) and VORLK16 (the DOS program that the DOS tests run).
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
import harness as h  # noqa: E402

MAN_PAGE = os.path.join(SOURCE, "doc", "vorlaken.1")
WIN32_BUILD = os.environ.get("VORLAKEN_WIN32", os.path.join(SOURCE, "build", "win32"))
VORLK16 = os.environ.get("VORLK16", os.path.join(SOURCE, "build", "host", "VORLK16.EXE"))
# The version the program announces, e.g. "version 3.08" in its banner.
VERSION = re.search(r"version (\S+)", h.BANNER).group(1)


def run(command, cwd=None, check=True, env=None):
    p = subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=env or h.ENV, timeout=900)
    if check and p.returncode != 0:
        raise AssertionError(f"{command} exited with {p.returncode}\n{p.stdout}\n{p.stderr}")
    return p


def elf_sections(path):
    """Names of the ELF file's sections, from readelf."""
    out = run(["readelf", "-S", "-W", path]).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def pe_sections(data):
    """Section names of a PE file and its COFF symbol table offset."""
    coff = u32(data, 0x3C) + 4
    count, symbols, optional_size = u16(data, coff + 2), u32(data, coff + 8), u16(data, coff + 16)
    table = coff + 20 + optional_size
    names = [data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode("latin-1") for i in range(count)]
    return names, symbols


def mz_load_module(data):
    pages, last = u16(data, 4), u16(data, 2)
    end = pages * 512 - ((512 - last) if last else 0)
    return data[u16(data, 8) * 16:end]


def configure(build_dir, *options):
    return run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja", *options], check=False)


class PosixPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorlaken-ship-")
        cls.build = os.path.join(cls.dir, "release")
        cls.configured = run(["cmake", "--preset", "release", "-B", cls.build,
                              "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"], cwd=SOURCE, check=False)
        cls.built = cls.configured
        if cls.configured.returncode == 0:
            cls.built = run(["nice", "cmake", "--build", cls.build, "-j2"], check=False)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.configured.returncode, 0, self.configured.stdout + self.configured.stderr)
        self.assertEqual(self.built.returncode, 0, self.built.stdout + self.built.stderr)
        self.tmp = tempfile.mkdtemp(dir=self.dir)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_googletest_is_needed_only_for_tests(self):
        cache = h.read(os.path.join(self.build, "CMakeCache.txt")).decode()
        self.assertIn("VORLAKEN_TESTS:BOOL=OFF", cache)
        self.assertIn("CMAKE_BUILD_TYPE:STRING=Release", cache)
        self.assertFalse(os.path.exists(os.path.join(self.build, "tests")), "no test directory in a release build")
        # CMake names the hiding variable as unused: nothing looked for GoogleTest.
        self.assertRegex(self.configured.stderr, r"not used by the project:\s+CMAKE_DISABLE_FIND_PACKAGE_GTest")
        # Configure only: without VORLAKEN_TESTS the tests follow GoogleTest;
        # asked for, they need it and say so.
        cases = [
            ((), 0, "GoogleTest not found: tests are off", "VORLAKEN_TESTS:BOOL=OFF"),
            (("-DVORLAKEN_TESTS=ON",), 1, "The tests need GoogleTest", None),
        ]
        for options, status, message, cached in cases:
            with self.subTest(options=options):
                build = self.path("configure-" + str(len(options)))
                p = configure(build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", *options)
                self.assertEqual(p.returncode != 0, status != 0, p.stdout + p.stderr)
                self.assertIn(message, p.stdout + p.stderr)
                if cached:
                    self.assertIn(cached, h.read(os.path.join(build, "CMakeCache.txt")).decode())

    def test_release_program_is_stripped_and_runs(self):
        program = os.path.join(self.build, "vorlaken")
        sections = elf_sections(program)
        self.assertFalse({s for s in sections if s.startswith(".debug") or s == ".symtab"}, sections)
        self.assertEqual(h.run(["--version"], program=program), (h.BANNER, "", 0))

    def test_cmake_install(self):
        prefix = self.path("prefix")
        run(["cmake", "--install", self.build, "--prefix", prefix])
        program = os.path.join(prefix, "bin", "vorlaken")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertEqual(h.read(os.path.join(prefix, "share", "man", "man1", "vorlaken.1")), h.read(MAN_PAGE))

    def test_deb(self):
        run(["cpack", "-G", "DEB", "--config", os.path.join(self.build, "CPackConfig.cmake"),
             "-B", self.path("pkg")])
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        deb = self.path(os.path.join("pkg", f"vorlaken_{VERSION}_{arch}.deb"))
        self.assertTrue(os.path.exists(deb), os.listdir(self.path("pkg")))

        info = run(["dpkg-deb", "-f", deb]).stdout
        fields = dict(re.findall(r"^(\S+): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "vorlaken")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], arch)
        self.assertEqual(fields["Maintainer"], "Vorlaken developers")
        self.assertIn(fields["Section"], ("admin", "utils"))
        self.assertRegex(fields["Depends"], r"^libc6\b")
        self.assertTrue(fields["Description"].strip())
        self.assertIn("\n ", info, "a long description under the summary")
        listing = run(["dpkg-deb", "-c", deb]).stdout
        self.assertNotRegex(listing, r"^\S+ (?!root/root)", "every file belongs to root")

        root = self.path("root")
        run(["dpkg", "-x", deb, root])
        program = os.path.join(root, "usr", "bin", "vorlaken")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertEqual(h.read(os.path.join(root, "usr", "share", "man", "man1", "vorlaken.1")), h.read(MAN_PAGE))
        sections = elf_sections(program)
        self.assertFalse({s for s in sections if s.startswith(".debug") or s == ".symtab"}, sections)

        # The packaged program installs as the host build does: the same
        # boot sector and boot image file on two identical floppies.
        h.sample_app().write(self.path("demo.qvb"))
        images = {}
        for name, exe in (("packaged", program), ("host", h.PROGRAM)):
            image = h.mkfs(self.path(name + ".img"), 1440)
            out, err, status = h.run([self.path("demo.qvb"), image], program=exe)
            self.assertEqual(status, 0, out + err)
            clean, report = h.fsck_clean(image)
            self.assertTrue(clean, report)
            images[name] = (h.read(image, 0, 512), h.sh(f"mtype -i '{image}' ::DEMO.QVA"))
        self.assertEqual(images["packaged"], images["host"])

    def test_man_page(self):
        env = dict(h.ENV, LC_ALL="C.UTF-8")
        p = run(["groff", "-man", "-ww", "-Tutf8", MAN_PAGE], env=env)
        self.assertEqual(p.stderr, "", "groff warnings")
        # Plain text on long lines, so that no word is hyphenated.
        text = run(["groff", "-man", "-Tutf8", "-rLL=1000n", "-P-cbou", MAN_PAGE], env=env).stdout
        self.assertIn(f"Vorlaken {VERSION}", text)
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "TARGETS", "EXAMPLES", "EXIT STATUS",
                        "FILES", "SEE ALSO"):
            self.assertRegex(text, rf"(?m)^{heading}$")
        for needed in ("--remove", "--info", "--json", "--dry-run", "--mbr", "--yes", "--help", "--version",
                       "disk.img@1", "/dev/sdX@1", "fl.img", "BOOTSECT.QVT", "NAME.QVA", "SIGINT",
                       "mkfs.fat(8)", "fsck.fat(8)", "sfdisk(8)", "mtools(1)"):
            self.assertIn(needed, text)
        statuses = re.search(r"(?ms)^EXIT STATUS$(.*?)^\S", text).group(1)
        self.assertEqual(re.findall(r"(?m)^ {7}(\d+(?:, \d+)*)(?= {2,}|$)", statuses),
                         ["0", "1", "2", "130, 143, 129"])
        # Every long option that the program's help names is in the page.
        out, err, _ = h.run(["--help"])
        for option in set(re.findall(r"--[a-z][a-z-]*", out + err)):
            self.assertIn(option, text)


class WindowsPackageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vorlaken-zip-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_zip(self):
        config = os.path.join(WIN32_BUILD, "CPackConfig.cmake")
        self.assertTrue(os.path.exists(config), "the win32 build (fixture windows_builds) comes first")
        run(["cpack", "-G", "ZIP", "--config", config, "-B", self.dir])
        path = os.path.join(self.dir, f"vorlaken-{VERSION}-win32.zip")
        with zipfile.ZipFile(path) as z:
            self.assertEqual(sorted(z.namelist()), ["README.TXT", "VORLAKEN.EXE", "VORLK16.EXE"])
            files = {name: z.read(name) for name in z.namelist()}

        exe, dos = files["VORLAKEN.EXE"], files["VORLK16.EXE"]
        self.assertEqual(exe, h.read(os.path.join(WIN32_BUILD, "VORLAKEN.EXE")))
        self.assertEqual(dos, h.read(os.path.join(WIN32_BUILD, "VORLK16.EXE")))
        # Stripped, and still carrying the DOS program as its DOS part.
        names, symbols = pe_sections(exe)
        self.assertIn(".text", names)
        self.assertFalse([n for n in names if n.startswith(".debug") or n.startswith("/")], names)
        self.assertEqual(symbols, 0, "no COFF symbol table")
        self.assertEqual(mz_load_module(exe), mz_load_module(dos))
        # The DOS program is byte for byte the one the DOS tests run.
        self.assertEqual(dos, h.read(VORLK16), VORLK16)

        readme = files["README.TXT"]
        readme.decode("ascii")
        self.assertTrue(readme.endswith(b"\r\n"))
        self.assertNotRegex(readme, rb"[^\r]\n", "every line ends in CR LF")
        text = readme.decode("ascii")
        self.assertIn(f"Vorlaken {VERSION}", text)
        for needed in ("VORLAKEN.EXE", "VORLK16.EXE", "/remove", "BOOTSECT.QVT", "ERRORLEVEL"):
            self.assertIn(needed, text)
        self.assertIn("Vorlaken [/y] AppName[.qvb] Drive: [BIOS_ID [Loader]]", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
