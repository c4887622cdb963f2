"""What the Python tests share: fixtures made with the standard library,
readers of what was written, and the temporary folder each case works in."""

import contextlib
import ctypes
import math
import os
import pickle
import shutil
import subprocess
import struct
import sys
import tempfile
import threading
import unittest
import zlib

import vorlix


def corpus_dir():
    """The real image corpus (VORLIX_CORPUS_DIR, else the checkout's neighbour)."""
    return os.environ.get("VORLIX_CORPUS_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir, os.pardir, "shared", "corpus")


def require_photo_intake():
    """Skips the calling test class where the photo intake is not built."""
    found = vorlix.features()
    if not found["photo_intake"]:
        raise unittest.SkipTest(f"the photo intake is not built here: {found['photo_intake_missing']}")


def write_png_rows(path, width, height, channels, rows, level=-1):
    """A PNG made with the standard library from its filtered rows (each a
    filter byte of 0 and `channels` 8-bit samples per pixel)."""
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(rows, level)) + chunk(b"IEND", b""))


def write_png(path, width, height, channels, pixel):
    """A PNG whose pixel(x, y) gives a tuple of `channels` 8-bit samples."""
    rows = b"".join(
        b"\0" + bytes(v for x in range(width) for v in pixel(x, y)) for y in range(height))
    write_png_rows(path, width, height, channels, rows)


def photo(x, y):
    return ((x * 37 + y * 11) % 256, (x * y * 7) % 256, (255 - y * 23) % 256)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def bmp_grey_row(path):
    """The first colour sample of each pixel of a one-row 24-bit BMP."""
    with open(path, "rb") as f:
        data = f.read()
    offset, = struct.unpack("<I", data[10:14])
    width, = struct.unpack("<i", data[18:22])
    return [data[offset + 3 * x] for x in range(width)]


def with_orientation(jpeg, orientation, order="<"):
    """`jpeg` with an Exif APP1 segment right after its SOI marker, whose
    first IFD holds a Make entry, then the orientation, in the given byte
    order."""
    tiff = (b"II*\0" if order == "<" else b"MM\0*") + struct.pack(order + "IH", 8, 2)
    tiff += struct.pack(order + "HHI", 0x010F, 2, 4) + b"Cam\0"
    tiff += struct.pack(order + "HHIH", 0x0112, 3, 1, orientation) + b"\0\0" + b"\0\0\0\0"
    body = b"Exif\0\0" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:]


def bmp_pixels(path):
    """(width, height, rows) of a bottom-up 24-bit BMP as the library writes it."""
    with open(path, "rb") as f:
        data = f.read()
    offset, = struct.unpack("<I", data[10:14])
    width, height = struct.unpack("<ii", data[18:26])
    stride = (width * 3 + 3) & ~3
    rows = b"".join(data[offset + y * stride:offset + y * stride + width * 3] for y in range(height))
    return width, height, rows


def psnr(a, b):
    """The PSNR in dB of two 24-bit BMPs: 0 for two sizes, 99 for the same pixels."""
    wa, ha, pa = bmp_pixels(a)
    wb, hb, pb = bmp_pixels(b)
    if (wa, ha) != (wb, hb):
        return 0.0
    error = sum((x - y) ** 2 for x, y in zip(pa, pb)) / len(pa)
    return 99.0 if error == 0 else 10 * math.log10(255 * 255 / error)


