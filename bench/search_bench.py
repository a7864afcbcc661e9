#!/usr/bin/env python3
"""Search and the panel's first opening, Morvane against CopyQ in the same run.

    bench/search_bench.py <morvane> [--rounds N] [--only search|opening] [--compare <morvane>]
                          [--histories TEXT] [--no-copyq]

Runs itself on the test desktop (scripts/test-desktop.sh) when no display is set. CopyQ is
installed with apt-get when missing and runs with a fresh home of its own (bench/copyq_peer.py).

Search: the panel (CopyQ: its main window) is open over a history; a word is typed a key every
150 ms, as a quick typist would, and taken out again; each round types another word ("zebra",
"quick", "brown", then over again), so that no round finds the answers of the one before it
kept. The X server's damage reports time the pictures:
- echo: from a key to the first picture drawn after it (the typed character on screen);
- settled: from the last key to the last picture drawn (the list settled);
- CPU per key: the program's CPU time (all its threads, those that ended meanwhile too) over the
  rounds, the word typed and taken out again, divided by the keys pressed; read from the process's
  CPU-time clock, exact to the nanosecond (cpu_seconds).
Histories: 100 clips with one and with three 5 MB texts (none of which holds the word), 20 small
clips, and 10,000 small clips (an old history opened before its trim).

Opening: 99 clips holding 45 MB of text; the program's tray icon is pinged (_NET_WM_PING, which
Qt answers on its main thread) while the panel opens the first time, then again after it was
hidden 3 s; the longest answer is how long the opening held the main thread. The longest answer
in the second after start, while the program readies the panel by itself, is printed too.

Each figure is the median of the rounds; the ratio is Morvane's over CopyQ's (below 1: ahead)."""
import argparse
import ctypes
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import copyq_peer  # noqa: E402
from desktop_bench import Pinger, wait_for  # noqa: E402

_libc = ctypes.CDLL(None, use_errno=True)

WORD = "zebra"
# Words of one length, each new to the round that types it.
ROUND_WORDS = (WORD, "quick", "brown")
GAP_MS = 150
QUIET_MS = 700
LONG_CHARS = 5 * 1024 * 1024
PANEL_KEY = "ctrl+alt+c"


def build_frames_helper(workdir):
    if not os.path.exists("/usr/include/X11/extensions/Xdamage.h"):
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "libxdamage-dev"],
                       check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=subprocess.DEVNULL)
    binary = os.path.join(workdir, "x11_frames")
    subprocess.run(["cc", "-O2", "-o", binary, os.path.join(HERE, "x11_frames.c"), "-lX11", "-lXext", "-lXdamage",
                    "-lXtst"],
                   check=True)
    return binary


def long_text(seed):
    """About 5 MB of words on a few long lines; the searched word is not among them."""
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo",
             "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango", "uniform"]
    line = " ".join(words[(seed + i * 7) % len(words)] for i in range(400))
    text = []
    size = 0
    while size < LONG_CHARS:
        text.append(line)
        size += len(line) + 1
    return "\n".join(text)[:LONG_CHARS]


def small_texts(count):
    """Short clips, one in seven holding the searched word."""
    return [f"clip {i}: the quick brown fox" + (f" met a {WORD} at {i}" if i % 7 == 0 else "") for i in range(count)]


def histories():
    return [
        ("100 clips, one 5 MB text", lambda: small_texts(99) + [long_text(0)]),
        ("100 clips, three 5 MB texts", lambda: small_texts(97) + [long_text(i) for i in range(3)]),
        ("20 small clips", lambda: small_texts(20)),
        ("10,000 small clips", lambda: small_texts(10_000)),
    ]


def visible_windows(**match):
    args = ["xdotool", "search", "--onlyvisible"]
    for key, value in match.items():
        args += [f"--{key}", value]
    return subprocess.run(args, capture_output=True, text=True).stdout.split()


def window_width(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values.get("WIDTH", 0))


def park_pointer():
    """The pointer off every window: no hover effect draws during a measurement."""
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)


