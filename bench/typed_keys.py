#!/usr/bin/env python3
"""A search typed and Return (or Down) pressed at once, as a quick user does, with four 10 MB
texts in the history; Morvane against CopyQ in the same run.

    bench/typed_keys.py <morvane> [--compare <morvane>] [--rounds N] [--no-copyq] [--only quiet|hog]

Runs itself on the test desktop (scripts/test-desktop.sh) when no display is set. CopyQ is
installed with apt-get when missing and runs with a fresh home of its own (bench/copyq_peer.py).

The history: four texts of 10 MB (none holds a searched word) among 40 short clips. The panel
(CopyQ: its main window) is open; a word is typed and Return pressed in one go (one xdotool key
command, no delay between the keys). The program's tray icon (CopyQ: its main window) is pinged
all along (_NET_WM_PING, answered on the main thread):
- hold: the longest ping answer from the first key until the clip is on the clipboard (the
  longest the main thread was kept from its events);
- paste: from the first key until the clipboard holds a clip;
- right: the rounds in which that clip was the first result of the word typed;
- idle: the longest ping answer in the second before the keys, the panel open and nothing
  typed: what the load alone makes the main thread wait;
- on core: the main thread's longest stretch on a core meanwhile (its own work, whatever the
  scheduler makes the pings wait besides).
Down: the word typed and Down at once; hold over the 4 s after the first key (Morvane only: CopyQ
moves in its list without searching again).
Each round types another word, so no round finds answers an earlier one kept. "hog": the same
beside one busy process per core. Figures are medians of the rounds, with the worst hold."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import copyq_peer  # noqa: E402
from desktop_bench import Pinger, wait_for, watch_main_thread  # noqa: E402
from search_bench import Morvane, build_frames_helper, long_text, park_pointer, visible_windows  # noqa: E402

WORDS = ("zebra", "heron", "otter", "bison", "camel", "viper", "raven", "moose")
LONG_COUNT = 4
SHORT_COUNT = 40
DOWN_WINDOW_S = 4.0
PASTE_TIMEOUT_S = 60


def history():
    """The texts, oldest first: four 10 MB texts among short clips, each short one holding a word."""
    texts = [f"note {i}: a {WORDS[i % len(WORDS)]} seen at {i}" for i in range(SHORT_COUNT)]
    for i in range(LONG_COUNT):
        texts.insert(4 + i * 9, long_text(i) + "\n" + long_text(i + 7))
    return texts


def first_result(texts, word):
    return next(t for t in reversed(texts) if word in t)


def clipboard():
    try:
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                              errors="replace", timeout=20).stdout
    except subprocess.TimeoutExpired:
        return ""


class Hog:
    """One busy process per core, ended by their process ids."""

    def __init__(self, on):
        self.procs = []
        if on:
            self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                          for _ in range(os.cpu_count() or 1)]

    def stop(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()
        self.procs = []


def idle(pinger, start):
    return max((delay for at, delay in pinger.answers if start - 1.0 <= at < start), default=float("nan"))


def typed_return(pinger, pid, word, expected):
    """Types the word and Return; returns (hold ms, paste ms, right, idle ms, on core ms). Each
    round's clip is another."""
    before = clipboard()
    pasted = threading.Event()
    done = []

    def wait_for_paste():
        if wait_for(lambda: clipboard() not in ("", before), PASTE_TIMEOUT_S, 0.01):
            done.append(time.monotonic())
        pasted.set()

    start = time.monotonic()
    subprocess.run(["xdotool", "key", "--delay", "0", *word, "Return"], check=True, timeout=60)
    watcher = threading.Thread(target=wait_for_paste)
    watcher.start()
    on_core, _, _ = watch_main_thread(pid, pasted.is_set, PASTE_TIMEOUT_S + 5)
    watcher.join()
    end = done[0] if done else time.monotonic()
    return (pinger.worst_between(start, end), (end - start) * 1000 if done else float("nan"),
            clipboard() == expected, idle(pinger, start), on_core)


def open_panel(app):
    subprocess.run(["xdotool", "key", "ctrl+alt+c"], check=True, timeout=20)
    if not wait_for(app.panel, 120, 0.01):
        raise SystemExit(f"the panel did not open; windows {visible_windows(pid=str(app.proc.pid))}")
    park_pointer()
    # The search typed in the round before is still there.
    subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=True, timeout=20)
    time.sleep(1.5)


def typed_down(pinger, pid, word):
    start = time.monotonic()
    subprocess.run(["xdotool", "key", "--delay", "0", *word, "Down"], check=True, timeout=60)
    on_core, _, _ = watch_main_thread(pid, lambda: time.monotonic() > start + DOWN_WINDOW_S, DOWN_WINDOW_S + 5)
    return pinger.worst_between(start, start + DOWN_WINDOW_S), idle(pinger, start), on_core


