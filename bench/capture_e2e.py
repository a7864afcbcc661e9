#!/usr/bin/env python3
"""Capture latency and memory of the real program on the test desktop.

Another program (xclip) copies; the time until the clip's row is committed in the history
file is the latency (xclip's own start included). Then a 10 MB picture is copied, and the
resident memory is read before it and 5 s after its row is committed. Last, 10 MB texts and
pictures are copied while the main thread's time on a core is sampled: the longest stretch it
was held without a break is printed.

Last, the copy-to-stored latency of a 10 MB text (prose: mixed case, many lines) is measured for
the program and for CopyQ in the same run, one after the other on the same desktop, and the
ratio printed. For CopyQ "stored" is the moment the copy is in its list.

Usage: bench/capture_e2e.py <path to morvane> [copies] [--window] [--text | --html | --bad-bytes]
  (starts its own test desktop)
  --window: a window is active while copying (its program names the copies; they are then
            spaced beyond the 2 s append window). Without it no window is active.
  --text:   only the 10 MB text comparison.
  --html:   only the same comparison for a 10 MB HTML copy as a browser makes it (a page of
            paragraphs, emphasis and links as text/html, its text beside it: CopyQ keeps no
            copy without a text), the program's sensitive filter at its default. Then the
            program alone with the same pages offered as text/html only.
  --bad-bytes: a 12 MB page declared UTF-8, words with accents, and a few invalid bytes, copied
            as a browser makes it (text/html, its text beside): the main thread's longest hold
            while it is stored, then while it is put back from the panel (Return on the newest
            clip) until its HTML is read back whole; and whether the stored HTML kept its "é".
            Three rounds.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import copyq_peer
from desktop_bench import on_test_desktop, peak_rss_mb, png_bytes, Program, row_count, rss_mb, wait_for, watch_main_thread

HERE = os.path.dirname(os.path.abspath(__file__))


def copy_and_watch_main_thread(pid, argv, done, timeout=20):
    """Starts a copy and samples the main thread until done(): the longest stretch in which it
    was on a core without a break (a stretch ends at the first sample in which it ran less than
    half the time), in ms. The program's other threads do not count."""
    owner = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    longest, _, finished = watch_main_thread(pid, done, timeout)
    return owner, longest, finished


TEXT_BYTES = 10_000_000
TEXT_COPIES = 5


def prose(size, seed):
    """About `size` bytes of words in mixed case, a line end every few words; no digits, so no
    secret pattern is met."""
    words = ("Lorem ipsum Dolor sit amet consectetur Adipiscing elit sed do eiusmod Tempor incididunt ut "
             "labore et dolore Magna aliqua Ut enim ad minim veniam quis Nostrud exercitation").split()
    out, n, x = [], 0, seed * 2654435761 + 1
    while n < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        word = words[x % len(words)]
        out.append(word)
        out.append("\n" if x % 11 == 0 else " ")
        n += len(word) + 1
    return ("".join(out)[:size - 8] + f" end {chr(97 + seed % 26)}{chr(97 + seed // 26 % 26)}").encode()


def copy_text(home, data, i):
    path = os.path.join(home, f"text-{i}.txt")
    with open(path, "wb") as f:
        f.write(data)
    return ["xclip", "-selection", "clipboard", "-quiet", "-t", "UTF8_STRING", "-i", path]


def page(size, seed):
    """About `size` bytes of UTF-8 HTML: the prose in paragraphs, with emphasis and links whose
    addresses hold no digits."""
    words = prose(size, seed).decode().split(" ")
    out, n = ["<html><head><meta charset=\"utf-8\"><title>Bench</title></head><body><p>"], 0
    for k, word in enumerate(words):
        if k % 40 == 7:
            piece = f'<a href="https://example.org/wiki/{word.strip()}" title="{word.strip()}">{word}</a> '
        elif k % 23 == 3:
            piece = f"<b>{word}</b> "
        elif k % 97 == 96:
            piece = f"{word}</p>\n<p>"
        else:
            piece = word + " "
        out.append(piece)
        n += len(piece)
        if n >= size - 40:
            break
    out.append(f"end {seed}</p></body></html>")
    return "".join(out).encode()


OWNER = None  # the test helper that offers several forms at once


def copy_html(home, data, i, with_text):
    path = os.path.join(home, f"page-{i}.html")
    with open(path, "wb") as f:
        f.write(data)
    if not with_text:
        return ["xclip", "-selection", "clipboard", "-quiet", "-t", "text/html", "-i", path]
    text = re.sub(r"<[^>]*>", "", data.decode(errors="replace")).encode()
    text_path = os.path.join(home, f"page-{i}.txt")
    with open(text_path, "wb") as f:
        f.write(text)
    return [OWNER, "UTF8_STRING", text_path, "text/html", path]


def copy_argv(home, html, seed, i):
    if html:
        return copy_html(home, page(TEXT_BYTES, seed), i, html != "only")
    return copy_text(home, prose(TEXT_BYTES, seed), i)


