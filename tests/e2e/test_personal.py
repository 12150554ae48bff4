"""Personalisation commands from the page: themes, the workshop and the skin."""
import base64
import json
import os
import unittest

import harness
import pagecase
from harness import NO_UPDATE, SESSION, json_reply
from test_overlays import png, skin_pixel


DISPLAY = harness.SharedDisplay()


THEME = {"name": "Ночь", "author": "Alex", "bgId": "u:sunset.png", "bg": "#0b0d12", "panel": "#10131a",
         "panel2": "#151821", "line": "#222", "line2": "#333", "line3": "#444", "chip": "", "chipHover": "#555",
         "accent": "#7c5cff", "accentHover": "#8f73ff", "accentSoft": "rgba(124,92,255,0.15)", "cyan": "#00e5ff"}


class ThemesWorkshopAndSkin(unittest.TestCase):
    def test_theme_workshop_and_skin_through_the_page(self):
        with harness.Launcher(DISPLAY) as app:
            self.assertEqual(app.invoke("theme_set", {"theme": dict(THEME, category="Космос")}),
                             {"ok": True, "value": THEME})
            settings = app.invoke("store_get")["value"]["settings"]
            self.assertEqual(settings["userTheme"], THEME)
            self.assertEqual(settings["backgroundId"], "u:sunset.png")
            with open(os.path.join(app.data_dir, "launcher.json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["settings"]["userTheme"], THEME)

            listed = app.invoke("workshop_list")
            self.assertTrue(listed["ok"], listed)
            self.assertEqual([i["id"] for i in listed["value"]], ["w-team-amber", "w-team-aurora", "w-team-neon"])
            self.assertEqual(listed["value"][0]["theme"]["accent"], "#c4963e")
            self.assertTrue(os.path.exists(os.path.join(app.data_dir, "workshop.json")))

            skin = app.invoke("skin_get")
            self.assertTrue(skin["ok"], skin)
            ordered = json.loads(app.invoke_text("skin_get"), object_pairs_hook=lambda pairs: [k for k, _ in pairs])
            self.assertEqual(ordered, ["pngBase64", "model"])
            self.assertEqual(skin["value"]["model"], "classic")
            self.assertTrue(base64.b64decode(skin["value"]["pngBase64"]).startswith(b"\x89PNG\r\n\x1a\n"))


class TheMainViewFollowsTheWorkshop(pagecase.ProgramCase):
    """The real back end behind the page; only the session and the update check come canned."""

    BASE_ANSWERS = {"auth_restore": SESSION, "update_check": NO_UPDATE}

    def hero(self):
        """The hero picture's length and ending, enough to tell two data URLs apart."""
        return self.app.execute("const e = document.querySelector('.hero .hero-bg');"
                                "const s = e && e.getAttribute('src'); return s ? [s.length, s.slice(-64)] : null")

    @staticmethod
    def identity(url):
        return [len(url), url[-64:]]

    def open_workshop(self):
        self.app.click('.playbar .icon-btn[title="Сменить фон"]')
        self.app.wait_for(lambda: self.app.find(".bg-workshop-btn"), what="the dock")
        self.app.click(".bg-workshop-btn")
        self.app.wait_for(lambda: self.app.find(".modal.xwide"), what="the workshop")

    def test_a_background_chosen_or_installed_in_the_workshop_shows_at_once(self):
        self.answer_all({})
        self.app.execute("window.__leaving = true; location.reload()")
        self.app.wait_for(lambda: self.app.execute(
            "return !window.__leaving && !!document.querySelector('.hero .play-btn')"), what="the main view")
        self.app.wait_for(self.hero, what="the first background")
        listed = {e["id"]: e for e in self.app.invoke("backgrounds_list")["value"]}
        sunset = self.app.invoke("background_get_data_url", {"path": listed["u:sunset.png"]["file"]})["value"]
        self.assertNotEqual(self.hero(), self.identity(sunset))

        # "Применить" with the sunset chosen as the theme's background
        self.open_workshop()
        self.app.click('.ws-tab[data-tab="editor"]')
        self.app.wait_for(lambda: self.app.find('.ws-bg-tile[data-id="u:sunset.png"]'), what="the sunset tile")
        self.app.click('.ws-bg-tile[data-id="u:sunset.png"]')
        self.app.click(".ws-actions .mini-btn.primary")
        self.app.wait_for(lambda: self.hero() == self.identity(sunset), what="the sunset in the hero")
        self.assertEqual(self.app.invoke("store_get")["value"]["settings"]["backgroundId"], "u:sunset.png")
        self.app.execute("document.querySelector('.modal-close').click()")
        self.app.wait_for(lambda: not self.app.find(".modal"), what="the workshop to close")

        # installing a work whose preview becomes a new background of its own
        preview = "data:image/png;base64," + base64.b64encode(png(96, 60, lambda x, y: (200, 90 + y, 40, 255))).decode()
        item = {"id": "", "title": "С картинкой", "author": "Tester", "description": "", "theme": THEME,
                "preview": preview, "likes": 0, "downloads": 0, "created": 0, "installed": False, "liked": False}
        published = self.app.invoke("workshop_publish", {"item": item})
        self.assertTrue(published["ok"], published)
        self.open_workshop()
        card = f'.ws-item[data-id="{published["value"]["id"]}"] .ws-install'
        self.app.wait_for(lambda: self.app.find(card), what="the published work")
        self.app.click(card)
        self.app.wait_for(lambda: self.hero() == self.identity(preview), what="the installed picture in the hero")


class SkinUploadsReachTheSite(pagecase.PageTest):
    """The real skin commands against a loopback site that holds its answer to the first upload."""

    def test_a_model_chosen_while_a_picture_waits_goes_out_with_that_picture(self):
        ok = json_reply({"ok": True})
        site = harness.LoopbackServer([
            {"method": "POST", "path": "/api/auth/login", "reply": json_reply({"ok": True, **SESSION})},
            {"method": "POST", "path": "/api/profile/skin", "replies": [dict(ok, fault="held"), ok]},
            {"method": "GET", "path": "/launcher/version.json",
             "reply": json_reply({"version": harness.project_version(), "url": "https://127.0.0.1/none", "notes": ""})},
        ])
        self.addCleanup(site.close)
        self.app = app = harness.Launcher(DISPLAY, env={
            "VELKORAN_E2E_SITE_BASE_URL": site.origin, "VELKORAN_E2E_CDN_BASE_URL": site.origin,
            "VELKORAN_E2E_SITE_DOMAIN": "127.0.0.1", "VELKORAN_E2E_EXTRA_CA_FILE": site.ca}).__enter__()
        self.addCleanup(app.__exit__, None, None, None)

        app.wait_for(lambda: app.find(".login-dock-form"), what="the sign-in form")
        self.set_input("input[name=nick]", "Tester")
        self.set_input("input[name=password]", "secret")
        app.click(".login-dock-btn")
        app.wait_for(lambda: app.find(".hero .play-btn"), what="the main view")
        app.click(".avatar")
        app.wait_for(lambda: app.find(".sk-shell"), what="the skin overlay")

        def stored_skin():
            with open(os.path.join(app.data_dir, "launcher.json"), encoding="utf-8") as f:
                return json.load(f)["skin"] or {}

        def choose(name, pixel):
            path = os.path.join(app.home, name)
            with open(path, "wb") as f:
                f.write(png(64, 64, pixel))
            before = stored_skin().get("file")
            self.choose_skin_file(path)
            app.wait_for(lambda: stored_skin().get("file") not in (None, before), what=f"{name} to be stored")

        uploads = lambda: [r for r in site.requests("/api/profile/skin") if r["method"] == "POST"]
        choose("first.png", skin_pixel)
        app.wait_for(lambda: len(uploads()) == 1, what="the first upload")
        # While the site holds its answer, a second picture and then the model wait in turn.
        choose("second.png", lambda x, y: tuple(255 - c if i < 3 else c for i, c in enumerate(skin_pixel(x, y))))
        app.click('.sk-seg [data-model="slim"]')
        app.wait_for(lambda: stored_skin().get("model") == "slim", what="the slim model to be stored")
        site.release()
        app.wait_for(lambda: len(uploads()) >= 2, what="the waiting upload")

        shown = app.invoke("skin_get")["value"]
        sent = [json.loads(r["body"]) for r in uploads()]
        self.assertEqual([s["model"] for s in sent], ["classic", "slim"])
        first, second = (base64.b64decode(s.get("pngBase64", "").removeprefix("data:image/png;base64,")) for s in sent)
        self.assertNotEqual(first, second)
        self.assertEqual(shown["model"], "slim")
        self.assertEqual(second, base64.b64decode(shown["pngBase64"]))


if __name__ == "__main__":
    unittest.main()
