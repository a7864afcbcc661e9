"""Helpers for driving the real program on the test desktop (scripts/test-desktop.sh)."""
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

# One factor stretches every wait and every deadline of a program the tests start: a machine
# busy with builds, X servers and other test runs takes several times as long as a quiet one.
TIMEOUT_SCALE = float(os.environ.get("MORVANE_TEST_TIMEOUT_SCALE", "3"))


def scaled(seconds):
    return seconds * TIMEOUT_SCALE


# For xclip, xdotool, xprop, import and the like, which answer at once on a quiet machine.
TOOL_TIMEOUT = scaled(20)


def artifacts_folder():
    """Where logs and screenshots are kept after the run: MORVANE_E2E_ARTIFACTS, or a fresh folder."""
    folder = os.environ.get("MORVANE_E2E_ARTIFACTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        return folder
    folder = tempfile.mkdtemp(prefix="morvane-e2e-artifacts-")
    print(f"end-to-end artefacts: {folder}", flush=True)
    return folder


ARTIFACTS = artifacts_folder()


def wait_until(predicate, timeout=10.0, interval=0.1, what="condition"):
    """Polls until predicate() is true; timeout is for a quiet machine and is scaled."""
    deadline = time.monotonic() + scaled(timeout)
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=TOOL_TIMEOUT, **kwargs).stdout


def read_line(stream, timeout=10.0, what="a line"):
    """The next line a helper program prints; fails once the scaled timeout has passed."""
    line = []
    reader = threading.Thread(target=lambda: line.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(scaled(timeout))
    if not line:
        raise AssertionError(f"timed out waiting for {what}")
    return line[0]


def helper_of(pid):
    """The process id of the program's text recognition helper, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                name, rest = f.read().split(") ", 1)
        except (OSError, ValueError):
            continue
        if name.endswith("(morvane-ocr") and int(rest.split()[1]) == pid:
            return int(entry)
    return None


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError):
        return 0.0


class Home:
    """A temporary HOME with its own XDG folders."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="morvane-e2e-")
        self.root = self._dir.name
        self.env = dict(os.environ)
        for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, exist_ok=True)
            self.env[var] = path
        # Its own session folder: the one-instance lock of one test home never meets another's.
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.env["HOME"] = self.root
        self.env["QT_QPA_PLATFORM"] = "xcb"
        self.env.pop("QT_LOGGING_RULES", None)

    @property
    def store_path(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "Morvane", "Morvane.sqlite")

    @property
    def log_path(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "Morvane", "morvane.log")

    @property
    def config_path(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "Morvane", "Morvane.conf")

    def write_preferences(self, values):
        os.makedirs(os.path.dirname(self.config_path), exist_ok=True)
        with open(self.config_path, "w") as f:
            f.write("[General]\n")
            for key, value in values.items():
                f.write(f"{key}={value}\n")

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def rows(self, sql="SELECT * FROM ClipItem", params=()):
        if not os.path.exists(self.store_path):
            return []
        con = sqlite3.connect(f"file:{self.store_path}?mode=ro", uri=True, timeout=5)
        con.row_factory = sqlite3.Row
        try:
            return [dict(r) for r in con.execute(sql, params)]
        except sqlite3.OperationalError:
            return []
        finally:
            con.close()

    def cleanup(self):
        self._dir.cleanup()


class Morvane:
    """The program under test."""

    def __init__(self, home, stderr_path):
        self.home = home
        self.stderr_path = stderr_path
        self.proc = None

    def start(self):
        self._stderr = open(self.stderr_path, "a")
        self.proc = subprocess.Popen([os.environ["MORVANE_BIN"]], env=self.home.env,
                                     stdout=self._stderr, stderr=self._stderr)
        launches = self.home.log().count("App launched")
        registrations = self.home.log().count("Global hotkeys registered (Carbon)")
        wait_until(lambda: self.home.log().count("App launched") > launches, timeout=20,
                   what="the program to launch")
        # The keys are registered in the turn that starts the clipboard monitor and the lock
        # observer; the tray icon shows once the tray host (where there is one) has taken it.
        wait_until(lambda: self.home.log().count("Global hotkeys registered (Carbon)") > registrations,
                   what="the hot keys to be registered")
        if tray_hosts():
            wait_until(program_windows, what="the tray icon to show")

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                code = self.proc.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = self.proc.wait(timeout=TOOL_TIMEOUT)
        else:
            code = self.proc.returncode if self.proc else None
        if getattr(self, "_stderr", None):
            self._stderr.close()
        return code