def text_latencies_morvane(program, owners, seed0, html=False):
    """Copy -> committed row, in ms, for TEXT_COPIES distinct 10 MB texts (or pages)."""
    times = []
    for i in range(TEXT_COPIES):
        argv = copy_argv(program.home, html, seed0 + i, i)
        rows = row_count(program.db)
        started = time.monotonic()
        owners.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if wait_for(lambda: row_count(program.db) > rows, 30):
            times.append((time.monotonic() - started) * 1000)
        time.sleep(2.5)
    return times


def text_latencies_copyq(home, owners, seed0, html=False):
    """Copy -> in CopyQ's list, in ms: a CopyQ script started before the copy waits for the
    count to change."""
    times = []
    for i in range(TEXT_COPIES):
        argv = copy_argv(home, html, seed0 + i, i)
        waiter = subprocess.Popen(["copyq", "eval", "var n = count(); while (count() == n) sleep(2);"],
                                  env=copyq_peer._env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # the script is running
        started = time.monotonic()
        owners.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        try:
            waiter.wait(timeout=30)
            times.append((time.monotonic() - started) * 1000)
        except subprocess.TimeoutExpired:
            waiter.kill()
            waiter.wait()
        time.sleep(2.5)
    return times


def compare_text_copies(program, owners, html=False):
    what = "10 MB HTML" if html else "10 MB text"
    ours = text_latencies_morvane(program, owners, 0, html)
    print(f"{what} copies: resident memory {rss_mb(program.proc.pid):.1f} MB after them, "
          f"peak {peak_rss_mb(program.proc.pid):.1f} MB")
    if html:
        only = text_latencies_morvane(program, owners, 200, "only")
        print("10 MB HTML offered alone, copy -> stored (ms): Morvane "
              + (", ".join(f"{v:.0f}" for v in only) or "none")
              + (f", median {statistics.median(only):.0f}" if only else ""))
    program.proc.terminate()
    program.proc.wait()
    peer_home = tempfile.mkdtemp(prefix="copyq-bench-")
    try:
        copyq_peer.start(os.environ["DISPLAY"], peer_home)
        try:
            theirs = text_latencies_copyq(peer_home, owners, 100, html)
        finally:
            copyq_peer.stop()
    finally:
        subprocess.run(["rm", "-rf", peer_home])

    def fmt(values):
        return ", ".join(f"{v:.0f}" for v in values) or "none"
    print(f"{what}, copy -> stored (ms): Morvane {fmt(ours)}; CopyQ {fmt(theirs)}")
    if ours and theirs:
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"{what}, copy -> stored, median: Morvane {a:.0f} ms, CopyQ {b:.0f} ms, ratio {a / b:.2f}")


BAD_BYTES_SIZE = 12_000_000


def page_with_bad_bytes(size, seed):
    """A page declared UTF-8 whose words carry accents, with three invalid bytes in it."""
    data = page(size, seed).replace(b"Lorem", "Lórém".encode()).replace(b"amet", "amét".encode())
    for k in (1, 2, 3):
        at = data.index(b"</p>", len(data) * k // 4)
        data = data[:at] + b"\xff" + data[at:]
    return data


def read_html_in_background(expected):
    """Reads the clipboard's HTML once in a thread; the returned function tells whether that read
    is over and got `expected` bytes (None while it runs)."""
    import threading
    result = {}

    def read():
        try:
            out = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "text/html"], capture_output=True,
                                 timeout=30).stdout
            result["ok"] = len(out) == expected
        except subprocess.TimeoutExpired:
            result["ok"] = False

    threading.Thread(target=read, daemon=True).start()
    return lambda: result.get("ok")


def program_offers_html():
    """Whether the clipboard's owner is the program (its text forms) and offers HTML."""
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], capture_output=True,
                         timeout=10).stdout
    return b"text/html" in out and b"text/plain;charset=utf-8" in out


