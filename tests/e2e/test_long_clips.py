"""A text of 5 MB among the clips of the real program: typing, arrow keys and the layout switch
in the list and in the grid keep the panel answering the window manager's ping."""
import os
import subprocess
import threading
import time
import unittest

from e2e_desktop import ARTIFACTS, TOOL_TIMEOUT, PanelSession, scaled, screenshot, wait_until

BIG = ("the quick brown fox jumps over the lazy dog " * 120_000).encode()  # 5.3 MB on one line
# Where things stand in the 1100 x 700 panel (see test_grid.py): the clip column starts 221
# points in and is 558 wide; its header (the layout button at its right) starts 65 points down.
LAYOUT_BUTTON = (221 + 558 - 12 - 12, 65 + 18)
FIRST_CARD = (221 + 12 + 60, 114 + 20)
FIRST_ROW = (221 + 200, 125)
# A panel that answers within this long is not frozen; before, each key took seconds and the
# pings queued up behind all of them. Stretched like every wait on a busy machine.
FROZEN_MS = scaled(2) * 1000


class Pinger:
    """Pings the panel's window all along and keeps every answer's delay."""

    def __init__(self, window):
        self.delays = []
        self.proc = subprocess.Popen([os.environ["MORVANE_X11_KEYS_BIN"], "ping", window], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            self.delays.append(float(line))

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=scaled(20))
        self.thread.join(timeout=5)
        return self.delays


class LongClipsEndToEnd(PanelSession):
    CLIPS = [b"alpha", b"bravo"]
    NAME = "long-clips"

    def press(self, *keys):
        for key in keys:
            subprocess.run(["xdotool", "key", key], check=True, timeout=TOOL_TIMEOUT)
            time.sleep(0.1)

    def click(self, px, py, at):
        subprocess.run(["xdotool", "mousemove", str(px + at[0]), str(py + at[1]), "click", "1"],
                       check=True, timeout=TOOL_TIMEOUT)
        time.sleep(0.3)

    def test_keys_in_both_layouts_keep_the_panel_answering(self):
        before = len(self.home.rows("SELECT pk FROM ClipItem"))
        time.sleep(self.APPEND_WINDOW)
        self.clipboard.copy_bytes(BIG)
        wait_until(lambda: len(self.home.rows("SELECT pk FROM ClipItem")) > before, timeout=30,
                   what="the long text to be stored")
        # The first opening after the copy lays the new list out.
        panel = self.open_panel_from_tray()
        geometry = dict(line.split("=") for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", panel],
            capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split())
        px, py = int(geometry["X"]), int(geometry["Y"])
        pinger = Pinger(panel)
        try:
            # Grid, the starting layout: type into the search field, then choose cards.
            subprocess.run(["xdotool", "type", "--delay", "80", "fox"], check=True, timeout=TOOL_TIMEOUT)
            self.press("BackSpace", "BackSpace", "BackSpace")
            self.click(px, py, FIRST_CARD)
            self.press("Down", "Up", "Down", "Up")
            screenshot(os.path.join(ARTIFACTS, "long-clips-grid.png"))
            # The list: the same.
            self.click(px, py, LAYOUT_BUTTON)
            self.click(px, py, FIRST_ROW)
            self.press("Down", "Up", "Down", "Up")
            screenshot(os.path.join(ARTIFACTS, "long-clips-list.png"))
            self.click(px, py, LAYOUT_BUTTON)
            self.click(px, py, FIRST_CARD)
            self.press("Down", "Up")
            time.sleep(0.5)
        finally:
            delays = pinger.stop()
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=TOOL_TIMEOUT)
        delays.sort()
        print(f"\nping answers while typing: {len(delays)}, median {delays[len(delays) // 2]:.1f} ms, "
              f"worst {delays[-1]:.1f} ms")
        self.assertGreater(len(delays), 20)
        self.assertLess(delays[-1], FROZEN_MS, "the panel froze")


if __name__ == "__main__":
    unittest.main()
