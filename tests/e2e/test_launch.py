"""The launch road as a player takes it, with nothing faked.

A stored session, Play pressed on an empty game folder, and the real program installs the Java
runtime, the client, NeoForge, the modpack and the overrides from the loopback world
(launch_world.py), prepares the instance and starts the game under the system's real JVM. The
game is a stand-in that records what the JVM gave it; the test reads that record, the events the
page received, the request log of the world and the files on disk.
"""
import hashlib
import hmac
import json
import os
import shutil
import stat
import tempfile
import time
import unittest

import harness
import launch_world
from launch_world import MC_VERSION, NEOFORGE_ID, NEOFORGE_VERSION, SESSION, LAUNCH_ANSWER, sha1, sha256

DISPLAY = harness.SharedDisplay()

# Every wait of this test has a bound; a launch of the small world takes a few seconds.
LAUNCH_TIMEOUT = 90
GAME_EVENT_TIMEOUT = 20

GAME_EVENTS = ("game:progress", "game:state", "game:log", "game:exit", "game:error")
OWN_MODS = ("velkoranauth-1.0.0.jar", "vkcore-1.0.0.jar", "vkskin-1.0.0.jar", "vkvisuals-1.0.0.jar",
            "vkfix-1.0.0.jar")
# The launcher's built-in key of the mods folder's integrity database.
INTEGRITY_KEY = b"velkoran_launcher_integrity_seal_2024_#K7V2QX"
SUBSTITUTION = ("Обнаружена попытка подмены или добавления модов во время игры!\n"
                "Игра закрыта системой безопасности Velkoran.")

FIRST_LAUNCH_STAGES = [
    "Проверка Java", "java", "Java готова",
    "Проверка клиента", "manifest", "libraries", "assets", "Клиент готов",
    "Проверка NeoForge", "neoforge", "mods", "Синхронизация конфигов и KubeJS", "NeoForge готов",
    "Подготовка запуска", "Запуск игры", "done",
]