class Clipboard:
    """Copies as another program would: xclip owns the selection until someone else takes it."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.owners = []

    def copy_bytes(self, data, mime=None):
        path = os.path.join(self.workdir, f"clip-{len(self.owners)}")
        with open(path, "wb") as f:
            f.write(data)
        self.copy_file(path, mime)

    def copy_file(self, path, mime=None):
        args = ["xclip", "-selection", "clipboard", "-quiet", "-i", path]
        if mime:
            args[3:3] = ["-t", mime]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.owners.append(proc)
        # xclip owns the selection once it is listening. Until then the question may go to the
        # previous owner, which may be stuck serving a transfer its reader abandoned.
        wait_until(self._answers, timeout=5, what="xclip to own the clipboard")

    @staticmethod
    def _answers():
        try:
            return subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"], capture_output=True,
                                  timeout=scaled(0.5)).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def read(self, mime="UTF8_STRING"):
        """What the clipboard's owner gives for mime, or None when it does not answer in time."""
        try:
            return subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", mime],
                                  capture_output=True, timeout=scaled(5)).stdout
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        for proc in self.owners:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=TOOL_TIMEOUT)
        self.owners = []


def active_window():
    out = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True, timeout=TOOL_TIMEOUT)
    return out.stdout.strip()


def window_class(window_id):
    out = run("xprop", "-id", window_id, "WM_CLASS")
    # WM_CLASS(STRING) = "instance", "Class"
    parts = out.split("=", 1)[1].split(",")
    return parts[-1].strip().strip('"')


def find_window(name, timeout=10):
    return wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                                             capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split(),
                      timeout=timeout, what=f"window {name}")[0]


def activate(window_id):
    subprocess.run(["xdotool", "windowactivate", "--sync", window_id], capture_output=True, timeout=TOOL_TIMEOUT)
    wait_until(lambda: active_window() == window_id, timeout=5, what="the window to be active")


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], capture_output=True, timeout=TOOL_TIMEOUT)


def wait_for_picture_to_settle(window, timeout=10):
    """For a shot of a state the program gives no other sign of (a list filtered in the background):
    waits until two looks at the window in a row show the same picture."""
    last = [None]

    def unchanged():
        picture = subprocess.run(["import", "-window", window, "rgb:-"], capture_output=True,
                                 timeout=TOOL_TIMEOUT).stdout
        same, last[0] = picture == last[0], picture
        return same
    wait_until(unchanged, timeout=timeout, what="the window's picture to settle")


def open_tray_menu():
    """Clicks the program's icon in the tray host; its menu opens under the pointer."""
    tray_ids = tray_hosts()
    if not tray_ids:
        raise AssertionError("no tray host")
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", tray_ids[-1]], capture_output=True,
                              text=True, timeout=TOOL_TIMEOUT).stdout
    values = dict(line.split("=") for line in geometry.split())
    x = int(values["X"]) + int(values["WIDTH"]) // 2
    y = int(values["Y"]) + int(values["HEIGHT"]) // 2
    before = program_windows()
    # Keys sent before the menu holds the keyboard would go to the window in front.
    with KeyboardGrabWatch() as grab:
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, timeout=TOOL_TIMEOUT)
        wait_until(lambda: program_windows() - before, timeout=10, what="the tray menu to open")
        wait_until(grab.taken, timeout=10, what="the tray menu to take the keyboard")


