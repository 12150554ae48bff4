"""The shell in the real program: page serving, policy, page channel, events, close guard."""
import os
import subprocess
import time
import unittest

import harness
import pagecase
from pagecase import DISPLAY, SHOTS


class PageAndChannel(pagecase.ProgramCase):
    def test_page_loads_from_the_embedded_table_with_its_title(self):
        app = self.app
        self.assertEqual(app.title(), "Velkoran Launcher")
        self.assertTrue(app.execute("return location.href").startswith("velkoran://localhost/"))
        # The stylesheet and the script came from the same table as the page.
        self.assertTrue(app.execute("return document.styleSheets.length > 0 && !!document.querySelector('#root').children.length"))
        os.makedirs(SHOTS, exist_ok=True)
        DISPLAY.screenshot(os.path.join(SHOTS, "shell-window.png"))

    def test_the_policy_refuses_an_inline_script(self):
        app = self.app
        app.execute("""const s = document.createElement('script');
                       s.textContent = 'window.__inlineRan = true';
                       document.head.appendChild(s);""")
        time.sleep(0.2)
        self.assertIsNone(app.execute("return window.__inlineRan === undefined ? null : true"))

    def test_commands_answer_json_or_reject_with_plain_text(self):
        app = self.app
        self.assertEqual(app.invoke("app_version"), {"ok": True, "value": harness.project_version()})
        self.assertEqual(app.invoke("xyz"), {"ok": False, "error": "Command xyz not found", "kind": "string"})
        self.assertEqual(app.invoke("App_version")["error"], "Command App_version not found")
        # A shell service that the window is not granted is refused before it runs.
        refused = app.invoke("plugin:window|set_size", {"width": 10})
        self.assertFalse(refused["ok"])
        self.assertIn("not allowed", refused["error"])

    def test_events_from_a_worker_thread_reach_listeners_in_order(self):
        app = self.app
        app.execute_async("""const done = arguments[0];
            window.__got = [];
            window.__velkoran.listen('game:test', (p) => window.__got.push(p)).then(() => done(true));""")
        sent = [("game:test", {"n": i, "text": "шаг \"%d\"\n" % i}) for i in range(40)]
        self.assertTrue(app.emit_from_worker(sent)["ok"])
        got = app.wait_for(lambda: (lambda g: g if len(g) == 40 else None)(app.execute("return window.__got")),
                           what="40 events")
        self.assertEqual(got, [p for _, p in sent])

    def test_navigation_away_from_the_page_is_refused(self):
        app = self.app
        app.execute("location.href = 'https://example.invalid/';")
        time.sleep(0.5)
        self.assertTrue(app.execute("return location.href").startswith("velkoran://localhost/"))
        self.assertEqual(app.invoke("app_version")["value"], harness.project_version())


def wait_for_window_gone(app):
    def window_gone():
        try:
            app.execute("return 1")
            return False
        except harness.WebDriverError:
            return True
    app.wait_for(window_gone, what="the window to close")


class CloseGuard(unittest.TestCase):
    def test_close_is_refused_while_the_game_runs_and_allowed_after(self):
        with harness.Launcher(DISPLAY) as app:
            app.set_game_running(True)
            self.assertEqual(app.invoke("win_close"), {"ok": True, "value": None})
            time.sleep(0.5)
            self.assertEqual(app.invoke("app_version")["value"], harness.project_version())
            app.set_game_running(False)
            # The window may be gone before WebDriver collects the answer, so don't wait for it.
            try:
                app.execute("window.__velkoran.invoke('win_close'); return true;")
            except harness.WebDriverError:
                pass  # the window went first
            wait_for_window_gone(app)

    def test_the_pages_own_window_close_asks_the_guard_too(self):
        with harness.Launcher(DISPLAY) as app:
            app.set_game_running(True)
            app.execute("window.close(); return true;")
            time.sleep(0.5)
            self.assertEqual(app.invoke("app_version")["value"], harness.project_version())
            self.assertEqual(app.title(), "Velkoran Launcher")
            app.set_game_running(False)
            try:
                app.execute("window.close(); return true;")
            except harness.WebDriverError:
                pass  # the window went first
            wait_for_window_gone(app)


class StartWithoutDisplay(unittest.TestCase):
    def test_exits_101_with_one_line_on_stderr(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        run = subprocess.run([harness.SHIPPED_PROGRAM, "--ignored-argument"], env=env, capture_output=True,
                             timeout=30)
        self.assertEqual(run.returncode, 101)
        lines = run.stderr.decode().strip().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("Velkoran Launcher", lines[0])


if __name__ == "__main__":
    unittest.main()


class WindowButtonsUnderAWindowManager(unittest.TestCase):
    """Maximise and restore happen only with a window manager, and asynchronously."""

    def test_maximise_twice_restores(self):
        with harness.Display(window_manager=True) as wm_display, harness.Launcher(wm_display) as app:
            self.assertEqual(app.invoke("win_is_maximized"), {"ok": True, "value": False})
            self.assertEqual(app.invoke("win_maximize")["value"], None)
            app.wait_for(lambda: app.invoke("win_is_maximized")["value"] is True, what="maximised")
            self.assertEqual(app.invoke("win_maximize")["value"], None)
            app.wait_for(lambda: app.invoke("win_is_maximized")["value"] is False, what="restored")
            self.assertEqual(app.invoke("win_minimize"), {"ok": True, "value": None})