class Morvane:
    def __init__(self, binary, workdir):
        self.binary = binary
        self.home = tempfile.mkdtemp(prefix="morvane-", dir=workdir)
        self.env = dict(os.environ, HOME=self.home, QT_QPA_PLATFORM="xcb")
        for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
            self.env[var] = os.path.join(self.home, sub)
            os.makedirs(self.env[var], mode=0o700)
        self.env.pop("QT_LOGGING_RULES", None)
        self.store = os.path.join(self.env["XDG_DATA_HOME"], "Morvane", "Morvane.sqlite")
        self.log = os.path.join(self.env["XDG_STATE_HOME"], "Morvane", "morvane.log")
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "Morvane")
        os.makedirs(config)
        with open(os.path.join(config, "Morvane.conf"), "w") as f:
            f.write("[General]\nmaxItems=100\n")
        self.proc = None

    def launches(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read().count("Global hotkeys registered")
        except FileNotFoundError:
            return 0

    def start(self):
        before = self.launches()
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_for(lambda: self.launches() > before, 60, 0.05):
            raise SystemExit("Morvane did not start")
        wait_for(lambda: visible_windows(pid=str(self.proc.pid)), 10, 0.05)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def fill(self, texts):
        """Stores the texts as clips, the last one newest, as the program stores them."""
        self.start()  # makes the history file
        self.stop()
        con = sqlite3.connect(self.store)
        now = time.time()
        with con:
            for i, text in enumerate(texts):
                stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(now - len(texts) + i))
                con.execute(
                    "INSERT INTO ClipItem (id, createdAt, lastUsedAt, contentType, contentHash, sourceAppBundleID, "
                    "sourceAppName, sourceAppNameFolded, isPinned, isSoftDeleted, plainTextPreview, plainTextFolded, "
                    "plainText, contentData) VALUES (?, ?, ?, 'text', ?, 'org.example.Editor', 'Editor', 'editor', "
                    "0, 0, ?, ?, ?, ?)",
                    (str(uuid.uuid4()).upper(), stamp, stamp, f"{i:064x}", text[:2000] if len(text) > 2000 else None,
                     text.lower(), text, text.encode()))
            # The start of a long text kept apart, as builds since schema 5 keep it.
            if any(row[1] == "plainTextStart" for row in con.execute("PRAGMA table_info(ClipItem)")):
                con.execute("UPDATE ClipItem SET plainTextStart = substr(plainText, 1, 20000) "
                            "WHERE length(plainText) > 20000")
        con.close()

    def panel(self):
        """The panel's window (the tray icon has the same name)."""
        for window in visible_windows(pid=str(self.proc.pid), name="^Morvane$"):
            if window_width(window) == 1100:
                return window
        return None

    def open_panel(self):
        subprocess.run(["xdotool", "key", PANEL_KEY], check=True)
        if not wait_for(lambda: self.panel(), 20, 0.005):
            raise SystemExit("the panel did not open")
        return self.panel()

    def close_panel(self):
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_for(lambda: not self.panel(), 10, 0.01)

    def tray_window(self):
        windows = [w for w in visible_windows(pid=str(self.proc.pid)) if w != self.panel()]
        return windows[0] if windows else None


def type_word(frames, window, word=WORD):
    """Types the word into the window, then takes it out again; returns (echoes, settled)."""
    out = subprocess.run([frames, window, str(GAP_MS), str(QUIET_MS)] + list(word), capture_output=True, text=True,
                         timeout=180, check=True).stdout.split("\n")
    echoes = [float(line.split()[1]) for line in out if line.startswith("echo ")]
    settled = [float(line.split()[1]) for line in out if line.startswith("settled ")][0]
    subprocess.run([frames, window, str(GAP_MS), str(QUIET_MS)] + ["BackSpace"] * len(word), capture_output=True,
                   timeout=180, check=True)
    return echoes, settled


