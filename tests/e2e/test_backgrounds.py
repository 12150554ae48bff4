"""Backgrounds in the real program: the compiled-in pair after start-up, data URLs for the page,
and the catalogue pass against a CDN on loopback."""
import base64
import json
import os
import unittest

import harness


DISPLAY = harness.SharedDisplay()


PICTURE = b"\x89PNG\r\n\x1a\n" + b"catalogue picture" * 10


class Backgrounds(unittest.TestCase):
    def setUp(self):
        # The CDN's background catalogue with one picture. The catalogue names the picture at the
        # CDN's own address, so both files are written once the server runs (it reads them on
        # each request).
        self.cdn = harness.LoopbackServer([
            {"method": "GET", "path": "/backgrounds/manifest.json",
             "reply": {"bodyFile": "manifest.json", "headers": {"Content-Type": "application/json"}}},
            {"method": "GET", "path": "/files/catalogue-hills.png",
             "reply": {"bodyFile": "catalogue-hills.png", "headers": {"Content-Type": "image/png"}}},
        ], tls=False)
        self.addCleanup(self.cdn.close)
        with open(os.path.join(self.cdn.dir, "manifest.json"), "w", encoding="utf-8") as f:
            json.dump({"files": [{"name": "catalogue-hills.png", "url": self.cdn.origin + "/files/catalogue-hills.png"}]},
                      f)
        with open(os.path.join(self.cdn.dir, "catalogue-hills.png"), "wb") as f:
            f.write(PICTURE)

    def test_built_in_pair_data_urls_and_catalogue(self):
        with harness.Launcher(DISPLAY, env={"VELKORAN_E2E_CDN_BASE_URL": self.cdn.origin}) as app:
            listed = app.invoke("backgrounds_list")
            self.assertTrue(listed["ok"], listed)
            entries = listed["value"]
            folder = os.path.join(app.data_dir, "backgrounds")
            by_id = {e["id"]: e for e in entries}
            self.assertEqual(by_id["u:sunrise.png"], {
                "id": "u:sunrise.png", "name": "sunrise", "file": os.path.join(folder, "sunrise.png"),
                "builtin": False, "category": "Природа"})
            self.assertEqual(by_id["u:sunset.png"]["category"], "Свои")
            ordered = json.loads(app.invoke_text("backgrounds_list"), object_pairs_hook=lambda p: [k for k, _ in p])
            self.assertEqual(ordered[0], ["id", "name", "file", "builtin", "category"])
            # The pictures shipped beside the program come first.
            builtin = [e["id"] for e in entries if e["builtin"]]
            self.assertIn("b:space.png", builtin)
            self.assertEqual(by_id["b:space.png"]["category"], "Космос")
            self.assertEqual([e["id"] for e in entries[:len(builtin)]], builtin)

            url = app.invoke("background_get_data_url", {"path": by_id["u:sunrise.png"]["file"]})
            self.assertTrue(url["ok"], url)
            prefix = "data:image/png;base64,"
            self.assertTrue(url["value"].startswith(prefix))
            with open(os.path.join(folder, "sunrise.png"), "rb") as f:
                self.assertEqual(base64.b64decode(url["value"][len(prefix):]), f.read())
            self.assertEqual(app.invoke("background_get_data_url", {"path": "/etc/passwd"}), {"ok": True, "value": None})

            # The catalogue thread started with the program fetches the CDN's picture.
            app.wait_for(lambda: any(e["id"] == "u:catalogue-hills.png"
                                     for e in app.invoke("backgrounds_list")["value"]), what="catalogue picture")
            with open(os.path.join(folder, "catalogue-hills.png"), "rb") as f:
                self.assertEqual(f.read(), PICTURE)
            manifest = [r for r in self.cdn.requests("/backgrounds/manifest.json") if r["query"].startswith("t=")]
            self.assertEqual(len(manifest), 1, self.cdn.requests())


if __name__ == "__main__":
    unittest.main()
