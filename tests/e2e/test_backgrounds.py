"""Backgrounds in the real program: the compiled-in pair after start-up, data URLs for the page,
and the catalogue pass against a CDN on loopback."""
import base64
import http.server
import json
import os
import threading
import unittest

import harness


DISPLAY = harness.SharedDisplay()


PICTURE = b"\x89PNG\r\n\x1a\n" + b"catalogue picture" * 10


class FakeCdn:
    """The CDN's background catalogue with one picture, on 127.0.0.1."""

    def __init__(self):
        self.requests = []
        cdn = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                cdn.requests.append(self.path)
                path = self.path.split("?", 1)[0]
                if path == "/backgrounds/manifest.json":
                    body = json.dumps({"files": [
                        {"name": "catalogue-hills.png", "url": cdn.origin + "/files/catalogue-hills.png"}]}).encode()
                    kind = "application/json"
                elif path == "/files/catalogue-hills.png":
                    body, kind = PICTURE, "image/png"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Backgrounds(unittest.TestCase):
    def setUp(self):
        self.cdn = FakeCdn()

    def tearDown(self):
        self.cdn.close()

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
            manifest = [r for r in self.cdn.requests if r.startswith("/backgrounds/manifest.json?t=")]
            self.assertEqual(len(manifest), 1, self.cdn.requests)


if __name__ == "__main__":
    unittest.main()