def cpu_seconds(pid):
    """CPU time of the whole process so far, in nanoseconds' precision: its CPU-time clock.

    The kernel keeps it as the threads' own run times (their schedstat's first field) summed,
    plus those of threads that already ended, so a worker pool's threads that come and go
    between two readings are counted. /proc/<pid>/stat's utime and stime are the same sum in
    10 ms ticks (too coarse over a few dozen keys), and summing /proc/<pid>/task/*/schedstat
    misses every thread that ended in between. Any process's clock may be read."""
    clock = ctypes.c_int()
    failure = _libc.clock_getcpuclockid(pid, ctypes.byref(clock))
    if failure:
        raise OSError(failure, f"the CPU clock of process {pid}: {os.strerror(failure)}")
    return time.clock_gettime_ns(clock.value) / 1e9


def measure_typing(frames, window, rounds, pid):
    echoes, settles = [], []
    cpu = cpu_seconds(pid)
    keys = 0
    for r in range(rounds):
        word = ROUND_WORDS[r % len(ROUND_WORDS)]
        e, s = type_word(frames, window, word)
        echoes += [v for v in e if v >= 0]
        settles.append(s)
        keys += 2 * len(word)
    per_key = (cpu_seconds(pid) - cpu) * 1000 / keys
    return statistics.median(echoes) if echoes else float("nan"), statistics.median(settles), per_key


def morvane_search(binary, frames, workdir, texts, rounds):
    app = Morvane(binary, workdir)
    try:
        app.fill(texts)
        app.start()
        panel = app.open_panel()
        park_pointer()
        time.sleep(1.0)
        return measure_typing(frames, panel, rounds, app.proc.pid)
    finally:
        app.stop()
        shutil.rmtree(app.home, ignore_errors=True)


def copyq_search(frames, workdir, texts, rounds):
    home = tempfile.mkdtemp(prefix="copyq-", dir=workdir)
    try:
        copyq_peer.start(os.environ["DISPLAY"], home)
        copyq_peer.set_max_items(max(200, len(texts) + 10))
        copyq_peer.add_history(texts, home)
        if copyq_peer.size() < len(texts):
            raise SystemExit(f"CopyQ holds {copyq_peer.size()} items, not {len(texts)}")
        copyq_peer.run("show")
        pid = str(copyq_peer.pid())
        if not wait_for(lambda: visible_windows(pid=pid, name="CopyQ"), 20, 0.01):
            raise SystemExit("CopyQ's window did not show")
        window = visible_windows(pid=pid, name="CopyQ")[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True, timeout=10)
        park_pointer()
        time.sleep(1.0)
        return measure_typing(frames, window, rounds, copyq_peer.pid())
    finally:
        copyq_peer.stop()
        shutil.rmtree(home, ignore_errors=True)


def opening_texts():
    """99 clips, 45 MB of text: three 5 MB texts and one of 30 MB among short ones."""
    big = long_text(5) * 6
    return small_texts(95) + [long_text(i) for i in range(3)] + [big]


def hold_during(frames, window, action, settle=3.0):
    pinger = Pinger(frames, window)
    try:
        time.sleep(0.5)
        start = time.monotonic()
        action()
        time.sleep(settle)
        return pinger.longest_since(start)
    finally:
        pinger.stop()


def morvane_opening(binary, frames, workdir, rounds):
    app = Morvane(binary, workdir)
    try:
        app.fill(opening_texts())
        firsts, laters, idles = [], [], []
        for _ in range(rounds):
            app.start()
            tray = app.tray_window()
            # What the program does by itself after start (readying the panel) holds it too.
            idle = Pinger(frames, tray)
            time.sleep(1.0)
            idle.stop()
            idles.append(max((delay for _, delay in idle.answers), default=float("nan")))
            firsts.append(hold_during(frames, tray, app.open_panel))
            app.close_panel()
            time.sleep(3.0)  # hidden a while, as between two uses
            laters.append(hold_during(frames, tray, app.open_panel))
            app.close_panel()
            app.stop()
        return statistics.median(firsts), max(firsts), statistics.median(laters), max(idles)
    finally:
        app.stop()
        shutil.rmtree(app.home, ignore_errors=True)