class Case(unittest.TestCase):
    def setUp(self):
        vorlix.reset()
        self.dir = tempfile.mkdtemp(prefix="vorlix-py-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.src = os.path.join(self.dir, "in.png")
        write_png(self.src, 40, 20, 3, photo)

    def path(self, name):
        return os.path.join(self.dir, name)

    def race(self, switch_interval, jobs):
        """Runs each (function, args) on a thread of its own, all at once,
        with the interpreter switching threads every switch_interval s."""
        interval = sys.getswitchinterval()
        sys.setswitchinterval(switch_interval)
        self.addCleanup(sys.setswitchinterval, interval)
        threads = [threading.Thread(target=target, args=args) for target, args in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


def written_channels(path):
    """The channel count a written file stores, read from its header."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\x89PNG"):
        return {0: 1, 4: 2, 2: 3, 6: 4}[data[25]]
    if data.startswith(b"BM"):
        bits, = struct.unpack("<H", data[28:30])
        return bits // 8
    if data.startswith(b"\xff\xd8"):
        for marker in (b"\xff\xc0", b"\xff\xc2"):
            at = data.find(marker)
            if at >= 0:
                return data[at + 9]
        raise AssertionError(f"{path}: no frame header")
    return data[16] // 8  # TGA: bits per pixel


def write_flat_png(path, width, height, channels=1):
    """A uniform PNG, made fast enough for photo-sized fixtures."""
    row = b"\0" + bytes([90]) * (width * channels)
    write_png_rows(path, width, height, channels, row * height, level=1)


def readers_of(path, besides=()):
    """The processes, other than those in `besides`, that have `path` open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) in besides:
            continue
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd")):
                found.append(int(pid))
        except OSError:
            pass  # gone, or not ours to look at
    return found


_FEEDER = """
import os, sys, time
sys.path.insert(0, sys.argv[3])
from helpers import readers_of
path = sys.argv[1]
with open(sys.argv[2], "rb") as f:
    data = f.read()
# Open for reading and writing, so that the bytes wait in the FIFO for a
# reader, and close only once another process has it open: closed earlier,
# with no reader, the FIFO would drop them.
fd = os.open(path, os.O_RDWR)
print("ready", flush=True)
os.write(fd, data)
for _ in range(3000):
    if readers_of(path, {os.getpid()}):
        break
    time.sleep(0.01)
os.close(fd)
"""


@contextlib.contextmanager
def fed_fifo(path, source):
    """A FIFO at `path` that gives the bytes of the file `source` to its
    first reader. The feeder is a process of its own: a worker forked from
    this one would otherwise inherit the writing end and never see the end."""
    os.mkfifo(path)
    feeder = subprocess.Popen([sys.executable, "-c", _FEEDER, path, source, os.path.dirname(__file__)],
                              stdout=subprocess.PIPE)
    try:
        assert feeder.stdout.readline() == b"ready\n", "the feeder did not start"
        yield path
    finally:
        feeder.kill()
        feeder.wait()
        feeder.stdout.close()


@contextlib.contextmanager
def fed_pipe(source):
    """A pipe named by /proc/self/fd/N that gives the bytes of the file
    `source`; only this process (and a worker forked from it) holds its
    reading end, and only the writer its writing end."""
    with subprocess.Popen(["cat", source], stdout=subprocess.PIPE) as writer:
        yield f"/proc/self/fd/{writer.stdout.fileno()}"
        writer.kill()


def in_child(call, nobody=False):
    """call() in a forked child, as the user nobody with `nobody` when this
    process is root (so that permissions hold for it), and ("returned",
    what it returned) or ("raised", the repr of what it raised): limits and
    mounts made in the child stay there."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            if nobody and os.geteuid() == 0:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            data = pickle.dumps(("returned", call()))
        except BaseException as e:
            data = pickle.dumps(("raised", repr(e)))
        with os.fdopen(write, "wb") as f:
            f.write(data)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    return pickle.loads(data)


def private_tmpfs(folder, options, read_only=False):
    """In a child process: a tmpfs mounted on `folder` that only this
    process sees (a mount namespace of its own); False where that cannot
    be made (not root, no namespaces)."""
    libc = ctypes.CDLL(None, use_errno=True)
    ms_rdonly, ms_rec, ms_private, clone_newns = 1, 0x4000, 0x40000, 0x20000
    return (libc.unshare(clone_newns) == 0
            and libc.mount(None, b"/", None, ms_rec | ms_private, None) == 0
            and libc.mount(b"tmpfs", os.fsencode(folder), b"tmpfs", ms_rdonly if read_only else 0,
                           options.encode()) == 0)
