"""Signing in from the page with the real account commands, against a loopback site.

The site is the loopback test server program over TLS under the test CA; the program under
test is pointed at it through its VELKORAN_E2E_* variables.
"""
import json
import os
import unittest

import harness
import pagecase
from harness import SESSION, json_reply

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

        # The session and the site's skin are stored.
        stored = self.launcher_json()
        self.assertEqual(stored["auth"], SESSION)
        self.assertEqual(stored["settings"]["nickname"], "Tester")
        self.assertEqual(stored["skin"], {"model": "slim", "file": "site-skin.png"})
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
        self.assertEqual([r["body"] for r in self.site.requests("/api/auth/logout")], ['{"token":"t0k3n"}'])
        self.assertIsNone(self.launcher_json()["auth"])


if __name__ == "__main__":
    unittest.main()
