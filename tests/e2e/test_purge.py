"""The purges of the real program when a session ends badly or a large copy is still on its way."""
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import threading
import time
import unittest
import zlib

from e2e_desktop import ARTIFACTS, TOOL_TIMEOUT, Clipboard, Home, Morvane, read_line, scaled, wait_until
from test_hotkeys import FREEDESKTOP, Peer, take_lock

CLIPBOARD_OWNER = os.environ.get("MORVANE_CLIPBOARD_OWNER", "")
APPEND_WINDOW = 2.3  # copies from one application closer than 2 s are appended
OWED_PURGE = "at start: the last session ended before its purge at quit"


def noise_png(width, height):
    """A picture that does not compress: its PNG is about width * height * 3 bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))


class Xvfb:
    """One more X server, for a session whose display goes away."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.display = ":" + read_line(f, what="the X server to start").strip()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TOOL_TIMEOUT)


class PurgeEndToEnd(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.clipboard = Clipboard(self.home.root)
        self.app = Morvane(self.home, os.path.join(ARTIFACTS, f"morvane-purge-{self._testMethodName}-stderr.log"))

    def tearDown(self):
        self.app.stop()
        self.clipboard.close()
        if os.path.exists(self.home.log_path):
            shutil.copy(self.home.log_path, os.path.join(ARTIFACTS, f"morvane-purge-{self._testMethodName}.log"))
        self.home.cleanup()

    def stderr(self):
        with open(self.app.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def texts(self):
        return sorted(r["plainText"] or "" for r in self.home.rows("SELECT plainText FROM ClipItem"))

    def copy_text(self, text, pause=APPEND_WINDOW):
        time.sleep(pause)
        self.clipboard.copy_bytes(text.encode())
        wait_until(lambda: self.home.rows("SELECT pk FROM ClipItem WHERE plainText = ?", (text,)),
                   what=f"the clip {text!r}")

    def copy_favourite_and_plain(self):
        self.copy_text("favourite", pause=0)
        # Pinned in the file: the program writes isPinned only when it changes it itself.
        con = sqlite3.connect(self.home.store_path, timeout=5)
        with con:
            con.execute("UPDATE ClipItem SET isPinned = 1 WHERE plainText = 'favourite'")
        con.close()
        self.copy_text("plain")
        self.assertEqual(self.texts(), ["favourite", "plain"])

    def copy_large(self, path, mime):
        """Copies and returns once the program has asked for the copy's types: its capture is under way.
        Without Clipboard's own probe, every request xclip serves is the program's; xclip tells when it
        has served each."""
        proc = subprocess.Popen(["xclip", "-selection", "clipboard", "-verbose", "-t", mime, "-i", path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.clipboard.owners.append(proc)
        said = []

        def listen():
            for line in proc.stderr:
                said.append(line)
        threading.Thread(target=listen, daemon=True).start()
        wait_until(lambda: any("request number 2" in line for line in said), what="the program to ask for the copy")

    def test_1_restart_purge_runs_when_the_display_goes_away(self):
        self.home.write_preferences({"purgeEnabled": "true", "purgeTrigger": "restart"})
        second = Xvfb()
        saved = (self.home.env["DISPLAY"], os.environ["DISPLAY"])
        try:
            self.home.env["DISPLAY"] = os.environ["DISPLAY"] = second.display  # xclip too
            self.app.start()
            self.copy_favourite_and_plain()
            second.kill()
            self.assertEqual(self.app.proc.wait(timeout=scaled(10)), 1)
        finally:
            second.kill()
            self.home.env["DISPLAY"], os.environ["DISPLAY"] = saved
            self.clipboard.close()
        log = self.home.log()
        self.assertIn("ending without an orderly quit", log)
        self.assertIn("(trigger: restart)", log)
        self.assertEqual(self.texts(), ["favourite"])

        self.app.start()  # on the test desktop's display
        self.assertEqual(self.texts(), ["favourite"])
        self.assertNotIn(OWED_PURGE, self.home.log())  # nothing was owed: the purge ran at the end

    def test_2_restart_purge_owed_by_a_killed_session_runs_at_the_next_start(self):
        self.home.write_preferences({"purgeEnabled": "true", "purgeTrigger": "restart"})
        self.app.start()
        self.copy_favourite_and_plain()
        self.app.stop(signal.SIGKILL)
        self.assertEqual(self.texts(), ["favourite", "plain"])

        self.app.start()
        self.assertEqual(self.texts(), ["favourite"])
        log = self.home.log()
        last_session = log[log.rindex("--- Morvane session started ---"):]
        # Purged before the program launched its menu, panel and quick paste.
        self.assertLess(last_session.index(OWED_PURGE), last_session.index("App launched"))

    def test_3_lock_purges_a_large_picture_still_being_captured(self):
        self.home.write_preferences({"purgeEnabled": "true"})
        picture = os.path.join(self.home.root, "large.png")
        with open(picture, "wb") as f:
            f.write(noise_png(2600, 2600))
        self.assertGreater(os.path.getsize(picture), 20_000_000)
        self.app.start()
        owner, stranger = Peer(), Peer()
        try:
            owner.own(FREEDESKTOP)
            # The program knows the name's owner once it takes a lock from it (an empty history's purge).
            take_lock(owner, stranger, self.stderr)
            self.copy_large(picture, "image/png")
            owner.emit(FREEDESKTOP)  # while the picture is read, worked out or written
        finally:
            owner.close()
            stranger.close()
        # The picture's capture ends one way or the other: stored, or dropped with a line in the log.
        dropped = ("copies still being captured when the history was purged were dropped",
                   "the history was purged while it was being stored")
        wait_until(lambda: self.home.rows("SELECT pk FROM ClipItem WHERE contentType = 'image'")
                   or any(line in self.home.log() for line in dropped), timeout=20, what="the picture's capture to end")
        # Captures end in the order of the copies: once a later copy is kept, the picture never is.
        self.copy_text("after the lock", pause=0.5)
        self.assertEqual(self.texts(), ["after the lock"])

    def end_with_large_pictures_at_work(self, end):
        """Purge at quit on, a 20 MB picture in the history and another on its way, then `end` ends the
        session; gives the exit status."""
        self.home.write_preferences({"purgeEnabled": "true", "purgeTrigger": "restart"})
        pictures = []
        for n in range(2):
            pictures.append(os.path.join(self.home.root, f"large-{n}.png"))
            with open(pictures[-1], "wb") as f:
                f.write(noise_png(2600, 2600))
        second = Xvfb()
        saved = (self.home.env["DISPLAY"], os.environ["DISPLAY"])
        try:
            self.home.env["DISPLAY"] = os.environ["DISPLAY"] = second.display  # xclip too
            self.app.start()
            self.copy_favourite_and_plain()
            time.sleep(APPEND_WINDOW)
            self.copy_large(pictures[0], "image/png")
            wait_until(lambda: self.home.rows("SELECT pk FROM ClipItem WHERE contentType = 'image'"), timeout=60,
                       what="the first picture to be stored")
            time.sleep(APPEND_WINDOW)
            self.copy_large(pictures[1], "image/png")  # back once the second picture is being read
            end(second)
            status = self.app.proc.wait(timeout=60)
        finally:
            second.kill()
            self.home.env["DISPLAY"], os.environ["DISPLAY"] = saved
            self.clipboard.close()
        # Right after the end: only the favourite is in the file, and nothing crashed.
        self.assertEqual(self.texts(), ["favourite"])
        log = self.home.log()
        self.assertNotIn("SIGNAL CAUGHT", log + self.stderr())
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.home.log_path), "pending_crash.json")))
        self.assertIn("Auto-purge removed every clip that is not a favourite (trigger: restart)", log)
        self.assertNotIn("purge is owed to the next start", log)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.home.store_path), "purge-owed")))
        return status

    def test_4_display_gone_with_large_pictures_at_work_ends_cleanly_and_purged(self):
        self.assertEqual(self.end_with_large_pictures_at_work(lambda display: display.kill()), 1)
        log = self.home.log()
        self.assertIn("ending without an orderly quit (its display is gone)", log)
        # The work at quit runs inside Qt's message handler here; what it says of the copies it
        # loses must reach the log all the same.
        for said in ("copies still being read at quit were not kept", "writer did not finish", "Dropped a new clip"):
            for line in self.stderr().splitlines():
                if said in line:
                    self.assertIn(re.sub(r"^com\.morvane\.clipboard\.\w+: ", "", line), log)

    def test_6_lock_purge_leaves_no_picture_of_a_removed_clip(self):
        self.home.write_preferences({"purgeEnabled": "true"})
        self.app.start()
        self.clipboard.copy_bytes(noise_png(120, 80), "image/png")
        rows = wait_until(lambda: self.home.rows("SELECT thumbnailPath FROM ClipItem WHERE thumbnailPath IS NOT NULL"),
                          what="the picture's thumbnail")
        media = os.path.join(self.home.env["XDG_DATA_HOME"], "MorvaneMedia")
        thumbnail = os.path.join(media, rows[0]["thumbnailPath"])
        wait_until(lambda: os.path.exists(thumbnail), what="the thumbnail's file")  # written off the main thread
        owner, stranger = Peer(), Peer()
        try:
            owner.own(FREEDESKTOP)
            take_lock(owner, stranger, self.stderr)
        finally:
            owner.close()
            stranger.close()
        wait_until(lambda: not self.home.rows("SELECT pk FROM ClipItem"), what="the purge")
        wait_until(lambda: not os.listdir(media), what="the removed picture's thumbnail to go")

    def test_5_signal_with_large_pictures_at_work_ends_cleanly_and_purged(self):
        self.assertEqual(self.end_with_large_pictures_at_work(lambda display: self.app.proc.send_signal(signal.SIGTERM)),
                         0)
        self.assertNotIn("ending without an orderly quit", self.home.log())

    @unittest.skipUnless(CLIPBOARD_OWNER, "MORVANE_CLIPBOARD_OWNER is not set")
    def test_7_copy_lost_when_the_display_goes_is_in_the_log(self):
        # The work at quit runs inside Qt's message handler when the display goes, where Qt sends
        # further messages to stderr alone.
        second = Xvfb()
        saved = (self.home.env["DISPLAY"], os.environ["DISPLAY"])
        owner = None
        # The stderr file is kept across runs in the same build: only this run's lines count.
        earlier = len(self.stderr()) if os.path.exists(self.app.stderr_path) else 0
        try:
            self.home.env["DISPLAY"] = os.environ["DISPLAY"] = second.display
            self.app.start()
            form = os.path.join(self.home.root, "slow.txt")
            with open(form, "w") as f:
                f.write("never delivered")
            # Lists its types at once, then takes a minute over the text.
            owner = subprocess.Popen([CLIPBOARD_OWNER, "--delay-ms", "60000", "UTF8_STRING", form],
                                     stdout=subprocess.PIPE, text=True)
            self.assertEqual(read_line(owner.stdout, what="the owner to take the clipboard").strip(), "ready")
            self.assertEqual(read_line(owner.stdout, timeout=20, what="the program to ask for the text").strip(),
                             "asked")
            second.kill()
            self.assertEqual(self.app.proc.wait(timeout=scaled(10)), 1)
        finally:
            if owner:
                owner.kill()
                owner.wait(timeout=TOOL_TIMEOUT)
                owner.stdout.close()
            second.kill()
            self.home.env["DISPLAY"], os.environ["DISPLAY"] = saved
        # Lost at the end of the read, or by the reader whose connection broke first: either way,
        # the line that says so is in the log.
        lost = ("1 copies still being read at quit were not kept",
                "A copy was replaced by a newer one before it could be read", "The clipboard owner did not deliver",
                "The connection to the display broke while a copy was being read")
        said = [line for line in lost if line in self.stderr()[earlier:]]
        self.assertTrue(said, "no line tells of the copy that was lost")
        for line in said:
            self.assertIn(line, self.home.log())


if __name__ == "__main__":
    unittest.main()
