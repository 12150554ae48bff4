"""The game folder commands in the real program while a launch is prepared and while the game runs."""
import http.server
import json
import os
import shutil
import tempfile
import threading
import unittest

import harness

DISPLAY = harness.SharedDisplay()


class HeldSite:
    """The community site on loopback: answers every session check, except that once `hold` is
    set a session check is held open until `release`, then the connection closes unanswered."""

    def __init__(self):
        self.hold = threading.Event()
        self.held = threading.Event()
        self.release = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/api/auth/validate" and site.hold.is_set():
                    site.held.set()
                    site.release.wait(30)
                    self.close_connection = True
                    return
                body = json.dumps({"ok": True, "nick": "Steve", "uuid": "uuid-1"}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.send_error(404)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class MoveDuringALaunch(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velkoran-e2e-folder-")
        self.site = HeldSite()
        self.store = os.path.join(self.home, "data", "community.velkoran.launcher", "launcher.json")
        os.makedirs(os.path.dirname(self.store))
        self.write_store(None)
        self.game = os.path.join(self.home, "data", "Velkoran Launcher", "game")
        os.makedirs(os.path.join(self.game, "mods"))
        with open(os.path.join(self.game, "mods", "a.jar"), "w") as f:
            f.write("jar")
        self.target = os.path.join(self.home, "moved")

    def tearDown(self):
        self.site.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def write_store(self, game_dir):
        with open(self.store, "w", encoding="utf-8") as f:
            json.dump({"settings": {"nickname": "Steve", "authUrl": self.site.origin, "gameDir": game_dir},
                       "auth": {"token": "tok", "nick": "Steve", "uuid": "uuid-1"}}, f)

    def stored_game_dir(self):
        with open(self.store, encoding="utf-8") as f:
            return json.load(f)["settings"]["gameDir"]

    def test_the_folder_stays_while_the_game_runs(self):
        chosen = os.path.join(self.home, "chosen")
        shutil.copytree(self.game, chosen)
        self.write_store(chosen)
        refused = {"ok": False, "error": "Игра уже запущена", "kind": "string"}
        with harness.Launcher(DISPLAY, home=self.home, env={"VELKORAN_E2E_SITE_BASE_URL": self.site.origin}) as app:
            app.set_game_running(True)
            # A pick that went ahead would open the folder dialog and leave this call unanswered.
            for command, args in (("app_pick_game_dir", None), ("app_reset_game_dir", None),
                                  ("app_migrate_game_dir", {"src": chosen, "dst": self.target})):
                self.assertEqual(app.invoke(command, args), refused, command)
            changed = app.invoke("store_set_settings", {"patch": {"gameDir": self.target, "fullscreen": True}})
            self.assertEqual((changed["value"]["gameDir"], changed["value"]["fullscreen"]), (chosen, True))
            self.assertEqual(app.invoke("app_get_game_dir"), {"ok": True, "value": chosen})
            self.assertEqual(self.stored_game_dir(), chosen)
            self.assertFalse(os.path.exists(self.target))

            # The settings screen: the refused pick is told, and the stored folder stays shown.
            app.wait_for(lambda: app.find('.playbar .icon-btn[title="Настройки"]'), what="the main view")
            app.click('.playbar .icon-btn[title="Настройки"]')
            app.wait_for(lambda: app.find(".st-shell"), what="the settings")
            app.click('.st-nav-item[data-section="files"]')
            shown = "return document.querySelector('.st-inline .st-input').value"
            app.wait_for(lambda: app.execute(shown) == chosen, what="the stored folder shown")
            app.execute("window.__alerts = []; window.alert = (m) => { window.__alerts.push(String(m)); };")
            app.click(".st-inline .st-btn")
            app.wait_for(lambda: app.execute("return window.__alerts"), what="the message box")
            self.assertEqual(app.execute("return window.__alerts"), ["Ошибка при выборе папки: Игра уже запущена"])
            self.assertEqual(app.execute(shown), chosen)
            self.assertEqual(self.stored_game_dir(), chosen)

            # Once the game has ended, the folder can change again.
            app.set_game_running(False)
            self.assertEqual(app.invoke("app_reset_game_dir")["ok"], True)
            self.assertIsNone(self.stored_game_dir())

    def test_refused_while_a_launch_is_prepared_or_the_game_runs(self):
        refused = {"ok": False, "error": "Игра уже запущена", "kind": "string"}
        move = {"src": self.game, "dst": self.target}
        with harness.Launcher(DISPLAY, home=self.home, env={"VELKORAN_E2E_SITE_BASE_URL": self.site.origin}) as app:
            app.set_game_running(True)
            self.assertEqual(app.invoke("app_migrate_game_dir", move), refused)
            self.assertFalse(os.path.exists(self.target))
            app.set_game_running(False)

            # The launch thread waits in its session check at the site: the launch is being prepared.
            self.site.hold.set()
            self.assertEqual(app.invoke("game_launch"), {"ok": True, "value": {"ok": True}})
            self.assertTrue(self.site.held.wait(20), "the launch reached the site")
            self.assertEqual(app.invoke("app_migrate_game_dir", move), refused)
            self.assertFalse(os.path.exists(self.target))

            # The check fails, the launch ends, and the move goes ahead.
            self.site.hold.clear()
            self.site.release.set()
            app.wait_for(lambda: app.invoke("app_migrate_game_dir", move)["ok"], what="the move after the launch")
            with open(os.path.join(self.target, "mods", "a.jar")) as f:
                self.assertEqual(f.read(), "jar")


if __name__ == "__main__":
    unittest.main()
