#!/usr/bin/env python3
"""The program that made a large copy quits: how long the clipboard stays empty, and how long
the main thread is held meanwhile.

A 20 MB text (prose) is copied with xclip and waited for in the history; then xclip is ended.
Measured from the end: until another owner has taken the clipboard and listed its types
(clipboard_watch.c, on the X server's own notices), and until 0.5 s after that the longest
stretch the main thread was on a core without a break and its whole time on a core (on a loaded
machine a hold is spread thin and the stretch reads short; the whole time bounds it). The text served is then read back and
compared byte for byte. The same is done with CopyQ in the same run, one after the other on
the same desktop.

With --files N, the copy is instead a list of N file addresses (text/uri-list, about 41 bytes
each), and the program alone is measured: the same times, every form served back (the list, the
file manager's form, the paths as text), and its resident memory before the copy, once it is
stored, once the list is served again, and once a small copy has replaced it.

Usage: bench/owner_quits.py <path to morvane>... [rounds] [--no-peer] [--files N]
  (starts its own test desktop)
  Several builds (before and after a change) are measured one after the other in the same run.
  --no-peer: without CopyQ.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

import copyq_peer
from capture_e2e import prose
from desktop_bench import on_test_desktop, Program, row_count, rss_mb, wait_for, watch_main_thread

HERE = os.path.dirname(os.path.abspath(__file__))
TEXT_BYTES = 20_000_000
SERVED_TIMEOUT = 15.0


class Watcher:
    """clipboard_watch's lines, each kept with its own time (ms, the monotonic clock)."""

    def __init__(self, binary):
        self.lines = []
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("clipboard_watch did not start")
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.split()
            self.lines.append((parts[0], parts[1:]))

    def served_after(self, start_ms):
        """Time (ms) of the first answer of an owner that took the clipboard after it went empty
        at or after start_ms; (emptied, served), each None while not seen."""
        emptied = None
        for kind, args in list(self.lines):
            if kind == "owner" and float(args[1]) >= start_ms:
                if int(args[0], 16) == 0:
                    emptied = float(args[1])
            elif kind == "answered" and emptied is not None and float(args[0]) >= emptied:
                return emptied, float(args[0])
        return emptied, None

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def read_back(expected):
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"], capture_output=True,
                         timeout=120)
    return out.returncode == 0 and out.stdout == expected


def one_round(pid, watcher, owner, text):
    """Ends the owner; (empty ms, served ms, (main thread held ms, on a core ms), byte-for-byte)."""
    start_ms = time.monotonic() * 1000
    owner.terminate()
    held = watch_main_thread(pid, lambda: watcher.served_after(start_ms)[1] is not None, SERVED_TIMEOUT)[:2]
    owner.wait()
    emptied, served = watcher.served_after(start_ms)
    if served is None:
        return None, None, held, False
    return served - emptied, served - start_ms, held, read_back(text)


def report(name, results):
    def fmt(values):
        return ", ".join("none" if v is None else f"{v:.0f}" for v in values)
    print(f"{name}: owner ended -> served again (ms): {fmt([r[1] for r in results])}; "
          f"empty for (ms): {fmt([r[0] for r in results])}")
    print(f"{name}: main thread held (ms): {fmt([r[2][0] for r in results])}; "
          f"on a core in all (ms): {fmt([r[2][1] for r in results])}; "
          f"served byte for byte: {', '.join('yes' if r[3] else 'no' for r in results)}")


def copy_owner(home, i, data):
    path = os.path.join(home, f"big-{i}.txt")
    with open(path, "wb") as f:
        f.write(data)
    return subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-t", "UTF8_STRING", "-i", path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def file_list(count, seed):
    """The list's addresses, one a line, and the forms it is served back in."""
    urls = [f"file:///srv/share/files/item-{seed:02d}-{i:06d}.dat" for i in range(count)]
    return ("\r\n".join(urls) + "\r\n").encode(), {
        "text/uri-list": "".join(u + "\r\n" for u in urls).encode(),
        "x-special/gnome-copied-files": ("copy\n" + "\n".join(urls)).encode(),
        "UTF8_STRING": "\n".join(u[len("file://"):] for u in urls).encode(),
    }


def read_form(target):
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], capture_output=True, timeout=120)
    return out.stdout if out.returncode == 0 else None


