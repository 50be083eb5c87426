"""One run per drive: while a run holds drive Q (here one that waits at the
question before a hard disk's boot sector is replaced, so it holds the
drive for as long as the test wants), a second run on Q stops at once with
the in-use message and status 1 and writes nothing; other drives stay free,
and the drive is free again once the first run has ended."""
import os
import select
import subprocess
import time
import unittest

from winehelp import BANNER, PROGRAM, PROMPT, WINE, WineCase

IN_USE = "Target is in use by another program: Q:\r\n"
NOT_CHANGED = "Boot sector not changed.\r\n"
# A FAT12 floppy: the boot sector before the install, and what an install
# left on sector 0 (another boot sector with the same parameter block).
from test_restore import SAVED, INSTALLED, VOLUME_REST as REST  # noqa: E402
TIMEOUT = 60


class OneRunPerDrive(WineCase):

    def setUp(self):
        self.root = os.path.join(self.work, "q-" + self._testMethodName)
        os.mkdir(self.root)
        with open(os.path.join(self.root, "BOOTSECT.QVT"), "wb") as f:
            f.write(SAVED)
        self.image = os.path.join(self.work, "q-%s.img" % self._testMethodName)
        with open(self.image, "wb") as f:
            f.write(INSTALLED + REST)
        self.map_drive("q", directory=self.root, device=self.image)

    def tearDown(self):
        self.map_drive("q")

    def start(self, *args):
        process = subprocess.Popen([WINE, PROGRAM] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.env, cwd=self.work)
        # A run left waiting by a failed check must not outlive the test.
        self.addCleanup(self.end, process)
        return process

    @staticmethod
    def end(process):
        if process.poll() is None:
            process.kill()
        process.communicate()

    def finish(self, process, answer=b""):
        out, err = process.communicate(answer, timeout=TIMEOUT)
        return out.decode("latin-1"), err.decode("latin-1"), process.returncode

    def wait_for_question(self, process):
        """Reads the run's output until it asks; it then holds the drive."""
        seen = b""
        deadline = time.monotonic() + TIMEOUT
        expected = (BANNER + PROMPT).encode("latin-1")
        while not seen.endswith(expected):
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no question from the first run: %r" % seen)
            ready, _, _ = select.select([process.stdout], [], [], left)
            if ready:
                chunk = os.read(process.stdout.fileno(), 4096)
                self.assertTrue(chunk, "the first run ended: %r" % seen)
                seen += chunk
        self.assertEqual(seen, expected)

    def volume(self):
        with open(self.image, "rb") as f:
            return f.read()

    def files(self):
        return sorted(os.listdir(self.root))

    def test_two_runs_at_once_one_runs_the_other_is_refused(self):
        for round in range(10):
            runs = [self.start("app", "q:"), self.start("app", "q:")]
            # The one that holds the drive waits for its answer; the other
            # one ends on its own.
            deadline = time.monotonic() + TIMEOUT
            while all(r.poll() is None for r in runs):
                self.assertLess(time.monotonic(), deadline, "round %d: neither run ended" % round)
                time.sleep(0.05)
            refused = next(r for r in runs if r.poll() is not None)
            holder = next(r for r in runs if r is not refused)
            self.assertEqual(self.finish(refused), (BANNER + IN_USE, "", 1), "round %d" % round)
            self.assertIsNone(holder.poll(), "round %d: both runs ended" % round)
            self.assertEqual(self.finish(holder, b"n\r\n"), (BANNER + PROMPT + NOT_CHANGED, "", 1), "round %d" % round)
        self.assertEqual(self.volume(), INSTALLED + REST)
        self.assertEqual(self.files(), ["BOOTSECT.QVT"])

    def test_refused_run_writes_nothing_and_the_drive_is_free_afterwards(self):
        holder = self.start("app", "q:")
        try:
            self.wait_for_question(holder)
            # Without the lock this restore would write sector 0.
            for args in (["/remove", "q:"], ["/y", "/restore", "Q"], ["/y", "app", "q:\\anything"]):
                with self.subTest(args=args):
                    self.assertEqual(self.wine(PROGRAM, *args), (BANNER + IN_USE, "", 1))
            self.assertEqual(self.volume(), INSTALLED + REST)
            self.assertEqual(self.files(), ["BOOTSECT.QVT"])
            # Another drive is not held.
            other = os.path.join(self.work, "r-" + self._testMethodName)
            os.mkdir(other)
            # A plain floppy as its raw volume: nothing saved, nothing to restore.
            plain = os.path.join(self.work, "r-%s.img" % self._testMethodName)
            subprocess.run(["mkfs.fat", "-i", "12345678", "-C", plain, "1440"], check=True, capture_output=True)
            self.map_drive("r", directory=other, device=plain)
            try:
                self.assertEqual(self.wine(PROGRAM, "/remove", "r:"), (BANNER + "no boot code found\r\n", "", 1))
            finally:
                self.map_drive("r")
        finally:
            out = self.finish(holder, b"n\r\n")
        self.assertEqual(out, (NOT_CHANGED, "", 1))
        # The first run has ended: the drive is free again.
        self.assertEqual(self.wine(PROGRAM, "/remove", "q:"), (BANNER, "", 0))
        self.assertEqual(self.volume(), SAVED + REST)


if __name__ == "__main__":
    unittest.main()
