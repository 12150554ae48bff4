"""Signing in from the page with the real account commands, against a loopback site.

The site is the loopback test server program over TLS under the test CA; the program under
test is pointed at it through its VELKORAN_E2E_* variables.
"""
import base64
import hashlib
import json
import os
import shutil
import tempfile
import threading
import unittest

import harness
import pagecase
from harness import SESSION, SETTINGS, STORE, json_reply
from test_overlays import png, skin_pixel

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SKIN_PNG = os.path.join(SOURCE, "src", "personal", "default_skin.png")

DISPLAY = harness.SharedDisplay()


class SignInAgainstTheSite(pagecase.PageTest):
    def setUp(self):
        self.site = harness.LoopbackServer([
            {"method": "POST", "path": "/api/auth/login", "replies": [
                json_reply({"ok": False, "error": "Неверный пароль"}, 401),
                json_reply({"ok": True, **SESSION}),
            ]},
            {"method": "POST", "path": "/api/auth/validate",
             "reply": json_reply({"ok": True, "nick": SESSION["nick"], "uuid": SESSION["uuid"]})},
            {"method": "POST", "path": "/api/auth/logout", "reply": json_reply({"ok": True})},
            {"method": "GET", "path": "/api/profile/skin",
             "reply": {"bodyFile": SKIN_PNG, "headers": {"Content-Type": "image/png", "X-Skin-Model": "slim"}}},
            {"method": "GET", "path": "/launcher/version.json",
             "reply": json_reply({"version": harness.project_version(), "url": "https://127.0.0.1/none", "notes": ""})},
        ])
        self.addCleanup(self.site.close)
        self.app = harness.Launcher(DISPLAY, env={
            "VELKORAN_E2E_SITE_BASE_URL": self.site.origin,
            "VELKORAN_E2E_CDN_BASE_URL": self.site.origin,
            "VELKORAN_E2E_SITE_DOMAIN": "127.0.0.1",
            "VELKORAN_E2E_EXTRA_CA_FILE": self.site.ca,
        }).__enter__()
        self.addCleanup(self.app.__exit__, None, None, None)

    def wait_player(self, nick):
        """The main view, with the player's name in the hero."""
        self.app.wait_for(lambda: (self.app.texts(".hero-spec") or [None])[0] == f"Игрок: {nick}",
                          what=f"the main view for {nick}")

    def launcher_json(self):
        with open(os.path.join(self.app.data_dir, "launcher.json"), encoding="utf-8") as f:
            return json.load(f)

    def test_the_page_app_version_and_the_update_check_agree_on_the_built_version(self):
        app = self.app
        version = harness.project_version()
        # The page's own text, which the title bar keeps when app_version fails.
        self.assertTrue(app.invoke("e2e_answer", {"cmd": "app_version", "error": "refused"})["ok"])
        app.invoke("e2e_calls", {"clear": True})
        app.execute("window.__before_reload = true; location.reload()")
        app.wait_for(lambda: app.execute("return window.__before_reload === undefined")
                     and "app_version" in app.invoke("e2e_calls")["value"], what="the title bar's app_version")
        self.assertEqual(app.text(".titlebar-label"), "VELKORAN LAUNCHER · " + version)

        self.assertTrue(app.invoke("e2e_answer", {"cmd": "app_version"})["ok"])
        self.assertEqual(app.invoke("app_version"), {"ok": True, "value": version})
        # The CDN publishes the same version: it is the current one, not an update.
        self.assertEqual(app.invoke("update_check")["value"], {
            "available": False, "current": version,
            "info": {"version": version, "url": "https://127.0.0.1/none", "notes": "", "sha256": ""}})

    def test_refused_then_accepted_sign_in_reaches_the_main_view(self):
        app = self.app
        app.wait_for(lambda: app.find(".login-dock-form"), what="the sign-in form")
        # The boot's update check reached the loopback CDN and found nothing newer.
        app.wait_for(lambda: self.site.requests("/launcher/version.json"), what="the update check")
        self.assertFalse(app.find(".update-banner"))

        self.set_input("input[name=nick]", " Tester ")
        self.set_input("input[name=password]", "wrong")
        app.click(".login-dock-btn")
        self.wait_text(".login-dock-error", "Неверный пароль")
        self.assertFalse(app.find(".hero"))
        self.assertFalse(os.path.exists(os.path.join(app.data_dir, "launcher.json")))

        self.set_input("input[name=password]", "secret")
        app.click(".login-dock-btn")
        self.wait_player("Tester")

        sent = self.site.requests("/api/auth/login")
        self.assertEqual(len(sent), 2)
        first = sent[0]
        self.assertEqual(list(json.loads(first["body"]).keys()), ["hwid", "nick", "password"])
        self.assertEqual(json.loads(first["body"])["nick"], "Tester")
        self.assertEqual(json.loads(sent[1]["body"])["password"], "secret")
        self.assertNotIn(" ", first["body"])
        headers = {k.lower(): v for k, v in first["headers"].items()}
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertNotIn("user-agent", headers)

        # The session and, once fetched after the answer, the site's skin are stored.
        stored = self.launcher_json()
        self.assertEqual(stored["auth"], SESSION)
        self.assertEqual(stored["settings"]["nickname"], "Tester")
        app.wait_for(lambda: self.launcher_json()["skin"] == {"model": "slim", "file": "site-skin.png"},
                     what="the site's skin to be stored")
        self.assertEqual(self.site.requests("/api/profile/skin")[0]["query"], "nick=Tester")
        with open(SKIN_PNG, "rb") as a, open(os.path.join(app.data_dir, "skins", "site-skin.png"), "rb") as b:
            self.assertEqual(a.read(), b.read())

        # The next start of the page restores the session through the site.
        app.execute("window.__before_reload = true; location.reload()")
        app.wait_for(lambda: app.execute("return window.__before_reload === undefined && !!document.querySelector('.shell')"),
                     what="the page to start again")
        self.wait_player("Tester")
        self.assertEqual([r["body"] for r in self.site.requests("/api/auth/validate")], ['{"token":"t0k3n"}'])

        # Signing out tells the site and forgets the session.
        app.click(".avatar-logout")
        app.wait_for(lambda: app.find(".login-veil") and not app.find(".hero"), what="the sign-in view")
        app.wait_for(lambda: self.site.requests("/api/auth/logout"), what="the site's sign-out")
        self.assertEqual([r["body"] for r in self.site.requests("/api/auth/logout")], ['{"token":"t0k3n"}'])
        self.assertIsNone(self.launcher_json()["auth"])


