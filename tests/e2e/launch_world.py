"""The loopback world a game launch needs, built at test time.

One velkoran-loopback-server over TLS plays every party: the site (under the name "localhost"),
the CDN with its download proxy, the modpack and the official services (under "127.0.0.1", each
official service under a path of its own, as the program's VELKORAN_E2E_* variables expect). The
site has a host name of its own because the launcher never sends an address holding the site's
domain through the proxy. What it serves is written into a folder before the first request: a
"Java runtime" archive whose bin/java answers `-version` as Java 21 and otherwise runs the
system's real java, the version manifest, the version JSON, the asset index and objects,
libraries (one with natives), the NeoForge bundle and installer, the modpack list with its mods
and the overrides archive. The game and the installer are stand-ins compiled here with the
system's javac: the game a module on the module path, as the mod loader's own launcher would be;
the installer an executable jar that writes what the real one would.

Every file is small, and every size and digest in the documents is computed from the bytes served.
"""
import gzip
import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import zipfile

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN_SOURCES = os.path.join(HERE, "game_standin")
INSTALLER_SOURCES = os.path.join(HERE, "installer_standin")
OFFICIAL_SERVICES = ("mojang-meta", "piston-meta", "piston-data", "mojang-libs", "neoforge", "adoptium")

MC_VERSION = "1.21.1"
NEOFORGE_VERSION = "21.1.251"
NEOFORGE_ID = "neoforge-" + NEOFORGE_VERSION
ASSET_INDEX_ID = "17"
JAVA_URL_PATH = "v3/binary/latest/21/ga/linux/x64/jre/hotspot/normal/eclipse"
STANDIN_MAIN = "velkoran.game.standin.Main"
STANDIN_MODULE = "velkoran.game.standin"
HELPER_MODULE = "velkoran.game.helper"

# A token with blanks, quotes and a backslash, which must reach the game unchanged.
SESSION = {**harness.SESSION, "token": 'tok e2e "7" \\ x', "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"}
# The site's launch answer names the player; the game gets these, not the stored ones.
LAUNCH_ANSWER = {"ok": True, "nick": "TesterOnSite", "uuid": "11111111-2222-4333-8444-555555555555"}

ZIP_TIME = (2024, 8, 8, 12, 0, 0)


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def zip_bytes(entries, method=zipfile.ZIP_STORED):
    """A ZIP archive of (name, bytes) pairs; a name ending in "/" is a folder entry."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.compress_type = zipfile.ZIP_STORED if name.endswith("/") else method
            info.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
            z.writestr(info, data)
    return out.getvalue()


def small_jar(name, extra=()):
    return zip_bytes([("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\r\n\r\n"),
                      (f"{name}.txt", f"{name}\n".encode())] + list(extra))


def real_java():
    """Debian's java, resolved through its alternatives link."""
    found = shutil.which("java")
    if not found:
        raise RuntimeError("java is not installed (tools/install-deps.sh installs openjdk-17-jre-headless)")
    return os.path.realpath(found)


def java_runtime_archive():
    """A gzip'd tar with one top folder, as the runtime service serves it."""
    script = ("#!/bin/sh\n"
              "# Answers the version probe as Java 21; everything else goes to the system's java.\n"
              'if [ "$#" -eq 1 ] && [ "$1" = "-version" ]; then\n'
              "  echo 'openjdk version \"21.0.5\" 2024-10-15 LTS' >&2\n"
              "  echo 'OpenJDK Runtime Environment Temurin-21.0.5+11 (build 21.0.5+11-LTS)' >&2\n"
              "  echo 'OpenJDK 64-Bit Server VM Temurin-21.0.5+11 (build 21.0.5+11-LTS, mixed mode, sharing)' >&2\n"
              "  exit 0\n"
              "fi\n"
              f'exec "{real_java()}" "$@"\n').encode()
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        def add(name, data=None, mode=0o644):
            info = tarfile.TarInfo(name)
            info.mtime = 1723118400
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.size, info.mode = len(data), mode
                tar.addfile(info, io.BytesIO(data))
        top = "jdk-21.0.5+11-jre"
        add(top)
        add(top + "/bin")
        add(top + "/bin/java", script, 0o755)
        add(top + "/release", b'JAVA_VERSION="21.0.5"\n')
    return gzip.compress(raw.getvalue(), mtime=0)