def morvane(binary, frames, workdir, texts, rounds, hog_on):
    app = Morvane(binary, workdir)
    hog = None
    try:
        app.fill(texts)
        app.start()
        tray = app.tray_window()
        pinger = Pinger(frames, tray)
        hog = Hog(hog_on)
        returns, downs = [], []
        for r in range(rounds):
            word = WORDS[r % len(WORDS)]
            open_panel(app)
            returns.append(typed_return(pinger, app.proc.pid, word, first_result(texts, word)))
            print(f"  round {r}: {returns[-1]}", file=sys.stderr, flush=True)
            wait_for(lambda: not app.panel(), 20, 0.05)
            time.sleep(1.0)
        for r in range(rounds):
            word = WORDS[(rounds + r) % len(WORDS)]
            open_panel(app)
            downs.append(typed_down(pinger, app.proc.pid, word))
            app.close_panel()
            time.sleep(1.0)
        pinger.stop()
        return returns, downs
    finally:
        if hog:
            hog.stop()
        app.stop()
        shutil.rmtree(app.home, ignore_errors=True)


def copyq(frames, workdir, texts, rounds, hog_on):
    home = tempfile.mkdtemp(prefix="copyq-", dir=workdir)
    hog = None
    try:
        copyq_peer.start(os.environ["DISPLAY"], home)
        copyq_peer.set_max_items(200)
        # Added oldest first, as it would have copied them.
        for i, text in enumerate(texts):
            if len(text) > 100_000:
                path = os.path.join(home, f"long-{i}.txt")
                with open(path, "w") as f:
                    f.write(text)
                copyq_peer.add_text_file(path)
            else:
                copyq_peer.add_texts([text])
        if copyq_peer.size() < len(texts):
            raise SystemExit(f"CopyQ holds {copyq_peer.size()} items, not {len(texts)}")
        pid = str(copyq_peer.pid())
        copyq_peer.run("show")
        if not wait_for(lambda: visible_windows(pid=pid, name="CopyQ"), 20, 0.01):
            raise SystemExit("CopyQ's window did not show")
        window = visible_windows(pid=pid, name="CopyQ")[0]
        pinger = Pinger(frames, window)
        hog = Hog(hog_on)
        returns = []
        for r in range(rounds):
            word = WORDS[r % len(WORDS)]
            copyq_peer.run("eval", "filter('')")
            copyq_peer.run("show")
            subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True, timeout=20)
            park_pointer()
            time.sleep(1.5)
            returns.append(typed_return(pinger, copyq_peer.pid(), word, first_result(texts, word)))
            time.sleep(1.0)
        pinger.stop()
        return returns
    finally:
        if hog:
            hog.stop()
        copyq_peer.stop()
        shutil.rmtree(home, ignore_errors=True)


def summary(returns):
    holds = [r[0] for r in returns]
    pastes = [r[1] for r in returns if r[1] == r[1]]
    right = sum(1 for r in returns if r[2])
    paste = f"{statistics.median(pastes):.0f} ms" if pastes else "none"
    return (f"hold {statistics.median(holds):.0f} ms (worst {max(holds):.0f}, idle {max(r[3] for r in returns):.0f}, "
            f"on core {max(r[4] for r in returns):.0f}), paste {paste}, right {right}/{len(returns)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("morvane")
    parser.add_argument("--compare", help="another Morvane (an older build, say), measured in the same run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-copyq", action="store_true")
    parser.add_argument("--only", choices=["quiet", "hog"])
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        script = os.path.join(ROOT, "scripts", "test-desktop.sh")
        os.execv(script, [script, sys.executable] + sys.argv)
    texts = history()
    programs = [("Morvane", os.path.realpath(args.morvane))]
    if args.compare:
        programs.append(("compared", os.path.realpath(args.compare)))
    with tempfile.TemporaryDirectory(prefix="typed-keys-") as workdir:
        frames = build_frames_helper(workdir)
        for mode in ("quiet", "hog"):
            if args.only and args.only != mode:
                continue
            for name, binary in programs:
                load = " ".join(f"{v:.1f}" for v in os.getloadavg())
                returns, downs = morvane(binary, frames, workdir, texts, args.rounds, mode == "hog")
                down_holds = [d[0] for d in downs]
                print(f"{mode}, {name} (load {load}): typed+Return {summary(returns)}; typed+Down hold "
                      f"{statistics.median(down_holds):.0f} ms (worst {max(down_holds):.0f}, idle "
                      f"{max(d[1] for d in downs):.0f}, on core {max(d[2] for d in downs):.0f})", flush=True)
            if not args.no_copyq:
                load = " ".join(f"{v:.1f}" for v in os.getloadavg())
                returns = copyq(frames, workdir, texts, args.rounds, mode == "hog")
                print(f"{mode}, CopyQ (load {load}): typed+Return {summary(returns)}", flush=True)


if __name__ == "__main__":
    main()
