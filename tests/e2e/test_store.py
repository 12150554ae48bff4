"""The store commands from the page, with launcher.json on disk across two runs."""
import json
import os
import shutil
import stat
import tempfile
import unittest

import harness


DISPLAY = harness.SharedDisplay()


class StoreAcrossRuns(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velkoran-e2e-store-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_settings_persist_and_come_back(self):
        with harness.Launcher(DISPLAY, home=self.home) as app:
            path = os.path.join(app.data_dir, "launcher.json")
            first = app.invoke("store_get")
            self.assertTrue(first["ok"], first)
            store = first["value"]
            ordered = json.loads(app.invoke_text("store_get"), object_pairs_hook=lambda pairs: [k for k, _ in pairs])
            self.assertEqual(ordered, ["settings", "skin", "backgrounds", "lastVersion", "lastServer", "auth"])
            self.assertEqual(store["lastVersion"], "1.21.1")
            self.assertEqual(store["lastServer"], "")
            self.assertEqual(store["settings"]["scene"], "heli")
            self.assertEqual((store["settings"]["resolutionW"], store["settings"]["resolutionH"]), (1920, 1080))
            self.assertFalse(os.path.exists(path), "nothing is written before the first change")

            changed = app.invoke("store_set_settings", {"patch": {"nickname": "Steve", "memoryMb": 6144}})
            self.assertTrue(changed["ok"], changed)
            self.assertEqual(changed["value"]["nickname"], "Steve")
            self.assertEqual(changed["value"]["memoryMb"], 6144)
            self.assertEqual(app.invoke("app_set_last_server", {"id": "create"}), {"ok": True, "value": None})
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path, encoding="utf-8") as f:
                on_disk = json.load(f)
            self.assertEqual(on_disk["settings"]["nickname"], "Steve")

            refused = app.invoke("app_set_last_server", {"id": 3})
            self.assertEqual(refused["error"], "invalid args `id` for command `app_set_last_server`: "
                                               "invalid type: integer `3`, expected a string")

        with harness.Launcher(DISPLAY, home=self.home) as app:
            store = app.invoke("store_get")["value"]
            self.assertEqual(store["settings"]["nickname"], "Steve")
            self.assertEqual(store["settings"]["memoryMb"], 6144)
            self.assertEqual(store["lastServer"], "create")
            self.assertIsInstance(app.invoke("app_get_system_memory")["value"], int)

    def test_a_theme_too_long_for_the_store_is_refused_and_the_next_start_keeps_everything(self):
        # The page builds the texts itself: 64 KiB is the longest text the store takes.
        set_theme = """const [name_bytes, done] = arguments;
            const c = "#101010";
            const theme = {name: "n".repeat(name_bytes), author: "A", bgId: null, bg: c, panel: c, panel2: c,
                           line: c, line2: c, line3: c, chip: c, chipHover: c, accent: c, accentHover: c,
                           accentSoft: c, cyan: c};
            window.__velkoran.invoke("theme_set", {theme}).then(
                (value) => done({ok: true, name_length: value.name.length}), (error) => done({ok: false, error}));"""
        with harness.Launcher(DISPLAY, home=self.home) as app:
            self.assertTrue(app.invoke("store_set_settings", {"patch": {"nickname": "Steve"}})["ok"])
            self.assertEqual(app.execute_async(set_theme, 65536), {"ok": True, "name_length": 65536})
            too_long = "Слишком длинное поле `name`: больше 65536 байт"
            for name_bytes in (65537, 18 * 1024 * 1024):
                self.assertEqual(app.execute_async(set_theme, name_bytes), {"ok": False, "error": too_long})
            refused = app.invoke("store_set_settings", {"patch": {"jvmArgs": "-Dx=" + "y" * 65533, "nickname": "Alex"}})
            self.assertEqual((refused["ok"], refused["error"]), (False, "Слишком длинное поле `jvmArgs`: больше 65536 байт"))

        with harness.Launcher(DISPLAY, home=self.home) as app:
            settings = app.invoke("store_get")["value"]["settings"]
            self.assertEqual(settings["nickname"], "Steve")
            self.assertEqual(len(settings["userTheme"]["name"]), 65536)
            self.assertEqual(settings["jvmArgs"], "")
            self.assertFalse(os.path.exists(os.path.join(app.data_dir, "launcher.json.bak")))

    def test_a_long_theme_kept_from_an_earlier_version_still_applies_from_the_editor(self):
        # An earlier version stored theme texts of any length; the editor's draft starts from the
        # stored theme, so its "Применить" sends the long name back unchanged.
        colours = {k: "#101010" for k in ("bg", "panel", "panel2", "line", "line2", "line3", "chip", "chipHover",
                                          "accent", "accentHover", "accentSoft", "cyan")}
        kept = dict(colours, name="Тема " + "n" * 100000, author="Old", bgId=None)
        data_dir = os.path.join(self.home, "data", "community.velkoran.launcher")
        os.makedirs(data_dir)
        with open(os.path.join(data_dir, "launcher.json"), "w", encoding="utf-8") as f:
            json.dump({"settings": {"nickname": "Tester", "userTheme": kept}}, f, ensure_ascii=False)

        with harness.Launcher(DISPLAY, home=self.home) as app:
            for cmd, value in (("auth_restore", harness.SESSION), ("update_check", harness.NO_UPDATE)):
                self.assertTrue(app.invoke("e2e_answer", {"cmd": cmd, "value": value})["ok"])
            app.execute("window.__leaving = true; location.reload()")
            app.wait_for(lambda: app.execute("return !window.__leaving && !!document.querySelector('.hero .play-btn')"),
                         what="the main view")
            app.click('.playbar .icon-btn[title="Сменить фон"]')
            app.wait_for(lambda: app.find(".bg-workshop-btn"), what="the dock")
            app.click(".bg-workshop-btn")
            app.wait_for(lambda: app.find('.ws-tab[data-tab="editor"]'), what="the workshop")
            app.click('.ws-tab[data-tab="editor"]')
            app.click(".ws-actions .mini-btn.primary")
            app.wait_for(lambda: app.execute(
                "const s = document.querySelector('.ws-status'); return s && s.textContent === 'Тема применена локально'"),
                what="the theme applied")
            # The draft is signed by the player: that text changed, the long name did not.
            self.assertEqual(app.invoke("store_get")["value"]["settings"]["userTheme"], dict(kept, author="Tester"))

        with harness.Launcher(DISPLAY, home=self.home) as app:
            self.assertEqual(app.invoke("store_get")["value"]["settings"]["userTheme"], dict(kept, author="Tester"))


if __name__ == "__main__":
    unittest.main()
