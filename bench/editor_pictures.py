#!/usr/bin/env python3
"""The detail pane's editor on long texts and Copy of big pictures, in the real program on the
test desktop.

Three measures, each the longest the main thread held while the action ran (the panel's window
is pinged all along, _NET_WM_PING, answered on the main thread; see bench/detail_actions.py):
  - Edit on a text of 5 MB (80,000 lines): from the click until Save is offered, and its Cancel,
    three rounds;
  - typing at the end of a text of 20 MB (280,000 lines) in the editor: each key alone, 20 keys;
    afterwards Save stores the whole text with the keys typed;
  - Copy of a clip of a 24-megapixel picture (a JPEG and a PNG), three rounds each: from the click
    until the clipboard serves the picture's bytes, compared byte for byte;
  - the paste of such a clip (and of a PNG of noise, 24 MB), not in memory, by the tray menu's row
    and by quick paste (Ctrl+1 in the open panel), three rounds each: from the key until the clipboard serves the picture's
    bytes, compared byte for byte. The panel hides for the paste and the menu closes, so nothing
    answers pings: here the main thread's longest stretch on a core is taken (watch_main_thread).

Usage: bench/editor_pictures.py <morvane> <x11_keys> [<morvane to compare>] [--rounds N] [--shot DIR]
                                [--only edit,type,pictures,paste]
  x11_keys: the end-to-end tests' helper (build/test/tests/e2e/e2e_x11_keys).
  A second program (an older build, say) is measured in the same run, after the first.
  (starts its own test desktop)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from desktop_bench import (Pinger, Program, click, long_log, on_test_desktop, row_count, wait_for, watch_main_thread,
                           xdo)

HERE = os.path.dirname(os.path.abspath(__file__))
# The panel is 1100 x 700; the detail pane is its right-hand 320 points, its actions row sits
# above the footer; Save and Cancel sit under the editor, at the right of the pane.
PANE_X = 1100 - 320
ACTIONS_Y = 640
EDITOR_BUTTONS_Y = 340
SAVE_X, CANCEL_X = 1060, 995
EDITOR_AT = (PANE_X + 150, 150)
# The newest clip: the first card of the grid the panel opens with.
NEWEST_AT = (455, 215)


def buttons(names):
    return {name: PANE_X + 8 + int((i + 0.5) * (320 - 16) / len(names)) for i, name in enumerate(names)}


TEXT_BUTTONS = buttons(["Favorite", "Edit", "Copy", "Notes", "Delete"])
PICTURE_BUTTONS = buttons(["Favorite", "Copy", "Notes", "Delete"])


def pictures():
    """A 24-megapixel JPEG and PNG (6000 x 4000), made once and kept in the temporary folder."""
    made = []
    for kind, args in (("jpeg", ["-attenuate", "0.3", "+noise", "Gaussian", "-quality", "90"]),
                       ("png", ["-depth", "8"])):
        path = os.path.join(tempfile.gettempdir(), f"morvane-bench-24mp.{'jpg' if kind == 'jpeg' else kind}")
        if not os.path.exists(path):
            subprocess.run(["convert", "-size", "6000x4000", "gradient:navy-orange", *args, f"{kind}:{path}.part"],
                           check=True, timeout=600)
            os.replace(path + ".part", path)
        with open(path, "rb") as f:
            made.append((kind, f.read()))
    return made


def pixel(panel_at, x, y):
    """The colour of one pixel of the screen, as (r, g, b)."""
    out = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{panel_at[0] + x}+{panel_at[1] + y}",
                          "-depth", "8", "txt:-"], capture_output=True, text=True, timeout=30).stdout
    for line in out.splitlines():
        if line.startswith("0,0:"):
            values = line.split("(", 1)[1].split(")", 1)[0].split(",")
            return tuple(int(float(v)) for v in values[:3])
    return (0, 0, 0)


def save_offered(panel_at):
    # Save is filled with the accent colour (blue) once offered, grey while the text loads.
    r, g, b = pixel(panel_at, SAVE_X - 14, EDITOR_BUTTONS_Y)
    return b > 150 and b - r > 60


def clipboard(kind, timeout=30):
    try:
        return subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", kind], capture_output=True,
                              timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return b""


def copy_in(kind, data, db):
    before = row_count(db)
    owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", kind, "-i"], stdin=subprocess.PIPE)
    owner.stdin.write(data)
    owner.stdin.close()
    if not wait_for(lambda: row_count(db) > before, 120, 0.05):
        raise RuntimeError(f"the copy ({kind}) was not stored")
    time.sleep(2.5)  # beyond the append window
    return row_count(db, "SELECT max(pk) FROM ClipItem")


class Panel:
    def __init__(self, x11_keys):
        self.x11_keys = x11_keys
        self.pinger = None

    def open(self):
        xdo("key", "ctrl+alt+c")
        find = ["xdotool", "search", "--onlyvisible", "--name", "^Morvane$"]
        if not wait_for(lambda: subprocess.run(find, capture_output=True, text=True).stdout.split(), 20, 0.1):
            raise RuntimeError("the panel did not open")
        window = subprocess.run(find, capture_output=True, text=True).stdout.split()[0]
        geometry = dict(line.split("=") for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout.split())
        self.at = (int(geometry["X"]), int(geometry["Y"]))
        time.sleep(3)  # the opening settles
        click(self.at, *NEWEST_AT)
        time.sleep(1.0)
        self.pinger = Pinger(self.x11_keys, window)
        time.sleep(0.5)

    def close(self):
        self.pinger.stop()
        xdo("key", "Escape")
        time.sleep(1.5)

    def worst(self, start, end=None):
        return self.pinger.worst_between(start, end if end is not None else time.monotonic())


def measure(binary, x11_keys, rounds, shot_dir, parts):
    program = Program(binary)
    results = {}
    panel = Panel(x11_keys)
    try:
        if not program.wait_launched():
            raise RuntimeError("the program did not start")
        db = program.db

        def text_of(key):
            return row_count(db, "SELECT CAST(plainText AS BLOB) FROM ClipItem WHERE pk = ?", (key,))

        # Edit on 5 MB.
        copy_in("UTF8_STRING", b"a short clip", db)
        copy_in("UTF8_STRING", long_log(5 * 1000 * 1000).encode(), db)
        panel.open()
        holds, cancels = [], []
        for _ in range(rounds if "edit" in parts else 0):
            start = time.monotonic()
            click(panel.at, TEXT_BUTTONS["Edit"], ACTIONS_Y)
            ok = wait_for(lambda: save_offered(panel.at), 120, 0.2)
            time.sleep(0.5)
            holds.append((panel.worst(start), ok))
            if shot_dir:
                os.makedirs(shot_dir, exist_ok=True)
                subprocess.run(["import", "-window", "root", os.path.join(shot_dir, "edit-5mb.png")])
            start = time.monotonic()
            click(panel.at, CANCEL_X, EDITOR_BUTTONS_Y)
            time.sleep(1.5)
            cancels.append((panel.worst(start), True))
        if holds:
            results["Edit on 5 MB, until Save is offered"] = holds
            results["Cancel of that edit"] = cancels
        panel.close()
        if "type" not in parts:
            if "pictures" in parts:
                measure_pictures(panel, db, rounds, results)
            if "paste" in parts:
                measure_paste(program.proc.pid, db, rounds, results)
            return results

        # Typing at the end of 20 MB.
        data = long_log(20 * 1000 * 1000).encode()
        key = copy_in("UTF8_STRING", data, db)
        panel.open()
        start = time.monotonic()
        click(panel.at, TEXT_BUTTONS["Edit"], ACTIONS_Y)
        loaded = wait_for(lambda: save_offered(panel.at), 300, 0.5)
        results["Edit on 20 MB, until Save is offered"] = [(panel.worst(start), loaded)]
        time.sleep(1.0)
        click(panel.at, *EDITOR_AT)
        xdo("key", "ctrl+End")
        time.sleep(2.0)
        typed = "morvane"
        keys = []
        for i in range(20):
            start = time.monotonic()
            xdo("key", typed[i % len(typed)])
            time.sleep(0.4)
            keys.append((panel.worst(start), loaded))
        results["a key at the end of 20 MB"] = keys
        if shot_dir:
            subprocess.run(["import", "-window", "root", os.path.join(shot_dir, "typed-20mb.png")])
        used = row_count(db, "SELECT lastUsedAt FROM ClipItem WHERE pk = ?", (key,))
        start = time.monotonic()
        click(panel.at, SAVE_X, EDITOR_BUTTONS_Y)
        saved = wait_for(lambda: row_count(db, "SELECT lastUsedAt FROM ClipItem WHERE pk = ?", (key,)) != used,
                         120, 0.2)
        expected = data + "".join(typed[i % len(typed)] for i in range(20)).encode()
        stored = text_of(key) if saved else b""
        whole = stored == expected
        if not whole:
            print(f"  the saved text differs: {len(stored)} bytes stored, {len(expected)} expected", file=sys.stderr)
        results["Save of 20 MB typed in"] = [(panel.worst(start), saved and whole)]
        panel.close()

        if "pictures" in parts:
            measure_pictures(panel, db, rounds, results)
        if "paste" in parts:
            measure_paste(program.proc.pid, db, rounds, results)
    finally:
        if panel.pinger and panel.pinger.proc.poll() is None:
            panel.pinger.stop()
        program.proc.terminate()
        try:
            program.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            program.proc.kill()
    return results


def measure_pictures(panel, db, rounds, results):
    """Copy of 24-megapixel pictures."""
    for kind, picture in pictures():
        mime = f"image/{kind}"
        copy_in(mime, picture, db)
        panel.open()
        holds = []
        for _ in range(rounds):
            subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"x", check=True)
            time.sleep(1.0)
            start = time.monotonic()
            click(panel.at, PICTURE_BUTTONS["Copy"], ACTIONS_Y)
            ok = wait_for(lambda: clipboard(mime) == picture, 60, 0.2)
            time.sleep(1.0)  # what the copy sets off (its capture) is measured too
            holds.append((panel.worst(start), ok))
        results[f"Copy of a 24 MP {kind.upper()} clip"] = holds
        panel.close()
    return results


def open_tray_menu():
    trays = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True, text=True).stdout.split()
    geometry = dict(line.split("=") for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", trays[-1]], capture_output=True, text=True).stdout.split())
    xdo("mousemove", str(int(geometry["X"]) + int(geometry["WIDTH"]) // 2),
        str(int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2), "click", "1")
    time.sleep(2.0)  # the menu opens and takes the keyboard


def noisy_png():
    """A 24-megapixel grey PNG of noise: 24 MB, which compresses no further (a copy may have 32 MB)."""
    path = os.path.join(tempfile.gettempdir(), "morvane-bench-24mp-noise.png")
    if not os.path.exists(path):
        subprocess.run(["convert", "-size", "6000x4000", "xc:gray", "+noise", "Random", "-depth", "8",
                        f"png:{path}.part"], check=True, timeout=600)
        os.replace(path + ".part", path)
    with open(path, "rb") as f:
        return f.read()


def measure_paste(pid, db, rounds, results):
    """The tray menu's row and quick paste of 24-megapixel pictures the program holds no bytes of."""
    for kind, picture in pictures() + [("png", noisy_png())]:
        mime = f"image/{kind}"
        copy_in(mime, picture, db)
        for route in ("tray menu row", "quick paste"):
            holds = []
            for n in range(rounds):
                # A text copied on top: the picture is the second row, Ctrl+1 in the menu and the panel.
                copy_in("UTF8_STRING", f"on top {kind} {len(picture)} {route} {n}".encode(), db)
                if route == "quick paste":
                    xdo("key", "ctrl+alt+c")
                    wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Morvane$"],
                                                    capture_output=True, text=True).stdout.split(), 20, 0.1)
                    time.sleep(3)  # the opening settles
                else:
                    open_tray_menu()
                pasted = threading.Event()
                watched = []
                watcher = threading.Thread(target=lambda: watched.append(watch_main_thread(pid, pasted.is_set, 90)))
                watcher.start()
                time.sleep(0.2)
                xdo("key", "ctrl+1")
                ok = wait_for(lambda: clipboard(mime) == picture, 60, 0.2)
                time.sleep(1.0)  # what the paste sets off (the capture of its write) is measured too
                pasted.set()
                watcher.join()
                holds.append((watched[0][0], ok and watched[0][2]))
                xdo("key", "Escape")
                time.sleep(1.0)
            results[f"{route}, 24 MP {kind.upper()} of {len(picture) / 1e6:.0f} MB"] = holds
    return results