def files_rounds(binary, watcher, work, rounds, count, owners):
    """A file list copied, its owner ended, then replaced by a small copy: the times, the forms
    and the resident memory (MB) at each step."""
    program = Program(binary)
    try:
        program.wait_launched()
        time.sleep(1.0)
        for i in range(rounds):
            listing, forms = file_list(count, i)
            path = os.path.join(work, f"files-{i}.txt")
            with open(path, "wb") as f:
                f.write(listing)
            time.sleep(1.0)
            rss_before = rss_mb(program.proc.pid)
            rows = row_count(program.db)
            owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-t", "text/uri-list", "-i",
                                      path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            owners.append(owner)
            if not wait_for(lambda: row_count(program.db) > rows, 60, 0.05):
                print(f"round {i}: the file list was not stored")
                continue
            time.sleep(2.5)
            rss_stored = rss_mb(program.proc.pid)
            empty, served, held, _ = one_round(program.proc.pid, watcher, owner, b"")
            time.sleep(2.0)
            rss_served = rss_mb(program.proc.pid)
            right = {target: read_form(target) == expected for target, expected in forms.items()}
            rows = row_count(program.db)
            small = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-t", "UTF8_STRING"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            small.stdin.write(f"a small copy {i}".encode())
            small.stdin.close()
            owners.append(small)
            wait_for(lambda: row_count(program.db) > rows, 60, 0.05)
            time.sleep(3.0)
            rss_replaced = rss_mb(program.proc.pid)
            small.terminate()
            small.wait()
            told = ", ".join(f"{t} {'yes' if ok else 'no'}" for t, ok in right.items())
            shown = "none" if served is None else f"{served:.0f}"
            print(f"files round {i}: {count} files, {len(listing)} bytes; owner ended -> served again (ms): "
                  f"{shown}; main thread held (ms): {held[0]:.0f}, "
                  f"on a core in all (ms): {held[1]:.0f}; forms right: "
                  f"{told}; resident (MB): "
                  f"before {rss_before:.0f}, stored {rss_stored:.0f}, served {rss_served:.0f}, "
                  f"replaced {rss_replaced:.0f}")
    finally:
        if program.proc.poll() is None:
            program.proc.terminate()
            program.proc.wait()
        subprocess.run(["rm", "-rf", program.home])


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    files = None
    if "--files" in sys.argv:
        files = int(sys.argv[sys.argv.index("--files") + 1])
        args.remove(str(files))
    binaries = [os.path.realpath(a) for a in args if not a.isdigit()]
    rounds = int(next((a for a in args if a.isdigit()), 3))
    on_test_desktop(__file__)

    work = tempfile.mkdtemp(prefix="owner-quits-")
    helper = os.path.join(work, "clipboard_watch")
    subprocess.run(["cc", "-O2", "-o", helper, os.path.join(HERE, "clipboard_watch.c"), "-lX11", "-lXfixes"],
                   check=True)
    watcher = Watcher(helper)
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    owners = []
    if files:
        try:
            for binary in binaries:
                print(f"Morvane ({binary}):")
                files_rounds(binary, watcher, work, rounds, files, owners)
        finally:
            for owner in owners:
                if owner.poll() is None:
                    owner.kill()
                owner.wait()
            watcher.stop()
            subprocess.run(["rm", "-rf", work])
        return
    for binary in binaries:
        program = Program(binary)
        try:
            program.wait_launched()
            time.sleep(1.0)
            ours = []
            for i in range(rounds):
                text = prose(TEXT_BYTES, 40 + i)
                rows = row_count(program.db)
                owner = copy_owner(work, i, text)
                owners.append(owner)
                if not wait_for(lambda: row_count(program.db) > rows, 60, 0.05):
                    print(f"round {i}: the copy was not stored")
                    continue
                time.sleep(2.5)
                ours.append(one_round(program.proc.pid, watcher, owner, text))
            report(f"Morvane ({binary})", ours)
        finally:
            if program.proc.poll() is None:
                program.proc.terminate()
                program.proc.wait()
            subprocess.run(["rm", "-rf", program.home])
        print(f"load average: {os.getloadavg()[0]:.1f}")

    peer_home = tempfile.mkdtemp(prefix="copyq-bench-")
    try:
        if "--no-peer" in sys.argv:
            return
        copyq_peer.start(os.environ["DISPLAY"], peer_home)
        theirs = []
        for i in range(rounds):
            text = prose(TEXT_BYTES, 80 + i)
            waiter = subprocess.Popen(["copyq", "eval", "var n = count(); while (count() == n) sleep(2);"],
                                      env=copyq_peer._env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            owner = copy_owner(work, 10 + i, text)
            owners.append(owner)
            try:
                waiter.wait(timeout=60)
            except subprocess.TimeoutExpired:
                waiter.kill()
                waiter.wait()
                print(f"CopyQ round {i}: the copy was not stored")
                continue
            time.sleep(2.5)
            theirs.append(one_round(copyq_peer.pid(), watcher, owner, text))
        report("CopyQ", theirs)
    finally:
        copyq_peer.stop()
        for owner in owners:
            if owner.poll() is None:
                owner.kill()
            owner.wait()
        watcher.stop()
        subprocess.run(["rm", "-rf", peer_home, work])
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
