"""The floating panel of the real program: opened from the tray, typed into, pasted from, closed."""
import os
import signal
import subprocess
import time
import unittest

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, PanelSession, activate, active_window, panel_windows, read_text,
                         screenshot, wait_for_picture_to_settle, wait_until)

CLIPS = [b"alpha one", b"bravo two", b"charlie three"]



def window_origin(window):
    geometry = dict(line.split("=") for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window],
        capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split())
    return int(geometry["X"]), int(geometry["Y"])


class PanelEndToEnd(PanelSession):
    CLIPS = CLIPS
    NAME = "panel"

    def click_in_the_target(self):
        x, y = window_origin(self.target_window)
        subprocess.run(["xdotool", "mousemove", str(x + 10), str(y + 10), "click", "1"],
                       check=True, timeout=TOOL_TIMEOUT)

    def test_1_type_to_filter_and_return_pastes_into_the_window_in_front(self):
        panel = self.open_panel_from_tray()
        subprocess.run(["xdotool", "type", "--delay", "30", "BRAVO"], check=True, timeout=TOOL_TIMEOUT)
        wait_for_picture_to_settle(panel)
        screenshot(os.path.join(ARTIFACTS, "panel-filtered.png"))
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: read_text(self.target_out) == "bravo two", timeout=10,
                   what="the paste to reach the target")
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")
        self.assertEqual(active_window(), self.target_window)
        rows = self.home.rows("SELECT plainText FROM ClipItem ORDER BY lastUsedAt DESC LIMIT 1")
        self.assertEqual(rows[0]["plainText"], "bravo two")

    def test_2_escape_hides_the_panel(self):
        panel = self.open_panel_from_tray()
        # The search typed before is still there: clear it, then every clip is listed.
        subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=True, timeout=TOOL_TIMEOUT)
        wait_for_picture_to_settle(panel)
        screenshot(os.path.join(ARTIFACTS, "panel-shown.png"))
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")

    def test_3_space_pastes_and_the_panel_keeps_the_keyboard(self):
        before = read_text(self.target_out) or ""
        panel = self.open_panel_from_tray()
        # A click on the first row takes the keyboard off the search field.
        geometry = dict(line.split("=") for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", panel],
            capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split())
        x = int(geometry["X"]) + 220 + 200
        y = int(geometry["Y"]) + 125
        # The click reaches the panel before the key that follows it, and it moves the keyboard there.
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, timeout=TOOL_TIMEOUT)
        first = self.history_text(0)
        subprocess.run(["xdotool", "key", "space"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: read_text(self.target_out) == before + first, timeout=10,
                   what="the paste to reach the target")
        # The panel stays and has the keyboard again; nothing went into its search field.
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to take the keyboard back")
        self.assertTrue(panel_windows())
        screenshot(os.path.join(ARTIFACTS, "panel-after-space.png"))
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")

    def test_4_a_click_in_another_window_hides_the_panel(self):
        # The panel covers the middle of the screen: move the target to a corner it leaves free.
        subprocess.run(["xdotool", "windowmove", "--sync", self.target_window, "0", "0"],
                       capture_output=True, timeout=TOOL_TIMEOUT)
        self.open_panel_from_tray()
        self.click_in_the_target()
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")

    def test_5_hot_key_opens_the_panel_and_ctrl_1_pastes_the_second_clip(self):
        before = read_text(self.target_out) or ""
        activate(self.target_window)
        # An earlier click may have put the field's cursor anywhere: the paste goes at its end.
        subprocess.run(["xdotool", "key", "End"], check=True, timeout=TOOL_TIMEOUT)
        subprocess.run(["xdotool", "key", "ctrl+alt+c"], check=True, timeout=TOOL_TIMEOUT)
        panel = wait_until(panel_windows, timeout=10, what="the panel to show")[0]
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to have the keyboard")
        second = self.history_text(1)
        subprocess.run(["xdotool", "key", "ctrl+1"], check=True, timeout=TOOL_TIMEOUT)
        # The panel goes at once and the clip lands in the window it was opened over.
        wait_until(lambda: read_text(self.target_out) == before + second, timeout=10,
                   what="the quick paste to reach the target")
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")
        self.assertEqual(active_window(), self.target_window)

    def test_6_a_hung_window_manager_neither_loses_the_paste_nor_holds_the_program(self):
        before = read_text(self.target_out) or ""
        activate(self.target_window)
        subprocess.run(["xdotool", "key", "End"], check=True, timeout=TOOL_TIMEOUT)
        subprocess.run(["xdotool", "key", "ctrl+alt+c"], check=True, timeout=TOOL_TIMEOUT)
        panel = wait_until(panel_windows, timeout=10, what="the panel to show")[0]
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to have the keyboard")
        second = self.history_text(1)
        window_manager = int(os.environ["MORVANE_TEST_DESKTOP_WM_PID"])
        os.kill(window_manager, signal.SIGSTOP)
        try:
            # Nobody answers the request to give the target the focus back: the program
            # focuses it itself, and the keystroke follows.
            subprocess.run(["xdotool", "key", "ctrl+1"], check=True, timeout=TOOL_TIMEOUT)
            wait_until(lambda: read_text(self.target_out) == before + second, timeout=10,
                       what="the quick paste to reach the target")
            # The program still answers: a copy made meanwhile is captured (by the main thread).
            self.clipboard.copy_bytes(b"copied while the window manager hangs")
            wait_until(lambda: self.home.rows("SELECT pk FROM ClipItem WHERE plainText LIKE ?",
                                              ("%while the window manager hangs%",)),
                       timeout=10, what="the copy to be captured")
        finally:
            os.kill(window_manager, signal.SIGCONT)

    def test_7_dragged_by_its_header_the_panel_moves_and_stays(self):
        subprocess.run(["xdotool", "windowmove", "--sync", self.target_window, "0", "0"],
                       capture_output=True, timeout=TOOL_TIMEOUT)
        panel = self.open_panel_from_tray()

        x, y = window_origin(panel)
        # Above the search box: the header's own background.
        grab_x, grab_y = x + 500, y + 5
        # A press held on the background, long enough for the focus to be seen gone.
        subprocess.run(["xdotool", "mousemove", str(grab_x), str(grab_y), "mousedown", "1"],
                       check=True, timeout=TOOL_TIMEOUT)
        time.sleep(1.0)
        subprocess.run(["xdotool", "mouseup", "1"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to keep the keyboard")
        self.assertTrue(panel_windows())

        # A click (press and release back to back, as a tap) moves nothing, however the pointer
        # goes on afterwards.
        subprocess.run(["xdotool", "click", "1"], check=True, timeout=TOOL_TIMEOUT)
        for step in range(1, 6):
            subprocess.run(["xdotool", "mousemove", str(grab_x + 20 * step), str(grab_y + 10 * step)], check=True,
                           timeout=TOOL_TIMEOUT)
            time.sleep(0.1)
        time.sleep(0.5)
        self.assertEqual(window_origin(panel), (x, y))
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to keep the keyboard")
        subprocess.run(["xdotool", "mousemove", str(grab_x), str(grab_y)], check=True, timeout=TOOL_TIMEOUT)

        # A slow drag: the window manager holds the pointer and the keyboard meanwhile.
        subprocess.run(["xdotool", "mousedown", "1"], check=True, timeout=TOOL_TIMEOUT)
        for step in range(1, 11):
            subprocess.run(["xdotool", "mousemove", str(grab_x + 8 * step), str(grab_y + 5 * step)],
                           check=True, timeout=TOOL_TIMEOUT)
            time.sleep(0.1)
        subprocess.run(["xdotool", "mouseup", "1"], check=True, timeout=TOOL_TIMEOUT)
        # It moves from the first step past the drag distance on (the way to it is not made up).
        wait_until(lambda: window_origin(panel) == (x + 80 - 8, y + 50 - 5), timeout=5,
                   what="the panel to move with the pointer")
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to keep the keyboard")
        # Whatever hides it would have done so by now.
        time.sleep(0.5)
        self.assertTrue(panel_windows())
        screenshot(os.path.join(ARTIFACTS, "panel-after-drag.png"))

        # A click in another window still hides it.
        self.click_in_the_target()
        wait_until(lambda: not panel_windows(), timeout=5, what="the panel to hide")


if __name__ == "__main__":
    unittest.main()
