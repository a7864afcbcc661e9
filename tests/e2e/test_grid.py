"""The panel's grid of cards in the real program: arrow keys choose a card, Space pastes it into
the window in front, a double click on a card pastes it and hides the panel."""
import os
import shutil
import subprocess
import time
import unittest

from e2e_desktop import (Clipboard, Home, Morvane, activate, active_window, find_window, open_tray_menu,
                         read_text, screenshot, wait_until)

ARTIFACTS = os.environ.get("MORVANE_E2E_ARTIFACTS", "/tmp/morvane-e2e-artifacts")
APPEND_WINDOW = 2.3  # copies from one application closer than 2 s are appended
CLIPS = [b"alpha", b"bravo", b"charlie", b"delta"]
# Where the grid's cards stand in the 1100 x 700 panel: the sidebar (220) and its line, the
# grid's 12-point margin, two columns of (558 - 32) / 2 points; the cards start 114 points down.
LEFT_CARD_X = 221 + 12 + 60
RIGHT_CARD_X = 221 + 12 + 263 + 8 + 60
FIRST_CARD_Y = 114 + 20


def panel_windows():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Morvane$"], capture_output=True,
                          text=True).stdout.split()


def listed(home):
    rows = home.rows("SELECT plainText FROM ClipItem WHERE isSoftDeleted = 0 ORDER BY isPinned DESC, "
                     "lastUsedAt DESC")
    return [row["plainText"] for row in rows]


class GridEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.home = Home()
        cls.clipboard = Clipboard(cls.home.root)
        cls.target_out = os.path.join(cls.home.root, "target.txt")
        cls.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"], cls.target_out], env=cls.home.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.target_window = find_window("Morvane E2E Target")
        activate(cls.target_window)
        cls.app = Morvane(cls.home, os.path.join(ARTIFACTS, "morvane-grid-stderr.log"))
        cls.app.start()
        for data in CLIPS:
            before = len(cls.home.rows())
            time.sleep(APPEND_WINDOW)
            cls.clipboard.copy_bytes(data)
            wait_until(lambda: len(cls.home.rows()) > before, timeout=10, what="a new clip")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.clipboard.close()
        cls.target.kill()
        cls.target.wait()
        if os.path.exists(cls.home.log_path):
            shutil.copy(cls.home.log_path, os.path.join(ARTIFACTS, "morvane-grid.log"))
        cls.home.cleanup()

    def open_panel_from_tray(self):
        activate(self.target_window)
        open_tray_menu()
        rows = min(len(self.home.rows("SELECT id FROM ClipItem WHERE isSoftDeleted = 0")), 10)
        subprocess.run(["xdotool", "key"] + ["Down"] * (rows + 1) + ["Return"], check=True)
        panel = wait_until(panel_windows, timeout=10, what="the panel to show")[0]
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to have the keyboard")
        geometry = dict(line.split("=") for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", panel], capture_output=True, text=True).stdout.split())
        return panel, int(geometry["X"]), int(geometry["Y"])

    def test_arrow_keys_choose_and_space_pastes_then_double_click_pastes(self):
        panel, px, py = self.open_panel_from_tray()
        order = listed(self.home)
        self.assertEqual(order, ["delta", "charlie", "bravo", "alpha"])
        # A click on the first card takes the keyboard off the search field and selects it.
        subprocess.run(["xdotool", "mousemove", str(px + LEFT_CARD_X), str(py + FIRST_CARD_Y), "click", "1"],
                       check=True)
        time.sleep(0.3)
        # Down moves down the left column, by two: delta -> bravo.
        subprocess.run(["xdotool", "key", "Down"], check=True)
        time.sleep(0.2)
        screenshot(os.path.join(ARTIFACTS, "grid-chosen.png"))
        subprocess.run(["xdotool", "key", "space"], check=True)
        wait_until(lambda: read_text(self.target_out) == "bravo", timeout=10, what="the chosen card's paste")
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to take the keyboard back")

        # Shown again, the panel lists the pasted clip first; a double click on the right
        # column's top card pastes that card's clip once and hides the panel.
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")
        order = listed(self.home)
        self.assertEqual(order[0], "bravo")
        panel, px, py = self.open_panel_from_tray()
        time.sleep(0.3)
        screenshot(os.path.join(ARTIFACTS, "grid-before-double-click.png"))
        subprocess.run(["xdotool", "mousemove", str(px + RIGHT_CARD_X), str(py + FIRST_CARD_Y), "click",
                        "--repeat", "2", "--delay", "80", "1"], check=True)
        wait_until(lambda: read_text(self.target_out) == "bravo" + order[1], timeout=10,
                   what=f"the double-clicked card's paste (target: {read_text(self.target_out)!r}, order {order})")
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")
        time.sleep(0.5)
        self.assertEqual(read_text(self.target_out), "bravo" + order[1])
        self.assertEqual(active_window(), self.target_window)


if __name__ == "__main__":
    unittest.main()
