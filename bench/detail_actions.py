#!/usr/bin/env python3
"""The detail pane's actions on a 20 MB text, in the real program on the test desktop.

A text of 20 MB is copied (once with 280,000 lines, once on one line), the panel opened on it,
and each action clicked or keyed as a user would. Meanwhile the panel's window is pinged again
and again (_NET_WM_PING, answered on the main thread): the longest answer while an action runs,
until what it does is done, is how long that action held the main thread at most.

With --lists the actions are taken again on a 20 MB text among 99 clips while the panel lists
it in each way a user finds it, in the list and in the grid: nothing typed, a search typed, a
category, an application and the favourites filter; then the Delete of the row's or card's menu.

With --hidden: a 30 MB text is shown in the detail pane, the panel hidden, then 20 small texts
are copied one by one with xclip. The main thread is sampled meanwhile (watch_main_thread): its
longest stretch on a core and its whole time on a core over the 20 copies, in ms.

With --pictures: 20 pictures are copied into a history at its limit of 20 pictures, so each
copy's trim removes a picture clip and its thumbnail; the main thread is sampled as with --hidden.

With --hogs (beside --lists or --pictures): one process spins on each core while a program is
measured.

Usage: bench/detail_actions.py <morvane> <x11_keys> [<morvane to compare>] [--shot DIR]
       [--lists|--hidden|--pictures] [--hogs]
  MORVANE_BENCH_LISTING=<text>: with --lists, only the listings whose names hold the text.
  x11_keys: the end-to-end tests' helper (build/test/tests/e2e/e2e_x11_keys).
  A second program (an older build, say) is measured in the same run, after the first.
  (starts its own test desktop)
"""
import hashlib
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

import threading

from desktop_bench import (Pinger, Program, click, long_log, on_test_desktop, png_bytes, row_count, timed_action,
                           wait_for, watch_main_thread, xdo)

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
    many = long_log(MB20).encode()
    one = ('{"key":"value","n":12345},' * (MB20 // 26)).encode()
    return [("280,000 lines", many), ("one line", one)]


def clipboard_size():
    try:
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=20).stdout
        return len(out)
    except subprocess.TimeoutExpired:
        return 0


def copied(size):
    """A done() for a Copy of `size` bytes. The text is read back at most once a second, and only
    once the clipboard has an owner: reading megabytes again and again keeps the X server busy,
    and the pings that measure the program wait behind it."""
    last = [0.0]

    def done():
        if time.monotonic() - last[0] < 1.0:
            return False
        try:
            if subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], capture_output=True,
                              timeout=5).returncode != 0:
                return False
        except subprocess.TimeoutExpired:
            return False
        last[0] = time.monotonic()
        return clipboard_size() == size

    return done


def measure(binary, x11_keys, label, data, shot_dir):
    program = Program(binary)
    results = {}
    try:
        if not program.wait_launched():
            raise RuntimeError("the program did not start")
        db = program.db
        for text in (b"a short clip", data):
            copy_text(db, text)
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

        def action(label, do, done, timeout=90, after=0.5):
            timed_action(pinger, results, label, do, done, timeout, after)

        action("Favorite", lambda: click(at, BUTTONS["Favorite"], ACTIONS_Y), lambda: column("isPinned") == 1)
        action("un-favourite", lambda: click(at, BUTTONS["Favorite"], ACTIONS_Y), lambda: column("isPinned") == 0)
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"x", check=True)
        action("Copy", lambda: click(at, BUTTONS["Copy"], ACTIONS_Y), copied(len(data)), timeout=60)
        if shot_dir:
            os.makedirs(shot_dir, exist_ok=True)
        time.sleep(2.5)  # the copy taken back in stamps the clip: Save is told by the next stamp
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


# The ways the panel lists the long clips: (name, view, how it is made to list them).
SEARCH_WORD = "long log"
SIDEBAR = {"Favorites": (60, 108), "Text": (55, 197), "first application": (60, 398)}
FIRST_ROW = {"list": (500, 133), "grid": (360, 170)}
VIEW_TOGGLE = (755, 83)
SEARCH_FIELD = (600, 34)
FAVOURITES_BANNER = 31
LISTINGS = [(name, view, how) for name, how in (("nothing typed", None), ("search typed", "search"),
                                                ("category Text", "Text"), ("an application", "first application"),
                                                ("favourites", "Favorites"))
            for view in ("list", "grid")]