def copyq_opening(frames, workdir, rounds):
    home = tempfile.mkdtemp(prefix="copyq-", dir=workdir)
    try:
        texts = opening_texts()
        paths = []
        for i, text in enumerate(t for t in texts if len(t) > 100_000):
            paths.append(os.path.join(home, f"long-{i}.txt"))
            with open(paths[-1], "w") as f:
                f.write(text)
        firsts, laters = [], []
        for r in range(rounds):
            copyq_peer.start(os.environ["DISPLAY"], home)
            if r == 0:
                copyq_peer.set_max_items(200)
                copyq_peer.add_texts([t for t in texts if len(t) <= 100_000])
                for path in paths:
                    copyq_peer.add_text_file(path)
            pid = str(copyq_peer.pid())
            wait_for(lambda: visible_windows(pid=pid), 10, 0.05)
            tray = visible_windows(pid=pid)[0]
            time.sleep(1.0)
            firsts.append(hold_during(frames, tray, lambda: copyq_peer.run("show")))
            copyq_peer.run("hide")
            time.sleep(3.0)
            laters.append(hold_during(frames, tray, lambda: copyq_peer.run("show")))
            copyq_peer.run("hide")
            copyq_peer.stop()
        return statistics.median(firsts), max(firsts), statistics.median(laters)
    finally:
        copyq_peer.stop()
        shutil.rmtree(home, ignore_errors=True)


def ratio(ours, theirs):
    return f"{ours / theirs:.2f}x" if theirs and theirs == theirs and theirs > 0 else "n/a"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("morvane")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=["search", "opening"])
    parser.add_argument("--no-copyq", action="store_true", help="Morvane's figures alone")
    parser.add_argument("--compare", help="another Morvane (an older build, say), measured in the same run")
    parser.add_argument("--histories", help="only the histories whose names hold this text")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        script = os.path.join(ROOT, "scripts", "test-desktop.sh")
        os.execv(script, [script, sys.executable] + sys.argv)
    binary = os.path.realpath(args.morvane)
    with tempfile.TemporaryDirectory(prefix="search-bench-") as workdir:
        frames = build_frames_helper(workdir)
        if args.only in (None, "search"):
            for name, make in histories():
                if args.histories and args.histories not in name:
                    continue
                texts = make()
                load = " ".join(f"{v:.1f}" for v in os.getloadavg())
                echo, settled, cpu = morvane_search(binary, frames, workdir, texts, args.rounds)
                line = (f"search, {name} (load {load}): Morvane echo {echo:.0f} ms, settled {settled:.0f} ms, "
                        f"CPU {cpu:.2f} ms/key")
                if args.compare:
                    c_echo, c_settled, c_cpu = morvane_search(os.path.realpath(args.compare), frames, workdir, texts,
                                                              args.rounds)
                    line += f"; compared echo {c_echo:.0f} ms, settled {c_settled:.0f} ms, CPU {c_cpu:.2f} ms/key"
                if not args.no_copyq:
                    q_echo, q_settled, q_cpu = copyq_search(frames, workdir, texts, args.rounds)
                    line += (f"; CopyQ echo {q_echo:.0f} ms, settled {q_settled:.0f} ms, CPU {q_cpu:.2f} ms/key; "
                             f"ratio echo {ratio(echo, q_echo)}, settled {ratio(settled, q_settled)}, "
                             f"CPU {ratio(cpu, q_cpu)}")
                print(line, flush=True)
        if args.only in (None, "opening"):
            first, worst, later, idle = morvane_opening(binary, frames, workdir, args.rounds)
            line = (f"opening, 99 clips with 45 MB of text: Morvane first {first:.0f} ms (worst {worst:.0f}), "
                    f"later {later:.0f} ms, longest hold while idle after start {idle:.0f} ms")
            if not args.no_copyq:
                q_first, q_worst, q_later = copyq_opening(frames, workdir, args.rounds)
                line += (f"; CopyQ first {q_first:.0f} ms (worst {q_worst:.0f}), later {q_later:.0f} ms; "
                         f"ratio first {ratio(first, q_first)}, later {ratio(later, q_later)}")
            print(line, flush=True)


if __name__ == "__main__":
    main()
