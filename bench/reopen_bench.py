#!/usr/bin/env python3
"""The panel's later openings: how long one holds the main thread, Morvane against CopyQ in the
same run, and the program's resident memory at rest around them.

    bench/reopen_bench.py <morvane> [<another morvane> ...] [--rounds N] [--no-copyq] [--only large|many]

Each program named is measured in the same run (the build before a change beside the one
after it). Runs itself on the test desktop (scripts/test-desktop.sh) when no display is set.

Histories: 99 clips holding 45 MB of text (three 5 MB texts and one of 30 MB, the newest), and
10,000 small clips (an old history opened before its trim). For each, the program starts, opens
its panel once and hides it; then, `rounds` times, the panel stays hidden 3 s (older builds gave
a panel hidden 2 s back) and opens again while the tray icon is pinged (_NET_WM_PING, which Qt
answers on its main thread): the longest answer is how long that opening held the main thread.
CopyQ's main window is hidden and shown the same way.

Memory: resident memory 5 s after start (before any opening) and 5 s after the last hide.

Each hold is the median of the rounds; the ratio is Morvane's over CopyQ's (below 1: ahead)."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import copyq_peer  # noqa: E402
from desktop_bench import rss_mb, wait_for  # noqa: E402
from search_bench import (Morvane, build_frames_helper, hold_during, opening_texts, park_pointer,  # noqa: E402
                          small_texts, visible_windows)

HIDDEN_S = 3.0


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


def copyq_reopening(frames, workdir, texts, rounds):
    home = tempfile.mkdtemp(prefix="copyq-", dir=workdir)
    try:
        copyq_peer.start(os.environ["DISPLAY"], home)
        copyq_peer.set_max_items(max(200, len(texts) + 10))
        copyq_peer.add_texts([t for t in texts if len(t) <= 100_000])
        for i, text in enumerate(t for t in texts if len(t) > 100_000):
            path = os.path.join(home, f"long-{i}.txt")
            with open(path, "w") as f:
                f.write(text)
            copyq_peer.add_text_file(path)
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
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        script = os.path.join(ROOT, "scripts", "test-desktop.sh")
        os.execv(script, [script, sys.executable] + sys.argv)
    binaries = [os.path.realpath(b) for b in args.morvane]
    with tempfile.TemporaryDirectory(prefix="reopen-bench-") as workdir:
        frames = build_frames_helper(workdir)
        for key, name, make in histories():
            if args.only and key != args.only:
                continue
            texts = make()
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