def describe(holds):
    values = [worst for worst, _ in holds]
    text = f"{max(values):6.0f} {statistics.median(values):7.0f}   " + " ".join(f"{v:.0f}" for v in values)
    if not all(ok for _, ok in holds):
        text += " (not done)"
    return text


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rounds, shot_dir, parts = 3, None, {"edit", "type", "pictures", "paste"}
    for option in ("--rounds", "--shot", "--only"):
        if option in sys.argv:
            value = sys.argv[sys.argv.index(option) + 1]
            args.remove(value)
            if option == "--rounds":
                rounds = int(value)
            elif option == "--only":
                parts = set(value.split(","))
            else:
                shot_dir = value
    if len(args) < 2:
        print(__doc__)
        sys.exit(2)
    on_test_desktop(__file__)
    binaries = [os.path.realpath(args[0])] + [os.path.realpath(a) for a in args[2:3]]
    x11_keys = os.path.realpath(args[1])
    runs = []
    for binary in binaries:
        before = load()
        runs.append((measure(binary, x11_keys, rounds, shot_dir, parts), before, load()))
    print("\nWorst main-thread hold (ping answer) per action, ms: the worst round, the median round, each round")
    for i, (results, before, after) in enumerate(runs):
        print(f"\n{binaries[i]} (load average {before} before, {after} after)")
        for name, holds in results.items():
            print(f"  {name:<40} {describe(holds)}")


if __name__ == "__main__":
    main()