def history_file(path, pinned):
    """97 short clips from two applications, then two 20 MB logs, the newest clips; the file the
    program opens as its history, hashed as it hashes them (a copy of a clip is the clip again)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    schema = os.path.join(HERE, "..", "resources", "schema")
    con = sqlite3.connect(path)
    for version in sorted(int(name[:-4]) for name in os.listdir(schema) if name.endswith(".sql")):
        with open(os.path.join(schema, f"{version}.sql")) as f:
            con.executescript(f.read())
        con.execute(f"PRAGMA user_version = {version}")
    now = time.time()
    text = long_log(MB20)
    clips = [(f"clip {i}: the quick brown fox", "org.example.Chat" if i % 2 else "org.example.Editor")
             for i in range(97)] + [(text, "org.example.Editor"), (text + "second\n", "org.example.Editor")]
    with con:
        for i, (body, app) in enumerate(clips):
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(now - 1000 + i * 5))
            long = len(body) > 2000
            con.execute(
                "INSERT INTO ClipItem (id, createdAt, lastUsedAt, contentType, contentHash, sourceAppBundleID, "
                "sourceAppName, sourceAppNameFolded, isPinned, isSoftDeleted, plainTextPreview, plainTextFolded, "
                "plainText, contentData) VALUES (?, ?, ?, 'text', ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)",
                (str(uuid.uuid4()).upper(), stamp, stamp, hashlib.sha256(body.encode()).hexdigest(), app, app.split(".")[-1],
                 app.split(".")[-1].lower(), 1 if (pinned and long) else 0, body[:2000] if long else None,
                 body.lower(), body, body.encode()))
        # The start of a long text kept apart, as builds since schema 5 keep it.
        if any(row[1] == "plainTextStart" for row in con.execute("PRAGMA table_info(ClipItem)")):
            con.execute("UPDATE ClipItem SET plainTextStart = substr(plainText, 1, 20000) "
                        "WHERE length(plainText) > 20000")
    con.close()
    return len(text)


def measure_listing(binary, x11_keys, listing, template, size):
    name, view, how = listing
    program = Program(binary, "morvane-lists-", max_items=100, history=template)
    home, db, proc = program.home, program.db, program.proc
    results = {}
    try:
        if not program.wait_launched(30):
            raise RuntimeError("the program did not start")
        keys = [row_count(db, "SELECT pk FROM ClipItem WHERE length(plainText) > 1000 ORDER BY pk DESC LIMIT 1 "
                              f"OFFSET {n}") for n in (0, 1)]

        def column(key, name):
            return row_count(db, f"SELECT {name} FROM ClipItem WHERE pk = ?", (key,))

        xdo("key", "ctrl+alt+c")
        find = ["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid), "--name", "^Morvane$"]

        def panel_window():
            for window in subprocess.run(find, capture_output=True, text=True).stdout.split():
                out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                                     text=True).stdout
                geometry = dict(line.split("=") for line in out.split() if "=" in line)
                if geometry.get("WIDTH") == "1100":
                    return window, (int(geometry["X"]), int(geometry["Y"]))
            return None

        if not wait_for(panel_window, 20, 0.1):
            raise RuntimeError("the panel did not open")
        panel, at = panel_window()
        time.sleep(2)
        if view == "list":
            click(at, *VIEW_TOGGLE)
            time.sleep(0.5)
        if how == "search":
            click(at, *SEARCH_FIELD)
            xdo("type", "--delay", "120", SEARCH_WORD)
        elif how:
            click(at, *SIDEBAR[how])
        time.sleep(2)
        # The newest long clip; under the favourites filter a banner sits above the first row.
        row = (FIRST_ROW[view][0], FIRST_ROW[view][1] + (FAVOURITES_BANNER if how == "Favorites" else 0))
        click(at, *row)
        time.sleep(1)
        pinger = Pinger(x11_keys, panel)
        time.sleep(0.5)

        def action(label, do, done, timeout=90, after=0.5):
            timed_action(pinger, results, label, do, done, timeout, after)

        def shot(name):
            if os.environ.get("MORVANE_BENCH_SHOTS"):
                subprocess.run(["import", "-window", "root",
                                os.path.join(os.environ["MORVANE_BENCH_SHOTS"], f"{name}-{proc.pid}.png")])

        key = keys[0]
        favourite = ("un-favourite", "Favorite") if how == "Favorites" else ("Favorite", "un-favourite")
        for label in favourite:
            want = 1 if label == "Favorite" else 0
            action(label, lambda: click(at, BUTTONS["Favorite"], ACTIONS_Y), lambda: column(key, "isPinned") == want)
        # Nothing is put on the clipboard first: a copy just before would take the text in as its append.
        action("Copy", lambda: click(at, BUTTONS["Copy"], ACTIONS_Y), copied(size + 7), timeout=60)
        time.sleep(2.5)  # the copy taken back in stamps the clip: Save is told by the next stamp
        used = column(key, "lastUsedAt")
        save_clicks = []

        def save_when_offered():
            if save_clicks and column(key, "lastUsedAt") != used:
                return True
            save_clicks.append(time.monotonic())
            click(at, SAVE_X, EDITOR_BUTTONS_Y)
            return False

        click(at, BUTTONS["Edit"], ACTIONS_Y)
        ok = wait_for(save_when_offered, 120, 1.0)
        results["Save"] = (pinger.worst_between(save_clicks[max(0, len(save_clicks) - 2)], time.monotonic()), ok)
        time.sleep(3.0)
        # Edit again, and Delete while the editor is still taking the text in.
        click(at, BUTTONS["Edit"], ACTIONS_Y)
        time.sleep(1.5)
        action("Delete (confirmed, editor filling)", lambda: (click(at, BUTTONS["Delete"], ACTIONS_Y), time.sleep(0.5),
                                                              xdo("key", "Return")),
               lambda: column(key, "isSoftDeleted") == 1)
        time.sleep(1.0)
        # The other long clip is the first row or card now: its menu's last entry is Delete.
        x, y = at[0] + row[0], at[1] + row[1]
        menu_delete = "Delete (row menu)" if view == "list" else "Delete (card menu)"
        # The menu is made on its first opening: given time to show before its last entry is taken.
        action(menu_delete, lambda: (xdo("mousemove", str(x), str(y), "click", "3"), time.sleep(2.0), shot("menu-open"),
                                     xdo("key", "Up"), time.sleep(0.3), xdo("key", "Return")),
               lambda: column(keys[1], "isSoftDeleted") == 1)
        if results[menu_delete][1] is False and os.environ.get("MORVANE_BENCH_SHOTS"):
            subprocess.run(["import", "-window", "root",
                            os.path.join(os.environ["MORVANE_BENCH_SHOTS"], f"menu-{proc.pid}.png")])
        pinger.stop()
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)
    return results


def load():
    return "load " + " ".join(f"{v:.1f}" for v in os.getloadavg())


def hogs_note():
    return f", beside {os.cpu_count()} CPU hogs" if "--hogs" in sys.argv else ""


class Hogs:
    """With --hogs: one process per core spinning on it while a program is measured."""

    def __init__(self):
        self.procs = []

    def __enter__(self):
        if "--hogs" in sys.argv:
            self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                          for _ in range(os.cpu_count() or 1)]
            time.sleep(1.0)
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()


def lists_main(binaries, x11_keys, only):
    with tempfile.TemporaryDirectory(prefix="detail-lists-") as work:
        templates = {}
        for pinned in (False, True):
            templates[pinned] = os.path.join(work, f"history-{int(pinned)}.sqlite")
            size = history_file(templates[pinned], pinned)
        for listing in LISTINGS:
            if only and only not in listing[0]:
                continue
            runs = []
            for binary in binaries:
                with Hogs():
                    before = load()
                    runs.append((measure_listing(binary, x11_keys, listing, templates[listing[2] == "Favorites"],
                                                 size), before, load()))
            print(f"\n20 MB text among 99 clips, listed by {listing[0]} ({listing[1]}){hogs_note()}: worst "
                  "main-thread hold per action, ms", flush=True)
            for i, (results, before, after) in enumerate(runs):
                print(f"  {'this' if i == 0 else 'compared'}: {before} -> {after}")
            for label in runs[0][0]:
                worst, ok = runs[0][0][label]
                line = f"  {label:<36} {worst:>8.0f}" + ("" if ok else " (not done)")
                if len(runs) > 1 and label in runs[1][0]:
                    other, other_ok = runs[1][0][label]
                    line += f" {other:>10.0f}" + ("" if other_ok else " (not done)")
                print(line, flush=True)


def copy_text(db, text):
    before = row_count(db)
    owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE)
    owner.stdin.write(text)
    owner.stdin.close()
    if not wait_for(lambda: row_count(db) > before, 120, 0.05):
        raise RuntimeError("the copy was not stored")


def copy_picture(db, png):
    newest = row_count(db, "SELECT max(pk) FROM ClipItem") or 0
    owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", "image/png", "-i"], stdin=subprocess.PIPE)
    owner.stdin.write(png)
    owner.stdin.close()
    # At the history's limit the count stays: the newest row tells of the copy.
    if not wait_for(lambda: (row_count(db, "SELECT max(pk) FROM ClipItem") or 0) > newest, 120, 0.05):
        raise RuntimeError("the picture was not stored")


def measure_pictures(binary):
    """20 pictures fill a history of 20; 20 more are copied, each trimming the oldest picture
    clip and its thumbnail. The main thread is sampled over the 20 (watch_main_thread)."""
    program = Program(binary, "morvane-pictures-", max_items=20)
    home, db, proc = program.home, program.db, program.proc
    media = os.path.join(program.env["XDG_DATA_HOME"], "MorvaneMedia")
    try:
        if not program.wait_launched(30):
            raise RuntimeError("the program did not start")
        pictures = [png_bytes(300 + i) for i in range(40)]
        for png in pictures[:20]:
            copy_picture(db, png)
        time.sleep(2)
        copied = threading.Event()
        watched = []
        watcher = threading.Thread(target=lambda: watched.append(watch_main_thread(proc.pid, copied.is_set, 300)))
        watcher.start()
        for png in pictures[20:]:
            copy_picture(db, png)
            time.sleep(0.5)
        time.sleep(1.0)
        copied.set()
        watcher.join()
        longest, total, ok = watched[0]
        thumbnails = wait_for(lambda: len(os.listdir(media)) == 20, 20, 0.1)
        return longest, total, ok and thumbnails
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)


def pictures_main(binaries):
    print(f"\n20 picture copies into a history at its limit of 20 pictures{hogs_note()}: main thread's longest "
          "stretch on a core and its whole time on a core, ms")
    for i, binary in enumerate(binaries):
        with Hogs():
            before = load()
            longest, total, ok = measure_pictures(binary)
            print(f"  {'this' if i == 0 else 'compared'}: longest {longest:.0f}, whole {total:.0f}"
                  + ("" if ok else " (not done)") + f"   ({before} -> {load()})", flush=True)


def measure_hidden(binary):
    program = Program(binary)
    try:
        if not program.wait_launched():
            raise RuntimeError("the program did not start")
        db = program.db
        copy_text(db, b"a short clip")
        time.sleep(2.5)  # beyond the append window
        copy_text(db, long_log(30 * 1000 * 1000).encode())
        time.sleep(2.5)
        find = ["xdotool", "search", "--onlyvisible", "--name", "^Morvane$"]
        xdo("key", "ctrl+alt+c")  # the newest clip, the long text, is selected as the panel opens
        if not wait_for(lambda: subprocess.run(find, capture_output=True, text=True).stdout.split(), 20, 0.1):
            raise RuntimeError("the panel did not open")
        time.sleep(4)  # the long text's start is read and shown
        xdo("key", "Escape")
        if not wait_for(lambda: not subprocess.run(find, capture_output=True, text=True).stdout.split(), 20, 0.1):
            raise RuntimeError("the panel did not hide")
        time.sleep(2)
        copied = threading.Event()
        watched = []
        watcher = threading.Thread(target=lambda: watched.append(watch_main_thread(program.proc.pid, copied.is_set,
                                                                                   300)))
        watcher.start()
        for i in range(20):
            copy_text(db, f"small copy {i}".encode())
            time.sleep(2.6)  # beyond the append window: each copy a clip of its own
        time.sleep(1.0)
        copied.set()
        watcher.join()
        return watched[0]
    finally:
        program.proc.terminate()
        try:
            program.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            program.proc.kill()


def hidden_main(binaries):
    print("\n30 MB text shown, panel hidden, 20 small copies: main thread's longest stretch on a core and its "
          "whole time on a core, ms")
    for i, binary in enumerate(binaries):
        before = load()
        longest, total, ok = measure_hidden(binary)
        print(f"  {'this' if i == 0 else 'compared'}: longest {longest:.0f}, whole {total:.0f}"
              + ("" if ok else " (not done)") + f"   ({before} -> {load()})", flush=True)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    shot_dir = None
    if "--shot" in sys.argv:
        shot_dir = sys.argv[sys.argv.index("--shot") + 1]
        args.remove(shot_dir)
    if len(args) < 2:
        print(__doc__)
        sys.exit(2)
    on_test_desktop(__file__)
    binaries = [os.path.realpath(args[0])] + [os.path.realpath(a) for a in args[2:3]]
    x11_keys = os.path.realpath(args[1])
    if "--lists" in sys.argv:
        lists_main(binaries, x11_keys, os.environ.get("MORVANE_BENCH_LISTING"))
        return
    if "--hidden" in sys.argv:
        hidden_main(binaries)
        return
    if "--pictures" in sys.argv:
        pictures_main(binaries)
        return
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
