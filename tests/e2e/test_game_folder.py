"""The game folder commands in the real program while a launch is prepared and while the game runs."""
import json
import os
import shutil
import tempfile
import unittest

import harness
from harness import json_reply

DISPLAY = harness.SharedDisplay()


class MoveDuringALaunch(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velkoran-e2e-folder-")
        # The community site: it answers the start-up's session check; the next one is held
        # until `release` and then refused, which ends a launch.
        self.site = harness.LoopbackServer([
            {"method": "POST", "path": "/api/auth/validate", "replies": [
                json_reply({"ok": True, "nick": "Steve", "uuid": "uuid-1"}),
                dict(json_reply({"ok": False}), fault="held"),
            ]},
        ], tls=False)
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

    def session_checks(self):
        return len(self.site.requests("/api/auth/validate"))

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
            app.wait_for(lambda: self.session_checks() == 1, what="the start-up's session check")
            self.assertEqual(app.invoke("game_launch"), {"ok": True, "value": {"ok": True}})
            app.wait_for(lambda: self.session_checks() == 2, what="the launch to reach the site")
            self.assertEqual(app.invoke("app_migrate_game_dir", move), refused)
            self.assertFalse(os.path.exists(self.target))

            # The check fails, the launch ends, and the move goes ahead.
            self.site.release()
            app.wait_for(lambda: app.invoke("app_migrate_game_dir", move)["ok"], what="the move after the launch")
            with open(os.path.join(self.target, "mods", "a.jar")) as f:
                self.assertEqual(f.read(), "jar")


class ALauncherKilledInTheMiddleOfALaunch(unittest.TestCase):
    """Two launchers on one home; the first one dies while it prepares a launch, before any game."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velkoran-e2e-folder-")
        self.addCleanup(shutil.rmtree, self.home, True)
        # The community site: every session is valid; a launch's own request is held until
        # `release` and then refused, which ends that launch.
        self.site = harness.LoopbackServer([
            {"method": "POST", "path": "/api/auth/validate",
             "reply": json_reply({"ok": True, "nick": "Steve", "uuid": "uuid-1"})},
            {"method": "POST", "path": "/api/auth/launch", "reply": dict(json_reply({"ok": False}), fault="held")},
        ], tls=False)
        self.addCleanup(self.site.close)
        store = os.path.join(self.home, "data", "community.velkoran.launcher", "launcher.json")
        os.makedirs(os.path.dirname(store))
        with open(store, "w", encoding="utf-8") as f:
            json.dump({"settings": {"nickname": "Steve", "authUrl": self.site.origin},
                       "auth": {"token": "tok", "nick": "Steve", "uuid": "uuid-1"}}, f)
        self.game = os.path.join(self.home, "data", "Velkoran Launcher", "game")
        os.makedirs(os.path.join(self.game, "mods"))
        with open(os.path.join(self.game, "mods", "a.jar"), "w") as f:
            f.write("jar")
        self.target = os.path.join(self.home, "moved")

    def start_launcher(self):
        app = harness.Launcher(DISPLAY, home=self.home, env={"VELKORAN_E2E_SITE_BASE_URL": self.site.origin})
        app.start()
        self.addCleanup(app.stop)
        app.wait_for(lambda: app.find(".play-btn") and app.text(".play-btn") == "ИГРАТЬ", what="the main view")
        return app

    def launches_at_the_site(self):
        return len(self.site.requests("/api/auth/launch"))

    def test_no_guard_is_left_behind(self):
        first = self.start_launcher()
        self.assertEqual(first.invoke("game_launch"), {"ok": True, "value": {"ok": True}})
        first.wait_for(lambda: self.launches_at_the_site() == 1, what="the launch to reach the site")

        # While the first launcher prepares its launch, the second one keeps off the folder.
        second = self.start_launcher()
        refused = {"ok": False, "error": "Игра уже запущена", "kind": "string"}
        move = {"src": self.game, "dst": self.target}
        self.assertEqual(second.invoke("game_launch"), {"ok": True, "value": {"ok": False, "error": "Игра уже запущена"}})
        for command, args in (("app_pick_game_dir", None), ("app_reset_game_dir", None),
                              ("app_migrate_game_dir", move)):
            self.assertEqual(second.invoke(command, args), refused, command)
        self.assertFalse(os.path.exists(self.target))

        # The first launcher dies in the middle of its launch: nothing of it keeps the folder.
        first.kill_program()
        self.assertEqual(second.invoke("app_migrate_game_dir", move), {"ok": True, "value": None})
        with open(os.path.join(self.target, "mods", "a.jar")) as f:
            self.assertEqual(f.read(), "jar")
        self.assertEqual(second.invoke("game_launch"), {"ok": True, "value": {"ok": True}})
        second.wait_for(lambda: self.launches_at_the_site() == 2, what="the second launch to reach the site")
        self.site.release()
        second.wait_for(lambda: second.invoke("app_reset_game_dir")["ok"], what="the reset after the launch")


if __name__ == "__main__":
    unittest.main()
