"""What the benchmarks that run the real program on the test desktop share."""
import os
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import zlib


def png_bytes(side):
    """A side x side RGB PNG of noise, stored without compression: about 3 * side^2 bytes."""
    raw = b"".join(b"\x00" + os.urandom(side * 3) for _ in range(side))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))


def _status_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def rss_mb(pid):
    return _status_mb(pid, "VmRSS")


def peak_rss_mb(pid):
    """The most the process was ever resident with, in MB."""
    return _status_mb(pid, "VmHWM")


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



def on_cpu_ns(pid):
    """The main thread's time on a core so far (the kernel's schedstat, in ns)."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def watch_main_thread(pid, done, timeout):
    """Samples the main thread until done(), and 0.5 s more (what follows is measured too): the
    longest stretch in which it was on a core without a break (a stretch ends at the first
    sample in which it ran less than half the time) and its whole time on a core, in ms, and
    whether done() came. The program's other threads do not count."""
    longest = current = 0.0
    last_wall, last_cpu = time.monotonic_ns(), on_cpu_ns(pid)
    first_cpu = last_cpu
    deadline = time.monotonic() + timeout
    finished_at = None
    while time.monotonic() < deadline:
        time.sleep(0.0005)
        wall, cpu = time.monotonic_ns(), on_cpu_ns(pid)
        if cpu - last_cpu >= (wall - last_wall) / 2:
            current += (wall - last_wall) / 1e6
            longest = max(longest, current)
        else:
            current = 0.0
        last_wall, last_cpu = wall, cpu
        if finished_at is None and done():
            finished_at = time.monotonic()
        if finished_at is not None and time.monotonic() - finished_at > 0.5:
            break
    return longest, (last_cpu - first_cpu) / 1e6, finished_at is not None

def wait_for(predicate, timeout, interval=0.001):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


class Program:
    """The program started in a fresh home: its history file, its log and its process."""

    def __init__(self, binary, prefix="morvane-bench-", max_items=None, history=None):
        """max_items: the history's limit, set before the start; history: a file to start with."""
        import shutil
        import tempfile
        self.home = tempfile.mkdtemp(prefix=prefix)
        self.env = dict(os.environ, HOME=self.home, QT_QPA_PLATFORM="xcb")
        for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_CONFIG_HOME", "config")):
            self.env[var] = os.path.join(self.home, sub)
            os.makedirs(self.env[var], exist_ok=True)
        self.db = os.path.join(self.env["XDG_DATA_HOME"], "Morvane", "Morvane.sqlite")
        self.log = os.path.join(self.env["XDG_STATE_HOME"], "Morvane", "morvane.log")
        if max_items is not None:
            config = os.path.join(self.env["XDG_CONFIG_HOME"], "Morvane")
            os.makedirs(config, exist_ok=True)
            with open(os.path.join(config, "Morvane.conf"), "w") as f:
                f.write(f"[General]\nmaxItems={max_items}\n")
        if history:
            os.makedirs(os.path.dirname(self.db), exist_ok=True)
            shutil.copy(history, self.db)
        self.proc = subprocess.Popen([binary], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_launched(self, timeout=20):
        return wait_for(lambda: os.path.exists(self.log) and "App launched" in open(self.log, errors="replace").read(),
                        timeout, 0.05)


class Pinger:
    """Pings a window all along with a helper that prints each answer's delay (`<helper> ping
    <window>`: _NET_WM_PING, answered on the program's main thread); keeps each delay with the
    time it came."""

    def __init__(self, helper, window):
        self.answers = []
        self.proc = subprocess.Popen([helper, "ping", window], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            self.answers.append((time.monotonic(), float(line)))

    def longest_since(self, start):
        return max((delay for at, delay in self.answers if at >= start), default=float("nan"))

    def worst_between(self, start, end):
        # Each answer tells how long the main thread kept it waiting; the first one after `end`
        # tells of a hold still going on at `end`.
        answers = list(self.answers)
        during = [delay for at, delay in answers if start <= at <= end]
        after = [delay for at, delay in answers if at > end]
        if not after and wait_for(lambda: any(at > end for at, _ in self.answers), 60, 0.05):
            after = [delay for at, delay in self.answers if at > end]
        return max(during + after[:1], default=0.0)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)
        self.thread.join(timeout=5)


def on_test_desktop(script):
    """Without a display, runs the calling script again on a test desktop of its own."""
    if not os.environ.get("DISPLAY"):
        here = os.path.dirname(os.path.abspath(__file__))
        os.execv(os.path.join(here, "..", "scripts", "test-desktop.sh"),
                 ["test-desktop.sh", sys.executable, os.path.abspath(script), *sys.argv[1:]])


def long_log(size):
    """A log of numbered lines of about `size` bytes (the detail-pane benchmarks' long text)."""
    line = "a line of a long log, with some words in it, number "
    lines, total, i = [], 0, 0
    while total < size:
        entry = f"{line}{i:08d}\n"
        lines.append(entry)
        total += len(entry)
        i += 1
    return "".join(lines)


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True)


def click(panel_at, x, y):
    """A click at (x, y) inside the panel whose top left is panel_at."""
    xdo("mousemove", str(panel_at[0] + x), str(panel_at[1] + y), "click", "1")


def timed_action(pinger, results, label, do, done, timeout=90, after=0.5):
    """Does an action and waits for done(): results[label] is the longest ping answer meanwhile
    (how long it held the main thread at most) and whether done() came."""
    start = time.monotonic()
    do()
    ok = wait_for(done, timeout, 0.05)
    time.sleep(after)
    results[label] = (pinger.worst_between(start, time.monotonic()), ok)
