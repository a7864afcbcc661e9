#!/usr/bin/env python3
"""Start time and resident memory of the program over a heavy history: ten 10 MB pictures
and one 30 MB text (the menu shows the ten newest clips). Runs on the test desktop:
    scripts/test-desktop.sh python3 bench/start.py <morvane> [<morvane that makes the history>]
The history is made by the second program (default: the first) and stored beside its schema,
then each start is timed from launch to "App launched" in morvane.log; the resident memory is
read 3 s later, when the menu has been built."""
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

PICTURES = 10
PICTURE_BYTES = 10 * 1024 * 1024
TEXT_CHARS = 30 * 1024 * 1024


def wait_for(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    raise SystemExit("timed out")


class Home:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="morvane-start-")
        self.env = dict(os.environ, HOME=self.dir.name, QT_QPA_PLATFORM="xcb")
        for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.dir.name, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.store = os.path.join(self.env["XDG_DATA_HOME"], "Morvane", "Morvane.sqlite")
        self.log = os.path.join(self.env["XDG_STATE_HOME"], "Morvane", "morvane.log")

    def launches(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read().count("App launched")
        except FileNotFoundError:
            return 0

    def run(self, binary, settle=0.0):
        before = self.launches()
        started = time.monotonic()
        proc = subprocess.Popen([binary], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.launches() > before)
        launch = time.monotonic() - started
        time.sleep(settle)
        with open(f"/proc/{proc.pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        return launch, rss


def fill(store):
    con = sqlite3.connect(store)
    now = time.time()
    rows = [("image", None, os.urandom(PICTURE_BYTES)) for _ in range(PICTURES)]
    rows.insert(0, ("text", "x" * TEXT_CHARS, None))
    for i, (kind, text, blob) in enumerate(rows):
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(now - 1000 + i))
        con.execute("INSERT INTO ClipItem (id, createdAt, lastUsedAt, contentType, plainText, plainTextFolded, "
                    "contentHash, sourceAppName, sourceAppNameFolded, isPinned, isSoftDeleted, contentData, "
                    "metadataData) VALUES (?, ?, ?, ?, ?, ?, ?, 'Viewer', 'viewer', 0, 0, ?, ?)",
                    (str(uuid.uuid4()), stamp, stamp, kind, text, text, f"{i:064d}",
                     blob if blob is not None else text.encode(), b'{"width":"2600","height":"1400"}'))
    con.commit()
    con.close()


def main():
    binary = os.path.realpath(sys.argv[1])
    maker = os.path.realpath(sys.argv[2]) if len(sys.argv) > 2 else binary
    home = Home()
    home.run(maker)  # makes the history file in the maker's schema
    fill(home.store)
    first, _ = home.run(binary)  # a newer program upgrades the file here
    launches = [home.run(binary, settle=3.0) for _ in range(3)]
    print(f"first start {first:.2f} s; later starts "
          + ", ".join(f"{t:.2f} s" for t, _ in launches)
          + f"; resident after start {min(r for _, r in launches):.0f}-{max(r for _, r in launches):.0f} MB")


if __name__ == "__main__":
    main()