class SkinChangesAroundSessions(pagecase.PageTest):
    """The real account and skin commands against the community site on loopback, which checks the
    session of every upload and can hold its answer until the test releases it."""

    def start(self, site, stored_session=None):
        """The site, then the launcher pointed at it; with `stored_session` the launcher starts
        with that session in launcher.json, as the last run left it."""
        version = {"version": harness.project_version(), "url": "https://127.0.0.1/none", "notes": ""}
        self.site = harness.LoopbackServer(
            [{"method": "GET", "path": "/launcher/version.json", "reply": json_reply(version)}], site=site)
        self.addCleanup(self.site.close)
        # The home is the test's, so that it outlives every launcher started on it.
        home = tempfile.mkdtemp(prefix="velkoran-e2e-session-")
        self.addCleanup(shutil.rmtree, home, True)
        if stored_session:
            data = os.path.join(home, "data", "community.velkoran.launcher")
            os.makedirs(data)
            settings = {**SETTINGS, "authUrl": self.site.origin, "nickname": stored_session["nick"]}
            with open(os.path.join(data, "launcher.json"), "w", encoding="utf-8") as f:
                json.dump({**STORE, "settings": settings, "auth": stored_session}, f)
        self.app = self.launch(home)
        return self.app

    def launch(self, home):
        """A launcher on `home`, pointed at the site."""
        app = harness.Launcher(DISPLAY, home=home, env={
            "VELKORAN_E2E_SITE_BASE_URL": self.site.origin, "VELKORAN_E2E_CDN_BASE_URL": self.site.origin,
            "VELKORAN_E2E_SITE_DOMAIN": "127.0.0.1", "VELKORAN_E2E_EXTRA_CA_FILE": self.site.ca}).__enter__()
        self.addCleanup(app.__exit__, None, None, None)
        return app

    def restart(self):
        """The next launcher on the same data folder, as the next start of the program; the one
        before is no longer driven (it may still run)."""
        self.app = self.launch(self.app.home)
        return self.app

    def picture(self, name, pixel):
        """A 64 x 64 picture in a folder of the test's own; its path and its Base64."""
        folder = getattr(self, "pictures", None) or tempfile.mkdtemp(prefix="velkoran-e2e-skins-")
        if folder != getattr(self, "pictures", None):
            self.pictures = folder
            self.addCleanup(shutil.rmtree, folder, True)
        data = png(64, 64, pixel)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path, base64.b64encode(data).decode()

    def site_log(self):
        return self.site.site_state()["log"]

    @staticmethod
    def label(picture):
        """How the site's log names a picture given as Base64."""
        data = base64.b64decode(picture)
        last = chr(data[-1])
        return last if last.isascii() and last.isalpha() else "#" + hashlib.sha1(data).hexdigest()[:8]

    def first_sent(self, since, what):
        """The first upload or skin fetch the site logged from line `since` on, once there is one."""
        return self.wait_log(
            lambda log: next((line for line in log[since:] if line.startswith(("upload ", "fetch "))), None), what)

    def end(self, app, ending):
        """Ends the launcher as `ending` asks ("win_close": the player's close; "e2e_exit": the end an
        installed update asks for, with the window open); the id of its process."""
        pid = app.program_pid()

        def send():
            try:
                app.execute(f"window.__velkoran.invoke('{ending}'); return null")
            except (harness.WebDriverError, OSError):
                pass  # the window may go before the reply reaches the test

        # Not waited for: when the loop ends before the driver has the script's answer, the answer
        # comes only once the program has ended, after its wait for the site.
        threading.Thread(target=send, daemon=True).start()
        return pid

    def data_file(self, *path):
        with open(os.path.join(self.app.data_dir, *path), encoding="utf-8") as f:
            return json.load(f)

    def assert_kept_for_tester(self, picture):
        """The data folder keeps `picture` as the skin, held by Tester, whose change the site has."""
        def taken():
            try:
                record = self.data_file("skins", "accounts.json")
            except FileNotFoundError:
                return None
            changes = [(e["nick"], e["kind"], e["taken"]) for e in record["accounts"]]
            return record if changes == [("Tester", "picture", True)] else None

        record = self.app.wait_for(taken, what="the record of Tester's change, taken by the site")
        store = self.data_file("launcher.json")
        self.assertEqual(record["holder"], {"authUrl": store["settings"]["authUrl"], "nick": "Tester"})
        with open(os.path.join(self.app.data_dir, "skins", store["skin"]["file"]), "rb") as f:
            self.assertEqual(base64.b64encode(f.read()).decode(), picture, "the stored skin file")

    def wait_log(self, predicate, what):
        return self.app.wait_for(lambda: predicate(self.site_log()), what=what)

    def wait_player(self, nick):
        self.app.wait_for(lambda: (self.app.texts(".hero-spec") or [None])[0] == f"Игрок: {nick}",
                          what=f"the main view for {nick}")

    def avatar_shows(self, picture):
        return picture in (self.app.execute(
            "const e = document.querySelector('.avatar-face'); return e ? e.style.backgroundImage : ''") or "")

    def open_skin_overlay(self):
        self.app.click(".avatar")
        self.app.wait_for(lambda: self.app.find(".sk-shell"), what="the skin overlay")

    def close_skin_overlay(self):
        self.app.click(".sk-foot .st-btn.primary")
        self.app.wait_for(lambda: not self.app.find(".sk-shell"), what="the skin overlay to close")

    def choose(self, path):
        """A picture chosen in the overlay; the skin the launcher now holds."""
        before = self.app.invoke("skin_get")["value"]["pngBase64"]
        self.choose_skin_file(path)
        return self.app.wait_for(lambda: (lambda s: s if s != before else None)(
            self.app.invoke("skin_get")["value"]["pngBase64"]), what="the chosen skin")

    def test_a_change_reaches_the_site_under_its_session_before_the_sign_out_and_a_new_account_shows_its_own_skin(self):
        other_path, other = self.picture("other.png", lambda x, y: (40, 200, 90 + y, 255))
        app = self.start({"uploads": ["held"], "skins": {"Other": {"bodyFile": other_path, "model": "slim"}}})
        app.wait_for(lambda: app.find(".login-dock-form"), what="the sign-in form")
        self.sign_in("Tester")
        self.wait_player("Tester")
        self.wait_log(lambda log: "fetch Tester" in log, "the sign-in's skin fetch")

        self.open_skin_overlay()
        mine = self.choose(self.picture("mine.png", skin_pixel)[0])
        self.wait_log(lambda log: log[-1].startswith("upload tok-1 ") and log[-1].endswith("/classic held"),
                      "the upload the site holds")
        self.close_skin_overlay()

        # The sign-out shows the sign-in view at once, while the site still holds the upload; so
        # does the next account's registration, whose answer comes before its skin.
        app.click(".avatar-logout")
        app.wait_for(lambda: app.find(".login-veil") and not app.find(".hero"), what="the sign-in view")
        self.sign_in("Other", register=True)
        self.wait_player("Other")
        held = self.site_log()
        self.assertEqual(held[-1], "register Other tok-2")
        self.assertNotIn("release", held)

        self.site.release()
        self.wait_log(lambda log: "fetch Other" in log, "the new account's skin fetch")
        log = self.site_log()
        self.assertEqual(log[len(held):], ["release", "sign-out tok-1", "fetch Other"])
        upload = [line for line in log if line.startswith("upload ")]
        self.assertEqual(len(upload), 1, log)
        self.assertTrue(upload[0].startswith("upload tok-1 "), "never under the next account's token")
        skins = self.site.site_state()["skins"]
        self.assertEqual(skins["Tester"], {"picture": mine, "model": "classic"})
        self.assertEqual(skins["Other"], {"picture": other, "model": "slim"})

        # The page shows the new account's skin from the site, with its model.
        app.wait_for(lambda: self.avatar_shows(other), what="the new account's skin on the avatar")
        self.assertEqual(app.invoke("skin_get")["value"], {"pngBase64": other, "model": "slim"})
        self.open_skin_overlay()
        self.wait_text(".sk-badge", "Slim")

    def test_a_restored_session_shows_the_sites_slim_skin(self):
        slim_path, slim = self.picture("slim.png", lambda x, y: (200, 40 + y, 60, 255))
        app = self.start({"sessions": {"tok-kept": "Tester"}, "skins": {"Tester": {"bodyFile": slim_path, "model": "slim"}}},
                         stored_session={"token": "tok-kept", "nick": "Tester", "uuid": "uuid-Tester"})
        self.wait_player("Tester")
        app.wait_for(lambda: self.avatar_shows(slim), what="the site's skin on the avatar")
        self.assertEqual(app.invoke("skin_get")["value"], {"pngBase64": slim, "model": "slim"})
        self.open_skin_overlay()
        self.wait_text(".sk-badge", "Slim")
        self.assertTrue(self.has_class('.sk-seg [data-model="slim"]', "active"))
        calls = app.invoke("e2e_calls")["value"]
        self.assertIn("skin_get", calls[calls.index("auth_restore"):], "the page read the skin again")

    def choose_over_the_sites_skin(self, uploads):
        """Tester signs in while the site keeps an older skin and answers uploads as `uploads`
        says, then chooses a picture of their own: the launcher, the older picture and the chosen one."""
        older_path, older = self.picture("older.png", lambda x, y: (90, 90, 90, 255))
        app = self.start({"uploads": uploads, "skins": {"Tester": {"bodyFile": older_path, "model": "classic"}}})
        app.wait_for(lambda: app.find(".login-dock-form"), what="the sign-in form")
        self.sign_in("Tester")
        self.wait_player("Tester")
        app.wait_for(lambda: self.avatar_shows(older), what="the site's skin on the avatar")

        self.open_skin_overlay()
        mine = self.choose(self.picture("mine.png", skin_pixel)[0])
        return app, older, mine

    def test_a_change_the_site_refused_goes_out_before_the_next_fetch_which_keeps_it(self):
        app, older, mine = self.choose_over_the_sites_skin([500, 500])
        self.wait_log(lambda log: log[-1].endswith("/classic refused 500"), "the refused upload")
        refused = self.site_log()[-1]

        # The page starts again and restores the session: the change goes out before the fetch,
        # is refused again, and the site's older picture does not replace the player's.
        app.execute("window.__before_reload = true; location.reload()")
        self.wait_log(lambda log: log[-2:] == ["validate tok-1", refused], "the change sent again")
        self.wait_player("Tester")
        self.open_skin_overlay()
        newer = self.choose(self.picture("newer.png", lambda x, y: (30, 60, 220, 255))[0])
        self.wait_log(lambda log: log[-1].startswith("upload tok-1 ") and log[-1].endswith("/classic"),
                      "the next change to be taken")
        log = self.site_log()
        self.assertEqual(log[-3:-1], ["validate tok-1", refused], "no fetch while the change was short of the site")
        self.assertEqual(app.invoke("skin_get")["value"]["pngBase64"], newer)
        self.assertNotEqual(mine, newer)

        # With nothing short of the site, the next start follows the site again.
        app.execute("window.__before_reload = true; location.reload()")
        self.wait_log(lambda log: log[-1] == "fetch Tester", "the fetch after the next restore")
        self.assertEqual(self.site.site_state()["skins"]["Tester"], {"picture": newer, "model": "classic"})
        self.wait_player("Tester")
        app.wait_for(lambda: self.avatar_shows(newer), what="the player's skin on the avatar")

    def test_a_change_still_waiting_when_the_launcher_ends_goes_out_before_it_ends_with_no_window_shown(self):
        # The player's close, and the end an installed update asks for with the window still open.
        for ending in ("win_close", "e2e_exit"):
            with self.subTest(ending=ending):
                app = self.start({"uploads": [500, "held"]})
                app.wait_for(lambda: app.find(".login-dock-form"), what="the sign-in form")
                self.sign_in("Tester")
                self.wait_player("Tester")
                self.open_skin_overlay()
                mine = self.choose(self.picture("mine.png", skin_pixel)[0])
                self.wait_log(lambda log: log[-1].endswith("/classic refused 500"), "the refused upload")
                self.assertTrue(app.shown_windows(app.program_pid()), "the launcher's window before it ends")
                pid = self.end(app, ending)
                self.wait_log(lambda log: log[-1].startswith("upload tok-1 ") and log[-1].endswith("/classic held"),
                              "the change sent once more as the launcher ends")
                # While the launcher waits for the site, the player sees no window of it.
                app.wait_for(lambda: not app.shown_windows(pid), what="the window to go while the site holds the change")
                self.assertTrue(harness.pid_alive(pid), "the launcher waits for the site")
                self.site.release()
                app.wait_for(lambda: not harness.pid_alive(pid), what="the launcher to end once the site answers")
                self.assertEqual(self.site.site_state()["skins"]["Tester"], {"picture": mine, "model": "classic"})
                self.doCleanups()
                self.pictures = None

    def test_a_change_the_site_refused_until_the_launcher_ended_goes_out_at_the_next_start_before_any_fetch(self):
        # The site refuses the change and its try as the launcher ends.
        app, older, mine = self.choose_over_the_sites_skin([500, 500])
        sent = f"upload tok-1 {self.label(mine)}/classic"
        self.wait_log(lambda log: log[-1] == sent + " refused 500", "the refused upload")
        pid = self.end(app, "win_close")
        app.wait_for(lambda: not harness.pid_alive(pid), what="the launcher to end")
        self.assertEqual(self.site_log()[-2:], [sent + " refused 500"] * 2, "the try as the launcher ended")
        started = len(self.site_log())

        # The next start restores the session: the player's picture, sent before the site's older
        # one could be fetched.
        app = self.restart()
        self.wait_player("Tester")
        self.assertEqual(self.first_sent(started, "the change or a fetch after the restore"), sent,
                         "the change goes out under the restored session before any fetch")
        app.wait_for(lambda: self.avatar_shows(mine), what="the player's picture on the avatar")
        self.assertEqual(app.invoke("skin_get")["value"]["pngBase64"], mine)
        self.assertEqual(self.site.site_state()["skins"]["Tester"], {"picture": mine, "model": "classic"})
        self.assert_kept_for_tester(mine)
        self.assertTrue(self.avatar_shows(mine), "the player's picture stays")

    def test_a_change_on_its_way_when_an_update_restarts_the_launcher_is_shown_by_the_next_one_with_no_fetch_over_it(self):
        # The site holds its answer to the change, and to the next launcher's try at it.
        app, older, mine = self.choose_over_the_sites_skin(["held", "held"])
        sent = f"upload tok-1 {self.label(mine)}/classic"
        self.wait_log(lambda log: log[-1] == sent + " held", "the upload the site holds")
        pid = self.end(app, "e2e_exit")
        app.wait_for(lambda: not app.shown_windows(pid), what="the window to go while the site holds the change")
        self.assertTrue(harness.pid_alive(pid), "the launcher waits for the site")
        started = len(self.site_log())

        # The update's restart: the next launcher on the same data folder while the first still
        # waits. It shows the player's picture and sends it again; no fetch while it is on its way.
        app = self.restart()
        self.wait_player("Tester")
        self.assertEqual(self.first_sent(started, "the change or a fetch after the restart"), sent + " held",
                         "the change goes out under the restored session, not a fetch")
        app.wait_for(lambda: self.avatar_shows(mine), what="the player's picture on the avatar")
        self.assertEqual(app.invoke("skin_get")["value"]["pngBase64"], mine)
        log = self.site_log()
        self.assertNotIn("fetch Tester", log[started:])
        self.assertNotIn("release", log)

        self.site.release()
        app.wait_for(lambda: not harness.pid_alive(pid), what="the first launcher to end once the site answers")
        self.assertEqual(self.site.site_state()["skins"]["Tester"], {"picture": mine, "model": "classic"})
        self.assert_kept_for_tester(mine)
        log = self.site_log()
        self.assertFalse([line for line in log[started:log.index("release")] if line.startswith("fetch ")],
                         "a fetch only once the change was taken")
        app.wait_for(lambda: self.avatar_shows(mine), what="the player's picture on the avatar")
        self.assertEqual(app.invoke("skin_get")["value"]["pngBase64"], mine)
        self.shot("skin-after-update-restart.png")


if __name__ == "__main__":
    unittest.main()
