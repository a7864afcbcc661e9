"""What the benchmarks that run the real program on the test desktop share."""
import os
import sqlite3
import struct
import time
import zlib


def png_bytes(side):
    """A side x side RGB PNG of noise, stored without compression: about 3 * side^2 bytes."""
    raw = b"".join(b"\x00" + os.urandom(side * 3) for _ in range(side))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def row_count(db, sql="SELECT count(*) FROM ClipItem", params=()):
    """A count from the history file, read beside the program; 0 while it cannot be read."""
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=1)
        try:
            return con.execute(sql, params).fetchone()[0]
        finally:
            con.close()
    except sqlite3.Error:
        return 0


def wait_for(predicate, timeout, interval=0.001):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


class Program:
    """The program started in a fresh home: its history file, its log and its process."""

    def __init__(self, binary):
        import subprocess
        import tempfile
        self.home = tempfile.mkdtemp(prefix="morvane-bench-")
        self.env = dict(os.environ, HOME=self.home, QT_QPA_PLATFORM="xcb")
        for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_CONFIG_HOME", "config")):
            self.env[var] = os.path.join(self.home, sub)
            os.makedirs(self.env[var], exist_ok=True)
        self.db = os.path.join(self.env["XDG_DATA_HOME"], "Morvane", "Morvane.sqlite")
        self.log = os.path.join(self.env["XDG_STATE_HOME"], "Morvane", "morvane.log")
        self.proc = subprocess.Popen([binary], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_launched(self):
        return wait_for(lambda: os.path.exists(self.log) and "App launched" in open(self.log, errors="replace").read(),
                        20, 0.05)
