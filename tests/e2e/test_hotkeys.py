"""Global hot keys, the paste stack's HUD, the transient message and the purge triggers of the real
program on the test desktop."""
import os
import shutil
import signal
import statistics
import subprocess
import time
import unittest

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, Clipboard, Home, Morvane, activate, active_window, find_window,
                         open_tray_menu, program_windows, read_line, scaled, screenshot, wait_for_picture_to_settle,
                         wait_until)

APPEND_WINDOW = 2.3  # copies from one application closer than 2 s are appended
FREEDESKTOP = "org.freedesktop.ScreenSaver"
GNOME = "org.gnome.ScreenSaver"


def visible_windows(name):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True,
                          text=True, timeout=TOOL_TIMEOUT).stdout.split()


def geometry(window_id):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window_id], capture_output=True,
                         text=True, timeout=TOOL_TIMEOUT).stdout
    values = dict(line.split("=") for line in out.split())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def key(combo):
    subprocess.run(["xdotool", "key", combo], check=True, timeout=TOOL_TIMEOUT)


class Peer:
    """A session-bus client that can own the screen saver's names and emit ActiveChanged."""

    def __init__(self):
        self.proc = subprocess.Popen([os.environ["MORVANE_PEER_BIN"]], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.unique_name = self._expect("ready").split()[1]

    def _expect(self, prefix):
        line = read_line(self.proc.stdout, what=f"the peer to say {prefix}").strip()
        if not line.startswith(prefix):
            raise AssertionError(f"peer said {line!r}, expected {prefix}")
        return line

    def own(self, name):
        self.proc.stdin.write(f"own {name}\n")
        self._expect("owned")

    def emit(self, name):
        self.proc.stdin.write(f"emit {name}\n")
        self._expect("emitted")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=scaled(5))


def take_lock(owner, stranger, program_stderr):
    """Emits the lock from the owner of the screen saver's name until the program takes it. A lock
    taken leaves no trace with the "restart" trigger, a refused one does: the stranger's signal, always
    refused, is passed on after the lock and so tells when the lock was looked at and how."""
    def refused(peer):
        return f"Ignored {FREEDESKTOP}.ActiveChanged from {peer.unique_name}, which does not own that name"

    def attempt():
        seen = len(program_stderr())  # the file outlives runs and peers' names come back
        owner.emit(FREEDESKTOP)
        owner.own(FREEDESKTOP)  # a round trip: the bus has passed the lock on before what follows
        stranger.emit(FREEDESKTOP)
        wait_until(lambda: refused(stranger) in program_stderr()[seen:], what="the signal sent after the lock")
        return refused(owner) not in program_stderr()[seen:]

    # Refused until the program has heard from the bus who owns the name.
    wait_until(attempt, what="a lock from the name's owner to be taken")


class HotkeysEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.home.write_preferences({"purgeEnabled": "true"})
        cls.clipboard = Clipboard(cls.home.root)
        cls.target_out = os.path.join(cls.home.root, "target.txt")
        cls.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"], cls.target_out], env=cls.home.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.target_window = find_window("Morvane E2E Target")
        activate(cls.target_window)
        # Another program holds Super+Shift+X before the program starts.
        cls.holder = subprocess.Popen([os.environ["MORVANE_X11_KEYS_BIN"], "grab"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        assert read_line(cls.holder.stdout, what="the key to be grabbed").strip() == "grabbed"
        cls.stderr_path = os.path.join(ARTIFACTS, "morvane-hotkeys-stderr.log")
        cls.app = Morvane(cls.home, cls.stderr_path)
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.clipboard.close()
        for proc in (cls.target, cls.holder):
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=TOOL_TIMEOUT)
        if os.path.exists(cls.home.log_path):
            shutil.copy(cls.home.log_path, os.path.join(ARTIFACTS, "morvane-hotkeys.log"))
        cls.home.cleanup()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def hud(self, title, timeout=5):
        return wait_until(lambda: visible_windows(title), timeout=timeout, what=f"the HUD {title!r}")[0]

    def assert_hud_gone(self):
        wait_until(lambda: not visible_windows("Stack: "), timeout=5, what="the HUD to close")

    def copy(self, text, pause=APPEND_WINDOW):
        time.sleep(pause)
        self.clipboard.copy_bytes(text.encode())

    def clip_count(self):
        return len(self.home.rows("SELECT pk FROM ClipItem"))

    def test_1_key_held_elsewhere_is_logged_and_the_others_work(self):
        log = wait_until(lambda: (lambda l: l if "Global hotkeys registered (Carbon)" in l else None)(self.home.log()),
                         what="the registration line")
        self.assertIn("Failed to register hotkey (keyCode: 7, status: 10)", log)
        self.assertLess(log.index("Failed to register hotkey"), log.index("Global hotkeys registered (Carbon)"))
        # Freed by its holder, the cancel key becomes ours at the next registration (next launch).
        self.holder.stdin.close()
        self.holder.wait(timeout=scaled(5))
        self.app.stop()
        self.app.start()
        wait_until(lambda: self.home.log().count("Global hotkeys registered (Carbon)") == 2, what="second launch")
        self.assertEqual(self.home.log().count("Failed to register hotkey"), 1)
        activate(self.target_window)

    def test_2_paste_stack_hud_counts_new_copies(self):
        activate(self.target_window)
        key("super+shift+c")
        hud = self.hud("Stack: Waiting...")
        x, y, w, h = geometry(hud)
        self.assertEqual((w, h), (200, 36))
        self.assertEqual((x + w // 2, y), (1280 // 2, 14))
        self.assertEqual(active_window(), self.target_window)  # the HUD never takes the keyboard
        wait_for_picture_to_settle(hud)  # faded in
        screenshot(os.path.join(ARTIFACTS, "hud-waiting.png"))

        self.copy("alpha")
        self.hud("Stack: 1 items")
        self.copy("beta", pause=0.5)  # a quick follow-up: appended, not counted
        message = self.hud("Appended to previous clip")
        mx, my, mw, mh = geometry(message)
        self.assertEqual((mw, mh), (280, 40))
        self.assertEqual((mx + mw // 2, my), (1280 // 2, 20))
        self.assertEqual(active_window(), self.target_window)
        screenshot(os.path.join(ARTIFACTS, "hud-message.png"))
        # 1.5 s on screen, then a 0.3 s fade, then gone.
        wait_until(lambda: not visible_windows("Appended to previous clip"), timeout=5, what="the message to go")
        self.copy("gamma")
        counter = self.hud("Stack: 2 items")
        self.assertEqual(active_window(), self.target_window)
        wait_for_picture_to_settle(counter)
        screenshot(os.path.join(ARTIFACTS, "hud-count.png"))

        # It can be dragged by its background, and a click does not take the keyboard either.
        hud = self.hud("Stack: 2 items")
        x, y, w, h = geometry(hud)
        subprocess.run(["xdotool", "mousemove", str(x + 20), str(y + h // 2), "mousedown", "1",
                        "mousemove", str(x + 80), str(y + h // 2 + 100), "mouseup", "1"],
                        check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: geometry(hud)[:2] == (x + 60, y + 100), what="the HUD to follow the drag")
        self.assertEqual(active_window(), self.target_window)

        key("super+shift+c")  # second press: off
        self.assert_hud_gone()
        key("super+shift+c")  # on again: empty
        self.hud("Stack: Waiting...")
        key("super+shift+x")  # cancel
        self.assert_hud_gone()
        key("super+shift+x")  # cancel while off: nothing shows
        time.sleep(0.3)
        self.assertFalse(visible_windows("Stack: "))

        # With Caps Lock or Num Lock on the keys still work.
        for lock in ("Caps_Lock", "Num_Lock"):
            key(lock)
            try:
                key("super+shift+c")
                self.hud("Stack: Waiting...")
                key("super+shift+x")
                self.assert_hud_gone()
            finally:
                key(lock)

    def test_3_panel_key_opens_and_closes_the_panel(self):
        activate(self.target_window)
        before = open(self.target_out).read() if os.path.exists(self.target_out) else ""
        key("ctrl+alt+c")
        panel = wait_until(lambda: visible_windows("^Morvane$"), timeout=10, what="the panel to show")[0]
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to have the keyboard")
        key("ctrl+alt+c")  # the same key again hides it and gives the keyboard back
        wait_until(lambda: not visible_windows("^Morvane$"), timeout=5, what="the panel to hide")
        wait_until(lambda: active_window() == self.target_window, timeout=5, what="the target to be in front")
        subprocess.run(["xdotool", "type", "z"], check=True, timeout=TOOL_TIMEOUT)
        # Neither press reached the program in front: only the typed z did.
        wait_until(lambda: os.path.exists(self.target_out) and open(self.target_out).read() == before + "z",
                   what="the typed z alone")

    def test_4_lock_from_the_screen_saver_owner_purges(self):
        self.copy("to be purged")
        wait_until(lambda: self.clip_count() > 0, what="a clip")
        seen = len(self.stderr())  # the file outlives runs and peers' names come back
        owner, stranger = Peer(), Peer()
        try:
            owner.own(FREEDESKTOP)
            # The program learns the owner from the bus before any later signal; a stranger's is refused.
            stranger.emit(FREEDESKTOP)
            refused = f"Ignored {FREEDESKTOP}.ActiveChanged from {stranger.unique_name}"
            wait_until(lambda: refused in self.stderr()[seen:], what="the stranger's signal to be refused")
            self.assertGreater(self.clip_count(), 0)
            self.assertNotIn("Auto-purge", self.home.log())

            owner.emit(FREEDESKTOP)
            wait_until(lambda: self.clip_count() == 0, what="the purge")
            self.assertIn("Auto-purge removed every clip that is not a favourite (trigger: lock)", self.home.log())

            # The same from the other desktop's screen saver name.
            self.copy("purged again")
            wait_until(lambda: self.clip_count() > 0, what="a clip")
            stranger.own(GNOME)
            # Refused from the one who does not own that name, once the program has heard of the new owner.
            owner.emit(GNOME)
            wait_until(lambda: f"Ignored {GNOME}.ActiveChanged from {owner.unique_name}" in self.stderr()[seen:],
                       what="the other name's owner to be known")
            stranger.emit(GNOME)
            wait_until(lambda: self.clip_count() == 0, what="the purge")
        finally:
            owner.close()
            stranger.close()

    def test_5_restart_trigger_purges_at_quit_only(self):
        self.app.stop()
        self.home.write_preferences({"purgeEnabled": "true", "purgeTrigger": "restart"})
        self.app.start()
        activate(self.target_window)
        self.copy("kept until quit")
        wait_until(lambda: self.clip_count() > 0, what="a clip")
        lock_purges = self.home.log().count("(trigger: lock)")
        owner, stranger = Peer(), Peer()
        try:
            owner.own(FREEDESKTOP)
            take_lock(owner, stranger, self.stderr)
            # A lock does not purge with "restart": a purge would have logged its line before the
            # stranger's signal was refused.
            self.assertEqual(self.home.log().count("(trigger: lock)"), lock_purges)
            self.assertGreater(self.clip_count(), 0)
        finally:
            owner.close()
            stranger.close()
        self.assertEqual(self.app.stop(signal.SIGTERM), 0)
        self.assertEqual(self.clip_count(), 0)
        self.assertIn("(trigger: restart)", self.home.log())
        self.app.start()  # for tearDownClass

    def test_6_hot_key_to_hud_latency(self):
        activate(self.target_window)
        out = subprocess.run([os.environ["MORVANE_X11_KEYS_BIN"], "latency", "15"], capture_output=True, text=True,
                             timeout=scaled(60))
        self.assertEqual(out.returncode, 0, out.stderr)
        times = [float(t) for t in out.stdout.split()]
        figure = f"hot key to HUD mapped: median {statistics.median(times):.1f} ms, max {max(times):.1f} ms " \
                 f"over {len(times)} presses\n"
        with open(os.path.join(ARTIFACTS, "hud-latency.txt"), "w") as f:
            f.write(figure)
        print(figure)
        self.assertEqual(active_window(), self.target_window)

    def test_7_quick_paste_from_the_open_tray_menu(self):
        activate(self.target_window)
        self.copy("quick one")
        wait_until(lambda: self.home.rows("SELECT pk FROM ClipItem WHERE plainText = 'quick one'"), what="the clip")
        before = open(self.target_out).read() if os.path.exists(self.target_out) else ""
        open_tray_menu()
        menu = program_windows()
        key("ctrl+9")  # beyond the history: nothing is pasted and the menu stays open
        self.assertEqual(program_windows(), menu)
        self.assertEqual(open(self.target_out).read() if os.path.exists(self.target_out) else "", before)
        # The menu closes and the newest clip lands in the window that was in front. Only a menu still open
        # takes this key, and the text must be exactly this paste: so Ctrl+9 neither closed it nor pasted.
        key("ctrl+0")
        wait_until(lambda: open(self.target_out).read() == before + "quick one", what="the quick paste")
        self.assertEqual(active_window(), self.target_window)

    def test_8_huds_show_on_every_desktop(self):
        def desktop_of(window):
            return run_text("xprop", "-id", window, "_NET_WM_DESKTOP").split("=")[-1].strip()

        def switch_to(desktop):
            subprocess.run(["xdotool", "set_desktop", str(desktop)], check=True, timeout=TOOL_TIMEOUT)
            wait_until(lambda: run_text("xdotool", "get_desktop").strip() == str(desktop), what=f"desktop {desktop}")

        if int(run_text("xprop", "-root", "_NET_NUMBER_OF_DESKTOPS").split("=")[-1]) < 2:
            subprocess.run(["xdotool", "set_num_desktops", "2"], check=True, timeout=TOOL_TIMEOUT)
        all_desktops = str(0xFFFFFFFF)
        activate(self.target_window)
        try:
            key("super+shift+c")
            hud = self.hud("Stack: Waiting...")
            self.assertEqual(desktop_of(hud), all_desktops)
            switch_to(1)
            self.hud("Stack: Waiting...")
            # Hidden and shown again on the other desktop, it still shows on every one.
            key("super+shift+c")
            self.assert_hud_gone()
            key("super+shift+c")
            hud = self.hud("Stack: Waiting...")
            self.assertEqual(desktop_of(hud), all_desktops)
            switch_to(0)
            self.hud("Stack: Waiting...")
            key("super+shift+x")
            self.assert_hud_gone()

            activate(self.target_window)
            self.copy("delta")
            self.copy("epsilon", pause=0.5)
            message = self.hud("Appended to previous clip")
            self.assertEqual(desktop_of(message), all_desktops)
            switch_to(1)
            self.hud("Appended to previous clip", timeout=1)
        finally:
            subprocess.run(["xdotool", "set_desktop", "0"], check=False, timeout=TOOL_TIMEOUT)
            activate(self.target_window)


def run_text(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout


if __name__ == "__main__":
    unittest.main()
