"""The Windows build's whole install road under Wine on one FAT volume:
drive Q: is a FUSE file system (fat_drive.py) that keeps its files in a FAT
image through mtools, and Q:: is that same image, so the exe creates,
writes and closes its temporary file, finds its clusters in the FAT it reads
raw, renames, sets attributes and writes sector 0 all on one volume.

Each case runs the POSIX build on a copy of the same fresh image with the
same arguments: the exe's output is the banner and the POSIX build's lines
(in CR LF), its status, root directory and sector 0 the same. After each,
fsck.fat -n finds the volume clean, the POSIX build's --info reads it
without a warning, and an installed volume boots the sample application in
QEMU to its end (status 1: its sections arrived intact). A floppy image is
drive A: (the exe takes A: and B: for floppies), a FAT16 volume drive Q:.
Under this Wine the x86_64 build runs where 32-bit Wine cannot (winehelp.py
says which)."""
import os
import re
import shutil
import subprocess
import sys
import unittest

from winehelp import BANNER, PROGRAM, WineCase, under_test, windows_path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import fusedisk  # noqa: E402
from core_texts import core_wording  # noqa: E402

SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
POSIX = os.environ.get("VORLAKEN", os.path.join(SOURCE, "build", "host", "vorlaken"))
SAMPLE = os.environ.get("VORLAKEN_SAMPLE", os.path.join(SOURCE, "build", "host", "sample", "SAMPLE.QVB"))
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def sh(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, env=ENV).stdout


def floppy(path):
    sh("mkfs.fat", "-C", "-i", "12345678", path, "1440")


def fat16(path):
    sh("mkfs.fat", "-C", "-F", "16", "-i", "12345678", path, "16384")


def root_listing(image):
    """{NAME: attribute letters} of the root directory."""
    out = subprocess.run(["mattrib", "-i", image, "::*"], capture_output=True, env=ENV).stdout.decode()
    return {name.strip().upper(): flags.strip() for flags, _, name in
            (line.partition("::/") for line in out.splitlines() if "::/" in line)}


def sector0(image):
    with open(image, "rb") as f:
        return f.read(512)


