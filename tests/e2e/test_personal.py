"""Personalisation commands from the page: themes, the workshop and the skin."""
import base64
import json
import os
import unittest

import harness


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


if __name__ == "__main__":
    unittest.main()