def compile_standin(work):
    """The stand-in game and a second module beside it, as two modular jars."""
    out = os.path.join(work, "classes")
    javac = shutil.which("javac")
    if not javac:
        raise RuntimeError("javac is not installed (tools/install-deps.sh installs openjdk-17-jdk-headless)")
    subprocess.run([javac, "--release", "17", "-d", out, "--module-source-path", STANDIN_SOURCES,
                    "--module", f"{STANDIN_MODULE},{HELPER_MODULE}"], check=True, timeout=120)
    jars = {}
    for module in (STANDIN_MODULE, HELPER_MODULE):
        root = os.path.join(out, module)
        entries = [("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\r\n\r\n")]
        for folder, _, files in sorted(os.walk(root)):
            for f in sorted(files):
                path = os.path.join(folder, f)
                with open(path, "rb") as fh:
                    entries.append((os.path.relpath(path, root).replace(os.sep, "/"), fh.read()))
        jars[module] = zip_bytes(entries, zipfile.ZIP_DEFLATED)
    return jars


def compile_installer(work, files, failure=None):
    """The installer's stand-in: an executable jar carrying the files it installs."""
    out = os.path.join(work, "installer-classes")
    if not os.path.isdir(out):
        sources = [os.path.join(folder, f) for folder, _, names in os.walk(INSTALLER_SOURCES) for f in names]
        subprocess.run([shutil.which("javac") or "javac", "--release", "17", "-d", out] + sorted(sources),
                       check=True, timeout=120)
    entries = [("META-INF/MANIFEST.MF",
                b"Manifest-Version: 1.0\r\nMain-Class: velkoran.installer.standin.Installer\r\n\r\n")]
    for folder, _, names in sorted(os.walk(out)):
        for f in sorted(names):
            path = os.path.join(folder, f)
            with open(path, "rb") as fh:
                entries.append((os.path.relpath(path, out).replace(os.sep, "/"), fh.read()))
    entries.append(("install/files.txt", "".join(rel + "\n" for rel in files).encode()))
    entries += [("install/" + rel, data) for rel, data in files.items()]
    if failure is not None:
        entries.append(("install/fail.txt", failure.encode()))
    return zip_bytes(entries, zipfile.ZIP_DEFLATED)


