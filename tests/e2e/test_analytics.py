"""The application's usage signals reach an ingest server on loopback from the real program."""
import http.server
import json
import os
import subprocess
import threading
import unittest

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, Clipboard, Home, Morvane, activate, find_window, open_tray_menu,
                         wait_until)

SEND_INTERVAL = 10  # the client posts its batches every 10 seconds


class IngestServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), IngestHandler)

    def signals(self):
        with self.lock:
            return [s for _, body in self.requests for s in body]


class IngestHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"[]")
        with self.server.lock:
            self.server.requests.append((self.path, body))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class AnalyticsEndToEnd(unittest.TestCase):
    def setUp(self):
        self.server = IngestServer()
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.home = Home()
        self.home.write_preferences({"analyticsBaseURL": f"http://127.0.0.1:{self.server.server_port}"})
        self.clipboard = Clipboard(self.home.root)
        self.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"]], env=self.home.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.target_window = find_window("Morvane E2E Target")
        activate(self.target_window)
        self.app = Morvane(self.home, os.path.join(ARTIFACTS, "morvane-analytics-stderr.log"))

    def tearDown(self):
        self.app.stop()
        self.clipboard.close()
        self.target.kill()
        self.target.wait(timeout=TOOL_TIMEOUT)
        self.server.shutdown()
        self.server.server_close()
        self.home.cleanup()

    def types(self):
        return [s["type"] for s in self.server.signals()]

    def test_the_four_signals_arrive(self):
        # A crash left by the previous run.
        logs = os.path.dirname(self.home.log_path)
        os.makedirs(logs, exist_ok=True)
        with open(os.path.join(logs, "pending_crash.json"), "w") as f:
            json.dump({"type": "SIGSEGV", "message": "Segmentation fault", "stack": "", "timestamp": "x"}, f)

        self.app.start()
        wait_until(lambda: {"app.launched", "app.crash"} <= set(self.types()), timeout=SEND_INTERVAL + 10,
                   what="the launch signals")
        types = [t for t in self.types() if not t.startswith("Tavlin.")]
        self.assertLess(types.index("app.launched"), types.index("app.crash"))
        launched = next(s for s in self.server.signals() if s["type"] == "app.launched")
        self.assertEqual(launched["payload"]["version"], "1.0.0")
        self.assertEqual(launched["payload"]["platform"], "Linux")
        self.assertEqual(launched["appID"], "5E98D6B3-6A4F-3E90-F82D-5F3F4E82F62E")
        crash = next(s for s in self.server.signals() if s["type"] == "app.crash")
        self.assertEqual(crash["payload"]["type"], "SIGSEGV")
        self.assertEqual(crash["payload"]["message"], "Segmentation fault")
        self.assertFalse(os.path.exists(os.path.join(logs, "pending_crash.json")))
        self.assertTrue(all(path.startswith("/v2/") for path, _ in self.server.requests))

        # A clip chosen from the tray menu.
        self.clipboard.copy_bytes(b"retrieve me")
        wait_until(lambda: self.home.rows(), what="a clip")
        activate(self.target_window)
        open_tray_menu()
        subprocess.run(["xdotool", "key", "Down", "Return"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: "clip.retrieved" in self.types(), timeout=SEND_INTERVAL + 10, what="clip.retrieved")
        retrieved = next(s for s in self.server.signals() if s["type"] == "clip.retrieved")
        self.assertEqual(retrieved["payload"]["source"], "menu")

        # Quit (a logout's SIGTERM): "app.quit" waits in the cache and goes out at the next start.
        self.assertEqual(self.app.stop(), 0)
        cache = os.path.join(self.home.env["XDG_CACHE_HOME"], "Morvane", "telemetrysignalcache")
        self.assertTrue(os.path.exists(cache), "no cache file after quit")
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o600)
        self.assertNotIn("app.quit", self.types())
        self.app.start()
        wait_until(lambda: "app.quit" in self.types(), timeout=SEND_INTERVAL + 10, what="app.quit")

    def test_no_base_url_means_no_network_and_no_cache(self):
        self.home.write_preferences({})
        # A crash record left by the previous run: with nothing to send it through, it stays.
        pending = os.path.join(os.path.dirname(self.home.log_path), "pending_crash.json")
        os.makedirs(os.path.dirname(pending), exist_ok=True)
        with open(pending, "w") as f:
            json.dump({"type": "SIGSEGV", "message": "Segmentation fault", "stack": "", "timestamp": "x"}, f)
        # Started, the program has been through its launch: the client set up and the crash record
        # looked at. A client without an address sends nothing then, nor later.
        self.app.start()
        self.assertIn("App launched", self.home.log())
        self.assertEqual(self.app.stop(), 0)
        self.assertEqual(self.server.requests, [])
        self.assertFalse(os.path.exists(os.path.join(self.home.env["XDG_CACHE_HOME"], "Morvane",
                                                     "telemetrysignalcache")))
        self.assertTrue(os.path.exists(pending), "the crash record was deleted")
        self.assertNotIn("Sent pending crash report", self.home.log())


if __name__ == "__main__":
    unittest.main()
