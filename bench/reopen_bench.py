#!/usr/bin/env python3
"""The panel's later openings: how long one holds the main thread, Morvane against CopyQ in the
same run, and the program's resident memory at rest around them; or, with --screen, how long
from the hot key until the whole panel is on screen, first opening and later ones.

    bench/reopen_bench.py <morvane> [<another morvane> ...] [--rounds N] [--no-copyq] [--only large|many]
                          [--screen] [--busy]

Each program named is measured in the same run (the build before a change beside the one
after it). Runs itself on the test desktop (scripts/test-desktop.sh) when no display is set.

Histories: 99 clips holding 45 MB of text (three 5 MB texts and one of 30 MB, the newest), and
10,000 small clips (an old history opened before its trim). For each, the program starts, opens
its panel once and hides it; then, `rounds` times, the panel stays hidden 3 s (older builds gave
a panel hidden 2 s back) and opens again while the tray icon is pinged (_NET_WM_PING, which Qt
answers on its main thread): the longest answer is how long that opening held the main thread.
CopyQ's main window is hidden and shown the same way.

Memory: resident memory 5 s after start (before any opening) and 5 s after the last hide.

Screen (--screen): the screen below the tray bar is read (MIT-SHM, as fast as the X server
gives it) from the moment the hot key is pressed (XTest) until it has not changed for a while;
the last picture is the panel whole. "whole" is the time from the key to the first picture that
is the last one (a text cursor's blink aside); "partial" counts the pictures shown before it
that differ from the screen before the key: some of the panel without the rest. The first
opening comes 5 s after start; the later ones each after the panel was hidden 3 s. CopyQ's main
window is shown by a global shortcut of its own, read the same way.

--busy: one CPU hog per core runs beside the programs throughout.

Each hold is the median of the rounds; the ratio is Morvane's over CopyQ's (below 1: ahead)."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import copyq_peer  # noqa: E402
from desktop_bench import rss_mb, wait_for  # noqa: E402
from search_bench import (PANEL_KEY, Morvane, build_frames_helper, hold_during, opening_texts,  # noqa: E402
                          park_pointer, small_texts, visible_windows)

HIDDEN_S = 3.0
SCREEN_QUIET_MS = 700
# The tray bar along the top of the test desktop draws by itself.
SCREEN_TOP = 30
COPYQ_KEY = "ctrl+alt+q"


def histories():
    return [
        ("large", "99 clips with 45 MB of text", opening_texts),
        ("many", "10,000 small clips", lambda: small_texts(10_000)),
    ]


def morvane_reopening(binary, frames, workdir, texts, rounds):
    app = Morvane(binary, workdir)
    try:
        app.fill(texts)
        app.start()
        tray = app.tray_window()
        time.sleep(5.0)
        rest_before = rss_mb(app.proc.pid)
        park_pointer()
        app.open_panel()
        time.sleep(1.0)
        app.close_panel()
        holds = []
        for _ in range(rounds):
            time.sleep(HIDDEN_S)
            holds.append(hold_during(frames, tray, app.open_panel, settle=1.5))
            app.close_panel()
        time.sleep(5.0)
        rest_after = rss_mb(app.proc.pid)
        return statistics.median(holds), max(holds), rest_before, rest_after
    finally:
        app.stop()
        shutil.rmtree(app.home, ignore_errors=True)


def screen_size():
    out = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, check=True).stdout
    width, height = out.split()
    return int(width), int(height)


def read_showing(frames, keys):
    """Presses the keys and reads the screen: (ms to the whole picture, partial pictures)."""
    width, height = screen_size()
    out = subprocess.run([frames, "screen", "0", str(SCREEN_TOP), str(width), str(height - SCREEN_TOP),
                          str(SCREEN_QUIET_MS), keys], capture_output=True, text=True, timeout=60, check=True).stdout
    values = dict(line.split() for line in out.splitlines() if line.strip())
    return float(values["whole"]), int(values["partial"])


def morvane_screen(binary, frames, workdir, texts, rounds):
    app = Morvane(binary, workdir)
    try:
        app.fill(texts)
        app.start()
        time.sleep(5.0)
        park_pointer()
        first = read_showing(frames, PANEL_KEY)
        wait_for(lambda: app.panel(), 10, 0.01)
        app.close_panel()
        laters = []
        for _ in range(rounds):
            time.sleep(HIDDEN_S)
            laters.append(read_showing(frames, PANEL_KEY))
            wait_for(lambda: app.panel(), 10, 0.01)
            app.close_panel()
        return first, laters
    finally:
        app.stop()
        shutil.rmtree(app.home, ignore_errors=True)


def copyq_screen(frames, workdir, texts, rounds):
    home = tempfile.mkdtemp(prefix="copyq-", dir=workdir)
    try:
        copyq_peer.start(os.environ["DISPLAY"], home)
        copyq_peer.set_max_items(max(200, len(texts) + 10))
        copyq_peer.add_history(texts, home)
        copyq_peer.run("eval", "setCommands([{name: 'Show/hide main window', internalId: 'copyq_global_toggle', "
                       f"isGlobalShortcut: true, globalShortcuts: ['{COPYQ_KEY}'], cmd: 'copyq: toggle()'}}])")
        # Started anew, so that the first showing after start is measured as it is for Morvane.
        copyq_peer.stop()
        copyq_peer.start(os.environ["DISPLAY"], home)
        pid = str(copyq_peer.pid())
        time.sleep(5.0)
        park_pointer()
        shown = lambda: visible_windows(pid=pid, name="CopyQ")  # noqa: E731
        first = read_showing(frames, COPYQ_KEY)
        if not wait_for(shown, 10, 0.01):
            raise SystemExit("CopyQ's window did not show on its shortcut")
        copyq_peer.run("hide")
        laters = []
        for _ in range(rounds):
            time.sleep(HIDDEN_S)
            laters.append(read_showing(frames, COPYQ_KEY))
            wait_for(shown, 10, 0.01)
            copyq_peer.run("hide")
        return first, laters
    finally:
        copyq_peer.stop()
        shutil.rmtree(home, ignore_errors=True)


def screen_line(name, who, first, laters, theirs=None):
    wholes = [w for w, _ in laters]
    later = statistics.median(wholes)
    partial = first[1] + sum(p for _, p in laters)
    line = (f"hot key to whole, {name}: {who} first opening {first[0]:.0f} ms, later {later:.0f} ms (worst "
            f"{max(wholes):.0f}); partial pictures {partial} in {1 + len(laters)} openings")
    if theirs and theirs[0][0] > 0:
        their_later = statistics.median(w for w, _ in theirs[1])
        line += f"; ratio first {first[0] / theirs[0][0]:.2f}x, later {later / their_later:.2f}x"
    return line + f" [{load()}]"


class Hogs:
    """One busy loop per core, ended by its process id."""

    def __init__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count())]

    def stop(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def copyq_reopening(frames, workdir, texts, rounds):
    home = tempfile.mkdtemp(prefix="copyq-", dir=workdir)
    try:
        copyq_peer.start(os.environ["DISPLAY"], home)
        copyq_peer.set_max_items(max(200, len(texts) + 10))
        copyq_peer.add_history(texts, home)
        pid = str(copyq_peer.pid())
        wait_for(lambda: visible_windows(pid=pid), 10, 0.05)
        tray = visible_windows(pid=pid)[0]
        park_pointer()
        copyq_peer.run("show")
        time.sleep(1.0)
        copyq_peer.run("hide")
        holds = []
        for _ in range(rounds):
            time.sleep(HIDDEN_S)
            holds.append(hold_during(frames, tray, lambda: copyq_peer.run("show"), settle=1.5))
            copyq_peer.run("hide")
        return statistics.median(holds), max(holds)
    finally:
        copyq_peer.stop()
        shutil.rmtree(home, ignore_errors=True)


def load():
    return "load %.1f" % os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("morvane", nargs="+")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-copyq", action="store_true", help="Morvane's figures alone")
    parser.add_argument("--only", choices=["large", "many"], help="one history only")
    parser.add_argument("--screen", action="store_true", help="hot key to the whole panel, read off the screen")
    parser.add_argument("--busy", action="store_true", help="one CPU hog per core beside the programs")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        script = os.path.join(ROOT, "scripts", "test-desktop.sh")
        os.execv(script, [script, sys.executable] + sys.argv)
    binaries = [os.path.realpath(b) for b in args.morvane]
    hogs = Hogs() if args.busy else None
    try:
        with tempfile.TemporaryDirectory(prefix="reopen-bench-") as workdir:
            frames = build_frames_helper(workdir)
            for key, name, make in histories():
                if args.only and key != args.only:
                    continue
                texts = make()
                if args.screen:
                    screen_history(args, binaries, frames, workdir, name, texts)
                else:
                    hold_history(args, binaries, frames, workdir, name, texts)
    finally:
        if hogs:
            hogs.stop()


def screen_history(args, binaries, frames, workdir, name, texts):
    theirs = None
    if not args.no_copyq:
        theirs = copyq_screen(frames, workdir, texts, args.rounds)
        print(screen_line(name, "CopyQ", *theirs), flush=True)
    for binary in binaries:
        print(screen_line(name, binary, *morvane_screen(binary, frames, workdir, texts, args.rounds), theirs),
              flush=True)


def hold_history(args, binaries, frames, workdir, name, texts):
    theirs = None
    if not args.no_copyq:
        theirs = copyq_reopening(frames, workdir, texts, args.rounds)
        print(f"later opening, {name}: CopyQ {theirs[0]:.0f} ms (worst {theirs[1]:.0f}) [{load()}]",
              flush=True)
    for binary in binaries:
        hold, worst, before, after = morvane_reopening(binary, frames, workdir, texts, args.rounds)
        line = (f"later opening, {name}: {binary} {hold:.0f} ms (worst {worst:.0f}); resident memory "
                f"at rest {before:.1f} MB before the first opening, {after:.1f} MB after the last")
        if theirs and theirs[0] > 0:
            line += f"; ratio {hold / theirs[0]:.2f}x"
        print(line + f" [{load()}]", flush=True)


if __name__ == "__main__":
    main()
