"""What ships: the release build on a machine without GoogleTest, the
.deb of the POSIX build with its man page (lintian-clean, with the one
override it ships, installed into a scratch root, its man page's examples
run against the sample it ships), and the .zip of the Windows and DOS
programs.

PosixPackageTest configures the release preset in a fresh build directory
with GoogleTest hidden from the search (CMAKE_DISABLE_FIND_PACKAGE_GTest),
builds it once, and checks `cmake --install`, the .deb that cpack makes of
it and the program in it. WindowsPackageTest runs cpack in build/win32,
which the windows_builds fixture has just built.

CTest passes VORLAKEN (the host build's program), VORLAKEN_WIN32 (the
win32 build directory) and VORLK16 (the DOS program that the DOS tests run).
"""
import gzip
import json
import os
import re
import shutil
import stat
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


def man_page_examples(source):
    """The shell text of each .EX ... .EE block of a man page's source."""
    blocks = re.findall(r"(?ms)^\.EX\n(.*?)^\.EE$", source)
    unescape = [(r"\-", "-"), (r"\(aq", "'"), (r"\en", "\\n"), (r"\~", " "), (r"\e", "\\")]
    out = []
    for block in blocks:
        for escaped, plain in unescape:
            block = block.replace(escaped, plain)
        out.append(block)
    return out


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
        # The man page gzipped, the same bytes on every build (no name or
        # time in the gzip header).
        page = h.read(os.path.join(prefix, "share", "man", "man1", "vorlaken.1.gz"))
        self.assertEqual(gzip.decompress(page), h.read(MAN_PAGE))
        self.assertEqual(page[4:8], bytes(4), "no time stamp in the gzip header")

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
        self.assertRegex(fields["Maintainer"], r"^Vorlaken developers <[^@\s<>]+@[^@\s<>]+\.[a-z]+>$")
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
        self.assertEqual(gzip.decompress(h.read(os.path.join(root, "usr", "share", "man", "man1", "vorlaken.1.gz"))),
                         h.read(MAN_PAGE))
        doc = os.path.join(root, "usr", "share", "doc", "vorlaken")
        copyright = h.read(os.path.join(doc, "copyright")).decode()
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        changelog = gzip.decompress(h.read(os.path.join(doc, "changelog.gz"))).decode()
        self.assertTrue(changelog.startswith(f"vorlaken ({VERSION}) "), changelog)
        sample = h.read(os.path.join(doc, "examples", "SAMPLE.QVB"))
        self.assertEqual(sample[4:10], b"Quva02")
        # The users' README: the usage and every example of README.md's
        # "Using it", nothing of building or testing, and the man page named.
        readme = h.read(os.path.join(doc, "README.md")).decode()
        using = re.search(r"(?ms)^## Using it$(.*?)^## ", h.read(os.path.join(SOURCE, "README.md")).decode()).group(1)
        for line in re.findall(r"(?m)^    \S.*$", using):
            self.assertIn(line, readme)
        for developer in ("scripts/", "ctest", "## Developing", "VORLAKEN.EXE"):
            self.assertNotIn(developer, readme)
        self.assertIn("man vorlaken", readme)
        completion = os.path.join(root, "usr", "share", "bash-completion", "completions", "vorlaken")
        self.assertEqual(run(["bash", "-n", completion]).returncode, 0)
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

    def deb(self):
        run(["cpack", "-G", "DEB", "--config", os.path.join(self.build, "CPackConfig.cmake"), "-B", self.path("pkg")])
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        return self.path(os.path.join("pkg", f"vorlaken_{VERSION}_{arch}.deb"))

    def test_lintian(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/setup.sh installs it)")
        deb = self.deb()
        p = run(["lintian", "--pedantic", "--display-info", "--display-experimental", "--tag-display-limit", "0",
                 deb], check=False)
        # Silent, for whoever runs it: the package's own override covers the
        # one tag it carries on purpose, and covers nothing else (an unused
        # or mismatched override would be a tag of its own).
        self.assertEqual(p.stdout, "", p.stderr)
        self.assertEqual(p.returncode, 0, p.stderr)
        shown = run(["lintian", "--pedantic", "--display-info", "--show-overrides", deb], check=False).stdout
        self.assertEqual(re.findall(r"^O: vorlaken(?: \S+)?: (\S+ .*)$", shown, re.M),
                         ["spelling-error-in-binary unknwon unknown [usr/bin/vorlaken]"], shown)

    def test_installed_package_runs_the_man_page_examples(self):
        # The package installed by dpkg into a scratch root of its own (its
        # libraries are the machine's).
        root = self.path("root")
        os.makedirs(os.path.join(root, "var", "lib", "dpkg", "info"))
        os.makedirs(os.path.join(root, "var", "lib", "dpkg", "updates"))
        open(os.path.join(root, "var", "lib", "dpkg", "status"), "w").close()
        run(["dpkg", f"--root={root}", "--force-depends", "--force-not-root", "--log=/dev/null", "-i", self.deb()])
        installed = run(["dpkg", f"--root={root}", "-L", "vorlaken"]).stdout.split()
        self.assertIn("/usr/bin/vorlaken", installed)
        page = gzip.decompress(h.read(os.path.join(root, "usr", "share", "man", "man1", "vorlaken.1.gz"))).decode()
        examples = man_page_examples(page)
        # Every example that needs no real device and no root runs as
        # written, one after the other in one directory, with the packaged
        # program and sample.
        work = self.path("work")
        os.mkdir(work)
        env = dict(h.ENV, PATH=os.path.join(root, "usr", "bin") + os.pathsep + h.ENV["PATH"])
        ran = []
        for block in examples:
            if "/dev/" in block or "sudo " in block:
                continue
            script = block.replace("/usr/share/doc/vorlaken", os.path.join(root, "usr", "share", "doc", "vorlaken"))
            p = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=work, env=env, capture_output=True,
                               text=True, timeout=300)
            self.assertEqual(p.returncode, 0, f"{block}\n{p.stdout}\n{p.stderr}")
            ran.append(block)
        for needed in ("examples/SAMPLE.QVB .", "vorlaken SAMPLE.QVB fl.img", "vorlaken --mbr SAMPLE.QVB disk.img@1",
                       "vorlaken SAMPLE.QVB gpt.img@1", "vorlaken --info fl.img", "vorlaken --remove fl.img",
                       "cmp a.img b.img"):
            self.assertTrue([b for b in ran if needed in b], needed)
        # The examples used the packaged program.
        self.assertEqual(run(["bash", "-c", "command -v vorlaken"], env=env).stdout.strip(),
                         os.path.join(root, "usr", "bin", "vorlaken"))

    def test_bash_completion(self):
        root = self.path("root")
        run(["dpkg", "-x", self.deb(), root])
        completion = os.path.join(root, "usr", "share", "bash-completion", "completions", "vorlaken")
        # Sourced where the bash-completion package is missing, it says so
        # in one line and defines nothing.
        p = run(["bash", "--norc", "-c", f"source '{completion}'; declare -F _vorlaken; echo sourced"], check=False)
        self.assertEqual(p.stdout, "sourced\n")
        self.assertRegex(p.stderr, r"^vorlaken completion: needs the bash-completion package [^\n]*\n$")

        library = "/usr/share/bash-completion/bash_completion"
        if not os.path.exists(library):
            self.skipTest("the bash-completion package is not installed (scripts/setup.sh installs it)")
        # PATH@ completes the partition numbers of the table on PATH: an MBR
        # disk, a GPT disk with a gap in its numbers, no table, no file.
        h.sh(f"cd '{self.tmp}' && truncate -s 8M mbr.img gpt.img && printf '2048,4096,6\\n,,c\\n' | sfdisk -q mbr.img"
             f" && printf 'label: gpt\\nstart=2048,size=2048\\nstart=8192,size=2048\\n' | sfdisk -q gpt.img"
             f" && sfdisk -q --delete gpt.img 1")
        h.mkfs(self.path("fl.img"), 1440)
        # Block devices are offered where a target goes; loop devices are
        # the ones every machine here has.
        devices = sorted((d for d in os.listdir("/dev") if re.fullmatch(r"loop\d+", d)
                          and stat.S_ISBLK(os.stat("/dev/" + d).st_mode)), key=lambda d: int(d[4:]))
        cases = [
            ("vorlaken --info mbr.img@", "mbr.img@1 mbr.img@2"),
            ("vorlaken SAMPLE.QVB mbr.img@2", "mbr.img@2"),
            ("vorlaken --remove gpt.img@", "gpt.img@2"),
            ("vorlaken --info fl.img@", ""),
            ("vorlaken --info missing.img@", ""),
            ("vorlaken --info /dev/loo", " ".join("/dev/" + d for d in devices)),
            ("vorlaken --in", "--info"),
        ]
        script = [f"source {library}", f"source '{completion}'"]
        for line, _ in cases:
            script.append(f"COMP_LINE='{line}'; read -ra COMP_WORDS <<< \"$COMP_LINE\"; "
                          "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_POINT=${#COMP_LINE}; "
                          "COMPREPLY=(); _vorlaken; sorted=($(printf '%s\\n' \"${COMPREPLY[@]}\" | sort -V)); "
                          "echo \"${sorted[*]}\"")
        p = run(["bash", "--norc", "-c", "\n".join(script)], cwd=self.tmp, check=False)
        self.assertEqual(p.stderr, "")
        self.assertEqual(list(zip([c[0] for c in cases], p.stdout.splitlines())),
                         [(line, replies) for line, replies in cases])

    def test_one_dos_memory_figure(self):
        # What DOS needs free to start the DOS build, said alike wherever
        # it is said.
        figures = {}
        for name in ("README.md", "doc/README.TXT.in", "dos/README.md"):
            text = re.sub(r"\s+", " ", h.read(os.path.join(SOURCE, name)).decode())
            found = re.findall(r"(\d+) Ki?B (?:of (?:free )?(?:conventional )?memory|free)", text)
            self.assertTrue(found, name)
            figures[name] = set(found)
        self.assertEqual(len(set().union(*figures.values())), 1, figures)
        # The figure is what the DOS build needs: its code and the whole
        # 64 KiB data segment, as the map of its link has them, rounded up
        # to KiB; a little more is fine, less is not.
        map_file = os.path.join(os.path.dirname(VORLK16), "vorlk16.dos", "vorlk16.map")
        code = re.search(r"(?m)^\.text\s+0x[0-9a-f]+\s+0x([0-9a-f]+)", h.read(map_file).decode())
        need = -(-(int(code.group(1), 16) + 65536) // 1024)
        figure = int(next(iter(set().union(*figures.values()))))
        self.assertTrue(need <= figure <= need + 4, f"the documents say {figure} KiB, the build needs {need} KiB")

    def test_man_page(self):
        env = dict(h.ENV, LC_ALL="C.UTF-8")
        p = run(["groff", "-man", "-ww", "-Tutf8", MAN_PAGE], env=env)
        self.assertEqual(p.stderr, "", "groff warnings")
        # Plain text on long lines, so that no word is hyphenated.
        text = run(["groff", "-man", "-Tutf8", "-rLL=1000n", "-P-cbou", MAN_PAGE], env=env).stdout
        self.assertIn(f"Vorlaken {VERSION}", text)
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "TARGETS", "EXAMPLES", "JSON OUTPUT",
                        "DIAGNOSTICS", "ENVIRONMENT", "EXIT STATUS", "FILES", "SEE ALSO"):
            self.assertRegex(text, rf"(?m)^{heading}$")
        for needed in ("--remove", "--info", "--json", "--dry-run", "--mbr", "--yes", "--quiet", "--help", "--version",
                       "disk.img@1", "/dev/sdX@1", "fl.img", "BOOTSECT.QVT", "NAME.QVA", "SIGINT",
                       "mkfs.fat(8)", "fsck.fat(8)", "sfdisk(8)", "mtools(1)"):
            self.assertIn(needed, text)
        statuses = re.search(r"(?ms)^EXIT STATUS$(.*?)^\S", text).group(1)
        self.assertEqual(re.findall(r"(?m)^ {7}(\d+(?:, \d+)*)(?= {2,}|$)", statuses),
                         ["0", "1", "2", "130, 143, 129"])
        # Every member of --info --json is described, for a volume and for a
        # partition with its MBR.
        json_section = re.search(r"(?ms)^JSON OUTPUT$(.*?)^\S", text).group(1)
        h.sample_app().write(os.path.join(self.tmp, "demo.qvb"))
        disk = os.path.join(self.tmp, "disk.img")
        h.sh(f"truncate -s 8M '{disk}' && printf '2048,,6,*\\n' | sfdisk -q '{disk}' && "
             f"mkfs.fat -F 16 -s 1 --offset 2048 -h 2048 '{disk}' 3072")
        self.assertEqual(h.run([os.path.join(self.tmp, "demo.qvb"), disk + "@1"])[2], 0)
        for target in (disk + "@1", os.path.join(self.tmp, "missing.img")):
            answer = json.loads(h.run(["--info", "--json", target])[0])
            for member in answer:
                self.assertRegex(json_section, rf"(?m)^ {{7}}(\S+, )*{member}\b", member)
            for member in answer.get("sections", [{}])[0]:
                self.assertIn(member, json_section)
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
            # One folder at the top, named after the zip.
            folder = f"vorlaken-{VERSION}-win32/"
            self.assertEqual(sorted(n for n in z.namelist() if not n.endswith("/")),
                             [folder + "README.TXT", folder + "VORLAKEN.EXE", folder + "VORLK16.EXE"])
            files = {name[len(folder):]: z.read(name) for name in z.namelist() if not name.endswith("/")}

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
        for needed in ("VORLAKEN.EXE", "VORLK16.EXE", "/remove", "BOOTSECT.QVT", "ERRORLEVEL",
                       "Target is in use by another program: E:"):
            self.assertIn(needed, text)
        self.assertIn("Vorlaken [/y] AppName[.qvb] Drive: [BIOS_ID [Loader]]", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