class KeyboardGrabWatch:
    """Tells when a client grabs the keyboard: the window that has the focus then gets a FocusOut
    in grab mode. xev listens on that window; a property set on it shows when xev is listening."""
    PROBE = "_MORVANE_E2E_PROBE"

    def __enter__(self):
        self.window = run("xdotool", "getwindowfocus").strip()
        self.lines = []
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-id", self.window, "-event", "focus",
                                      "-event", "property"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

        def listening():
            run("xprop", "-id", self.window, "-f", self.PROBE, "8s", "-set", self.PROBE, "1")
            return any(self.PROBE in line for line in self.lines)
        wait_until(listening, timeout=5, what="xev to listen")
        return self

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def taken(self):
        return any("mode NotifyGrab" in line for line in self.lines)

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(timeout=TOOL_TIMEOUT)
        self.reader.join(timeout=scaled(5))
        self.proc.stdout.close()
        subprocess.run(["xprop", "-id", self.window, "-remove", self.PROBE], capture_output=True, timeout=TOOL_TIMEOUT)


def tray_hosts():
    return subprocess.run(["xdotool", "search", "--class", "trayer"],
                          capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout.split()


def program_windows():
    """The program's visible windows (the tray icon, its menu, the panel, the HUD)."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "[Mm]orvane"], capture_output=True,
                         text=True, timeout=TOOL_TIMEOUT).stdout
    return set(out.split())


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def panel_windows():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Morvane$"], capture_output=True,
                          text=True, timeout=TOOL_TIMEOUT).stdout.split()


class PanelSession(unittest.TestCase):
    """The program with a few clips and a target window in front, for the panel's tests.
    A subclass sets CLIPS (copied in order, each outside the append window) and NAME (for the
    artefacts kept after the run)."""
    CLIPS = []
    NAME = "panel"
    PREFERENCES = {}  # written before the program starts
    APPEND_WINDOW = 2.3  # copies from one application closer than 2 s are appended

    @classmethod
    def setUpClass(cls):
        cls.artifacts = ARTIFACTS
        cls.home = Home()
        cls.clipboard = Clipboard(cls.home.root)
        cls.target_out = os.path.join(cls.home.root, "target.txt")
        cls.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"], cls.target_out], env=cls.home.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.target_window = find_window("Morvane E2E Target")
        activate(cls.target_window)
        cls.app = Morvane(cls.home, os.path.join(cls.artifacts, f"morvane-{cls.NAME}-stderr.log"))
        if cls.PREFERENCES:
            cls.home.write_preferences(cls.PREFERENCES)
        cls.app.start()
        for data in cls.CLIPS:
            before = len(cls.home.rows())
            time.sleep(cls.APPEND_WINDOW)
            cls.clipboard.copy_bytes(data)
            wait_until(lambda: len(cls.home.rows()) > before, timeout=10, what="a new clip")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.clipboard.close()
        cls.target.kill()
        cls.target.wait(timeout=TOOL_TIMEOUT)
        if os.path.exists(cls.home.log_path):
            shutil.copy(cls.home.log_path, os.path.join(cls.artifacts, f"morvane-{cls.NAME}.log"))
        cls.home.cleanup()

    def history_text(self, index):
        """The text of the clip at this place of the history order (what Ctrl+<index> pastes)."""
        return self.home.rows("SELECT plainText FROM ClipItem WHERE isSoftDeleted = 0 "
                              "ORDER BY isPinned DESC, lastUsedAt DESC LIMIT ?", (index + 1,))[index]["plainText"]

    def open_panel_from_tray(self):
        """Opens the panel over the target through the tray menu; returns its window once it has
        the keyboard."""
        activate(self.target_window)
        open_tray_menu()
        # The clip rows come first, then "Open Morvane".
        rows = min(len(self.home.rows("SELECT id FROM ClipItem WHERE isSoftDeleted = 0")), 10)
        subprocess.run(["xdotool", "key"] + ["Down"] * (rows + 1) + ["Return"], check=True, timeout=TOOL_TIMEOUT)
        panel = wait_until(panel_windows, timeout=10, what="the panel to show")[0]
        wait_until(lambda: active_window() == panel, timeout=5, what="the panel to have the keyboard")
        return panel
