"""The test side of fuse_disk.py: mounts one image as a FUSE file and lets a
test wait for the daemon's events and open its gate.

    with FuseDisk(backing, workdir, gate_after=8 << 20) as disk:   # or hold_write=N
        start the program on disk.path
        disk.wait("held")      # the program's write is held right now
        ... act on the program ...
        disk.open_gate()
    disk.writes                 # write requests served, once unmounted

Events and the gate are FIFOs, so every wait blocks until the daemon speaks:
nothing here polls or sleeps.
"""
import os
import shutil
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's interpreter: python3-fusepy is installed for it, not for others
# that may come first on PATH.
PYTHON = "/usr/bin/python3"


def why_not():
    """Why FUSE disks cannot be served here, or None when they can."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if os.geteuid() != 0:
        return "mounting a FUSE disk for these tests needs root"
    if subprocess.run([PYTHON, "-c", "import fusepy"], capture_output=True).returncode != 0:
        return "python3-fusepy is not installed for /usr/bin/python3"
    return None


class FuseDisk:
    def __init__(self, backing, workdir, name="disk.img", size=None, keep=None, mode="drop", gate_after=None,
                 hold_write=None, offset=None, fsname=None):
        self.mountpoint = os.path.join(workdir, "fuse-mnt")
        self.control = os.path.join(workdir, "fuse-control")
        self.path = os.path.join(self.mountpoint, name)
        self.args = [PYTHON, os.path.join(HERE, "fuse_disk.py"), backing, self.mountpoint, "--name", name,
                     "--control", self.control]
        if size is not None:
            self.args += ["--size", str(size)]
        if keep is not None:
            self.args += ["--keep", str(keep), "--mode", mode]
        if gate_after is not None:
            self.args += ["--gate-after", str(gate_after)]
        if hold_write is not None:
            self.args += ["--hold-write", str(hold_write)]
        if offset is not None:
            self.args += ["--offset", str(offset)]
        if fsname is not None:
            self.args += ["--fsname", fsname]
        self.writes = None
        self.daemon = None

    def __enter__(self):
        os.makedirs(self.mountpoint, exist_ok=True)
        os.makedirs(self.control, exist_ok=True)
        for fifo in ("events", "gate"):
            os.mkfifo(os.path.join(self.control, fifo))
        self.daemon = subprocess.Popen(self.args, stdin=subprocess.DEVNULL)
        threading.Thread(target=self._watch, daemon=True).start()
        # Blocks until the daemon opens its end, which it keeps open.
        self.events = open(os.path.join(self.control, "events"))
        self.wait("ready")
        return self

    def _watch(self):
        """A daemon that ends before it opened the events FIFO tells so, and
        a waiting test fails instead of blocking on the FIFO's open."""
        status = self.daemon.wait()
        try:
            fd = os.open(os.path.join(self.control, "events"), os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # nobody waits
            return
        os.write(fd, b"daemon ended with status %d\n" % status)
        os.close(fd)

    def wait(self, event):
        """Blocks until the daemon tells `event`."""
        line = self.events.readline().strip()
        if line != event:
            raise AssertionError("FUSE disk said %r, not %r" % (line, event))

    def open_gate(self):
        with open(os.path.join(self.control, "gate"), "w") as f:
            f.write("go\n")

    def __exit__(self, *exc):
        if subprocess.run(["umount", self.mountpoint], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", self.mountpoint], capture_output=True)
        self.events.close()
        try:
            self.daemon.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
        try:
            with open(os.path.join(self.control, "writes")) as f:
                self.writes = int(f.read())
        except (OSError, ValueError):
            pass
        shutil.rmtree(self.control, ignore_errors=True)
        return False
