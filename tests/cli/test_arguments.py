"""The command line of the POSIX build: usage text, switches, targets."""
import os
import subprocess
import unittest

import harness
from harness import BANNER, SHORT_USAGE, TempDirTest, mkfs, read, run, sh


class CommandLine(TempDirTest):
    def setUp(self):
        super().setUp()
        self.img = mkfs(self.path("fl.img"), 1440)
        harness.sample_app().write(self.path("DEMO.QVB"))

    def test_help_and_version_go_to_stdout_with_status_0(self):
        help_out, err, status = run(["--help"])
        self.assertEqual((err, status), ("", 0))
        self.assertTrue(help_out.startswith("Usage: vorlaken [OPTION]... APP TARGET [BIOS_ID [LOADER]]\n"), help_out)
        for option in ("--yes", "--quiet", "--dry-run", "--mbr", "--remove", "--info", "--json", "--help", "--version", "--"):
            self.assertIn(option, help_out)
        # Help wins over everything else on the line, and -h is the same.
        for args in (["-h"], ["DEMO.QVB", self.img, "--help"]):
            with self.subTest(args=args):
                self.assertEqual(run(args), (help_out, "", 0))
        self.assertEqual(run(["--version"]), (BANNER, "", 0))

    def test_usage_errors_say_what_is_wrong_on_stderr_with_status_2(self):
        img = self.img
        before = read(img)
        cases = [
            ([], "missing APP and TARGET"),
            (["DEMO.QVB"], "missing TARGET after 'DEMO.QVB'"),
            (["-x", "DEMO.QVB", img], "unknown option '-x'"),
            (["-yes", "DEMO.QVB", img], "unknown option '-yes'"),
            (["--force", "DEMO.QVB", img], "unknown option '--force'"),
            (["DEMO.QVB", img, "128", "LOADER.EXE", "extra"], "too many arguments, starting at 'extra'"),
            (["/remove"], "/remove needs a TARGET"),
            (["/remove", img, "extra"], "/remove takes only TARGET; extra argument 'extra'"),
            (["--remove", img, "128"], "--remove takes only TARGET; extra argument '128'"),
            (["--info"], "--info needs a TARGET"),
            (["--info", img, "extra"], "--info takes only TARGET; extra argument 'extra'"),
            (["--json", img], "--json goes only with --info"),
            (["--remove", "--info", img], "--remove and --info cannot be combined"),
            (["--dry-run", "--remove", img], "--dry-run goes only with an install, not with --remove"),
            (["--mbr", "--info", img], "--mbr goes only with an install, not with --info"),
            (["DEMO.QVB", img, "0x100"], "invalid BIOS_ID '0x100': give a BIOS drive number from 0 to 255"
                                         " (such as 0, 128 or 0x80)"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args, cwd=self.dir), ("", f"vorlaken: {message}\n" + SHORT_USAGE, 2))
        self.assertEqual(read(img), before)

    def test_switches_are_whole_words(self):
        """/y, -y and --yes anywhere before "--" are the yes switch; a path
        that merely begins with /y or - is a path."""
        program_dir = os.path.dirname(os.path.realpath(harness.PROGRAM))
        open(self.path("-x.qvb"), "wb").write(open(self.path("DEMO.QVB"), "rb").read())
        cases = [
            (["/y", "DEMO.QVB", "fl.img"], "DEMO"),
            (["DEMO.QVB", "/Y", "fl.img"], "DEMO"),
            (["DEMO.QVB", "fl.img", "-y"], "DEMO"),
            (["--yes", "DEMO.QVB", "fl.img", "0x80"], "DEMO"),  # warned about: a hard disk's number on a floppy
            (["--", "-x.qvb", "fl.img"], "-X"),
            (["-y", "--", "-x", "fl.img"], "-X"),
        ]
        for args, name in cases:
            with self.subTest(args=args):
                out, err, status = run(args, cwd=self.dir)
                warned = "vorlaken: warning: the loader reads BIOS drive 0x80, a hard disk" if "0x80" in args else ""
                self.assertEqual((err[:len(warned)], status), (warned, 0), out)
                self.assertEqual(err.count("\n"), 1 if warned else 0, err)
                self.assertIn(f"{name:<8} QVA", sh(f"mdir -a -i '{self.img}' ::").decode())
        # An absolute path beginning with /y is looked for as a file.
        self.assertEqual(run(["/yocto/app.qvb", "fl.img"], cwd=self.dir),
                         ("", f"vorlaken: QVB file not found: tried /yocto/app.qvb, {program_dir}/app.qvb\n", 1))
        self.assertEqual(run(["-x.qvb", "fl.img"], cwd=self.dir),
                         ("", "vorlaken: unknown option '-x.qvb'\n" + SHORT_USAGE, 2))


