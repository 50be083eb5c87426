"""Runs the built program and compares what it prints.

Shared by the whole-program tests: the path of the POSIX build comes from
the VORLAKEN environment variable (CTest passes it), images are made with
mkfs.fat and read back with mtools.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

PROGRAM = os.environ.get("VORLAKEN", "vorlaken")
BANNER = "Vorlaken 32-bit boot disk utility, version 3.08 - (c) 2026 Vorlaken developers\n"
SHORT_USAGE = (
    "Usage: vorlaken [-y] [-q] [--dry-run] [--mbr] APP TARGET [BIOS_ID [LOADER]]\n"
    "       vorlaken --remove TARGET\n"
    "       vorlaken --info [--json] TARGET\n"
    "Try 'vorlaken --help' for more information.\n"
)
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def run(args, stdin=b"", cwd=None, program=None):
    """Runs the program; returns (stdout, stderr, exit status) as text."""
    p = subprocess.run([program or PROGRAM] + list(args), input=stdin, capture_output=True, cwd=cwd, env=ENV,
                       timeout=120)
    return p.stdout.decode("latin-1"), p.stderr.decode("latin-1"), p.returncode


def run_tty(args, typed=b"", cwd=None, program=None, env=None):
    """Runs the program with a terminal as stdin, on which typed is typed
    (b"\\x04" for Ctrl-D); stdout and stderr are pipes as in run."""
    import pty
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([program or PROGRAM] + list(args), stdin=slave, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=cwd, env=env or ENV)
        os.close(slave)
        slave = None
        if typed:
            os.write(master, typed)
        out, err = p.communicate(timeout=120)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    return out.decode("latin-1"), err.decode("latin-1"), p.returncode


def sh(command, cwd=None):
    return subprocess.run(command, shell=True, check=True, capture_output=True, cwd=cwd, env=ENV).stdout


def mkfs(path, kib, options=""):
    if os.path.exists(path):
        os.remove(path)
    sh(f"mkfs.fat -i 12345678 {options} -C '{path}' {kib}")
    return path


def read(path, offset=0, count=None):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read() if count is None else f.read(count)


def poke(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def fill_and_free_every_other(img, workdir):
    """Fills what is free with 8 KiB files and deletes every other one, so
    that no free run is longer than 8 KiB."""
    blob = os.path.join(workdir, "blob")
    with open(blob, "wb") as f:
        f.write(os.urandom(8 * 1024))
    names = [f"::F{i:03}.BIN" for i in range(200)]
    for name in names:
        if subprocess.run(["mcopy", "-i", img, blob, name], capture_output=True, env=ENV).returncode:
            break
    subprocess.run(["mdel", "-i", img] + names[::2], capture_output=True, env=ENV)


def fsck_clean(path, offset=None, lost_ok=False):
    """fsck.fat -n on the image: True when it reports nothing but (on FAT32)
    the backup boot sector, which the install does not update; with lost_ok
    also clusters that no file owns (what a stop between an entry's durable
    removal and the freeing of its chain leaves)."""
    target = path
    if offset:
        tmp = path + ".vol"
        with open(path, "rb") as f, open(tmp, "wb") as out:
            f.seek(offset)
            shutil.copyfileobj(f, out)
        target = tmp
    p = subprocess.run(["fsck.fat", "-n", target], capture_output=True, env=ENV)
    text = p.stdout.decode() + p.stderr.decode()
    lines = [l for l in text.splitlines()[1:] if l.strip()]
    noise = ("Checking", "Starting check", "/", "files,", "Boot sector", "  Differences", "  Not automatically",
             "* Copy", "* No", "0x", "1) Copy", "2) ", "3) ", "4) ", "Leaving", "There are differences", "  ")
    problems = [l for l in lines if not l.startswith(noise) and "backup" not in l.lower()]
    if lost_ok:
        lost = [l for l in problems if re.match(r"Reclaimed \d+ unused clusters? \(\d+ bytes\)\.$", l)]
        problems = [l for l in problems if l not in lost]
        # fsck.fat -n exits 1 when it found something to mend.
        return p.returncode in ((0, 1) if lost else (0,)) and not problems, text
    return p.returncode == 0 and not problems, text


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vorlaken-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)


import mkqvb  # noqa: E402  (tests/tools is on the path above)


class App:
    """An application image made with mkqvb, with what the tests check."""

    def __init__(self, sections):
        self.sections = sections
        kinds = [s.kind for s in sections]
        self.header_index = kinds.index(mkqvb.HEADER)
        self.boot_code = sections[kinds.index(mkqvb.BOOT_CODE)]
        self.boot_data = sections[kinds.index(mkqvb.BOOT_DATA)]
        self.disk_buffer = sections[kinds.index(mkqvb.DISK_BUFFER)]
        for i, s in enumerate(sections):
            s.is_header = i == self.header_index

    def write(self, path, **overrides):
        return mkqvb.write(path, self.sections, **overrides)

    def header_block(self):
        return mkqvb.app_header_block(self.sections)

    def entry_bytes(self, index):
        at = mkqvb.APP_HEADER_FIXED + mkqvb.ENTRY_SIZE * index
        return self.header_block()[at:at + mkqvb.ENTRY_SIZE]

    def present_sections(self):
        """Sections written behind the header (the header's own entry is not)."""
        return sum(1 for s in self.sections if s.present and not s.is_header)


def run_failing(program, args, kind, n, count_file):
    """Runs the build over the failing device with the nth transfer of kind
    (READ, WRITE or FLUSH) failing. Returns the process and whether the run
    came that far: the number of transfers differs a little from run to run
    (a directory entry whose time stamp has not changed is not written
    again), so a run may end before its nth one."""
    env = dict(ENV, VORLAKEN_COUNT_FILE=count_file, **{f"VORLAKEN_FAIL_{kind}": str(n)})
    p = subprocess.run([program] + list(args), capture_output=True, env=env)
    with open(count_file) as f:
        done = dict(zip(("READ", "WRITE", "FLUSH"), (int(x) for x in f.read().split())))
    return p, done[kind] >= n


def sample_app(section_bytes=3000, seed=1):
    """Boot code, boot data, the header, a disk buffer and one payload section
    above 1 MB of section_bytes bytes."""
    import random
    rnd = random.Random(seed)
    return App([
        mkqvb.boot_code(0x10000, bytes(rnd.randrange(256) for _ in range(700))),
        mkqvb.boot_data(0x20000, bytes(rnd.randrange(256) for _ in range(100)), mem_size=0x1000),
        mkqvb.header(0x30000),
        mkqvb.disk_buffer(0x80000, 64 * 1024),
        mkqvb.Section(kind=5, address=0x200000, data=rnd.randbytes(section_bytes)),
    ])


def attach_loop(test, path, offset=0):
    """Attaches path as a loop device from byte offset on and detaches it at
    the test's end; skips the test, saying why, where the machine cannot."""
    import shutil as _shutil
    if os.geteuid() != 0 or not _shutil.which("losetup"):
        test.skipTest("loop devices need root and losetup")
    p = subprocess.run(["losetup", "-f", "--show", "--offset", str(offset), path], capture_output=True)
    if p.returncode != 0:
        test.skipTest("this machine cannot attach a loop device: " + p.stderr.decode().strip())
    device = p.stdout.decode().strip()
    test.addCleanup(subprocess.run, ["losetup", "-d", device], capture_output=True)
    return device
