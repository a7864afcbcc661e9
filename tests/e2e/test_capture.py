"""The capture road on a real X11 clipboard: hostile owners, quitting, owners that go away."""
import os
import select
import signal
import subprocess
import time
import unittest

from e2e_desktop import (ARTIFACTS, TOOL_TIMEOUT, Clipboard, Home, Morvane, activate, find_window, open_tray_menu,
                         read_line, read_text, scaled, wait_until)

HOSTILE_OWNER = os.environ.get("MORVANE_HOSTILE_OWNER", "")
CLIPBOARD_OWNER = os.environ.get("MORVANE_CLIPBOARD_OWNER", "")
RIVAL_OWNER = os.environ.get("MORVANE_RIVAL_OWNER", "")
APPEND_WINDOW = 2.3


def visible_program_windows():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "morvane"], capture_output=True,
                         text=True, timeout=TOOL_TIMEOUT).stdout
    return set(out.split())


def click_tray_icon():
    tray_ids = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True,
                              text=True, timeout=TOOL_TIMEOUT).stdout.split()
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", tray_ids[-1]], capture_output=True,
                              text=True, timeout=TOOL_TIMEOUT).stdout
    values = dict(line.split("=") for line in geometry.split())
    x = int(values["X"]) + int(values["WIDTH"]) // 2
    y = int(values["Y"]) + int(values["HEIGHT"]) // 2
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, timeout=TOOL_TIMEOUT)


