#!/usr/bin/env python3
"""The detail pane's actions on a 20 MB text, in the real program on the test desktop.

A text of 20 MB is copied (once with 280,000 lines, once on one line), the panel opened on it,
and each action clicked or keyed as a user would. Meanwhile the panel's window is pinged again
and again (_NET_WM_PING, answered on the main thread): the longest answer while an action runs,
until what it does is done, is how long that action held the main thread at most.

Usage: bench/detail_actions.py <morvane> <x11_keys> [<morvane to compare>] [--shot DIR]
  x11_keys: the end-to-end tests' helper (build/test/tests/e2e/e2e_x11_keys).
  A second program (an older build, say) is measured in the same run, after the first.
  (starts its own test desktop)
"""
import os
import subprocess
import sys
import time

from desktop_bench import Pinger, Program, row_count, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
MB20 = 20 * 1000 * 1000
# The panel is 1100 x 700; the detail pane is its right-hand 320 points, its actions row (five
# buttons) sits above the footer.
PANE_X = 1100 - 320
ACTIONS_Y = 640
BUTTONS = {name: PANE_X + 8 + int((i + 0.5) * (320 - 16) / 5)
           for i, name in enumerate(["Favorite", "Edit", "Copy", "Notes", "Delete"])}
# Save and Cancel under the editor (once the text is all in), at the right of the pane.
EDITOR_BUTTONS_Y = 340
SAVE_X, CANCEL_X = 1060, 995


def texts():
    line = "a line of a long log, with some words in it, number "
    lines, size, i = [], 0, 0
    while size < MB20:
        entry = f"{line}{i:08d}\n"
        lines.append(entry)
        size += len(entry)
        i += 1
    many = "".join(lines).encode()
    one = ('{"key":"value","n":12345},' * (MB20 // 26)).encode()
    return [("280,000 lines", many), ("one line", one)]


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True)


def click(panel_at, x, y):
    xdo("mousemove", str(panel_at[0] + x), str(panel_at[1] + y), "click", "1")


def clipboard_size():
    try:
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=20).stdout
        return len(out)
    except subprocess.TimeoutExpired:
        return 0


