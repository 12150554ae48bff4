"""Test cases that drive the page of the real program through `self.app` (a harness.Launcher).

PageTest holds what reading and typing into the page needs; ProgramCase adds one program for the
whole class, started on the run's shared display, and the e2e_answer conversation: a subclass
names its BASE_ANSWERS, and each test puts them in place (with its own overrides) before it
reloads the page.
"""
import os
import time
import unittest

import harness

SHOTS = os.path.join(os.environ.get("VELKORAN_BUILD_DIR", "/tmp"), "e2e-screenshots")
DISPLAY = harness.SharedDisplay()


class PageTest(unittest.TestCase):
    def wait_text(self, css, text):
        return self.app.wait_for(lambda: self.app.text(css) == text, what=f"{css} to read {text!r}")

    def set_input(self, css, text):
        """Replaces an input's text the way typing does, so the page's state follows."""
        self.app.execute("""const el = document.querySelector(arguments[0]);
            const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
            set.call(el, arguments[1]);
            el.dispatchEvent(new Event('input', {bubbles: true}));""", css, text)

    def sign_in(self, nick, password="secret", register=False):
        """Fills the sign-in form (the registration form when `register`) and sends it."""
        if register:
            self.app.click(".login-mode-btn:nth-child(2)")
            self.app.wait_for(lambda: self.app.find("input[name=repeat]"), what="the registration form")
            self.set_input("input[name=repeat]", password)
        self.set_input("input[name=nick]", nick)
        self.set_input("input[name=password]", password)
        self.app.click(".login-dock-btn")

    def choose_skin_file(self, path):
        """Hands `path` to the open skin overlay's file field, as the file dialog would."""
        field = self.app.find(".sk-drop input[type=file]")[0]
        self.app._request("POST", self.app._s(f"/element/{field}/value"), {"text": path})

    def has_class(self, css, cls):
        return self.app.execute(
            "const e = document.querySelector(arguments[0]); return !!e && e.classList.contains(arguments[1]);", css, cls)

    def shot(self, name):
        """The window as the player sees it, once the entry animations are over."""
        time.sleep(1)
        os.makedirs(SHOTS, exist_ok=True)
        r = self.app.window_rect()
        DISPLAY.screenshot(os.path.join(SHOTS, name), f"{r['width']}x{r['height']}+{r['x']}+{r['y']}")


class ProgramCase(PageTest):
    """One program for the class."""

    BASE_ANSWERS = {}

    @classmethod
    def setUpClass(cls):
        cls.app = harness.Launcher(DISPLAY).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def answer(self, cmd, value=None, error=None):
        args = {"cmd": cmd}
        if error is not None:
            args["error"] = error
        else:
            args["value"] = value
        self.assertTrue(self.app.invoke("e2e_answer", args)["ok"])

    def answer_all(self, answers):
        """Puts BASE_ANSWERS overridden by `answers` in place (an Exception value rejects)."""
        for cmd, value in {**self.BASE_ANSWERS, **answers}.items():
            if isinstance(value, Exception):
                self.answer(cmd, error=str(value))
            else:
                self.answer(cmd, value)