def collapse(items):
    """The items with runs of equal neighbours reduced to one."""
    out = []
    for item in items:
        if not out or out[-1] != item:
            out.append(item)
    return out


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class LaunchCase(unittest.TestCase):
    """One program and one world per test; the events the page receives are kept in the page."""

    SETTINGS = {"nickname": "Tester", "memoryMb": 1024, "jvmArgs": "-Dplayer.choice=yes -javaagent:evil.jar"}
    # Routes of the loopback world's server that answer before the world's own.
    WORLD_ROUTES = ()

    def setUp(self):
        self.world = launch_world.LaunchWorld(self.WORLD_ROUTES)
        self.addCleanup(self.world.close)
        self.home = tempfile.mkdtemp(prefix="velkoran-e2e-launch-")
        self.addCleanup(shutil.rmtree, self.home, True)
        data = os.path.join(self.home, "data", "community.velkoran.launcher")
        os.makedirs(data)
        with open(os.path.join(data, "launcher.json"), "w", encoding="utf-8") as f:
            json.dump({"settings": self.SETTINGS, "auth": SESSION}, f, ensure_ascii=False)
        self.game = os.path.join(self.home, "data", "Velkoran Launcher", "game")
        self.natives = os.path.join(self.home, "tmp", "velkoran-natives-" + NEOFORGE_ID)
        self.app = self.start_launcher()
        # Whatever happens, no game outlives the test.
        self.addCleanup(self.end_game_if_running)

    # -- helpers ------------------------------------------------------------------------------------
    def start_launcher(self):
        """A run of the program on this test's home and world, on its main view, keeping the game
        events its page receives."""
        app = harness.Launcher(DISPLAY, home=self.home, env=self.world.env).__enter__()
        self.addCleanup(app.__exit__, None, None, None)
        app.wait_for(lambda: app.find(".play-btn") and app.text(".play-btn") == "ИГРАТЬ",
                     what="the main view with the play button")
        app.execute_async("""const done = arguments[arguments.length - 1];
            window.__events = [];
            Promise.all(arguments[0].map((name) =>
                window.__velkoran.listen(name, (payload) => window.__events.push([name, payload]))))
              .then(() => done(true));""", list(GAME_EVENTS))
        return app

    def events(self, name=None):
        got = self.app.execute("return window.__events")
        return [e if name is None else e[1] for e in got if name is None or e[0] == name]

    def clear_events(self):
        self.app.execute("window.__events = []")

    @property
    def instance(self):
        return os.path.join(self.game, "instances", NEOFORGE_ID)

    def use_game_folder(self, path):
        changed = self.app.invoke("store_set_settings", {"patch": {"gameDir": path}})
        self.assertTrue(changed["ok"], changed)
        self.game = path

    @property
    def record_path(self):
        return os.path.join(self.instance, "standin-record.json")

    def end_game_if_running(self):
        path = self.record_path
        if os.path.exists(path):
            pid = read_json(path)["pid"]
            if harness.pid_alive(pid):
                os.kill(pid, 9)

    def wait_events(self, predicate, what, timeout=GAME_EVENT_TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.events()
            if predicate(got):
                return got
            time.sleep(0.05)
        self.fail(f"timed out waiting for {what}; events: {self.events()[-12:]}")

    def press_play_and_wait_for_the_game(self):
        """Presses Play; answers the stand-in's record once the game runs. A launch that fails
        fails the test with the step's text."""
        self.app.wait_for(lambda: self.app.text(".play-btn") == "ИГРАТЬ", what="the play button")
        self.clear_events()
        self.app.click(".play-btn")
        deadline = time.time() + LAUNCH_TIMEOUT
        while time.time() < deadline:
            got = self.events()
            errors = [p for n, p in got if n == "game:error"]
            if errors:
                self.fail("the launch failed: " + errors[0])
            if ["game:state", "running"] in got and os.path.exists(self.record_path):
                return read_json(self.record_path)
            time.sleep(0.1)
        stages = [p["stage"] for n, p in self.events() if n == "game:progress"]
        self.fail(f"the launch did not reach the game in {LAUNCH_TIMEOUT} s; stages: {collapse(stages)}")

    def stages(self):
        return [p["stage"] for p in self.events("game:progress")]

    def request_paths(self):
        return [(r["method"], r["path"]) for r in self.world.requests()]

    def gpath(self, *parts):
        return os.path.join(self.game, *parts)

    def ask_the_game_to_exit(self, code):
        """Has the stand-in exit with `code`. The file appears whole: the stand-in reads it as soon
        as it exists."""
        path = os.path.join(self.instance, "standin-exit")
        with open(path + ".part", "w") as f:
            f.write(str(code))
        os.replace(path + ".part", path)

    def end_game(self, code):
        """Has the stand-in exit with `code` and waits for the exit event."""
        self.ask_the_game_to_exit(code)
        got = self.wait_events(lambda ev: any(n == "game:exit" for n, _ in ev), "the game to end")
        os.remove(os.path.join(self.instance, "standin-exit"))
        return got


class LaunchRoad(LaunchCase):
    # -- the road -----------------------------------------------------------------------------------
    def test_play_on_an_empty_game_folder_starts_the_game(self):
        world, app = self.world, self.app
        self.assertFalse(os.path.exists(self.game))

        record = self.press_play_and_wait_for_the_game()

        # The page's view of it: the stages in order, then "running" and the final "done".
        self.assertEqual(collapse(self.stages()), FIRST_LAUNCH_STAGES)
        self.assertEqual(self.events("game:progress")[-1],
                         {"stage": "done", "file": None, "done": 1, "total": 1, "speed": 0})
        names = [n for n, _ in self.events()]
        self.assertLess(names.index("game:state"), len(names) - 1 - names[::-1].index("game:progress"))
        self.assertEqual(self.events("game:state"), ["running"])
        app.wait_for(lambda: app.text(".play-btn") == "В ИГРЕ", what="the play button to show the game")

        self.check_the_jvm_took_every_option(record)
        self.check_the_game_folder()
        self.check_what_was_fetched()

        # The game's output reaches the page line by line, blank lines left out.
        app.wait_for(lambda: "[stand-in] world ready" in self.events("game:log"), what="the game's lines")
        logs = self.events("game:log")
        self.assertIn("[stand-in] game started for " + LAUNCH_ANSWER["nick"], logs)
        self.assertIn("[stand-in] loading 3 mods", logs, "the carriage return goes with the line feed")
        self.assertFalse([line for line in logs if not line.strip()])
        # The JVM took every option without a word: no warning about an unknown module, an
        # ignored option or an unreadable argument file.
        self.assertEqual([line for line in logs if not line.startswith("[stand-in]")], [])

        # A second Play while the game runs is refused.
        self.assertEqual(app.invoke("game_launch"), {"ok": True, "value": {"ok": False, "error": "Игра уже запущена"}})

        # The mods watchdog: a jar slipped into the instance ends the game.
        pid = record["pid"]
        with open(os.path.join(self.instance, "mods", "intruder.jar"), "wb") as f:
            f.write(b"not welcome")
        got = self.wait_events(lambda ev: ["game:exit", None] in ev, "the watchdog to end the game")
        self.assertIn(["game:error", SUBSTITUTION], got)
        self.assertEqual(self.events("game:state"), ["running", "idle"])
        self.assertEqual([p for p in self.events("game:error")], [SUBSTITUTION])
        self.assertFalse(harness.pid_alive(pid))
        app.wait_for(lambda: app.text(".play-btn") == "ИГРАТЬ", what="the play button to come back")
        self.assertFalse(os.path.exists(os.path.join(self.instance, ".velkoran-session.args")))

        # A second launch on the same folder asks only for the manifests.
        world.clear_requests()
        self.clear_events()
        os.remove(self.record_path)
        record = self.press_play_and_wait_for_the_game()
        self.assertEqual(sorted(set(self.request_paths())), [
            ("GET", "/modpack/mods.json"),
            ("GET", "/proxy/mojang-meta/mc/game/version_manifest_v2.json"),
            ("POST", "/api/auth/launch"),
            ("POST", "/api/auth/validate"),
        ])
        stages = collapse(self.stages())
        for step in ("java", "neoforge", "mods", "Синхронизация конфигов и KubeJS"):
            self.assertNotIn(step, stages)
        self.assertFalse(os.path.exists(os.path.join(self.instance, "mods", "intruder.jar")))
        self.assertEqual(record["properties"]["velkoran.auth.token"], SESSION["token"])

        # The game ends with a code of its own: "idle", the code, then the crash report with the
        # last twelve lines.
        self.end_game(3)
        got = self.wait_events(lambda ev: any(n == "game:error" for n, _ in ev), "the crash report")
        ends = [e for e in got if e[0] in ("game:state", "game:exit", "game:error")]
        lines = "\n".join(f"[stand-in] closing step {i}" for i in range(3, 15))
        self.assertEqual(ends, [["game:state", "running"], ["game:state", "idle"], ["game:exit", 3],
                                ["game:error", f"Игра аварийно закрылась с кодом 3.\nПоследние логи:\n{lines}"]])

        # A mod whose bytes changed since it was recorded is fetched again, though the manifest
        # gives it no digest: the integrity database remembers it.
        jei = self.gpath("mods", "jei-19.21.0.jar")
        tampered = bytearray(read_bytes(jei))
        tampered[-1] ^= 0xFF
        with open(jei, "wb") as f:
            f.write(tampered)
        world.clear_requests()
        self.clear_events()
        os.remove(self.record_path)
        self.press_play_and_wait_for_the_game()
        self.assertIn(("GET", "/modpack/mods/jei-19.21.0.jar"), self.request_paths())
        self.assertEqual(read_bytes(jei), world.mods["jei-19.21.0.jar"])
        self.assertEqual(read_bytes(os.path.join(self.instance, "mods", "jei-19.21.0.jar")), world.mods["jei-19.21.0.jar"])
        self.assertIn(["game:exit", 0], self.end_game(0))
        time.sleep(0.5)
        self.assertEqual(self.events("game:error"), [], "a clean exit sends no crash report")

    def check_the_jvm_took_every_option(self, record):
        props = record["properties"]
        libs = self.gpath("libraries")
        world = self.world

        # The game was loaded from the module path, with the options of the NeoForge version.
        self.assertEqual(record["mainModule"], launch_world.STANDIN_MODULE)
        self.assertTrue({launch_world.STANDIN_MODULE, launch_world.HELPER_MODULE, "java.management"}
                        <= set(record["modules"]), record["modules"])
        self.assertTrue(record["javaUtilJarOpen"], "--add-opens reached the JVM")
        self.assertTrue(record["sunSecurityUtilExported"], "--add-exports reached the JVM")
        self.assertEqual(props["jdk.module.path"],
                         os.path.join(libs, world.standin_path) + ":" + os.path.join(libs, world.helper_path))
        class_path = props["java.class.path"].split(":")
        self.assertEqual(class_path, [os.path.join(libs, p) for p in (
            "com/mojang/logging/1.2.7/logging-1.2.7.jar", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar",
            world.standin_path, world.helper_path)])

        # The natives folder in the private temporary folder is the library path.
        self.assertEqual(props["java.library.path"], self.natives)
        self.assertEqual(props["org.lwjgl.system.SharedLibraryExtractPath"], self.natives)
        mode = os.lstat(self.natives).st_mode
        self.assertTrue(stat.S_ISDIR(mode))
        self.assertEqual(mode & 0o022, 0, "nobody else may write into the natives folder")

        # The session: the token only through the private argument file, never on the command line.
        self.assertEqual(props["velkoran.auth.token"], SESSION["token"])
        self.assertEqual(props["velkoran.auth.nick"], LAUNCH_ANSWER["nick"])
        self.assertEqual(props["velkoran.auth.uuid"], LAUNCH_ANSWER["uuid"])
        self.assertEqual(record["env"], {"VELKORAN_AUTH_TOKEN": SESSION["token"],
                                         "VELKORAN_AUTH_NICK": LAUNCH_ANSWER["nick"],
                                         "VELKORAN_AUTH_UUID": LAUNCH_ANSWER["uuid"]})
        command_line = record["commandLine"]
        self.assertFalse([a for a in command_line if SESSION["token"] in a or "velkoran.auth.token" in a])
        argfile = os.path.join(self.instance, ".velkoran-session.args")
        self.assertIn("@" + argfile, command_line)
        self.assertEqual(stat.S_IMODE(os.stat(argfile).st_mode), 0o600)

        # The launcher's own options, the player's accepted one, and the version's.
        options = record["jvmOptions"]
        for option in ("-Xmx1024M", "-Xms512M", "-XX:+UseG1GC", "-XX:G1NewSizePercent=20",
                       "-XX:+DisableAttachMechanism", "-Dfml.ignoreInvalidMinecraftCertificates=true",
                       "-Dplayer.choice=yes", "-Djava.net.preferIPv6Addresses=system"):
            self.assertIn(option, options)
        self.assertFalse([o for o in options if "javaagent" in o])
        self.assertEqual(props["player.choice"], "yes")
        self.assertEqual(props["file.encoding"], "UTF-8")
        self.assertEqual(props["minecraft.launcher.brand"], "VelkoranLauncher")
        self.assertEqual(props["libraryDirectory"], libs)
        self.assertEqual(props["user.dir"], self.instance)

        # The game's own arguments: the parent's, then NeoForge's, then the window.
        self.assertEqual(record["args"], [
            "--username", LAUNCH_ANSWER["nick"], "--version", NEOFORGE_ID, "--gameDir", self.instance,
            "--assetsDir", self.gpath("assets"), "--assetIndex", launch_world.ASSET_INDEX_ID,
            "--uuid", LAUNCH_ANSWER["uuid"], "--accessToken", "0", "--clientId", "", "--xuid", "",
            "--userType", "legacy", "--versionType", "release",
            "--fml.neoForgeVersion", NEOFORGE_VERSION, "--fml.mcVersion", MC_VERSION, "--launchTarget", "forgeclient",
            "--width", "1920", "--height", "1080"])

    def check_the_game_folder(self):
        world, g = self.world, self.gpath

        # Java: the runtime unpacked into place, the archive and the extract folder gone.
        java = g("runtime", "jre21", "bin", "java")
        self.assertEqual(stat.S_IMODE(os.stat(java).st_mode), 0o755)
        self.assertEqual(sorted(os.listdir(g("runtime"))), ["jre21"])

        # The client: its version JSON as served, libraries, natives unpacked beside their jar.
        self.assertEqual(read_bytes(g("versions", MC_VERSION, MC_VERSION + ".json")), world.files["version-json"]["bytes"])
        self.assertEqual(read_bytes(g("versions", MC_VERSION, MC_VERSION + ".jar")), world.files["client"]["bytes"])
        for key in ("lib-logging", "lib-lwjgl"):
            rel = world.files[key]["url"].split("/mojang-libs/", 1)[1]
            self.assertEqual(read_bytes(g("libraries", rel)), world.files[key]["bytes"])
        natives = g("versions", MC_VERSION, "natives")
        self.assertEqual(sorted(os.listdir(natives)), ["META-INF", "liblwjgl.so", "lwjgl-3.3.3-natives-linux.jar"])
        self.assertEqual(read_bytes(os.path.join(natives, "liblwjgl.so")), b"\x7fELF stand-in of a native library\n")
        self.assertFalse(os.path.exists(g("libraries", "ca")), "a library for another system is not fetched")

        # Assets: the objects under their hashes, again under their names in the legacy folder.
        for name, data in world.assets.items():
            h = sha1(data)
            self.assertEqual(read_bytes(g("assets", "objects", h[:2], h)), data)
            self.assertEqual(read_bytes(g("assets", "virtual", "legacy", name)), data)
        self.assertTrue(os.path.exists(g("assets", "indexes", launch_world.ASSET_INDEX_ID + ".json")))

        # NeoForge from the bundle, which is gone; the installer was never needed.
        self.assertTrue(os.path.exists(g("versions", NEOFORGE_ID, NEOFORGE_ID + ".json")))
        self.assertTrue(os.path.exists(g("libraries", world.neoforge_client_path)))
        self.assertFalse(os.path.exists(g("neoforge-bundle.zip")))
        self.assertFalse(os.path.exists(g("neoforge-installer.jar")))
        self.assertEqual(read_bytes(g("launcher_profiles.json")), b'{"profiles":{},"settings":{"version":3}}')

        # The modpack: exactly the manifest's mods and the launcher's own, in the game folder and
        # in the instance, with a database signed over every file.
        expected = sorted(list(world.mods) + list(OWN_MODS))
        self.assertEqual(sorted(os.listdir(g("mods"))), sorted(expected + [".integrity.json"]))
        self.assertEqual(sorted(os.listdir(os.path.join(self.instance, "mods"))), expected)
        for name, data in world.mods.items():
            self.assertEqual(read_bytes(g("mods", name)), data)
            self.assertEqual(read_bytes(os.path.join(self.instance, "mods", name)), data)
        db = read_json(g("mods", ".integrity.json"))
        self.assertEqual(db["hashes"], {n: sha256(read_bytes(g("mods", n))) for n in expected})
        canonical = json.dumps(dict(sorted(db["hashes"].items())), separators=(",", ":"))
        self.assertEqual(db["signature"], hmac.new(INTEGRITY_KEY, canonical.encode(), hashlib.sha256).hexdigest())

        # The overrides: applied to the game folder, copied into the instance, early window off.
        self.assertEqual(read_bytes(g(".overrides_hash")).decode(), sha256(world.overrides))
        self.assertFalse(os.path.exists(g("overrides_temp.zip")))
        self.assertEqual(read_bytes(os.path.join(self.instance, "config", "velkoran-e2e.toml")), b"answer = 42\n")
        self.assertTrue(os.path.exists(os.path.join(self.instance, "kubejs", "startup_scripts", "e2e.js")))
        self.assertEqual(read_bytes(os.path.join(self.instance, "config", "fml.toml")),
                         b'earlyWindowControl = false\nearlyWindowProvider = "off"\nmaxThreads = -1\n')
        self.assertEqual(read_bytes(os.path.join(self.instance, "options.txt")), b"lang:ru_ru\n")

    def check_what_was_fetched(self):
        paths = self.request_paths()
        # The official files came through the CDN's proxy, the asset objects from their origin.
        self.assertIn(("GET", "/proxy/adoptium/" + launch_world.JAVA_URL_PATH), paths)
        self.assertIn(("GET", "/proxy/mojang-libs/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar"), paths)
        for data in self.world.assets.values():
            h = sha1(data)
            self.assertIn(("GET", f"/assets/{h[:2]}/{h}"), paths)
        for foreign in self.world.foreign:
            self.assertFalse([p for _, p in paths if p.endswith(foreign["path"])], foreign["path"])
        self.assertFalse([p for _, p in paths if "installer" in p], "the bundle was enough")
        # The proxy answered every official file at the first try.
        self.assertFalse([p for _, p in paths if p.split("/")[1] in launch_world.OFFICIAL_SERVICES])
        # Nothing was asked for that the world does not have.
        missing = [p for _, p in paths if p.startswith(("/proxy/", "/assets/", "/modpack/"))
                   and not os.path.isfile(os.path.join(self.world.root, p.lstrip("/")))]
        self.assertEqual(missing, [])



class PlayersOwnJvmOptions(LaunchCase):
    """The player's own collector and minimum heap start the game in place of the launcher's, and
    options that would open a port or move the runtime never reach the JVM."""

    SETTINGS = dict(LaunchCase.SETTINGS, jvmArgs="-XX:+UseZGC -XX:MinHeapSize=600m -Dplayer.choice=yes "
                    "-Dcom.sun.management.jmxremote.port=9010 -Djava.home=/nonexistent/jre")

    def test_the_players_collector_and_heap_replace_the_launchers(self):
        record = self.press_play_and_wait_for_the_game()
        options = record["jvmOptions"]
        for option in ("-Xmx1024M", "-XX:+UseZGC", "-XX:MinHeapSize=600m", "-XX:G1NewSizePercent=20",
                       "-XX:+DisableAttachMechanism", "-Dplayer.choice=yes"):
            self.assertIn(option, options)
        self.assertNotIn("-XX:+UseG1GC", options)
        self.assertEqual([o for o in options if o.startswith("-Xms")], [])
        self.assertEqual([o for o in options if "jmxremote" in o or o.startswith("-Djava.home")], [])
        props = record["properties"]
        self.assertNotIn("com.sun.management.jmxremote.port", props)
        self.assertNotEqual(props["java.home"], "/nonexistent/jre")
        self.assertIn(["game:exit", 0], self.end_game(0))


class TwoLaunchers(LaunchCase):
    """Two launchers on one home: the game folder belongs to the game while it runs, whichever
    launcher started it and whether that launcher still runs."""

    def check_refused(self, app, target):
        """Every command of `app` that would launch in, change or copy the game folder is refused."""
        self.assertEqual(app.invoke("game_launch"), {"ok": True, "value": {"ok": False, "error": "Игра уже запущена"}})
        refused = {"ok": False, "error": "Игра уже запущена", "kind": "string"}
        # A pick that went ahead would open the folder dialog and leave this call unanswered.
        for command, args in (("app_pick_game_dir", None), ("app_reset_game_dir", None),
                              ("app_migrate_game_dir", {"src": self.game, "dst": target})):
            self.assertEqual(app.invoke(command, args), refused, command)
        changed = app.invoke("store_set_settings", {"patch": {"gameDir": target, "fullscreen": True}})
        self.assertEqual((changed["value"]["gameDir"], changed["value"]["fullscreen"]), (None, True))
        self.assertEqual(app.invoke("app_get_game_dir"), {"ok": True, "value": self.game})
        self.assertFalse(os.path.exists(target))

    def test_the_game_keeps_its_folder_after_its_launcher_is_killed(self):
        first = self.app
        record = self.press_play_and_wait_for_the_game()
        game_pid = record["pid"]
        natives = sorted(os.listdir(self.natives))
        target = os.path.join(self.home, "moved")

        second = self.start_launcher()
        self.check_refused(second, target)
        # The player of the second launcher presses Play and is told why nothing happens.
        second.click(".play-btn")
        second.wait_for(lambda: "Игра уже запущена" in (second.texts(".toast") or []), what="the toast")
        second.wait_for(lambda: second.text(".play-btn") == "ИГРАТЬ", what="the play button to come back")

        # The first launcher dies; its game runs on and keeps the folder and its natives.
        first.kill_program()
        self.assertTrue(harness.pid_alive(game_pid))
        self.check_refused(second, target)
        self.assertEqual(sorted(os.listdir(self.natives)), natives)

        # Once the game has ended, the second launcher launches in the same folder, from the
        # same natives folder.
        self.ask_the_game_to_exit(0)
        second.wait_for(lambda: not harness.pid_alive(game_pid), what="the game to end")
        os.remove(os.path.join(self.instance, "standin-exit"))
        os.remove(self.record_path)
        self.app = second
        record = self.press_play_and_wait_for_the_game()
        self.assertEqual(record["properties"]["java.library.path"], self.natives)
        self.assertIn(["game:exit", 0], self.end_game(0))


class InstallerRoad(LaunchCase):
    def test_without_the_bundle_the_installer_runs_under_the_real_jvm(self):
        world = self.world
        world.withdraw("bundle")
        record = self.press_play_and_wait_for_the_game()

        stages = collapse(self.stages())
        self.assertEqual(stages[stages.index("Проверка NeoForge"):stages.index("NeoForge готов") + 1],
                         ["Проверка NeoForge", "neoforge", "neoforge-libs", "neoforge", "mods",
                          "Синхронизация конфигов и KubeJS", "NeoForge готов"])
        steps = [(p["done"], p["total"]) for p in self.events("game:progress") if p["stage"] == "neoforge"]
        self.assertEqual(steps, [(0, 1), (1, 2), (2, 2)])

        # The installer came through the proxy, ran, and went; the libraries its version JSON names
        # were fetched by the launcher.
        paths = self.request_paths()
        self.assertIn(("GET", f"/modpack/neoforge-{NEOFORGE_VERSION}.zip"), paths)
        self.assertIn(("GET", "/proxy/neoforge/" + world.installer_url.split("/releases/", 1)[1]), paths)
        for key in ("lib-standin", "lib-helper"):
            self.assertIn(("GET", "/proxy/neoforge/" + world.files[key]["url"].split("/neoforge/", 1)[1]), paths)
        self.assertFalse(os.path.exists(self.gpath("neoforge-installer.jar")))
        self.assertEqual(read_bytes(self.gpath("launcher_profiles.json")), b'{"profiles":{},"settings":{"version":3}}')
        self.assertEqual(read_bytes(self.gpath("libraries", world.standin_path)), world.files["lib-standin"]["bytes"])

        self.assertEqual(record["mainModule"], launch_world.STANDIN_MODULE)
        self.assertIn(launch_world.HELPER_MODULE, record["modules"])
        self.assertIn(["game:exit", 0], self.end_game(0))


class MisleadingSizeProbes(LaunchCase):
    """A CDN whose answers to the size probes of mods without a size mislead: the length of an
    error page, and a length of nothing. The mods still download and the game starts."""

    PROBES = {"sodium-0.6.0.jar": {"status": 405, "body": "Method Not Allowed\n"},  # 19 bytes
              "jei-19.21.0.jar": {"status": 200, "body": ""}}
    WORLD_ROUTES = [{"method": "HEAD", "path": "/modpack/mods/" + name, "reply": reply}
                    for name, reply in PROBES.items()]

    def test_mods_whose_probes_mislead_still_reach_a_running_game(self):
        world = self.world
        # The manifest gives neither of the two a size, so both are probed.
        manifest = dict(world.mods_manifest)
        manifest["sizes"] = {n: size for n, size in manifest["sizes"].items() if n not in self.PROBES}
        world.replace("mods-manifest", json.dumps(manifest).encode())

        record = self.press_play_and_wait_for_the_game()

        probes = [r["path"] for r in world.requests() if r["method"] == "HEAD"]
        self.assertEqual(sorted(probes), sorted("/modpack/mods/" + n for n in self.PROBES))
        for name, data in world.mods.items():
            self.assertEqual(read_bytes(self.gpath("mods", name)), data)
            self.assertEqual(read_bytes(os.path.join(self.instance, "mods", name)), data)
        # The probes' figures count toward progress only; it never passes its total nor goes back.
        total = 19 + 0 + len(world.mods["create-6.0.0.jar"])
        mods = [(p["done"], p["total"]) for p in self.events("game:progress") if p["stage"] == "mods"]
        self.assertEqual(mods[0], (0, total))
        self.assertEqual(mods[-1], (total, total))
        for before, after in zip(mods, mods[1:]):
            self.assertLessEqual(after[0], after[1])
            self.assertGreaterEqual(after[0], before[0])
            self.assertEqual(after[1], total)
        self.assertEqual(record["mainModule"], launch_world.STANDIN_MODULE)
        self.assertIn(["game:exit", 0], self.end_game(0))


class FailingLaunches(LaunchCase):
    """A launch that fails ends with the failing step's text, in bounded time, and the next Play
    is accepted again."""

    def press_play_expecting_failure(self):
        self.app.wait_for(lambda: self.app.text(".play-btn") == "ИГРАТЬ", what="the play button")
        self.clear_events()
        self.app.click(".play-btn")
        got = self.wait_events(lambda ev: any(n == "game:error" for n, _ in ev), "the launch to fail",
                               timeout=LAUNCH_TIMEOUT)
        ends = [e for e in got if e[0] in ("game:state", "game:error", "game:exit")]
        self.assertEqual([n for n, _ in ends], ["game:state", "game:error"], ends)
        self.assertEqual(ends[0][1], "idle")
        self.app.wait_for(lambda: self.app.text(".play-btn") == "ИГРАТЬ", what="the play button to come back")
        self.assertFalse(os.path.exists(self.record_path))
        return ends[1][1]

    def test_each_failing_step_reports_its_own_text(self):
        world = self.world
        logging_url = world.files["lib-logging"]["url"]
        logging_sha = sha1(world.files["lib-logging"]["bytes"])
        logging_bytes = world.files["lib-logging"]["bytes"]
        # Same size, other content: only the digest tells; a longer one ends at its listed size.
        broken_logging = logging_bytes[:-1] + bytes([logging_bytes[-1] ^ 1])
        longer_logging = logging_bytes + b"and more"
        manifest_without = json.dumps({"versions": [{"id": "1.21", "type": "release",
                                                     "url": f"{world.origin}/piston-meta/1.21.json"}]}).encode()
        stderr = world.installer_failure.encode()
        cut = 200
        while (stderr[cut] & 0xC0) == 0x80:
            cut -= 1

        # (what is wrong, keys to withdraw, {key: bytes to serve instead}, the failure text)
        cases = [
            ("a runtime archive that is no archive", [], {"java": b"not a tar archive at all"},
             "tar распаковка завершилась с ошибкой"),
            ("a manifest without the version", [], {"manifest": manifest_without},
             f"версия {MC_VERSION} не найдена в манифесте"),
            ("a library that differs from its digest", [], {"lib-logging": broken_logging},
             f"Download failed for {logging_url}: checksum mismatch: expected {logging_sha}, "
             f"got {sha1(broken_logging)}"),
            ("a library longer than its listed size", [], {"lib-logging": longer_logging},
             f"Download failed for {logging_url}: size mismatch: expected {len(logging_bytes)} bytes, got more"),
            ("neither the bundle nor the installer", ["bundle", "installer"], {},
             f"Download failed for {world.installer_url}: HTTP 404 Not Found"),
            ("an installer that fails", ["bundle"], {"installer": world.failing_installer},
             "NeoForge installer error: " + stderr[:cut].decode()),
        ]
        for n, (what, withdrawn, replaced, text) in enumerate(cases):
            with self.subTest(what):
                self.use_game_folder(os.path.join(self.home, f"game {n}"))
                for key in withdrawn:
                    world.withdraw(key)
                originals = {key: world.replace(key, data) for key, data in replaced.items()}
                try:
                    self.assertEqual(self.press_play_expecting_failure(), text)
                    self.app.wait_for(lambda: text in (self.app.texts(".toast") or []), what="the toast")
                finally:
                    for key in withdrawn:
                        world.restore(key)
                    for key, data in originals.items():
                        world.replace(key, data)

        # With the world mended, the same folder launches.
        self.press_play_and_wait_for_the_game()
        self.assertIn(["game:exit", 0], self.end_game(0))


if __name__ == "__main__":
    unittest.main()
