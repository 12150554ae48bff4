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


if __name__ == "__main__":
    unittest.main()
