"""The panel's grid of cards in the real program: arrow keys choose a card, Space pastes it into
the window in front, a double click on a card pastes it and hides the panel."""
import os
import subprocess
import time
import unittest

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, PanelSession, active_window, panel_windows, read_text,
                         screenshot, wait_for_picture_to_settle, wait_until)

CLIPS = [b"alpha", b"bravo", b"charlie", b"delta"]
# Where the grid's cards stand in the 1100 x 700 panel: the sidebar (220) and its line, the
# grid's 12-point margin, two columns of (558 - 32) / 2 points; the cards start 114 points down.
LEFT_CARD_X = 221 + 12 + 60
RIGHT_CARD_X = 221 + 12 + 263 + 8 + 60
FIRST_CARD_Y = 114 + 20


def listed(home):
    rows = home.rows("SELECT plainText FROM ClipItem WHERE isSoftDeleted = 0 ORDER BY isPinned DESC, "
                     "lastUsedAt DESC")
    return [row["plainText"] for row in rows]


class GridEndToEnd(PanelSession):
    CLIPS = CLIPS
    NAME = "grid"

    def open_panel_from_tray(self):
        panel = super().open_panel_from_tray()
        geometry = dict(line.split("=") for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", panel],
            capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split())
        return panel, int(geometry["X"]), int(geometry["Y"])

    def test_arrow_keys_choose_and_space_pastes_then_double_click_pastes(self):
        panel, px, py = self.open_panel_from_tray()
        order = listed(self.home)
        self.assertEqual(order, ["delta", "charlie", "bravo", "alpha"])
        # A click on the first card takes the keyboard off the search field and selects it.
        subprocess.run(["xdotool", "mousemove", str(px + LEFT_CARD_X), str(py + FIRST_CARD_Y), "click", "1"],
                       check=True, timeout=TOOL_TIMEOUT)
        wait_for_picture_to_settle(panel)  # the card shows the selection
        # Down moves down the left column, by two: delta -> bravo.
        subprocess.run(["xdotool", "key", "Down"], check=True, timeout=TOOL_TIMEOUT)
        wait_for_picture_to_settle(panel)
        screenshot(os.path.join(ARTIFACTS, "grid-chosen.png"))
        subprocess.run(["xdotool", "key", "space"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: read_text(self.target_out) == "bravo", timeout=10, what="the chosen card's paste")
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to take the keyboard back")

        # Shown again, the panel lists the pasted clip first; a double click on the right
        # column's top card pastes that card's clip once and hides the panel.
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")
        order = listed(self.home)
        self.assertEqual(order[0], "bravo")
        panel, px, py = self.open_panel_from_tray()
        wait_for_picture_to_settle(panel)
        screenshot(os.path.join(ARTIFACTS, "grid-before-double-click.png"))
        subprocess.run(["xdotool", "mousemove", str(px + RIGHT_CARD_X), str(py + FIRST_CARD_Y), "click",
                        "--repeat", "2", "--delay", "80", "1"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: read_text(self.target_out) == "bravo" + order[1], timeout=10,
                   what=f"the double-clicked card's paste (target: {read_text(self.target_out)!r}, order {order})")
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")
        time.sleep(0.5)
        self.assertEqual(read_text(self.target_out), "bravo" + order[1])
        self.assertEqual(active_window(), self.target_window)


if __name__ == "__main__":
    unittest.main()
