"""Every copy is accounted for: kept in the history, or named in morvane.log (by its change, kind
and size, never its content), however quickly copies replace each other, however their owners
vanish, and beside other work on the machine."""
import os
import random
import re
import signal
import subprocess
import time
import unittest

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, Clipboard, Home, Morvane, activate, find_window, read_line,
                         wait_until)

COPIES = 80
CLIPBOARD_OWNER = os.environ.get("MORVANE_CLIPBOARD_OWNER", "")
# change N (kind, SIZE bytes, from X); a copy lost before it was read has no size.
NOT_KEPT = re.compile(r"was not kept: change (\d+) \((.*)\)$")
UNSEEN = re.compile(r"(\d+) changes of the clipboard came and went before they could be read")


def payload(n, kind):
    """The copy's marker and bytes, of a length no other copy has."""
    marker = f"ledger-{n:03d}"
    size = 400 + 7 * n
    if kind == "text":
        head, tail = f"{marker} words of a copy ", ""
    elif kind == "html":
        head, tail = f"<p>{marker} words of a page</p><!-- ", " -->"
    else:  # a list of six files
        head = "".join(f"file:///tmp/{marker}/file-{i}.txt\r\n" for i in range(5)) + f"file:///tmp/{marker}/last-"
        tail = ".txt\r\n"
    return marker, (head + "x" * (size - len(head) - len(tail)) + tail).encode()


class CopyLedger(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.clipboard = Clipboard(self.home.root)
        self.addCleanup(self.clipboard.close)
        self.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"], os.path.join(self.home.root, "t.txt")],
                                       env=self.home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (self.target.kill(), self.target.wait(timeout=TOOL_TIMEOUT)))
        activate(find_window("Morvane E2E Target"))
        self.home.write_preferences({"maxItems": 100})  # no kept copy is trimmed away meanwhile
        self.app = Morvane(self.home, os.path.join(ARTIFACTS, f"morvane-stderr-{self._testMethodName}.log"))
        self.app.start()
        self.addCleanup(self.app.stop)

    def start_load(self):
        hogs = [subprocess.Popen(["nice", "-n", "5", "python3", "-c", "while True: pass"]) for _ in range(2)]
        self.addCleanup(lambda: [(h.kill(), h.wait(timeout=TOOL_TIMEOUT)) for h in hogs])

    def owner(self, data, mime):
        """xclip offers the copy; returns once it owns the clipboard (a copy whose owner is ended
        before that never was the clipboard's)."""
        path = os.path.join(self.home.root, f"copy-{time.monotonic_ns()}")
        with open(path, "wb") as f:
            f.write(data)
        proc = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-t", mime, "-i", path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.clipboard.owners.append(proc)
        wait_until(lambda: self.clipboard.read(mime) == data, timeout=10, interval=0.01,
                   what="xclip to own the clipboard")
        return proc

    def slow_owner(self, forms, delay_ms):
        """A program that takes delay_ms over each form; returns once the program has asked it for
        one."""
        args = ["--delay-ms", str(delay_ms)]
        for mime, data in forms:
            path = os.path.join(self.home.root, f"form-{time.monotonic_ns()}")
            with open(path, "wb") as f:
                f.write(data)
            args += [mime, path]
        proc = subprocess.Popen([CLIPBOARD_OWNER, *args], stdout=subprocess.PIPE, text=True)
        self.clipboard.owners.append(proc)
        self.addCleanup(proc.stdout.close)
        self.assertEqual(read_line(proc.stdout, what="the owner to take the clipboard").strip(), "ready")
        self.assertEqual(read_line(proc.stdout, what="the program to ask for a form").strip(), "asked")
        return proc

    def kept_text(self):
        rows = self.home.rows("SELECT plainText, richHtmlData FROM ClipItem")
        return "\n".join((r["plainText"] or "") + (r["richHtmlData"] or b"").decode(errors="replace") for r in rows)

    def unaccounted(self, copies):
        """The copies neither kept nor named in the log."""
        kept = self.kept_text()
        sized, unsized = [], set()
        unseen = 0
        for line in self.home.log().splitlines():
            if m := NOT_KEPT.search(line):
                size = re.search(r", (\d+) bytes,", m.group(2))
                if size:
                    sized.append(int(size.group(1)))
                else:
                    unsized.add(m.group(1))
            elif m := UNSEEN.search(line):
                unseen += int(m.group(1))
        spare = len(unsized) + unseen
        missing = []
        for marker, data in copies:
            if marker in kept:
                continue
            if len(data) in sized:
                sized.remove(len(data))
            elif spare > 0:
                spare -= 1
            else:
                missing.append(marker)
        return missing

    @unittest.skipUnless(CLIPBOARD_OWNER, "MORVANE_CLIPBOARD_OWNER is not set")
    def test_every_copy_is_kept_or_named(self):
        self.start_load()
        rng = random.Random(37)
        mimes = {"text": "UTF8_STRING", "html": "text/html", "files": "text/uri-list"}
        copies = []
        for n in range(COPIES):
            kind = ("text", "html", "files")[n % 3]
            marker, data = payload(n, kind)
            copies.append((marker, data))
            if n % 10 == 5:  # a program that quits while its copy is being read
                self.slow_owner([(mimes[kind], data)], 2000).send_signal(signal.SIGKILL)
                continue
            if n % 10 == 7:  # a copy in a form the history does not keep
                self.owner(data, "application/x-ledger")
                time.sleep(0.3)
                continue
            proc = self.owner(data, mimes[kind])
            way = n % 4
            if way == 0:  # kept by its owner for a while
                time.sleep(0.3)
            elif way == 1:  # replaced at once by the next copy
                pass
            elif way == 2:  # its owner vanishes at once, often before the program has read it
                proc.send_signal(signal.SIGKILL)
            else:  # replaced soon
                time.sleep(rng.uniform(0, 0.02))
        # The last copy is kept, so every change before it has been dealt with.
        marker, data = payload(COPIES, "text")
        copies.append((marker, data))
        self.owner(data, "UTF8_STRING")
        wait_until(lambda: marker in self.kept_text(), timeout=30, what="the last copy")
        try:
            wait_until(lambda: not self.unaccounted(copies), timeout=30, what="every copy kept or named")
        except AssertionError:
            with open(os.path.join(ARTIFACTS, "copy-ledger-morvane.log"), "w") as f:
                f.write(self.home.log())
            rows = [(r["plainText"] or "")[:40] for r in self.home.rows("SELECT plainText FROM ClipItem")]
            self.fail(f"neither kept nor named in the log: {self.unaccounted(copies)}; history: {rows}")
        log = self.home.log()
        for marker, _ in copies:
            self.assertNotIn(marker, log)


if __name__ == "__main__":
    unittest.main()
