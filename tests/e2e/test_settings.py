"""The preferences window of the real program: opened from the tray menu, and an application
ignored through the Privacy pane is ignored by the running program at once."""
import os
import shutil
import subprocess
import time
import unittest

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, Clipboard, Home, Morvane, activate, find_window, open_tray_menu,
                         screenshot, wait_for_picture_to_settle, wait_until, window_class)

APPEND_WINDOW = 2.3  # copies from one application closer than 2 s are appended
NEGATIVE_WAIT = 1.5  # six polls of the clipboard

# Points inside the 570 x 580 preferences window (the 550-point content is centred in it).
PRIVACY_TAB = (460, 46)
ADD_APPLICATION = (98, 245)  # with no ignored application listed


def click_in(window_id, point):
    subprocess.run(["xdotool", "mousemove", "--window", window_id, str(point[0]), str(point[1]), "click", "1"],
                   check=True, timeout=TOOL_TIMEOUT)


class PreferencesEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.clipboard = Clipboard(cls.home.root)
        cls.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"]], env=cls.home.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.target_window = find_window("Morvane E2E Target")
        cls.target_class = window_class(cls.target_window)
        # The target as an installed application, so the picker offers it.
        applications = os.path.join(cls.home.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "org.example.E2ETarget.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Morvane E2E Target\n"
                    f"Exec={os.environ['MORVANE_TARGET_BIN']}\nStartupWMClass={cls.target_class}\n")
        cls.app = Morvane(cls.home, os.path.join(ARTIFACTS, "morvane-settings-stderr.log"))
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.clipboard.close()
        cls.target.kill()
        cls.target.wait(timeout=TOOL_TIMEOUT)
        if os.path.exists(cls.home.log_path):
            shutil.copy(cls.home.log_path, os.path.join(ARTIFACTS, "morvane-settings.log"))
        cls.home.cleanup()

    def open_preferences(self):
        open_tray_menu()
        # From the bottom: Quit, About, Check for Updates, Preferences.
        subprocess.run(["xdotool", "key", "Up", "Up", "Up", "Up", "Return"], check=True, timeout=TOOL_TIMEOUT)
        return find_window("Morvane Preferences")

    def copy_from_target(self, text):
        activate(self.target_window)
        time.sleep(APPEND_WINDOW)
        self.clipboard.copy_bytes(text.encode())

    def texts(self):
        return [r["plainText"] for r in self.home.rows()]

    def test_1_tray_menu_opens_preferences_and_escape_closes_them(self):
        window = self.open_preferences()
        self.assertIn("openSettings called", self.home.log())
        screenshot(os.path.join(ARTIFACTS, "preferences-general.png"))
        activate(window)
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Morvane Preferences"],
                                              capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split(),
                   timeout=5, what="the preferences window to close")

    def test_1b_tray_menu_opens_about(self):
        open_tray_menu()
        subprocess.run(["xdotool", "key", "Up", "Up", "Return"], check=True, timeout=TOOL_TIMEOUT)
        window = find_window("About Morvane")
        wait_until(lambda: "About window created" in self.home.log(), timeout=5, what="the About log line")
        screenshot(os.path.join(ARTIFACTS, "about.png"))
        activate(window)
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "About Morvane"],
                                              capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split(),
                   timeout=5, what="the About window to close")

    def test_2_application_ignored_through_the_pane_is_not_captured(self):
        # Captured while not ignored.
        self.copy_from_target("before ignoring")
        wait_until(lambda: "before ignoring" in self.texts(), what="the first copy to be captured")

        window = self.open_preferences()
        activate(window)
        click_in(window, PRIVACY_TAB)
        wait_for_picture_to_settle(window)
        screenshot(os.path.join(ARTIFACTS, "preferences-privacy.png"))
        click_in(window, ADD_APPLICATION)
        picker = find_window("Choose Application")
        activate(picker)
        subprocess.run(["xdotool", "type", "--delay", "20", "Morvane E2E"], check=True, timeout=TOOL_TIMEOUT)
        screenshot(os.path.join(ARTIFACTS, "application-picker.png"))

        def stored():
            try:
                with open(self.home.config_path) as f:
                    return f"ignoredAppBundleIDs={self.target_class}" in f.read()
            except FileNotFoundError:
                return False

        # The list is read off the main thread; Return does nothing until it is there, then chooses.
        def chosen():
            if not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Choose Application"],
                                  capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split():
                return True
            subprocess.run(["xdotool", "key", "Return"], capture_output=True, timeout=TOOL_TIMEOUT)
            return False
        wait_until(chosen, interval=0.3, what="the picker to choose the application")
        wait_until(stored, timeout=10, what="the ignore list to be stored")
        screenshot(os.path.join(ARTIFACTS, "preferences-privacy-ignored.png"))

        self.copy_from_target("after ignoring")
        time.sleep(NEGATIVE_WAIT)
        self.assertNotIn("after ignoring", self.texts())
        self.assertIn("before ignoring", self.texts())


if __name__ == "__main__":
    unittest.main()
