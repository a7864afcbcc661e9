"""Pastes into terminals, which do not paste on Ctrl+V, and quick paste from the preferences."""
import os
import shutil
import subprocess
import time
import unittest

from e2e_desktop import (TOOL_TIMEOUT, PanelSession, activate, active_window, find_window, open_tray_menu,
                         panel_windows, read_text, wait_until)
from test_hotkeys import FREEDESKTOP, Peer, take_lock

TEXT = "pasted into a terminal"


class PasteIntoEndToEnd(PanelSession):
    CLIPS = [b"alpha one", TEXT.encode()]
    NAME = "paste-into"
    PREFERENCES = {"purgeEnabled": "true"}  # on screen lock; the last test locks

    def run_terminal(self, command, title, out):
        """Starts a terminal whose shell writes every byte it receives to out, at once (no line
        editing, so a paste shows before Return and a Ctrl+V would arrive as a byte)."""
        shell = f"stty -icanon min 1 time 0; exec cat > '{out}'"
        term = subprocess.Popen(command(title, shell), env=self.home.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (term.kill(), term.wait(timeout=TOOL_TIMEOUT)))
        window = find_window(title, timeout=20)
        wait_until(lambda: read_text(out) is not None, timeout=10, what="the terminal's shell to start")
        activate(window)
        return window

    def paste_from_panel(self, search, window):
        subprocess.run(["xdotool", "key", "ctrl+alt+c"], check=True, timeout=TOOL_TIMEOUT)
        panel = wait_until(panel_windows, timeout=10, what="the panel to show")[0]
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to have the keyboard")
        subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=True, timeout=TOOL_TIMEOUT)
        # Return reaches the panel after the search, and picks from the clips that match it even while
        # the list is still being filtered.
        subprocess.run(["xdotool", "type", "--delay", "30", search], check=True, timeout=TOOL_TIMEOUT)
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: active_window() == window, timeout=5, what="the terminal to have the keyboard again")

    def check_paste_into(self, command, title):
        out = os.path.join(self.home.root, title.replace(" ", "-") + ".txt")
        window = self.run_terminal(command, title, out)
        clips = len(self.home.rows())
        self.paste_from_panel("terminal", window)
        wait_until(lambda: read_text(out) == TEXT, timeout=10, what="the paste to reach the terminal")
        # The key typed next is the user's, not swallowed by the paste.
        subprocess.run(["xdotool", "key", "Z"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: read_text(out) == TEXT + "Z", timeout=10, what="the next key to reach the terminal")
        # Offering the clip on PRIMARY made no clip of its own.
        time.sleep(0.5)
        self.assertEqual(len(self.home.rows()), clips)

    def test_1_xterm_pastes_with_shift_insert_from_primary(self):
        self.check_paste_into(lambda title, shell: ["xterm", "-T", title, "-e", "sh", "-c", shell], "Morvane XTerm")

    @unittest.skipUnless(shutil.which("lxterminal"), "no VTE terminal installed")
    def test_2_vte_terminal_pastes_with_ctrl_shift_v(self):
        self.check_paste_into(
            lambda title, shell: ["lxterminal", "--no-remote", "-t", title, "-e", f'sh -c "{shell}"'],
            "Morvane LXTerminal")

    def test_3_ctrl_1_in_the_preferences_pastes_into_the_window_in_front_before_them(self):
        before = read_text(self.target_out) or ""
        activate(self.target_window)
        subprocess.run(["xdotool", "key", "End"], check=True, timeout=TOOL_TIMEOUT)
        open_tray_menu()
        # From the menu's bottom: Quit, About, Check for Updates, Preferences.
        subprocess.run(["xdotool", "key", "Up", "Up", "Up", "Up", "Return"], check=True, timeout=TOOL_TIMEOUT)
        preferences = find_window("Morvane Preferences")
        wait_until(lambda: active_window() == preferences, timeout=5, what="the preferences to have the keyboard")
        second = self.history_text(1)
        subprocess.run(["xdotool", "key", "ctrl+1"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: read_text(self.target_out) == before + second, timeout=10,
                   what="the quick paste to reach the window in front before the preferences")
        self.assertEqual(active_window(), self.target_window)
        activate(preferences)
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=TOOL_TIMEOUT)

    def test_9_lock_purge_lets_go_of_primary_after_a_paste_into_xterm(self):
        def selection(name):
            try:
                done = subprocess.run(["xclip", "-selection", name, "-o"], capture_output=True, timeout=5,
                                      env=self.home.env)
            except subprocess.TimeoutExpired:
                return None
            return done.stdout.decode() if done.returncode == 0 else None

        title = "Morvane XTerm purge"
        out = os.path.join(self.home.root, "xterm-purge.txt")
        window = self.run_terminal(lambda t, shell: ["xterm", "-T", t, "-e", "sh", "-c", shell], title, out)
        self.paste_from_panel("terminal", window)
        wait_until(lambda: read_text(out) == TEXT, timeout=10, what="the paste to reach the terminal")
        self.assertEqual(selection("primary"), TEXT)

        def stderr():
            with open(self.app.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        owner, stranger = Peer(), Peer()
        try:
            owner.own(FREEDESKTOP)
            take_lock(owner, stranger, stderr)
        finally:
            owner.close()
            stranger.close()
        wait_until(lambda: not self.home.rows("SELECT pk FROM ClipItem WHERE plainText = ?", (TEXT,)),
                   what="the purge")
        wait_until(lambda: selection("primary") is None, timeout=10, what="PRIMARY to be let go")
        # The clipboard is not the history: it keeps what the paste put there.
        self.assertEqual(selection("clipboard"), TEXT)


if __name__ == "__main__":
    unittest.main()