"""The real program on a real X11 clipboard: copies become clips, clips paste back."""
import json
import os
import shutil
import struct
import subprocess
import time
import unittest
import zlib

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, Clipboard, Home, Morvane, activate, find_window, open_tray_menu,
                         read_text, scaled, screenshot, wait_until, window_class)

APPEND_WINDOW = 2.3  # copies from one application closer than 2 s are appended


def png_bytes(width, height, rgb=(200, 40, 40)):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def tiff_bytes(width, height, rgb=(40, 90, 200)):
    """A baseline TIFF: uncompressed RGB, one strip."""
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, 122), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 128), (277, 3, 1, 3), (278, 3, 1, height), (279, 4, 1, width * height * 3)]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        packed = struct.pack("<H", value) + b"\0\0" if kind == 3 and count == 1 else struct.pack("<I", value)
        ifd += struct.pack("<HHI", tag, kind, count) + packed
    data = b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + struct.pack("<HHH", 8, 8, 8)
    assert len(data) == 128
    return data + bytes(rgb) * (width * height)


class MorvaneEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.clipboard = Clipboard(cls.home.root)
        cls.target_out = os.path.join(cls.home.root, "target.txt")
        cls.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"], cls.target_out], env=cls.home.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.target_window = find_window("Morvane E2E Target")
        activate(cls.target_window)
        cls.target_class = window_class(cls.target_window)
        # Already on the clipboard before the program starts: never captured.
        cls.clipboard.copy_bytes(b"was here before launch")
        cls.app = Morvane(cls.home, os.path.join(ARTIFACTS, "morvane-stderr.log"))
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.clipboard.close()
        cls.target.kill()
        cls.target.wait(timeout=TOOL_TIMEOUT)
        shutil.copy(cls.home.log_path, os.path.join(ARTIFACTS, "morvane.log")) if os.path.exists(cls.home.log_path) else None
        cls.home.cleanup()

    def copy_and_wait(self, data, mime=None):
        before = len(self.home.rows())
        time.sleep(APPEND_WINDOW)
        self.clipboard.copy_bytes(data, mime)
        rows = wait_until(lambda: (lambda r: r if len(r) > before else None)(
            self.home.rows("SELECT * FROM ClipItem ORDER BY createdAt DESC")), timeout=10, what="a new clip")
        return rows[0]

    def test_1_copies_become_classified_clips(self):
        png = png_bytes(64, 32)
        files = [os.path.join(self.home.root, name) for name in ("report.pdf", "notes.txt")]
        for path in files:
            with open(path, "w") as f:
                f.write("x")
        uri_list = "".join(f"file://{p}\r\n" for p in files).encode()
        cases = [
            ("plain text", b"Meet me at the station at noon.", None, "text"),
            ("url", b"https://example.org/docs/page", None, "link"),
            ("code", b"def greet(name):\n    return f'Hello {name}'\n\nprint(greet('x'))\n", None, "code"),
            ("colour", b"#FF5733", None, "color"),
            ("png image", png, "image/png", "image"),
            ("file list", uri_list, "text/uri-list", "file"),
        ]
        for name, data, mime, category in cases:
            with self.subTest(name):
                row = self.copy_and_wait(data, mime)
                self.assertEqual(row["contentType"], category)
                self.assertEqual(row["sourceAppBundleID"], self.target_class)
                self.assertFalse(row["isPinned"])
                self.assertFalse(row["isSoftDeleted"])
                if category == "color":
                    self.assertEqual(row["colorHex"], "#FF5733")
                if category == "image":
                    self.assertEqual(bytes(row["contentData"]), png)
                    thumb = os.path.join(self.home.env["XDG_DATA_HOME"], "MorvaneMedia", row["thumbnailPath"])
                    wait_until(lambda: os.path.exists(thumb), what=thumb)  # written off the main thread
                if category == "file":
                    metadata = json.loads(row["metadataData"])
                    self.assertEqual(metadata["fileCount"], "2")
                    self.assertEqual(metadata["parentFolder"], os.path.basename(self.home.root))
                    self.assertEqual(metadata["fileNames"], "report.pdf, notes.txt")
        texts = [r["plainText"] for r in self.home.rows()]
        self.assertNotIn("was here before launch", texts)

    def test_2_sensitive_text_is_skipped(self):
        before = len(self.home.rows())
        time.sleep(APPEND_WINDOW)
        self.clipboard.copy_bytes(b"card 4111 1111 1111 1111")
        # A plain copy after it takes the same path: once it is kept, the card was seen and dropped.
        time.sleep(APPEND_WINDOW)
        self.clipboard.copy_bytes(b"after the card")
        wait_until(lambda: any(r["plainText"] == "after the card" for r in self.home.rows()), what="the copy after")
        self.assertEqual(len(self.home.rows()), before + 1)
        self.assertNotIn("card 4111 1111 1111 1111", [r["plainText"] for r in self.home.rows()])

    def test_3_tray_menu_pastes_into_the_window_in_front(self):
        self.copy_and_wait(b"paste me back")
        # Something else on the clipboard, so the paste must come from the history.
        time.sleep(APPEND_WINDOW)
        self.clipboard.copy_bytes(b"unrelated")
        wait_until(lambda: any(r["plainText"] == "unrelated" for r in self.home.rows()), what="second clip")
        activate(self.target_window)
        open_tray_menu()
        screenshot(os.path.join(ARTIFACTS, "tray-menu.png"))
        # The second row is "paste me back" (the newest clip is "unrelated").
        subprocess.run(["xdotool", "key", "Down", "Down", "Return"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: read_text(self.target_out) == "paste me back",
                   timeout=10, what="the paste to reach the target")
        rows = self.home.rows("SELECT plainText FROM ClipItem ORDER BY lastUsedAt DESC LIMIT 1")
        self.assertEqual(rows[0]["plainText"], "paste me back")

    def test_4_history_survives_a_restart(self):
        before = {r["id"] for r in self.home.rows()}
        self.assertGreater(len(before), 0)
        self.assertEqual(self.app.stop(), 0)
        self.app.start()
        self.assertEqual({r["id"] for r in self.home.rows()}, before)
        # Still capturing after the restart.
        row = self.copy_and_wait(b"after restart")
        self.assertEqual(row["plainText"], "after restart")

    def test_5_a_second_start_leaves_the_first_running(self):
        # The running session's log is over the size a start moves aside: a second start must
        # not rotate it, nor write to it.
        old_log = os.path.join(os.path.dirname(self.home.log_path), "morvane.old.log")
        with open(old_log, "wb") as f:
            f.write(b"an earlier session\n")
        with open(self.home.log_path, "ab") as f:
            f.write(b"x" * 1_000_001 + b"\n")
        with open(self.home.log_path, "rb") as f:
            running_log = f.read()
        second = subprocess.Popen([os.environ["MORVANE_BIN"]], env=self.home.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, stderr = second.communicate(timeout=scaled(15))
            self.assertEqual(second.returncode, 0)
        finally:
            if second.poll() is None:
                second.kill()
                second.wait(timeout=TOOL_TIMEOUT)
        self.assertIn(f"Morvane is already running (process {self.app.proc.pid})", stderr.decode())
        with open(old_log, "rb") as f:
            self.assertEqual(f.read(), b"an earlier session\n")
        with open(self.home.log_path, "rb") as f:
            self.assertTrue(f.read().startswith(running_log), "the running session's log was moved or cut")
        self.assertNotIn("already running", self.home.log())
        self.assertIsNone(self.app.proc.poll())
        row = self.copy_and_wait(b"stored once")
        self.assertEqual(len(self.home.rows("SELECT id FROM ClipItem WHERE plainText = 'stored once'")), 1)
        self.assertEqual(row["plainText"], "stored once")

    def test_6_two_pictures_keep_two_thumbnails(self):
        sizes = {}
        for width, height, rgb in ((600, 200, (10, 200, 10)), (90, 120, (10, 10, 200))):
            row = self.copy_and_wait(png_bytes(width, height, rgb), "image/png")
            self.assertEqual(row["contentType"], "image")
            self.assertEqual(row["thumbnailPath"], row["id"].upper() + ".jpg")
            sizes[row["thumbnailPath"]] = (min(width, 300 * width // max(width, height)),
                                           min(height, 300 * height // max(width, height)))
        self.assertEqual(len(sizes), 2)
        media = os.path.join(self.home.env["XDG_DATA_HOME"], "MorvaneMedia")
        for name, (width, height) in sizes.items():
            wait_until(lambda: os.path.exists(os.path.join(media, name)), what=name)  # written off the main thread
            found = subprocess.run(["identify", "-format", "%w %h", os.path.join(media, name)],
                                   check=True, capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split()
            self.assertEqual((int(found[0]), int(found[1])), (width, height), name)


    def test_7_tiff_clip_pastes_back_also_as_png(self):
        tiff = tiff_bytes(24, 16)
        row = self.copy_and_wait(tiff, "image/tiff")
        self.assertEqual(row["contentType"], "image")
        activate(self.target_window)
        open_tray_menu()
        subprocess.run(["xdotool", "key", "Down", "Return"], check=True, timeout=TOOL_TIMEOUT)  # the newest clip
        wait_until(lambda: b"image/png" in self.clipboard.read("TARGETS"), timeout=10,
                   what="the pasted clip on the clipboard")
        self.assertIn(b"image/tiff", self.clipboard.read("TARGETS"))
        self.assertEqual(self.clipboard.read("image/tiff"), tiff)
        png = self.clipboard.read("image/png")
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (24, 16))
        # Pasting wrote the clip back: the same clip again, its stored bytes and hash unchanged.
        stored = wait_until(lambda: self.home.rows("SELECT contentData FROM ClipItem WHERE contentHash = ?",
                                                   (row["contentHash"],)), what="the clip")
        self.assertEqual([bytes(r["contentData"]) for r in stored], [tiff])


class DamagedHistoryEndToEnd(unittest.TestCase):
    def test_a_damaged_history_is_set_aside_and_said_in_the_log(self):
        home = Home()
        self.addCleanup(home.cleanup)
        os.makedirs(os.path.dirname(home.store_path))
        with open(home.store_path, "wb") as f:
            f.write(os.urandom(64 * 1024))
        app = Morvane(home, os.path.join(ARTIFACTS, "morvane-damaged-stderr.log"))
        app.start()
        try:
            log = home.log()
            self.assertRegex(log, r"DataStore error: History file .*/Morvane\.sqlite is damaged; moved it to "
                                  r".*/Morvane\.sqlite\.broken-\d{8}-\d{6} and started a fresh history")
            folder = os.path.dirname(home.store_path)
            self.assertEqual(len([n for n in os.listdir(folder) if n.startswith("Morvane.sqlite.broken-")]), 1)
            self.assertEqual(home.rows("SELECT COUNT(*) AS n FROM ClipItem"), [{"n": 0}])
        finally:
            self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
