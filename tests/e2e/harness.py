"""End-to-end harness: the real program in a real web engine, driven through WebDriver.

One `Launcher` is one run of the program: a private Xvfb display, a private D-Bus session,
private HOME, XDG_DATA_HOME and TMPDIR, and WebKitWebDriver starting the program with
VELKORAN_AUTOMATION=1. Python's standard library only.

    with Launcher() as app:
        app.wait_for(lambda: app.execute("return document.title") == "Velkoran Launcher")
        assert app.invoke("app_version") == {"ok": True, "value": harness.project_version()}
"""
import atexit
import base64
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

PROGRAM = os.environ.get("VELKORAN_PROGRAM", "")
SHIPPED_PROGRAM = os.environ.get("VELKORAN_SHIPPED_PROGRAM", PROGRAM)


def project_version():
    """The version of the build under test: the CMake project's, as the build's cache holds it."""
    cache = os.path.join(os.environ.get("VELKORAN_BUILD_DIR", ""), "CMakeCache.txt")
    with open(cache, encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise RuntimeError(f"no project version in {cache}")


def pid_alive(pid):
    """Whether the process runs: it exists and is not a zombie waiting for its parent. A process
    whose main thread has ended while other threads of it still end (and still hold its open
    files) runs."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().split(") ")[-1][:1] != "Z":
                return True
        return len(os.listdir(f"/proc/{pid}/task")) > 1
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# -- what the page is answered with, for tests that answer its commands themselves -----------------
# A module that needs other values overrides these: {**harness.SETTINGS, "nickname": "Tester"}.

SETTINGS = {
    "nickname": "", "authUrl": "https://velkoran.invalid", "backgroundId": "", "scene": "heli",
    "userTheme": None, "javaPath": None, "memoryMb": 4096, "jvmArgs": "", "resolutionW": 1920,
    "resolutionH": 1080, "fullscreen": False, "serverAddress": "play.invalid", "autoJoin": True,
    "closeOnPlay": False, "gameDir": None,
}
STORE = {"settings": SETTINGS, "skin": None, "backgrounds": [], "lastVersion": "1.21.1",
         "lastServer": "create", "auth": None}
SESSION = {"token": "t0k3n", "nick": "Tester", "uuid": "0000-1111"}
NO_UPDATE = {"available": False, "current": project_version(), "info": None}


# -- the loopback server ----------------------------------------------------------------------------

def json_reply(value, status=200):
    """A route's reply carrying `value` as JSON."""
    return {"status": status, "body": json.dumps(value, ensure_ascii=False),
            "headers": {"Content-Type": "application/json"}}


class LoopbackServer:
    """velkoran-loopback-server on 127.0.0.1 with a script of routes and served folders (the
    script's form is described in tests/support/loopback_server_main.cpp), over TLS under the
    test CA unless `tls` is false. Every request it receives is read back with `requests`. With
    `site` ({"skins", "uploads", "sessions"}) it is also the community site, whose own record
    `site_state` reads.

    A relative "bodyFile" is taken from `dir`, the server's own folder, and read on each
    request: a test may write it once it knows the server's `origin`."""

    def __init__(self, routes=(), folders=(), tls=True, site=None):
        self.dir = tempfile.mkdtemp(prefix="velkoran-e2e-server-")
        self.log = os.path.join(self.dir, "requests.jsonl")
        script = os.path.join(self.dir, "routes.json")
        world = {"routes": list(routes), "folders": list(folders)}
        if site is not None:
            world["site"] = site
        with open(script, "w", encoding="utf-8") as f:
            json.dump(world, f, ensure_ascii=False)
        command = [os.path.join(os.environ.get("VELKORAN_BUILD_DIR", ""), "velkoran-loopback-server"),
                   "--script", script, "--log", self.log]
        if tls:
            command += ["--tls", "--ca-out", os.path.join(self.dir, "ca.pem")]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            ready = json.loads(self.proc.stdout.readline())
        except ValueError:
            self.close()
            raise RuntimeError("velkoran-loopback-server did not start") from None
        self.port, self.origin, self.ca = ready["port"], ready["origin"], ready["ca"]

    def requests(self, path=None):
        """The requests received so far, oldest first; only those for `path` when given."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if path is None or e["path"] == path]

    def site_state(self):
        """The community site's record: {"log": [...], "skins": {nick: {"picture", "model"}}}."""
        context = ssl.create_default_context(cafile=self.ca) if self.ca else None
        with urllib.request.urlopen(self.origin + "/site/state", timeout=10, context=context) as r:
            return json.loads(r.read())

    def clear_requests(self):
        open(self.log, "w").close()

    def release(self):
        """Lets the answers held by "fault": "held" go, now and from then on."""
        self.proc.send_signal(signal.SIGUSR1)

    def close(self):
        """Ends the server (killed if it will not go) and removes its folder."""
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Display:
    """A private Xvfb server, shared by the runs of one test module."""

    def __init__(self, width=1920, height=1080, window_manager=False):
        self.width, self.height = width, height
        self.window_manager = window_manager
        self.proc = None
        self.wm = None
        self.name = None

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.width}x{self.height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    break
                number += chunk
        self.name = ":" + number.decode().strip()
        if self.window_manager and shutil.which("openbox"):
            self.wm = subprocess.Popen(["openbox"], env={**os.environ, "DISPLAY": self.name},
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for p in (self.wm, self.proc):
            if p:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()

    def screenshot(self, path, geometry=None):
        """The whole screen (or `WxH+X+Y`) as PNG, as a player would see it."""
        cmd = ["import", "-display", self.name, "-window", "root"]
        if geometry:
            cmd += ["-crop", geometry]
        subprocess.run(cmd + [path], check=True, timeout=30)


class SharedDisplay:
    """One Xvfb for every test module of a run: started on first use, stopped at exit.

    Modules say `DISPLAY = harness.SharedDisplay()` and hand it to `Launcher`."""

    _display = None

    def _get(self):
        if SharedDisplay._display is None:
            SharedDisplay._display = Display().__enter__()
            atexit.register(SharedDisplay._display.__exit__, None, None, None)
        return SharedDisplay._display

    def __getattr__(self, name):
        return getattr(self._get(), name)


class WebDriverError(Exception):
    pass


class Launcher:
    """One run of the program under WebKitWebDriver."""

    def __init__(self, display, program=None, home=None, env=None, timeout=30):
        self.display = display
        self.program = program or PROGRAM
        if not self.program:
            raise RuntimeError("VELKORAN_PROGRAM is not set")
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="velkoran-e2e-")
        self.extra_env = env or {}
        self.timeout = timeout
        self.driver = None
        self.session = None
        self.port = None

    # -- life cycle -------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def data_dir(self):
        return os.path.join(self.home, "data", "community.velkoran.launcher")

    def start(self):
        for sub in ("data", "tmp"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.display.name,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "TMPDIR": os.path.join(self.home, "tmp"),
            "VELKORAN_AUTOMATION": "1",
            "LANG": "C.UTF-8",
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        }
        env.update(self.extra_env)
        self.port = free_port()
        self.driver = subprocess.Popen(
            ["dbus-run-session", "--", "WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 20
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError, OSError):
                if time.time() > deadline:
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.program, "args": []}}}}
        reply = self._request("POST", "/session", caps)
        self.session = reply["sessionId"]
        self.wait_for(lambda: self.execute("return document.readyState") == "complete", what="page load")

    def stop(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}")
            except Exception:
                pass
            self.session = None
        if self.driver:
            try:
                os.killpg(self.driver.pid, 15)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, 9)
            self.driver = None
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    # -- WebDriver ----------------------------------------------------------------------------
    def _request(self, method, path, body=None, timeout=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.timeout + 30) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except Exception:
                value = {}
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def execute(self, script, *args):
        return self._request("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """`script`'s last argument is the callback."""
        return self._request("POST", self._s("/execute/async"), {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """Sends a command through the page channel; {"ok": True, "value": …} or {"ok": False, "error": text}."""
        return self.execute_async(
            """const [cmd, args, done] = arguments;
               window.__velkoran.invoke(cmd, args).then(
                 (value) => done({ok: true, value: value === undefined ? null : value}),
                 (error) => done({ok: false, error: error, kind: typeof error}));""",
            command, {} if args is None else args)

    def invoke_text(self, command, args=None):
        """The reply as the page parsed it, written back as JSON text, so member order shows."""
        return self.execute_async(
            """const [cmd, args, done] = arguments;
               window.__velkoran.invoke(cmd, args).then((v) => done(JSON.stringify(v)), (e) => done(null));""",
            command, {} if args is None else args)

    def find(self, css):
        """Element ids of every element matching `css`."""
        found = self._request("POST", self._s("/elements"), {"using": "css selector", "value": css})
        return [next(iter(e.values())) for e in found]

    def text(self, css):
        return self.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def texts(self, css):
        return self.execute("return Array.from(document.querySelectorAll(arguments[0])).map(e => e.innerText);", css)

    def click(self, css):
        ids = self.find(css)
        if not ids:
            raise WebDriverError(f"no element matches {css}")
        self._request("POST", self._s(f"/element/{ids[0]}/click"), {})

    def type(self, css, text):
        ids = self.find(css)
        if not ids:
            raise WebDriverError(f"no element matches {css}")
        self._request("POST", self._s(f"/element/{ids[0]}/value"), {"text": text})

    def title(self):
        return self._request("GET", self._s("/title"))

    def window_rect(self):
        return self._request("GET", self._s("/window/rect"))

    def screenshot(self, path):
        """The page as the web view paints it."""
        png = base64.b64decode(self._request("GET", self._s("/screenshot")))
        with open(path, "wb") as f:
            f.write(png)

    def wait_for(self, predicate, timeout=None, what="condition", interval=0.05):
        deadline = time.time() + (timeout or self.timeout)
        last_error = None
        while time.time() < deadline:
            try:
                value = predicate()
                if value:
                    return value
            except WebDriverError as e:
                last_error = e
            time.sleep(interval)
        raise AssertionError(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))

    def emit_from_worker(self, events):
        """Has the program emit `events` ([(name, payload), …]) in order from a worker thread."""
        return self.invoke("e2e_emit", {"events": [[n, p] for n, p in events]})

    def program_pid(self):
        """The process id of this run's program (WebKitWebDriver starts it in the driver's session),
        or None once it is gone."""
        want = os.path.realpath(self.program)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.getsid(int(entry)) == self.driver.pid and os.path.realpath(f"/proc/{entry}/exe") == want \
                        and pid_alive(int(entry)):
                    return int(entry)
            except OSError:
                continue
        return None

    def shown_windows(self, pid):
        """The X windows of process `pid` that a player sees: viewable top-level windows."""
        env = {**os.environ, "DISPLAY": self.display.name}
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True,
                              timeout=30).stdout
        shown = []
        for window in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
            owner = subprocess.run(["xprop", "-id", window, "_NET_WM_PID"], env=env, capture_output=True,
                                   text=True, timeout=30).stdout
            if not owner.strip().endswith(f"= {pid}"):
                continue
            info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True,
                                  timeout=30).stdout
            if "Map State: IsViewable" in info:
                shown.append(window)
        return shown

    def kill_program(self):
        """Kills the program at once (SIGKILL), as a crash or the system would, and waits until it
        is gone; what it started keeps running. The driver stays for `stop`."""
        pid = self.program_pid()
        if pid is None:
            raise AssertionError("the program does not run")
        os.kill(pid, signal.SIGKILL)
        deadline = time.time() + 20
        while pid_alive(pid):
            if time.time() > deadline:
                raise AssertionError(f"the program {pid} outlived SIGKILL")
            time.sleep(0.05)

    def set_game_running(self, running):
        return self.invoke("e2e_set_game_running", {"running": bool(running)})