def bad_bytes_rounds(program, owners):
    """Storing and putting back a page with a few bad bytes, three rounds."""
    import sqlite3
    for i in range(3):
        data = page_with_bad_bytes(BAD_BYTES_SIZE, 300 + i)
        rows = row_count(program.db)
        owner, held, stored = copy_and_watch_main_thread(
            program.proc.pid, copy_html(program.home, data, i, True), lambda: row_count(program.db) > rows, 60)
        owners.append(owner)
        con = sqlite3.connect(f"file:{program.db}?mode=ro", uri=True, timeout=5)
        try:
            html = con.execute("SELECT richHtmlData FROM ClipItem ORDER BY pk DESC LIMIT 1").fetchone()[0] or b""
        finally:
            con.close()
        accents = "Lórém".encode() in html
        time.sleep(2.5)
        # Put back from the panel, where the page is the newest clip: the program's own forms
        # replace those of the page's owner.
        subprocess.run(["xdotool", "key", "ctrl+alt+c"], check=True)
        wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Morvane$"],
                                        capture_output=True).returncode == 0, 20, 0.1)
        time.sleep(1.5)
        reading = []

        def put_back():
            if not reading and program_offers_html():
                reading.append(read_html_in_background(len(html)))
            return bool(reading) and reading[0]() is not None

        started = subprocess.Popen(["xdotool", "key", "Return"])
        back_held, _, back = watch_main_thread(program.proc.pid, put_back, 60)
        started.wait()
        ok = back and reading[0]()
        print(f"page of {len(data) / 1e6:.1f} MB with 3 bad bytes, round {i + 1}: main thread held "
              f"{held:.0f} ms storing it ({'stored' if stored else 'NOT stored'}, "
              f"{'accents kept' if accents else 'accents NOT kept'}), {back_held:.0f} ms putting it back "
              f"({'read back whole' if ok else 'NOT read back whole'})")
        time.sleep(2.5)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    with_window = "--window" in sys.argv
    binary = os.path.realpath(args[0])
    copies = int(args[1]) if len(args) > 1 else 40
    on_test_desktop(__file__)

    program = Program(binary)
    home, db, proc = program.home, program.db, program.proc
    owners = []
    window = None
    if with_window:
        window = subprocess.Popen(["xmessage", "-name", "morvane-bench", "copying"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "Xmessage"],
                                        capture_output=True).returncode == 0, 10, 0.05)
        wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "Xmessage"], capture_output=True,
                             text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True, timeout=5)
    try:
        program.wait_launched()
        time.sleep(1.0)
        if "--text" in sys.argv:
            compare_text_copies(program, owners)
            return
        if "--bad-bytes" in sys.argv:
            global OWNER
            OWNER = os.path.join(os.path.dirname(binary), "..", "tests", "e2e", "e2e_clipboard_owner")
            bad_bytes_rounds(program, owners)
            return
        if "--html" in sys.argv:
            OWNER = os.path.join(os.path.dirname(binary), "..", "tests", "e2e", "e2e_clipboard_owner")
            compare_text_copies(program, owners, True)
            return

        # With no window active, xclip names no program and copies are never appended.
        latencies = []
        for i in range(copies):
            text = f"latency probe {i} {time.time()}".encode()
            path = os.path.join(home, "probe.txt")
            with open(path, "wb") as f:
                f.write(text)
            started = time.monotonic()
            owners.append(subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-i", path],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            if wait_for(lambda: row_count(db, "SELECT count(*) FROM ClipItem WHERE plainText = ?",
                                          (text.decode(),)) > 0, 5):
                latencies.append((time.monotonic() - started) * 1000)
            time.sleep(2.1 if with_window else 0.3)
        latencies.sort()
        print(f"copies: {copies}, captured: {len(latencies)}")
        if latencies:
            p90 = latencies[min(len(latencies) - 1, int(round(0.9 * (len(latencies) - 1))))]
            print(f"latency copy -> committed row: median {statistics.median(latencies):.1f} ms, "
                  f"p90 {p90:.1f} ms, max {latencies[-1]:.1f} ms")

        time.sleep(2.0)
        before = rss_mb(proc.pid)
        png = png_bytes(1840)
        path = os.path.join(home, "picture.png")
        with open(path, "wb") as f:
            f.write(png)
        rows = row_count(db, "SELECT count(*) FROM ClipItem")
        started = time.monotonic()
        owners.append(subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-t", "image/png", "-i", path],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        stored = wait_for(lambda: row_count(db, "SELECT count(*) FROM ClipItem") > rows, 20)
        picture_ms = (time.monotonic() - started) * 1000
        peak = rss_mb(proc.pid)
        time.sleep(5.0)
        after = rss_mb(proc.pid)
        print(f"10 MB picture ({len(png) / 1e6:.1f} MB): {'stored' if stored else 'NOT stored'} after "
              f"{picture_ms:.0f} ms; resident memory {before:.1f} MB before, {peak:.1f} MB at the row, "
              f"{after:.1f} MB 5 s later ({after - before:+.1f} MB)")

        # The longest time the main thread is held by a 10 MB text and a 10 MB picture copy.
        for kind, data, target in (("text", b"x" * 10_000_000, "UTF8_STRING"),
                                   ("picture", png_bytes(1840), "image/png")):
            path = os.path.join(home, f"held-{kind}")
            holds = []
            for i in range(3):
                with open(path, "wb") as f:
                    f.write(data[:-1] + bytes([i + 48]) if kind == "text" else data + bytes([i]))
                rows = row_count(db, "SELECT count(*) FROM ClipItem")
                owner, held, stored = copy_and_watch_main_thread(
                    proc.pid, ["xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", path],
                    lambda: row_count(db, "SELECT count(*) FROM ClipItem") > rows)
                owners.append(owner)
                holds.append(held if stored else float("nan"))
                time.sleep(2.1)
            print(f"main thread held by a 10 MB {kind} copy: " + ", ".join(f"{h:.1f}" for h in holds) + " ms")

        compare_text_copies(program, owners)

    finally:
        if window:
            window.kill()
            window.wait()
        if proc.poll() is None:
            proc.terminate()
            proc.wait()
        for owner in owners:
            if owner.poll() is None:
                owner.kill()
            owner.wait()
        subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