def measure(binary, x11_keys, label, data, shot_dir):
    program = Program(binary)
    results = {}
    try:
        if not program.wait_launched():
            raise RuntimeError("the program did not start")
        db = program.db
        for text in (b"a short clip", data):
            before = row_count(db)
            owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE)
            owner.stdin.write(text)
            owner.stdin.close()
            if not wait_for(lambda: row_count(db) > before, 60, 0.05):
                raise RuntimeError("the copy was not stored")
            time.sleep(2.5)  # beyond the append window
        key = row_count(db, "SELECT max(pk) FROM ClipItem")

        def column(name):
            return row_count(db, f"SELECT {name} FROM ClipItem WHERE pk = ?", (key,))

        xdo("key", "ctrl+alt+c")
        if not wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Morvane$"],
                                               capture_output=True, text=True).stdout.split(), 20, 0.1):
            raise RuntimeError("the panel did not open")
        panel = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Morvane$"], capture_output=True,
                               text=True).stdout.split()[0]
        geometry = dict(line.split("=") for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", panel], capture_output=True, text=True).stdout.split())
        at = (int(geometry["X"]), int(geometry["Y"]))
        time.sleep(3)  # the first opening settles
        pinger = Pinger(x11_keys, panel)
        time.sleep(0.5)

        def action(name, do, done, timeout=90, after=0.5):
            start = time.monotonic()
            do()
            ok = wait_for(done, timeout, 0.05)
            time.sleep(after)
            results[name] = (pinger.worst_between(start, time.monotonic()), ok)

        action("Favorite", lambda: click(at, BUTTONS["Favorite"], ACTIONS_Y), lambda: column("isPinned") == 1)
        action("un-favourite", lambda: click(at, BUTTONS["Favorite"], ACTIONS_Y), lambda: column("isPinned") == 0)
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"x", check=True)
        action("Copy", lambda: click(at, BUTTONS["Copy"], ACTIONS_Y), lambda: clipboard_size() == len(data),
               timeout=60)
        if shot_dir:
            os.makedirs(shot_dir, exist_ok=True)
        used = column("lastUsedAt")

        save_clicks = []

        def save_when_offered():
            # Save is offered once the text is all in: pressed until the row changes.
            if save_clicks and column("lastUsedAt") != used:
                return True
            save_clicks.append(time.monotonic())
            click(at, SAVE_X, EDITOR_BUTTONS_Y)
            return False

        edit_start = time.monotonic()
        click(at, BUTTONS["Edit"], ACTIONS_Y)
        time.sleep(1.0)
        if shot_dir:
            subprocess.run(["import", "-window", "root", os.path.join(shot_dir, f"edit-{label[:3]}.png")])
        ok = wait_for(save_when_offered, 120, 1.0)
        results["Edit, then Save once offered"] = (pinger.worst_between(edit_start, time.monotonic()), ok)
        # The click that saved is the last one (or the one before, the row having changed meanwhile).
        results["Save"] = (pinger.worst_between(save_clicks[max(0, len(save_clicks) - 2)], time.monotonic()), ok)
        time.sleep(1.0)
        start = time.monotonic()
        click(at, BUTTONS["Edit"], ACTIONS_Y)
        time.sleep(1.0)
        results["Edit (first second)"] = (pinger.worst_between(start, time.monotonic()), True)
        time.sleep(20 if b"\n" in data[:1000] else 2)
        action("Cancel", lambda: click(at, CANCEL_X, EDITOR_BUTTONS_Y), lambda: True, after=1.0)
        notes = os.path.join(program.home, "Documents", "Notes")

        def note_written():
            # The whole text, in a file of its own.
            return os.path.isdir(notes) and any(os.path.getsize(os.path.join(notes, name)) == len(data)
                                                for name in os.listdir(notes) if name.endswith(".txt"))

        action("Notes", lambda: click(at, BUTTONS["Notes"], ACTIONS_Y), note_written, after=1.0)
        action("Delete (confirmed)", lambda: (click(at, BUTTONS["Delete"], ACTIONS_Y), time.sleep(0.5),
                                              xdo("key", "Return")),
               lambda: column("isSoftDeleted") == 1)
        if shot_dir:
            subprocess.run(["import", "-window", "root", os.path.join(shot_dir, f"after-{label[:3]}.png")])
        pinger.stop()
    finally:
        program.proc.terminate()
        try:
            program.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            program.proc.kill()
    return results


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    shot_dir = None
    if "--shot" in sys.argv:
        shot_dir = sys.argv[sys.argv.index("--shot") + 1]
        args.remove(shot_dir)
    if len(args) < 2:
        print(__doc__)
        sys.exit(2)
    if not os.environ.get("DISPLAY"):
        os.execv(os.path.join(HERE, "..", "scripts", "test-desktop.sh"),
                 ["test-desktop.sh", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    binaries = [os.path.realpath(args[0])] + [os.path.realpath(a) for a in args[2:3]]
    x11_keys = os.path.realpath(args[1])
    for label, data in texts():
        runs = [measure(binary, x11_keys, label, data, shot_dir) for binary in binaries]
        print(f"\n20 MB text, {label}: worst main-thread hold (ping answer) per action, ms")
        names = list(runs[0])
        header = "  {:<30} {:>10}".format("action", "this")
        if len(runs) > 1:
            header += " {:>10} {:>7}".format("compared", "ratio")
        print(header)
        for name in names:
            worst, ok = runs[0][name]
            line = f"  {name:<30} {worst:>10.0f}" + ("" if ok else " (not done)")
            if len(runs) > 1 and name in runs[1]:
                other, other_ok = runs[1][name]
                line += f" {other:>10.0f} {worst / other if other else 0:>7.2f}" + ("" if other_ok else " (not done)")
            print(line)


if __name__ == "__main__":
    main()
