#!/usr/bin/env python3
"""Resident memory of the real program over 120 clips (20 favourites, 30 pictures): before the
panel shows, while it is shown, and 5 s after it hid. Runs itself on the test desktop.
Usage: bench/panel/panel_memory.py <path to morvane>"""
import os
import random
import sqlite3
import struct
import subprocess
import sys
import time
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


def png(width, height, seed):
    rnd = random.Random(seed)
    raw = b"".join(b"\x00" + bytes(rnd.getrandbits(8) for _ in range(width * 3)) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    if not os.environ.get("DISPLAY"):
        os.execv(os.path.join(ROOT, "scripts", "test-desktop.sh"),
                 [os.path.join(ROOT, "scripts", "test-desktop.sh"), sys.executable] + sys.argv)
    os.environ["MORVANE_BIN"] = os.path.abspath(sys.argv[1])
    from e2e_desktop import Home, Morvane, open_tray_menu, wait_until

    home = Home()
    try:
        app = Morvane(home, os.path.join(home.root, "stderr.log"))
        app.start()
        app.stop()
        con = sqlite3.connect(home.store_path)
        with con:
            for i in range(120):
                stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(1760000000 + i))
                picture = i % 4 == 1
                data = png(400, 300, i) if picture else None
                con.execute("INSERT INTO ClipItem (id, createdAt, lastUsedAt, contentType, plainText, contentHash, "
                            "sourceAppBundleID, sourceAppName, isPinned, isSoftDeleted, plainTextFolded, contentData, "
                            "metadataData) VALUES (?,?,?,?,?,?,?,?,?,0,?,?,?)",
                            (str(uuid.uuid4()).upper(), stamp, stamp, "image" if picture else "text",
                             None if picture else f"clip number {i}: the quick brown fox",
                             f"{i:064d}", f"org.example.App{i % 6}", f"App {i % 6}", 1 if i < 20 else 0,
                             None if picture else f"clip number {i}: the quick brown fox", data,
                             b'{"width":"400","height":"300"}' if picture else None))
        con.close()
        app.start()
        time.sleep(3)
        before = rss_mb(app.proc.pid)
        open_tray_menu()
        subprocess.run(["xdotool", "key"] + ["Down"] * 11 + ["Return"], check=True)
        wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Morvane$"],
                                          capture_output=True, text=True).stdout.split(), what="the panel")
        time.sleep(1.5)
        shown = rss_mb(app.proc.pid)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        time.sleep(5)
        after = rss_mb(app.proc.pid)
        app.stop()
        print(f"resident memory before showing: {before:.1f} MB")
        print(f"resident memory with the panel shown: {shown:.1f} MB")
        print(f"resident memory 5 s after hiding: {after:.1f} MB ({after - before:+.1f} MB)")
    finally:
        home.cleanup()


if __name__ == "__main__":
    main()
