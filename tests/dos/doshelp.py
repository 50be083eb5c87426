"""Helpers for the tests of the DOS build: DOSBox-X runs through dosbox.js,
FAT images made with dosfstools and read back with mtools, and the POSIX
build for the files and boot sector to compare with.

Environment (set by CTest): VORLK16 (the DOS program), TAGERR, CALLLOG and
PARTAT (the test tools TAGERR.EXE, CALLLOG.EXE and PARTAT.EXE), VORLAKEN
(the POSIX build)."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "tools"))
import mkqvb  # noqa: E402

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
VORLK16 = os.environ.get("VORLK16", os.path.join(SOURCE, "build", "host", "VORLK16.EXE"))
TAGERR = os.environ.get("TAGERR", os.path.join(SOURCE, "build", "host", "tests", "TAGERR.EXE"))
CALLLOG = os.environ.get("CALLLOG", os.path.join(SOURCE, "build", "host", "tests", "CALLLOG.EXE"))
PARTAT = os.environ.get("PARTAT", os.path.join(SOURCE, "build", "host", "tests", "PARTAT.EXE"))
POSIX = os.environ.get("VORLAKEN", os.path.join(SOURCE, "build", "host", "vorlaken"))

SECTOR = 512
PARTITION_START = 2048  # sectors in front of the partition of a hard-disk image


def node_ready():
    """Installs the emulator package from package-lock.json once; False when
    there is no node to run it."""
    if not shutil.which("node") or not shutil.which("npm"):
        return False
    marker = os.path.join(HERE, "node_modules", "emulators", "package.json")
    lock = os.path.join(HERE, "package-lock.json")
    if not os.path.exists(marker) or os.path.getmtime(marker) < os.path.getmtime(lock):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=HERE, check=True,
                       stdout=subprocess.DEVNULL)
    return True


class Run:
    """One command's outcome under DOS: text with LF line ends."""

    def __init__(self, result):
        self.stdout = None if result["stdout"] is None else result["stdout"].replace("\r\n", "\n")
        self.stderr = None if result["stderr"] is None else result["stderr"].replace("\r\n", "\n")
        self.status = result["status"]

    def __repr__(self):
        return f"Run(status={self.status!r}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def run_dos(version, files, commands, setup=(), read=(), out_dir=None, attempts=3, conf=(), timeout_ms=120000):
    """Runs commands (dicts for dosbox.js, or plain command lines) in one
    DOSBox-X session. files maps DOS file names in C:\\ to host paths; the
    files named in read are copied back into out_dir afterwards; conf holds
    further lines of the emulator's configuration (sections and settings). Returns
    [Run]. The emulator occasionally dies on its own; a session that does
    not come back whole is run again."""
    commands = [c if isinstance(c, dict) else {"line": c} for c in commands]
    job = {
        "version": version,
        "files": [{"path": name, "source": path} for name, path in files.items()],
        "setup": list(setup),
        "commands": commands,
        "read": list(read),
        "conf": list(conf),
        "timeout_ms": timeout_ms,
    }
    if any(c.get("stderr") for c in commands):
        job["files"].append({"path": "TAGERR.EXE", "source": TAGERR})
    work = tempfile.mkdtemp(prefix="dosjob")
    out_dir = out_dir or work
    job_path = os.path.join(work, "job.json")
    with open(job_path, "w") as f:
        json.dump(job, f)
    try:
        failure = ""
        for _ in range(attempts):
            result_path = os.path.join(out_dir, "result.json")
            if os.path.exists(result_path):
                os.unlink(result_path)
            p = subprocess.run(["node", os.path.join(HERE, "dosbox.js"), job_path, out_dir], capture_output=True)
            if p.returncode != 0 or not os.path.exists(result_path):
                failure = p.stderr.decode("latin1")[-1500:]
                continue
            with open(result_path) as f:
                out = json.load(f)
            os.unlink(result_path)
            if not out["finished"] or any(r["status"] is None for r in out["results"]):
                failure = out.get("console", "")[-1500:]
                continue
            missing = set(read) - set(out["read"])
            if missing:
                raise AssertionError(f"files not read back: {sorted(missing)}")
            return [Run(r) for r in out["results"]]
        raise AssertionError("DOSBox-X session failed: " + failure)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def sh(command, cwd=None):
    return subprocess.run(command, shell=True, check=True, capture_output=True, cwd=cwd, env=ENV).stdout


def remove_if_there(path):
    if os.path.exists(path):
        os.unlink(path)


def make_floppy(path):
    remove_if_there(path)
    sh(f"mkfs.fat -C -i 12345678 {path} 1440")