class HostileOwner:
    def __init__(self, *args, program=None):
        # Unbuffered, so that a line already sent is never held back from select().
        self.proc = subprocess.Popen([program or HOSTILE_OWNER, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self._expect(b"ready", "the hostile owner to start")

    def _expect(self, word, what, timeout=10):
        """Reads what the owner says until it says word."""
        deadline = time.monotonic() + scaled(timeout)
        line = b""
        while line != word:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            line = self.proc.stdout.readline().strip() if ready else b""
            if not line:
                raise AssertionError(f"timed out waiting for {what}")

    def wait_until_asked(self):
        """Returns once the program has asked this owner for its copy: it is reading from it."""
        self._expect(b"asked", "the program to ask the hostile owner for its copy")

    def wait_until_delivered(self):
        """Returns once this owner has handed its text to the program (--many-types only)."""
        self._expect(b"delivered", "the hostile owner to hand over its text")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TOOL_TIMEOUT)
        self.proc.stdout.close()


@unittest.skipUnless(HOSTILE_OWNER, "MORVANE_HOSTILE_OWNER is not set")
class CaptureRoad(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.clipboard = Clipboard(self.home.root)
        self.target = subprocess.Popen([os.environ["MORVANE_TARGET_BIN"], os.path.join(self.home.root, "t.txt")],
                                       env=self.home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        activate(find_window("Morvane E2E Target"))
        self.stderr_path = os.path.join(ARTIFACTS, f"morvane-stderr-{self._testMethodName}.log")
        self.app = Morvane(self.home, self.stderr_path)
        self.app.start()

    def tearDown(self):
        self.app.stop()
        self.clipboard.close()
        self.target.kill()
        self.target.wait(timeout=TOOL_TIMEOUT)
        self.home.cleanup()

    def texts(self):
        return [r["plainText"] for r in self.home.rows("SELECT plainText FROM ClipItem ORDER BY createdAt")]

    def copy_now(self, data):
        """Starts a copy by xclip and returns at once (xclip's own check of the clipboard would ask
        the hostile owner for its types)."""
        path = os.path.join(self.home.root, f"now-{len(self.clipboard.owners)}")
        with open(path, "wb") as f:
            f.write(data)
        self.clipboard.owners.append(subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-i", path],
                                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def own(self, forms, delay_ms=0):
        """A program offering these forms (MIME type, bytes) takes the clipboard; it keeps it until
        another program copies, and is ended with the test. With delay_ms, it says "asked" once the
        program asks for a form; it is given back for that."""
        args = ["--delay-ms", str(delay_ms)] if delay_ms else []
        for mime, data in forms:
            path = os.path.join(self.home.root, f"form-{time.monotonic_ns()}")
            with open(path, "wb") as f:
                f.write(data)
            args += [mime, path]
        owner = subprocess.Popen([CLIPBOARD_OWNER, *args], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (owner.kill(), owner.wait(timeout=TOOL_TIMEOUT), owner.stdout.close()))
        self.assertEqual(read_line(owner.stdout, what="the owner to take the clipboard").strip(), "ready")
        return owner

    def paste_newest_from_the_tray_menu(self):
        open_tray_menu()
        subprocess.run(["xdotool", "key", "Down", "Return"], check=True, timeout=TOOL_TIMEOUT)

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_hostile_owners_hold_neither_the_menu_nor_the_next_copy(self):
        cases = [("a byte at a time", ["--slow-bytes", "slow owner text"]),
                 ("200,000 types", ["--many-types", "200000", "many types"])]
        for n, (name, args) in enumerate(cases):
            with self.subTest(name):
                time.sleep(APPEND_WINDOW)
                owner = HostileOwner(*args)
                owner.wait_until_asked()
                try:
                    # The menu opens while the program is reading from that owner.
                    before = visible_program_windows()
                    started = time.monotonic()
                    click_tray_icon()
                    wait_until(lambda: visible_program_windows() - before, interval=0.01, what="the tray menu")
                    menu = time.monotonic() - started
                    subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=TOOL_TIMEOUT)
                    wait_until(lambda: not (visible_program_windows() - before), timeout=5, what="the menu to close")

                    # Another copy is stored at once, whatever the owner is still doing (a quick
                    # follow-up of a copy that was read may be appended to it).
                    text = f"the next copy {n}"
                    started = time.monotonic()
                    self.copy_now(text.encode())
                    wait_until(lambda: any(text in (t or "") for t in self.texts()), interval=0.01,
                               what="the next copy")
                    print(f"\nwith an owner sending {name}: the menu showed in {menu:.2f} s, the next copy "
                          f"was stored in {time.monotonic() - started:.2f} s", flush=True)
                finally:
                    owner.close()
        self.assertEqual(self.app.proc.poll(), None)

    def test_sigint_quits_in_order_and_keeps_the_last_copy(self):
        self.clipboard.copy_bytes(b"copied just before the quit")
        # A quit that waited on anything would outlast stop()'s wait and be killed.
        self.assertEqual(self.app.stop(signal.SIGINT), 0)
        self.assertIn("copied just before the quit", self.texts())
        self.assertIn("Quit requested by a signal", self.stderr())

    def test_sigterm_does_not_wait_on_a_hung_owner(self):
        owner = HostileOwner()
        try:
            owner.wait_until_asked()
            # The owner never answers: a quit that waited on it would be killed by stop().
            self.assertEqual(self.app.stop(signal.SIGTERM), 0)
        finally:
            owner.close()

    def test_a_copy_outlives_the_program_that_made_it(self):
        self.clipboard.copy_bytes(b"kept after its owner quit")
        wait_until(lambda: "kept after its owner quit" in self.texts(), what="the copy")
        last_used = self.home.rows("SELECT lastUsedAt FROM ClipItem")[0]["lastUsedAt"]
        self.clipboard.close()  # the program that copied quits
        wait_until(lambda: self.clipboard.read() == b"kept after its owner quit", timeout=5,
                   what="the clipboard to hold the copy again")
        self.assertEqual(self.texts(), ["kept after its owner quit"])
        self.assertEqual(self.home.rows("SELECT lastUsedAt FROM ClipItem")[0]["lastUsedAt"], last_used)

        # A skipped copy (sensitive text) is not put back when its owner quits.
        time.sleep(APPEND_WINDOW)
        owner = HostileOwner("--many-types", "0", "card 4111 1111 1111 1111")
        try:
            owner.wait_until_delivered()
        finally:
            owner.close()  # the program that copied quits
        time.sleep(1.0)  # a copy put back would be there by now
        self.assertEqual(self.clipboard.read(), b"")


    @unittest.skipUnless(RIVAL_OWNER, "MORVANE_RIVAL_OWNER is not set")
    def test_a_copy_asked_for_as_the_owner_before_quits_is_kept(self):
        """A program copies with the time of the key press that asked for it; its request may
        reach the server only after the owner before it quit and the copy was put back."""
        self.clipboard.copy_bytes(b"the copy whose owner quits")
        wait_until(lambda: "the copy whose owner quits" in self.texts(), what="the copy")
        rival = subprocess.Popen([RIVAL_OWNER, "--rival"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            rival.stdin.write("stamp\n")  # its key press
            rival.stdin.flush()
            self.assertEqual(read_line(rival.stdout, what="the key press's time").strip(), "stamped")
            self.clipboard.close()
            wait_until(lambda: self.clipboard.read() == b"the copy whose owner quits", timeout=5,
                       what="the copy to be put back")
            time.sleep(0.7)  # the server's clock runs on past the key press
            rival.stdin.write("take stamped\nread\n")
            rival.stdin.flush()
            self.assertEqual(read_line(rival.stdout, what="the taking").strip(), "took")
            self.assertEqual(read_line(rival.stdout, what="the owner").strip(), "told rival")
        finally:
            rival.stdin.close()
            rival.wait(timeout=TOOL_TIMEOUT)
            rival.stdout.close()

    @unittest.skipUnless(CLIPBOARD_OWNER, "MORVANE_CLIPBOARD_OWNER is not set")
    def test_forms_of_an_owner_that_quits(self):
        """What file managers, GTK programs, browsers and painting programs offer: kept as meant,
        and offered back in full once the program that copied quits."""
        tiff = os.path.join(self.home.root, "picture.tiff")
        subprocess.run(["convert", "-size", "24x16", "xc:teal", tiff], check=True, timeout=TOOL_TIMEOUT)
        with open(tiff, "rb") as f:
            tiff_bytes = f.read()
        page = ('<meta http-equiv="content-type" content="text/html; charset=utf-8">'
                '<b>Grüße</b> and <a href="https://example.org/">a link</a>')
        cases = [
            # name, forms, stored text, stored HTML, what is read back once the owner quits
            ("file list ending in NUL",
             [("x-special/gnome-copied-files", b"copy\nfile:///tmp/e2e/a.txt\nfile:///tmp/e2e/b.txt\0"),
              ("text/uri-list", b"file:///tmp/e2e/a.txt\r\nfile:///tmp/e2e/b.txt\0")],
             "file:///tmp/e2e/a.txt\nfile:///tmp/e2e/b.txt", None,
             {"text/uri-list": b"file:///tmp/e2e/a.txt\r\nfile:///tmp/e2e/b.txt\r\n"}),
            ("LF and CRLF text targets",
             [("UTF8_STRING", b"two\nlines\n"), ("text/plain;charset=utf-8", b"two\r\nlines\r\n")],
             "two\nlines\n", None, {"UTF8_STRING": b"two\nlines\n"}),
            ("HTML with text",
             [("text/html", page.encode("utf-16-le")), ("UTF8_STRING", "Grüße and a link".encode())],
             "Grüße and a link", b'<meta charset="utf-8">' + page.encode(),
             {"text/html": b'<meta charset="utf-8">' + page.encode(), "UTF8_STRING": "Grüße and a link".encode()}),
            ("TIFF only", [("image/tiff", tiff_bytes)], None, None, {"image/tiff": tiff_bytes}),
        ]
        for n, (name, forms, text, html, back) in enumerate(cases):
            with self.subTest(name):
                time.sleep(APPEND_WINDOW)
                args = []
                for i, (mime, data) in enumerate(forms):
                    path = os.path.join(self.home.root, f"form-{n}-{i}")
                    with open(path, "wb") as f:
                        f.write(data)
                    args += [mime, path]
                before = len(self.home.rows())
                owner = subprocess.Popen([CLIPBOARD_OWNER, *args], stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(read_line(owner.stdout, what="the owner to start").strip(), "ready")
                    row = wait_until(lambda: len(self.home.rows()) > before and self.home.rows(
                        "SELECT plainText, richHtmlData, contentData FROM ClipItem ORDER BY createdAt DESC")[0],
                        what=f"the clip of {name}")
                    self.assertEqual(row["plainText"], text)
                    self.assertEqual(row["richHtmlData"], html)
                finally:
                    owner.kill()
                    owner.wait(timeout=TOOL_TIMEOUT)
                    owner.stdout.close()
                for mime, data in back.items():
                    wait_until(lambda: self.clipboard.read(mime) == data, timeout=5,
                               what=f"{mime} back on the clipboard")
                if name == "TIFF only":  # browsers take PNG
                    png = self.clipboard.read("image/png")
                    self.assertTrue(png.startswith(b"\x89PNG"), png[:16])
        self.assertEqual(len(self.home.rows()), len(cases))

    def test_text_offered_only_with_crlf_is_stored_with_lf(self):
        self.clipboard.copy_bytes(b"one\r\ntwo\r\n", mime="text/plain;charset=utf-8")
        wait_until(lambda: self.texts(), what="the copy")
        time.sleep(APPEND_WINDOW)
        self.clipboard.copy_bytes(b"one\ntwo\n")
        wait_until(lambda: self.home.rows("SELECT lastUsedAt FROM ClipItem")[0]["lastUsedAt"]
                   != self.home.rows("SELECT createdAt FROM ClipItem")[0]["createdAt"], what="the same clip used again")
        self.assertEqual(self.texts(), ["one\ntwo\n"])

    def slow_owner(self, delay_ms, forms):
        """A program on a busy machine: lists its forms at once, takes delay_ms over each."""
        args = ["--delay-ms", str(delay_ms)]
        for i, (mime, data) in enumerate(forms):
            path = os.path.join(self.home.root, f"slow-{delay_ms}-{i}")
            with open(path, "wb") as f:
                f.write(data)
            args += [mime, path]
        return HostileOwner(*args, program=CLIPBOARD_OWNER)

    @unittest.skipUnless(CLIPBOARD_OWNER, "MORVANE_CLIPBOARD_OWNER is not set")
    def test_a_slow_owner_keeps_every_form(self):
        html = b"<p>kept <b>whole</b> though slow</p>"
        log_start = len(self.stderr())  # the file gathers every run's
        owner = self.slow_owner(700, [("UTF8_STRING", b"kept whole though slow"), ("text/html", html)])
        try:
            row = wait_until(lambda: self.home.rows("SELECT plainText, richHtmlData FROM ClipItem"), timeout=20,
                             what="the slow owner's copy")[0]
        finally:
            owner.close()
        self.assertEqual(row["plainText"], "kept whole though slow")
        self.assertIn(html, row["richHtmlData"] or b"")
        self.assertNotIn("did not deliver", self.stderr()[log_start:])

    @unittest.skipUnless(CLIPBOARD_OWNER, "MORVANE_CLIPBOARD_OWNER is not set")
    def test_a_newer_copy_ends_the_read_of_a_slow_one(self):
        # Slow, yet within what a form may take: only the newer copy can end this read early.
        owner = self.slow_owner(2500, [("UTF8_STRING", b"the older, slow copy"), ("text/html", b"<i>older</i>")])
        try:
            owner.wait_until_asked()
            self.copy_now(b"the newer copy")
            wait_until(lambda: "the newer copy" in self.texts(), timeout=20, interval=0.02, what="the newer copy")
            # Kept before the slow owner even answered: the program did not wait for it.
            self.assertIsNone(owner.proc.poll())
            # It answers, sees it lost the clipboard and quits; nothing of its copy is kept.
            owner.proc.wait(timeout=10)
        finally:
            owner.close()
        self.assertEqual(self.texts(), ["the newer copy"])
        self.assertEqual(self.home.rows("SELECT richHtmlData FROM ClipItem")[0]["richHtmlData"], None)

    @unittest.skipUnless(CLIPBOARD_OWNER, "MORVANE_CLIPBOARD_OWNER is not set")
    def test_an_owner_gone_after_listing_its_forms_is_named_once(self):
        owner = self.slow_owner(600000, [("text/html", b"<p>never sent</p>")])
        try:
            owner.wait_until_asked()
        finally:
            owner.close()  # it goes away while the program waits for its form
        said = "A copy whose owner went away after listing its forms was not kept"
        wait_until(lambda: said in self.home.log(), what="the copy named in the log")
        time.sleep(1.0)  # a second line would be there by now
        log = self.home.log()
        self.assertEqual(log.count(said), 1, log)
        self.assertRegex(log, said + r": change \d+ \(HTML, from [^)]+\)")
        for other in ("did not list its forms", "went away before", "never sent"):
            self.assertNotIn(other, log)

    @unittest.skipUnless(CLIPBOARD_OWNER, "MORVANE_CLIPBOARD_OWNER is not set")
    def test_a_quick_second_copy_with_html_is_in_the_pasted_html(self):
        self.own([("text/html", b"<b>first part</b>"), ("UTF8_STRING", b"first part")])
        wait_until(lambda: self.texts() == ["first part"], what="the first copy")
        self.own([("text/html", b"<i>second part</i>"), ("UTF8_STRING", b"second part")])
        wait_until(lambda: self.texts() == ["first part\nsecond part"], what="the second copy appended")
        joined = b"<b>first part</b><br><i>second part</i>"
        self.assertEqual(self.home.rows("SELECT richHtmlData FROM ClipItem")[0]["richHtmlData"], joined)
        self.paste_newest_from_the_tray_menu()
        wait_until(lambda: self.clipboard.read("text/html") == joined, what="the joined HTML pasted")
        self.assertEqual(self.clipboard.read("UTF8_STRING"), b"first part\nsecond part")

    @unittest.skipUnless(CLIPBOARD_OWNER, "MORVANE_CLIPBOARD_OWNER is not set")
    def test_no_secret_hiding_place_reaches_the_history(self):
        key = b"sk_live_4eC39HqLyjWDarjtT1zdp7dc"
        secrets = [
            ("key in a link's href", [("text/html", b'<a href="https://dash.example.com/keys?secret=' + key +
                                       b'">Open the dashboard</a>'), ("UTF8_STRING", b"Open the dashboard")]),
            ("key in an alt", [("text/html", b'<img src="c.png" alt="AKIAABCDEFGHIJKLMNOP">a chart'),
                               ("UTF8_STRING", b"a chart")]),
            ("token in an input's value", [("text/html", b"Token: <input value='ghp_" + b"a" * 36 + b"'>"),
                                           ("UTF8_STRING", b"Token:")]),
            ("key in an RTF HYPERLINK field",
             [("text/rtf", b'{\\rtf1{\\field{\\*\\fldinst{HYPERLINK "https://x.test/?k=' + key +
               b'"}}{\\fldrslt Open it}}}'), ("UTF8_STRING", b"Open it")]),
            ("card number split by NUL", [("UTF8_STRING", b"4111\x001111\x001111\x001111")]),
            ("card number split by soft hyphens",
             [("text/html", b"<p>4111&shy;1111&shy;1111&shy;1111</p>"),
              ("UTF8_STRING", "4111\u00ad1111\u00ad1111\u00ad1111".encode())]),
            ("card number split by zero-width spaces",
             [("UTF8_STRING", "4111\u200b1111\u200b1111\u200b1111".encode())]),
        ]
        replaced = "A copy was replaced by a newer one before it could be read"
        for n, (name, forms) in enumerate(secrets):
            with self.subTest(name):
                # The program has begun reading the secret copy (it asked for a form) and a copy
                # after it is kept, so the secret one was decided, unless the later copy cut its
                # read short (now and then on a busy machine): the program says so, and that round
                # is tried again.
                for attempt in range(10):
                    cut_short = self.stderr().count(replaced)
                    owner = self.own(forms, delay_ms=1)
                    self.assertEqual(read_line(owner.stdout, what="the program to read the copy").strip(), "asked")
                    control = f"control {n}.{attempt}"
                    self.own([("text/html", f"<p>{control}</p>".encode()), ("UTF8_STRING", control.encode())])
                    # A copy kept as its text takes the control in as a quick follow-up.
                    wait_until(lambda: any(control in (text or "") for text in self.texts()), what=control)
                    time.sleep(APPEND_WINDOW)
                    if self.stderr().count(replaced) == cut_short:
                        break
                else:
                    self.fail("every read of the secret copy was cut short by the next copy")
        stored = b"".join((r["plainText"] or "").encode() + (r["richHtmlData"] or b"") + (r["richTextData"] or b"")
                          for r in self.home.rows("SELECT plainText, richHtmlData, richTextData FROM ClipItem"))
        for marker in (b"sk_live", b"AKIA", b"ghp_", b"4111"):
            self.assertNotIn(marker, stored)
        # What only the markup held: the copy is kept as its text, without its rich forms.
        for shown in ("Open the dashboard", "a chart", "Token:", "Open it"):
            self.assertTrue(any((text or "").startswith(shown) for text in self.texts()), shown)

    @unittest.skipUnless(CLIPBOARD_OWNER, "MORVANE_CLIPBOARD_OWNER is not set")
    def test_an_html_only_copy_is_listed_and_found_by_its_words(self):
        html = "<p>Quarterly <b>Überblick</b> notes</p>".encode()
        self.own([("text/html", html)])
        wait_until(lambda: self.texts() == ["Quarterly Überblick notes"], what="the HTML-only copy with its text")
        row = self.home.rows("SELECT richHtmlData, contentType FROM ClipItem")[0]
        self.assertEqual((row["richHtmlData"], row["contentType"]), (html, "text"))
        # What the search matches: its words, case and diacritics aside.
        self.assertEqual(len(self.home.rows("SELECT pk FROM ClipItem WHERE instr(plainTextFolded, ?) > 0",
                                            ("uberblick",))), 1)
        # Listed in the tray menu, and pasted as text into a plain text field.
        self.paste_newest_from_the_tray_menu()
        wait_until(lambda: read_text(os.path.join(self.home.root, "t.txt")) == "Quarterly Überblick notes",
                   what="the text pasted into the field")


if __name__ == "__main__":
    unittest.main()
