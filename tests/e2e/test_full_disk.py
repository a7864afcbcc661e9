"""The history on a small file system that fills up: copies made meanwhile wait in memory, each
named in morvane.log (change, kind, size, owner, never the content), and are written once there is
room again. Needs to mount a tmpfs (root); skipped where that is refused."""
import os
import re
import subprocess
import time
import unittest

from e2e_desktop import ARTIFACTS, TOOL_TIMEOUT, Clipboard, Home, Morvane, activate, find_window, wait_until

APPEND_WINDOW = 2.3
# What the log names each copy by: its change, kind, size and owner.
NAMED = re.compile(r"A copy (waits in memory until the history can store it|the history did not store was not kept): "
                   r"change (\d+) \(text, (\d+) bytes, from [^)]+\)$", re.M)


def mount_small_disk(path, size="4m"):
    """A tmpfs of `size` at path; False where mounting is not permitted."""
    try:
        return subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                              capture_output=True, timeout=TOOL_TIMEOUT).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def fill(folder):
    """Writes a file in folder until the file system has no room left; its path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for block in (1 << 16, 1 << 12, 1 << 9, 1):
            try:
                while True:
                    f.write(b"\0" * block)
            except OSError:
                pass
    return path


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        data = self.home.env["XDG_DATA_HOME"]
        if not mount_small_disk(data):
            self.skipTest("a tmpfs cannot be mounted here")
        self.addCleanup(lambda: subprocess.run(["umount", "-l", data], timeout=TOOL_TIMEOUT))
        self.data = data
        self.clipboard = Clipboard(self.home.root)
        self.addCleanup(self.clipboard.close)
        self.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"], os.path.join(self.home.root, "t.txt")],
                                       env=self.home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (self.target.kill(), self.target.wait(timeout=TOOL_TIMEOUT)))
        activate(find_window("Morvane E2E Target"))
        self.app = Morvane(self.home, os.path.join(ARTIFACTS, f"morvane-stderr-{self._testMethodName}.log"))
        self.app.start()
        self.addCleanup(self.app.stop)

    def texts(self):
        return [r["plainText"] or "" for r in self.home.rows("SELECT plainText FROM ClipItem")]

    def test_copies_made_while_the_disk_is_full_wait_and_are_written_when_room_returns(self):
        self.clipboard.copy_bytes(b"stored before the disk filled")
        wait_until(lambda: "stored before the disk filled" in self.texts(), timeout=20, what="the first copy")
        # A write fits in the log (-wal) as far as it has grown, so only a clip larger than the
        # log meets the full disk (a text is kept three times: as it is, as UTF-8 bytes and in
        # its search form). A clip of up to 1 MB waits in memory, a larger one is dropped.
        wal = os.path.getsize(self.home.store_path + "-wal")
        self.assertLess(wal, 700 * 1024)
        filler = fill(self.data)
        waiting = [f"full-disk copy {n} ".encode() + b"x" * (wal // 3 + 60 * 1024 + n) for n in range(3)]
        dropped = b"full-disk too large " + b"z" * (1200 * 1024)

        for n, data in enumerate(waiting + [dropped]):
            time.sleep(APPEND_WINDOW)  # each its own clip, not appended to the one before
            self.clipboard.copy_bytes(data)
            wait_until(lambda: len(NAMED.findall(self.home.log())) > n, timeout=20, what=f"copy {n} to be named")
        named = NAMED.findall(self.home.log())
        self.assertEqual([(how, int(size)) for how, _, size in named],
                         [("waits in memory until the history can store it", len(d)) for d in waiting] +
                         [("the history did not store was not kept", len(dropped))])
        self.assertFalse(any(t.startswith("full-disk") for t in self.texts()))

        # Room again: the next try writes them, with nothing else copied meanwhile.
        os.remove(filler)
        wait_until(lambda: sum(t.startswith("full-disk") for t in self.texts()) == len(waiting), timeout=60,
                   what="the copies that waited to be written")
        self.assertEqual(sorted(t.encode() for t in self.texts() if t.startswith("full-disk")), waiting)
        log = self.home.log()
        self.assertNotIn("full-disk", log)  # the content never
        self.assertIn(f"has room again; the {len(waiting)} clips that waited in memory are written", log)


if __name__ == "__main__":
    unittest.main()