def make_volume(path, kib, fat, extra=""):
    """A FAT volume image without a partition table."""
    remove_if_there(path)
    sh(f"mkfs.fat -C -F {fat} -i 12345678 {extra} {path} {kib}")


def make_disk(path, mib, fat, extra="", hidden=PARTITION_START):
    """A hard-disk image with one active FAT partition from sector 2048,
    whose boot sector gives `hidden` hidden sectors."""
    remove_if_there(path)
    with open(path, "wb") as f:
        f.truncate(mib * 1024 * 1024)
    kind = {16: "6", 32: "c"}[fat]
    sh(f"printf '{PARTITION_START},,{kind},*\\n' | sfdisk -q {path}")
    size_kib = mib * 1024 - PARTITION_START // 2
    sh(f"mkfs.fat --offset {PARTITION_START} -h {hidden} -F {fat} -i 12345678 {extra} {path} {size_kib}")


def volume_offset(image_path):
    """Byte offset of the FAT volume in an image: that of the first partition
    when the image has a partition table."""
    with open(image_path, "rb") as f:
        head = f.read(SECTOR)
    if head[510:512] == b"\x55\xaa" and head[0x1C2] in (0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E):
        return int.from_bytes(head[0x1C6:0x1CA], "little") * SECTOR
    return 0


def mtools_target(image_path):
    offset = volume_offset(image_path)
    return f"{image_path}@@{offset}" if offset else image_path


def sector0(image_path):
    with open(image_path, "rb") as f:
        f.seek(volume_offset(image_path))
        return f.read(SECTOR)


def read_file(image_path, name):
    """A file of the root directory, or None."""
    p = subprocess.run(["mtype", "-i", mtools_target(image_path), "::" + name], capture_output=True, env=ENV)
    return p.stdout if p.returncode == 0 else None


def root_listing(image_path):
    """{NAME.EXT: attribute letters} of the root directory."""
    p = subprocess.run(["mattrib", "-i", mtools_target(image_path), "::*"], capture_output=True, env=ENV)
    out = p.stdout.decode()
    entries = {}
    for line in out.splitlines():
        if "::/" not in line:
            continue
        flags, name = line.split("::/", 1)
        entries[name.strip().upper()] = flags.strip()
    return entries


# What fsck.fat says about a FAT32 volume that DOS's file system has written
# to and whose sector 0 was replaced: DOSBox-X keeps no free-cluster count
# in the FSInfo sector, and the backup boot sector keeps the old boot sector
# (only sector 0 is written). Neither is a fault of the program.
FSCK_EXPECTED = ("There are differences between boot sector and its backup.", "Free cluster summary wrong")


def fsck_problems(image_path):
    """What fsck.fat -n finds wrong with the volume, less FSCK_EXPECTED:
    a list of its complaint lines (empty when the volume is clean)."""
    offset = volume_offset(image_path)
    target = image_path
    if offset:
        target = image_path + ".vol"
        with open(image_path, "rb") as f, open(target, "wb") as out:
            f.seek(offset)
            shutil.copyfileobj(f, out)
    p = subprocess.run(["fsck.fat", "-n", target], capture_output=True, env=ENV)
    if offset:
        os.unlink(target)
    report = p.stdout.decode(errors="replace").splitlines()
    # Complaints start at the left margin; detail lines are indented, and
    # the first and last lines name the tool and sum up.
    complaints = [line for line in report[1:-1] if line and not line[0].isspace()
                  and not line.startswith(("This is mostly harmless", "Leaving filesystem", "Auto-correcting",
                                           "Not automatically fixing"))]
    problems = [line for line in complaints if not line.startswith(FSCK_EXPECTED)]
    if p.returncode != 0 and not complaints:
        problems.append(f"fsck.fat exit status {p.returncode}")
    return problems


def posix_run(args, cwd, stdin=b""):
    p = subprocess.run([POSIX] + list(args), input=stdin, capture_output=True, cwd=cwd, env=ENV)
    return p.returncode, p.stdout.decode("latin1"), p.stderr.decode("latin1")


def posix_target(image_path):
    """The POSIX build's name for the volume of an image."""
    return image_path + "@1" if volume_offset(image_path) else image_path


def sample_app(path, payload_bytes=3000, seed=1):
    """An application image: boot code, boot data, the header, a disk buffer
    and one payload section above 1 MB."""
    rnd = random.Random(seed)
    mkqvb.write(path, [
        mkqvb.boot_code(0x10000, rnd.randbytes(700)),
        mkqvb.boot_data(0x20000, rnd.randbytes(100), mem_size=0x1000),
        mkqvb.header(0x30000),
        mkqvb.disk_buffer(0x80000, 64 * 1024),
        mkqvb.Section(kind=5, address=0x200000, data=rnd.randbytes(payload_bytes)),
    ])