class LaunchWorld:
    """The loopback world of a launch: start it, then read `env` for the program under test."""

    def __init__(self, routes=()):
        """`routes` (the loopback server's script form) answer before the world's own."""
        self.dir = tempfile.mkdtemp(prefix="velkoran-e2e-world-")
        self.root = os.path.join(self.dir, "served")
        os.makedirs(self.root)
        # The official services answer at their own addresses with what the proxy serves.
        for service in OFFICIAL_SERVICES:
            os.makedirs(os.path.join(self.root, "proxy", service))
            if service == "neoforge":
                os.makedirs(os.path.join(self.root, service))
                os.symlink(os.path.join("..", "proxy", service), os.path.join(self.root, service, "releases"))
            else:
                os.symlink(os.path.join("proxy", service), os.path.join(self.root, service))
        routes = [
            {"method": "POST", "path": "/api/auth/validate",
             "reply": harness.json_reply({"ok": True, "nick": SESSION["nick"], "uuid": SESSION["uuid"]})},
            {"method": "POST", "path": "/api/auth/launch", "reply": harness.json_reply(LAUNCH_ANSWER)},
            {"method": "GET", "path": "/api/profile/skin", "reply": {"status": 404, "body": "no skin"}},
            {"method": "GET", "path": "/launcher/version.json",
             "reply": harness.json_reply({"version": harness.project_version(), "url": "https://127.0.0.1:1/none",
                                          "notes": ""})},
        ] + list(routes)
        try:
            self.server = harness.LoopbackServer(routes, folders=[{"prefix": "/", "root": self.root}])
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.port, self.origin, self.ca = self.server.port, self.server.origin, self.server.ca
        self.site = f"https://localhost:{self.port}"
        self.files = {}  # what the documents name: a key → {"path", "url", "bytes"}
        try:
            self.build()
        except BaseException:
            self.close()
            raise

    @property
    def env(self):
        return {
            "VELKORAN_E2E_SITE_BASE_URL": self.site,
            "VELKORAN_E2E_SITE_DOMAIN": "localhost",
            "VELKORAN_E2E_CDN_BASE_URL": self.origin,
            "VELKORAN_E2E_OFFICIAL_BASE_URL": self.origin,
            "VELKORAN_E2E_EXTRA_CA_FILE": self.ca,
        }

    def close(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- the request log ------------------------------------------------------------------------
    def requests(self):
        return self.server.requests()

    def clear_requests(self):
        self.server.clear_requests()

    # -- serving ----------------------------------------------------------------------------------
    def official(self, service, path):
        """The official address of a file and where the CDN's proxy serves it from."""
        return f"{self.origin}/{service}/{path}", os.path.join("proxy", service, path)

    def put(self, key, served_path, data, url=None):
        full = os.path.join(self.root, served_path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        self.files[key] = {"path": full, "url": url, "bytes": data}
        return data

    def put_official(self, key, service, path, data):
        url, served = self.official(service, path)
        self.put(key, served, data, url)
        return url

    def artifact(self, key, service, path, data):
        url = self.put_official(key, service, path, data)
        return {"path": path, "sha1": sha1(data), "size": len(data), "url": url}

    def replace(self, key, data):
        """Serves other bytes under a key's address; answers the old ones."""
        old = self.files[key]["bytes"]
        with open(self.files[key]["path"], "wb") as f:
            f.write(data)
        self.files[key]["bytes"] = data
        return old

    def withdraw(self, key):
        """Stops serving a key's file (answered 404 from now on); `restore` serves it again."""
        os.rename(self.files[key]["path"], self.files[key]["path"] + ".withdrawn")

    def restore(self, key):
        os.rename(self.files[key]["path"] + ".withdrawn", self.files[key]["path"])

    def build(self):
        work = os.path.join(self.dir, "build")
        os.makedirs(work)

        self.java_archive = self.put_official("java", "adoptium", JAVA_URL_PATH, java_runtime_archive())

        # The client: libraries (one with natives, one for another system only), the client jar.
        self.natives_jar = zip_bytes([("META-INF/", b""), ("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\r\n"),
                                      ("liblwjgl.so", b"\x7fELF stand-in of a native library\n")])
        logging = self.artifact("lib-logging", "mojang-libs", "com/mojang/logging/1.2.7/logging-1.2.7.jar",
                                small_jar("logging"))
        lwjgl = self.artifact("lib-lwjgl", "mojang-libs", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar", small_jar("lwjgl"))
        natives = self.artifact("lib-lwjgl-natives", "mojang-libs",
                                "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar", self.natives_jar)
        # Named but never served: the launcher must not ask for them.
        self.foreign = [
            {"path": "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-macos.jar", "sha1": "0" * 40, "size": 10,
             "url": self.official("mojang-libs", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-macos.jar")[0]},
            {"path": "ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar", "sha1": "1" * 40, "size": 10,
             "url": self.official("mojang-libs", "ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar")[0]},
        ]
        client_jar = small_jar("client")
        client_url = self.put_official("client", "piston-data", f"v1/objects/{sha1(client_jar)}/client.jar", client_jar)

        # Assets: the index and its objects (objects are fetched from their own origin, unproxied).
        self.assets = {
            "minecraft/lang/ru_ru.json": json.dumps({"menu.play": "Играть"}, ensure_ascii=False).encode(),
            "icons/icon_16x16.png": b"\x89PNG stand-in icon",
            "minecraft/sounds/ambient/cave/cave1.ogg": b"OggS stand-in sound",
        }
        objects = {}
        for name, data in self.assets.items():
            h = sha1(data)
            self.put("asset:" + name, os.path.join("assets", h[:2], h), data, f"{self.origin}/assets/{h[:2]}/{h}")
            objects[name] = {"hash": h, "size": len(data)}
        index = json.dumps({"objects": objects}).encode()
        index_url = self.put_official("asset-index", "piston-meta",
                                      f"v1/packages/{sha1(index)}/{ASSET_INDEX_ID}.json", index)

        self.version_json = {
            "id": MC_VERSION, "type": "release", "mainClass": "net.minecraft.client.main.Main",
            "assets": ASSET_INDEX_ID,
            "assetIndex": {"id": ASSET_INDEX_ID, "sha1": sha1(index), "size": len(index), "totalSize": 64,
                           "url": index_url},
            "downloads": {"client": {"sha1": sha1(client_jar), "size": len(client_jar), "url": client_url}},
            "libraries": [
                {"name": "com.mojang:logging:1.2.7", "downloads": {"artifact": logging}},
                {"name": "org.lwjgl:lwjgl:3.3.3",
                 "downloads": {"artifact": lwjgl, "classifiers": {"natives-linux": natives,
                                                                  "natives-macos": self.foreign[0]}}},
                {"name": "ca.weblite:java-objc-bridge:1.1", "downloads": {"artifact": self.foreign[1]},
                 "rules": [{"action": "allow", "os": {"name": "osx"}}]},
            ],
            "arguments": {
                "game": ["--username", "${auth_player_name}", "--version", "${version_name}",
                         "--gameDir", "${game_directory}", "--assetsDir", "${assets_root}",
                         "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
                         "--accessToken", "${auth_access_token}", "--clientId", "${clientid}",
                         "--xuid", "${auth_xuid}", "--userType", "${user_type}", "--versionType", "${version_type}",
                         {"rules": [{"action": "allow", "features": {"is_demo_user": True}}], "value": "--demo"},
                         {"rules": [{"action": "allow", "features": {"has_custom_resolution": True}}],
                          "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]},
                         {"rules": [{"action": "allow", "features": {"has_quick_plays_support": True}}],
                          "value": ["--quickPlayPath", "${quickPlayPath}"]}],
                "jvm": [{"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
                        {"rules": [{"action": "allow", "os": {"name": "windows"}}],
                         "value": "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"},
                        "-Djava.library.path=${natives_directory}", "-Djna.tmpdir=${natives_directory}",
                        "-Dorg.lwjgl.system.SharedLibraryExtractPath=${natives_directory}",
                        "-Dio.netty.native.workdir=${natives_directory}",
                        "-Dminecraft.launcher.brand=${launcher_name}",
                        "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"],
            },
        }
        version_text = json.dumps(self.version_json, indent=2).encode()
        version_url = self.put_official("version-json", "piston-meta",
                                        f"v1/packages/{sha1(version_text)}/{MC_VERSION}.json", version_text)
        manifest = {"latest": {"release": MC_VERSION, "snapshot": MC_VERSION},
                    "versions": [{"id": "1.21", "type": "release", "url": version_url.replace(MC_VERSION, "1.21")},
                                 {"id": MC_VERSION, "type": "release", "url": version_url,
                                  "sha1": sha1(version_text)}]}
        self.put_official("manifest", "mojang-meta", "mc/game/version_manifest_v2.json", json.dumps(manifest).encode())

        # NeoForge: the bundle carries its version JSON, the client jar and its libraries, among
        # them the game's stand-in and a second module, both on the module path.
        jars = compile_standin(work)
        self.standin_path = "net/velkoran/game-standin/1.0/game-standin-1.0.jar"
        self.helper_path = "net/velkoran/game-helper/1.0/game-helper-1.0.jar"
        maven = f"{self.origin}/neoforge/releases/"
        self.neoforge_json = {
            "id": NEOFORGE_ID, "type": "release", "inheritsFrom": MC_VERSION, "mainClass": STANDIN_MAIN,
            "libraries": [
                {"name": "net.velkoran:game-standin:1.0",
                 "downloads": {"artifact": {"path": self.standin_path, "url": maven + self.standin_path,
                                            "sha1": sha1(jars[STANDIN_MODULE]), "size": len(jars[STANDIN_MODULE])}}},
                {"name": "net.velkoran:game-helper:1.0",
                 "downloads": {"artifact": {"path": self.helper_path, "url": maven + self.helper_path,
                                            "sha1": sha1(jars[HELPER_MODULE]), "size": len(jars[HELPER_MODULE])}}},
            ],
            "arguments": {
                "game": ["--fml.neoForgeVersion", NEOFORGE_VERSION, "--fml.mcVersion", MC_VERSION,
                         "--launchTarget", "forgeclient"],
                "jvm": ["-Djava.net.preferIPv6Addresses=system", "-DlibraryDirectory=${library_directory}",
                        "-p", "${library_directory}/" + self.standin_path + "${classpath_separator}"
                        + "${library_directory}/" + self.helper_path,
                        "--add-modules", "ALL-MODULE-PATH",
                        "--add-opens", f"java.base/java.util.jar={STANDIN_MODULE}",
                        "--add-exports", f"java.base/sun.security.util={STANDIN_MODULE}"],
            },
        }
        self.neoforge_client_path = (f"net/neoforged/neoforge/{NEOFORGE_VERSION}/"
                                     f"neoforge-{NEOFORGE_VERSION}-client.jar")
        neoforge_json_text = json.dumps(self.neoforge_json, indent=2).encode()
        neoforge_client = small_jar("neoforge-client")
        bundle = zip_bytes([
            ("versions/", b""),
            (f"versions/{NEOFORGE_ID}/{NEOFORGE_ID}.json", neoforge_json_text),
            ("libraries/" + self.neoforge_client_path, neoforge_client),
            ("libraries/" + self.standin_path, jars[STANDIN_MODULE]),
            ("libraries/" + self.helper_path, jars[HELPER_MODULE]),
        ])
        self.put("bundle", f"modpack/neoforge-{NEOFORGE_VERSION}.zip", bundle,
                 f"{self.origin}/modpack/neoforge-{NEOFORGE_VERSION}.zip")
        # The official repository: the installer, and the libraries its version JSON names.
        self.put_official("lib-standin", "neoforge", self.standin_path, jars[STANDIN_MODULE])
        self.put_official("lib-helper", "neoforge", self.helper_path, jars[HELPER_MODULE])
        installs = {f"versions/{NEOFORGE_ID}/{NEOFORGE_ID}.json": neoforge_json_text,
                    "libraries/" + self.neoforge_client_path: neoforge_client}
        self.installer = compile_installer(work, installs)
        # Cyrillic, long, so the launcher must cut it at a character boundary.
        self.installer_failure = "Ошибка установки: " + "сбой " * 60
        self.failing_installer = compile_installer(work, installs, self.installer_failure)
        installer_path = f"net/neoforged/neoforge/{NEOFORGE_VERSION}/neoforge-{NEOFORGE_VERSION}-installer.jar"
        self.put_official("installer", "neoforge", installer_path, self.installer)
        self.installer_url = maven + installer_path

        # The modpack: one mod with size and digest, one with a size only, one with a digest only.
        self.mods = {"create-6.0.0.jar": small_jar("create"), "jei-19.21.0.jar": small_jar("jei"),
                     "sodium-0.6.0.jar": small_jar("sodium", [("sodium.bin", os.urandom(64))])}
        for name, data in self.mods.items():
            self.put("mod:" + name, f"modpack/mods/{name}", data, f"{self.origin}/modpack/mods/{name}")
        self.overrides = zip_bytes([
            ("config/", b""),
            ("config/fml.toml", b'earlyWindowControl = true\nearlyWindowProvider = "fmlearlywindow"\nmaxThreads = -1\n'),
            ("config/velkoran-e2e.toml", b"answer = 42\n"),
            ("kubejs/startup_scripts/e2e.js", b"// stand-in script\n"),
        ], zipfile.ZIP_DEFLATED)
        self.put("overrides", "modpack/overrides.zip", self.overrides, f"{self.origin}/modpack/overrides.zip")
        self.mods_manifest = {
            "files": list(self.mods),
            "sizes": {"create-6.0.0.jar": len(self.mods["create-6.0.0.jar"]),
                      "jei-19.21.0.jar": len(self.mods["jei-19.21.0.jar"])},
            "hashes": {"create-6.0.0.jar": sha256(self.mods["create-6.0.0.jar"]),
                       "sodium-0.6.0.jar": sha256(self.mods["sodium-0.6.0.jar"])},
            "overrides": {"hash": sha256(self.overrides), "file": "overrides.zip"},
        }
        self.put("mods-manifest", "modpack/mods.json", json.dumps(self.mods_manifest).encode(),
                 f"{self.origin}/modpack/mods.json")