class Targets(TempDirTest):
    def test_refusals_name_what_is_wrong(self):
        disk = self.path("disk.img")
        sh(f"truncate -s 8M '{disk}'")
        sh(f"printf '2048,,6,*\\n' | sfdisk -q '{disk}'")
        cases = [
            ([self.path("nothing.img")], "{}: No such file or directory\n".format(self.path("nothing.img"))),
            ([self.dir], "{} is neither an image file nor a block device\n".format(self.dir)),
            ([disk], "{0}: holds a partition table, not a FAT volume; name a partition as {0}@N\n".format(disk)),
            ([disk + "@5"], "{}@5: partition number must be 1 to 4\n".format(disk)),
            ([disk + "@2"], "{}: partition 2 does not exist\n".format(disk)),
        ]
        for target, message in cases:
            with self.subTest(target=target):
                self.assertEqual(run(["app"] + target), ("", "vorlaken: " + message, 1))

    def test_restore_without_saved_boot_sector(self):
        img = mkfs(self.path("fl.img"), 1440)
        before = open(img, "rb").read()
        for spelling in ("/remove", "/RESTORE"):
            self.assertEqual(run([spelling, img]), ("", f"vorlaken: nothing to remove: no BOOTSECT.QVT on {img}\n", 1))
        self.assertEqual(open(img, "rb").read(), before)


class BlockDevices(TempDirTest):
    """Targets behind loop devices (needs root; skipped where loop devices
    cannot be had)."""

    def attach(self, image):
        p = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.strip())
        device = p.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        return device

    def test_block_device_asks_before_an_install(self):
        img = mkfs(self.path("fl.img"), 1440)
        device = self.attach(img)
        app = harness.sample_app()
        app.write(self.path("DEMO.QVB"))
        before = read(img, 0, 512)
        # Without a terminal to ask on, refused up front, naming -y.
        for answer in (b"y\n", b""):
            with self.subTest(stdin=answer):
                self.assertEqual(run([self.path("DEMO.QVB"), device], stdin=answer),
                                 ("", f"vorlaken: {device} is a block device and there is no terminal to ask before "
                                      "its boot sector is replaced: give -y to replace it without asking\n", 1))
                self.assertEqual(read(img, 0, 512), before)
        # The question names the device, what the kernel says of it and its
        # size, on stderr; a loop device is no removable disk.
        prompt = PROMPT.format(device=device, facts=f"loop device of {img}, not removable, 1.4 MiB")
        for typed, echo in ((b"n\n", ""), (b"\n", ""), (b"\x04", "\n")):
            with self.subTest(typed=typed):
                self.assertEqual(harness.run_tty([self.path("DEMO.QVB"), device], typed),
                                 ("", prompt + echo + "vorlaken: boot sector not changed\n", 1))
                self.assertEqual(read(img, 0, 512), before)
        out, err, status = harness.run_tty([self.path("DEMO.QVB"), device], b"yes\n")
        self.assertEqual((err, status), (prompt, 0), out)
        self.assertTrue(out.startswith("writing boot loader"), out)
        # /y skips the question; a restore never asks.
        out, err, status = run(["/y", self.path("DEMO.QVB"), device])
        self.assertEqual((err, status), ("", 0), out)
        self.assertEqual(run(["-q", "/remove", device]), ("", "", 0))
        self.assertEqual(read(img, 0, 512), before)

    def test_mounted_target_is_refused_before_anything_is_read(self):
        img = self.path("ext.img")
        sh(f"truncate -s 4M '{img}' && mkfs.ext2 -q '{img}'")
        mnt = self.path("mnt")
        os.mkdir(mnt)
        p = subprocess.run(["mount", "-o", "loop", img, mnt], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("cannot mount here: " + p.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", mnt])
        # The loop device that mount attached for it is named too.
        device = subprocess.run(["findmnt", "-n", "-o", "SOURCE", mnt], capture_output=True, text=True).stdout.strip()
        self.assertEqual(run(["app", img]),
                         ("", f"vorlaken: {img} is mounted on {mnt} as {device}: unmount it first\n", 1))
        # --info only reads it: it says what it finds, with a warning first.
        out, err, status = run(["--info", img])
        self.assertEqual(err.splitlines()[0],
                         f"vorlaken: warning: {img} is mounted on {mnt} as {device}: what is shown may be stale")
        self.assertEqual((out.splitlines()[0], status), (f"target: {img}", 1))


PROMPT = ("vorlaken: about to replace the boot sector of {device} ({facts}).\n"
          "This disk is not removable: a system that boots from it will no longer boot.\n"
          "Replace it? [y/N] ")


if __name__ == "__main__":
    unittest.main()
