"""What the desktop promises a user: the keys shown in the tray menu work while it is open, a file
clip pastes into a text field as its path, and a file manager's clips show its icon."""
import os
import shutil
import subprocess
import time
import unittest

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, PanelSession, activate, find_window, open_tray_menu, panel_windows,
                         read_text, wait_for_picture_to_settle, wait_until)


class DesktopPromises(PanelSession):
    NAME = "promises"

    def new_clip(self, copy):
        before = len(self.home.rows())
        time.sleep(self.APPEND_WINDOW)
        copy()
        return wait_until(lambda: (lambda r: r[0] if len(r) > before else None)(
            self.home.rows("SELECT * FROM ClipItem ORDER BY createdAt DESC")), timeout=10, what="a new clip")

    def test_1_file_clip_pastes_into_a_text_field_as_its_path(self):
        path = os.path.join(self.home.root, "Rapport annuel é 2026.txt")
        with open(path, "w") as f:
            f.write("x")
        uri = "file://" + path.replace(" ", "%20").replace("é", "%C3%A9")
        clip = self.new_clip(lambda: self.clipboard.copy_bytes(f"{uri}\r\n".encode(), "text/uri-list"))
        self.assertEqual(clip["contentType"], "file")
        activate(self.target_window)
        open_tray_menu()
        subprocess.run(["xdotool", "key", "Down", "Return"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: read_text(self.target_out) == path, timeout=10, what="the path to reach the text field")

    @unittest.skipUnless(shutil.which("pcmanfm"), "pcmanfm is not installed")
    def test_2_a_file_managers_clip_shows_its_icon(self):
        """pcmanfm's entry names an icon that Debian has only in the Adwaita theme. The shot of the
        panel is kept for a look: the clip's row shows the file manager's icon, not an empty square."""
        folder = os.path.join(self.home.root, "pcmanfm-folder")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "plan.txt"), "w") as f:
            f.write("x")
        manager = subprocess.Popen(["pcmanfm", "--no-desktop", folder], env=self.home.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (manager.kill(), manager.wait(timeout=TOOL_TIMEOUT)))
        window = find_window("pcmanfm-folder", timeout=20)
        activate(window)
        clip = self.new_clip(lambda: subprocess.run(["xdotool", "key", "ctrl+a", "ctrl+c"], check=True,
                                                     timeout=TOOL_TIMEOUT))
        self.assertEqual(clip["contentType"], "file")
        self.assertEqual(clip["sourceAppBundleID"].lower(), "pcmanfm")
        subprocess.run(["xdotool", "key", "ctrl+alt+c"], check=True, timeout=TOOL_TIMEOUT)
        panel = wait_until(panel_windows, timeout=10, what="the panel to show")[0]
        wait_for_picture_to_settle(panel)
        subprocess.run(["import", "-window", panel, os.path.join(ARTIFACTS, "panel-file-manager-icon.png")],
                       capture_output=True, timeout=20)
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: not panel_windows(), timeout=10, what="the panel to hide")

    def test_9_ctrl_q_in_the_open_tray_menu_quits(self):
        activate(self.target_window)
        open_tray_menu()
        subprocess.run(["xdotool", "key", "ctrl+q"], check=True, timeout=TOOL_TIMEOUT)
        self.assertEqual(self.app.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