class FatDrive:
    """fat_drive.py serving `image` at workdir/fat-mnt while in a with block."""

    def __init__(self, image, workdir):
        self.mountpoint = os.path.join(workdir, "fat-mnt")
        self.control = os.path.join(workdir, "fat-control")
        self.args = [fusedisk.PYTHON, os.path.join(HERE, "fat_drive.py"), image, self.mountpoint, "--control",
                     self.control]
        self.refused = None

    def __enter__(self):
        os.makedirs(self.mountpoint, exist_ok=True)
        shutil.rmtree(self.control, ignore_errors=True)
        os.makedirs(self.control)
        os.mkfifo(os.path.join(self.control, "events"))
        self.daemon = subprocess.Popen(self.args, stdin=subprocess.DEVNULL)
        # Blocks until the daemon is mounted and opens its end; a daemon that
        # fails before that never opens it, and the test's timeout tells.
        with open(os.path.join(self.control, "events")) as events:
            line = events.readline().strip()
        if line != "ready":
            raise AssertionError("fat_drive.py said %r, not 'ready'" % line)
        return self

    def __exit__(self, *exc):
        if subprocess.run(["umount", self.mountpoint], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", self.mountpoint], capture_output=True)
        self.daemon.wait(timeout=60)
        with open(os.path.join(self.control, "refused")) as f:
            self.refused = int(f.read())
        return False


class WholeRoad(WineCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        why = fusedisk.why_not()
        if why:
            raise unittest.SkipTest(why)
        for path in (POSIX, SAMPLE):
            if not os.path.exists(path):
                raise AssertionError("%s is missing: build the host preset first" % path)
        super().setUpClass()
        print("\n" + under_test(), flush=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def on_drive(self, image, letter, *args):
        """Runs VORLAKEN.EXE with letter: served from `image` and letter::
        the image."""
        with FatDrive(image, self.work) as drive:
            self.map_drive(letter, directory=drive.mountpoint, device=image)
            try:
                result = self.wine(PROGRAM, *args, letter + ":")
            finally:
                self.map_drive(letter)
        self.assertEqual(drive.refused, 0, "the FAT drive was asked for what it cannot map")
        return result

    def posix(self, image, *args):
        p = subprocess.run([POSIX] + list(args) + [image], capture_output=True, env=ENV, cwd=self.work)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def check_volume(self, image, installed, hard_disk):
        fsck = subprocess.run(["fsck.fat", "-n", image], capture_output=True, env=ENV)
        self.assertEqual(fsck.returncode, 0, fsck.stdout.decode() + fsck.stderr.decode())
        self.assertNotIn(b"\n  ", fsck.stdout, fsck.stdout.decode())
        if not installed:
            return
        info = subprocess.run([POSIX, "--info", image], capture_output=True, env=ENV)
        # Where the original boot sector is unknown, that is all it says.
        complaints = [line for line in info.stderr.decode().splitlines()
                      if "BOOTSECT.QVT" in root_listing(image) or not line.startswith("vorlaken: warning: no BOOTSECT.QVT")]
        self.assertEqual((info.returncode, complaints), (0, []), info.stdout.decode())
        self.assertNotIn(b"warning", info.stdout.lower())
        out = self.path("debug.txt")
        drive = (["-drive", "file=%s,if=ide,format=raw" % image, "-boot", "c"] if hard_disk else
                 ["-drive", "file=%s,if=floppy,format=raw" % image, "-boot", "a"])
        status = subprocess.run(["timeout", "120", "qemu-system-i386", "-display", "none", "-no-reboot", "-m", "64",
                                 "-debugcon", "file:" + out, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
                                + drive, capture_output=True).returncode
        with open(out, "rb") as f:
            self.assertEqual(status, 1, "the boot did not reach the application's end: %r" % f.read())

    def road(self, make, steps, hard_disk=False, prepare=None):
        """Runs each step (the exe's arguments before the drive) on the FAT
        drive and the POSIX build on a copy, one after the other on the same
        two images. An install says what the POSIX build says; /remove says
        no more than the banner."""
        image, twin = self.path("win.img"), self.path("posix.img")
        for path in (image, twin):
            if os.path.exists(path):
                os.unlink(path)
        make(image)
        if prepare:
            prepare(image)
        shutil.copyfile(image, twin)
        shutil.copyfile(SAMPLE, self.path("SAMPLE.QVB"))
        for step in steps:
            if callable(step):
                step(image)
                step(twin)
                continue
            # (arguments, what the exe says first in place of the POSIX
            # build's stderr), or the arguments alone.
            args, lead = step if isinstance(step[0], tuple) else (step, None)
            with self.subTest(args=args):
                # The exe takes A: and B: for floppies, every other letter
                # for a hard disk.
                letter = "q" if hard_disk else "a"
                out, err, status = self.on_drive(image, letter, *[windows_path(self.path(a)) if a.endswith(".QVB")
                                                                  else a for a in args])
                want_status, want_out, want_err = self.posix(twin, *args)
                # The Windows build says on stdout, without the program's
                # name, what the POSIX build says on stderr.
                if lead is None:
                    want_out += "".join(core_wording(line) for line in want_err.splitlines(True)).replace(
                        "vorlaken: ", "")
                else:
                    want_out = lead(want_out) if callable(lead) else lead + want_out
                removing = args[0] == "/remove"
                if removing:
                    want_out = ""
                self.assertEqual((out, err, status),
                                 (BANNER + want_out.replace("\n", "\r\n"), "", want_status))
                self.assertEqual(root_listing(image), root_listing(twin))
                self.assertEqual(sector0(image), sector0(twin))
                self.check_volume(image, want_status == 0 and not removing, hard_disk)

    def test_a_diskette_whose_geometry_is_not_its_formats_is_refused(self):
        # 1440 KiB laid out as 2 heads of 9 sectors: the loader would read it
        # by CHS in the wrong places. Refused before anything is written, in
        # the core's words, where the POSIX build says it in its own.
        def make(image):
            sh("mkfs.fat", "-C", "-g", "2/9", "-i", "12345678", image, "1440")
        before = self.path("before.img")
        text = ("Target drive is a 1440 KiB diskette whose parameter block gives the geometry 2/9 (heads/sectors "
                "per track), but the 1440 KiB format is 2/18: the loader would read the wrong sectors; format it "
                "again, boot sector not changed\n")
        self.road(make, [(("SAMPLE.QVB",), text)], prepare=lambda image: shutil.copyfile(image, before))
        with open(before, "rb") as f, open(self.path("win.img"), "rb") as g:
            self.assertTrue(f.read() == g.read(), "the volume was changed")

    def test_install_reinstall_remove_on_a_floppy(self):
        def old_images(image):
            blob = self.path("old.bin")
            with open(blob, "wb") as f:
                f.write(b"old boot image" * 100)
            sh("mcopy", "-i", image, blob, "::OLD.QVA")
            sh("mattrib", "-i", image, "+r", "+s", "::OLD.QVA")
            sh("mcopy", "-i", image, blob, "::HIDDEN.QVA")
            sh("mattrib", "-i", image, "+h", "::HIDDEN.QVA")
        self.road(floppy, [("SAMPLE.QVB",), ("/y", "SAMPLE.QVB"), ("/remove",)],
                  prepare=old_images)

    def test_install_on_a_fat16_volume(self):
        self.road(fat16, [("/y", "SAMPLE.QVB"), ("/y", "SAMPLE.QVB")], hard_disk=True)

    def test_unknown_original_and_a_full_root(self):
        # The saved boot sector file is gone while sector 0 holds the
        # loader; then the root directory is full but for the old image.
        def lose_saved_sector(image):
            sh("mattrib", "-i", image, "-r", "-s", "::BOOTSECT.QVT")
            sh("mdel", "-i", image, "::BOOTSECT.QVT")

        def fill_root(image):
            blob = self.path("empty.bin")
            open(blob, "wb").close()
            names = len(root_listing(image))
            for i in range(224 - names):
                sh("mcopy", "-i", image, blob, "::E%03d.TXT" % i)
        unknown = ("The original boot sector is unknown: sector 0 already holds the disk loader and "
                   "A:\\BOOTSECT.QVT is missing; installing without it, /remove will not be possible on this drive\n")
        retry = "Retrying with all old .QVA files deleted...\n"
        goes_first = "The old boot image files go first: the drive boots nothing until the install is complete\n"
        self.road(floppy, [("SAMPLE.QVB",), lose_saved_sector, (("SAMPLE.QVB",), unknown), fill_root,
                           (("SAMPLE.QVB",), lambda said: unknown + said.replace(retry, retry + goes_first))])

    def test_leftover_temporary_file(self):
        def leftover(image):
            blob = self.path("tmp.bin")
            with open(blob, "wb") as f:
                f.write(bytes(3000))
            sh("mcopy", "-i", image, blob, "::0001A2B.TMP")
        self.road(floppy, [("SAMPLE.QVB",)], prepare=leftover)

    def test_retry_once_the_old_image_is_deleted(self):
        # Free space only in single clusters between kept files, and an old
        # boot image between them and a file that fills the rest: the boot
        # image (200 clusters) finds a run only where the old one was, once
        # the retry deleted it; or not even there, and the room check stops
        # the run before anything is written. The 24 free clusters make
        # 12 KB: Wine counts free space in units of 4 KB on every drive.
        for old_clusters in (210, 100):
            with self.subTest(old_clusters=old_clusters):
                def layout(image):
                    one, old, rest = self.path("one.bin"), self.path("old.bin"), self.path("rest.bin")
                    with open(one, "wb") as f:
                        f.write(bytes(512))
                    with open(old, "wb") as f:
                        f.write(b"old boot image" * (old_clusters * 512 // 14) + bytes(old_clusters * 512 % 14))
                    for i in range(48):
                        sh("mcopy", "-i", image, one, "::F%02d.BIN" % i)
                    sh("mcopy", "-i", image, old, "::OLD.QVA")
                    free = int(re.search(r"([\d ]+) bytes free", sh("mdir", "-a", "-i", image, "::").decode())
                               .group(1).replace(" ", ""))
                    with open(rest, "wb") as f:
                        f.write(bytes(free))
                    sh("mcopy", "-i", image, rest, "::REST.BIN")
                    for i in range(0, 48, 2):
                        sh("mdel", "-i", image, "::F%02d.BIN" % i)
                self.road(floppy, [("SAMPLE.QVB",)], prepare=layout)

    def test_fragmented_free_space_before_a_run(self):
        # Free space in single clusters between kept files, then one run at
        # the end of the volume large enough for the boot image.
        def fragment(image):
            one = self.path("one.bin")
            with open(one, "wb") as f:
                f.write(bytes(512))
            for i in range(40):
                sh("mcopy", "-i", image, one, "::F%02d.BIN" % i)
            for i in range(0, 40, 2):
                sh("mdel", "-i", image, "::F%02d.BIN" % i)
        self.road(floppy, [("SAMPLE.QVB",)], prepare=fragment)


if __name__ == "__main__":
    unittest.main()
