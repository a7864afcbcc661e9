"""Pictures copied by another program get their text; with previews on, links get title, host and picture."""
import http.server
import os
import subprocess
import signal
import threading
import time
import unittest

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, Clipboard, Home, Morvane, activate, cpu_seconds, find_window,
                         helper_of, scaled, wait_until)
from test_morvane import png_bytes


PAGE = (b"<!doctype html><html><head><title>Fallback</title>"
        b"<meta property=\"og:title\" content=\"Loopback &amp; friends\">"
        b"<meta property=\"og:image\" content=\"/cover.png\"></head><body>hello</body></html>")

# One tag with a quarter of a million attributes, after the title.
CROWDED = (b"<html><head><title>Crowded</title><meta" + b"".join(b" a%d" % i for i in range(250000)) +
           b"><meta property=\"og:image\" content=\"/none.png\"></head><body></body></html>")


class PageServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.paths = []
        super().__init__(("127.0.0.1", 0), PageHandler)


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.paths.append(self.path)
        if self.path == "/page":
            body, kind = PAGE, "text/html; charset=utf-8"
        elif self.path.startswith("/crowded"):
            body, kind = CROWDED, "text/html"
        elif self.path == "/long-title":
            body, kind = b"<title>" + b"Long " * 200000 + b"</title>", "text/html"
        elif self.path == "/cover.png":
            body, kind = png_bytes(120, 60, (30, 90, 200)), "image/png"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class FollowUpsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PageServer()
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.home = Home()
        cls.home.write_preferences({"enableLinkPreviews": "true"})
        cls.clipboard = Clipboard(cls.home.root)
        cls.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"]], env=cls.home.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        activate(find_window("Morvane E2E Target"))
        cls.app = Morvane(cls.home, os.path.join(ARTIFACTS, "morvane-followups-stderr.log"))
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.clipboard.close()
        cls.target.kill()
        cls.target.wait(timeout=TOOL_TIMEOUT)
        cls.server.shutdown()
        cls.server.server_close()
        cls.home.cleanup()

    def test_picture_with_text_gets_its_text(self):
        picture = os.path.join(self.home.root, "two-lines.png")
        subprocess.run(["convert", "-size", "1000x300", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48",
                        "-fill", "black", "-annotate", "+40+110", "Quarterly report ready",
                        "-annotate", "+40+220", "Meeting moved to Friday", picture], check=True, timeout=TOOL_TIMEOUT)
        self.clipboard.copy_file(picture, "image/png")
        rows = wait_until(lambda: [r for r in self.home.rows() if r["contentType"] == "image" and r["ocrText"]],
                          timeout=30, what="the picture's text")
        self.assertEqual(rows[0]["ocrText"], "Quarterly report ready Meeting moved to Friday")

    def test_link_gets_title_host_and_picture(self):
        url = f"http://127.0.0.1:{self.server.server_port}/page"
        self.clipboard.copy_bytes(url.encode())
        rows = wait_until(lambda: [r for r in self.home.rows() if r["plainText"] == url and r["linkTitle"]],
                          timeout=20, what="the link's preview")
        row = rows[0]
        self.assertEqual(row["contentType"], "link")
        self.assertEqual(row["linkTitle"], "Loopback & friends")
        self.assertEqual(row["linkDomain"], "127.0.0.1")
        self.assertRegex(row["linkImagePath"], r"^link_-?\d+\.jpg$")
        saved = os.path.join(self.home.env["XDG_DATA_HOME"], "Morvane", "media", row["linkImagePath"])
        with open(saved, "rb") as f:
            self.assertEqual(f.read(3), b"\xff\xd8\xff")  # a JPEG
        self.assertEqual(self.server.paths, ["/page", "/cover.png"])

    def test_z_crowded_page_holds_neither_previews_nor_quit(self):
        port = self.server.server_port
        for path in ("/crowded", "/long-title"):
            self.clipboard.copy_bytes(f"http://127.0.0.1:{port}{path}".encode())
            time.sleep(2.3)  # not appended to the link before
        rows = wait_until(lambda: {r["plainText"]: r["linkTitle"] for r in self.home.rows() if r["linkTitle"]},
                          timeout=20, what="both previews")
        self.assertEqual(rows.get(f"http://127.0.0.1:{port}/crowded"), "Crowded")
        wait_until(lambda: f"http://127.0.0.1:{port}/long-title" in
                   {r["plainText"] for r in self.home.rows() if r["linkTitle"]}, timeout=20, what="the long title")
        title = [r["linkTitle"] for r in self.home.rows() if (r["plainText"] or "").endswith("/long-title")][0]
        self.assertLessEqual(len(title), 300)
        self.assertTrue(title.startswith("Long Long"))

        # Quitting while a crowded page is being read.
        self.clipboard.copy_bytes(f"http://127.0.0.1:{port}/crowded?again".encode())
        wait_until(lambda: "/crowded?again" in self.server.paths, timeout=10, what="the fetch")
        started = time.monotonic()
        self.assertEqual(self.app.stop(), 0)
        print(f"quit during a crowded page's reading: {time.monotonic() - started:.2f} s")


if __name__ == "__main__":
    unittest.main()


class QuitDuringRecognition(unittest.TestCase):
    """Quitting stops a long recognition: the program ends, the picture's clip stays without text,
    and a new start right after is not taken for a second instance."""

    def test_sigterm_during_a_long_recognition(self):
        home = Home()
        clipboard = Clipboard(home.root)
        stderr = os.path.join(ARTIFACTS, "morvane-quit-ocr-stderr.log")
        app = Morvane(home, stderr)
        app.start()
        again = None
        try:
            # Black and white noise: minutes of layout analysis that the engine cannot interrupt.
            picture = os.path.join(home.root, "noise.png")
            subprocess.run(["convert", "-size", "2500x2500", "xc:gray", "+noise", "Random", "-colorspace", "gray",
                            "-threshold", "50%", "-depth", "1", picture], check=True, timeout=TOOL_TIMEOUT)
            clipboard.copy_file(picture, "image/png")
            helper = wait_until(lambda: helper_of(app.proc.pid), timeout=30, what="the recognition helper")
            wait_until(lambda: cpu_seconds(helper) > 1.0, timeout=60, what="the recognition to be under way")
            # The capture goes on beside it.
            clipboard.copy_bytes(b"copied during the recognition")
            wait_until(lambda: [r for r in home.rows() if r["plainText"] == "copied during the recognition"],
                       timeout=10, what="the copy made during the recognition")
            self.assertIsNotNone(helper_of(app.proc.pid))
            started = time.monotonic()
            app.proc.send_signal(signal.SIGTERM)
            code = app.proc.wait(timeout=scaled(20))
            print(f"\nquit during recognition took {time.monotonic() - started:.2f} s", flush=True)
            self.assertEqual(code, 0)
            wait_until(lambda: not os.path.exists(f"/proc/{helper}"), timeout=10, what="the helper to end")
            rows = [r for r in home.rows() if r["contentType"] == "image"]
            self.assertEqual(len(rows), 1)
            self.assertIsNone(rows[0]["ocrText"])

            again = Morvane(home, stderr)
            again.start()
            with open(stderr, encoding="utf-8", errors="replace") as f:
                self.assertNotIn("already running", f.read())
        finally:
            if again:
                again.stop()
            app.stop()
            clipboard.close()
            home.cleanup()
