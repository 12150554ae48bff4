#!/usr/bin/env python3
"""Start-up benchmark: the launcher against a bare WebKitGTK window, side by side in one run.

What a player sees, timed from the window's own pixels: each round starts a fresh Xvfb screen of
the window's size (1280 × 720) and a fresh home, and `screen_watch` grabs the screen from before
the program starts until WATCH_S later. The last frame is the finished view (the launcher's
sign-in view, the bare window's one-line page). The time to the content is the first frame from
which on the screen shows more of that view than of what came before (an entry fade counts from
its middle); the time to the finished view is when every entry animation has ended (see
bench/screen_watch.c for the exact rules). Memory is the
PSS of the program's whole process tree (the program, its web and network processes; not the
session bus the benchmark puts around it), MEMORY_AT_S after start. On a machine where other
programs map the same libraries PSS falls with their number, so the tree's resident pages, each
counted once, are printed beside it (bench/tree_memory.c): the PSS of a quiet machine.

Rounds alternate between the two programs, so the noise of a shared machine hits both alike.
Prints medians and the ratios (goal: time to the content within 1.3x, memory within 1.2x of the
bare web view); the finished and the content frames of the first rounds are kept as PNG in
<build folder>/bench-screens, to look at what was measured.

    bench/startup_bench.py <build folder> [rounds] [another startup_probe]

The optional last argument is a second launcher (say, the startup_probe of a build before a
change), measured in the same rounds, so that two builds compare under the same load.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
# The harness reads the build's version from the build folder's CMake cache when it is imported.
if len(sys.argv) > 1:
    os.environ.setdefault("VELKORAN_BUILD_DIR", os.path.abspath(sys.argv[1]))
import harness  # noqa: E402

WIDTH, HEIGHT = 1280, 720
MEMORY_AT_S = 3.0
WATCH_S = 4.0


def descendants(pid):
    out, frontier = {pid}, [pid]
    while frontier:
        p = frontier.pop()
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            kids = []
        for k in kids:
            if k not in out:
                out.add(k)
                frontier.append(k)
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def tree_memory(build, root):
    """PSS and own pages (tree_memory.c) of everything under `root` except the session bus the
    benchmark started, in MiB, and the PSS of each process."""
    pids = [p for p in descendants(root) if not comm(p).startswith("dbus")]
    out = subprocess.run([os.path.join(build, "bench", "tree_memory"), *map(str, pids)], capture_output=True,
                         text=True, check=True).stdout
    total = dict(line.split() for line in out.splitlines())
    per = {}
    for p in pids:
        one = subprocess.run([os.path.join(build, "bench", "tree_memory"), str(p)], capture_output=True,
                             text=True).stdout.split()
        per[f"{comm(p)}[{p}]"] = int(one[1]) / 1024 if len(one) > 1 else 0.0
    return int(total["PSS"]) / 1024, int(total["OWN"]) / 1024, per


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    w, h = map(int, parts[1].split())
    return w, h, parts[3]


def same_view(a, b, limit=2.0):
    """Two finished frames agree: a mean absolute difference of a few levels at most (a caret)."""
    pa, pb = a[2], b[2]
    return sum(abs(x - y) for x, y in zip(pa, pb)) / len(pa) <= limit


def one_round(build, program, marker, work):
    home = tempfile.mkdtemp(prefix="velkoran-bench-")
    final_ppm, content_ppm = os.path.join(work, "final.ppm"), os.path.join(work, "content.ppm")
    for p in (final_ppm, content_ppm):
        if os.path.exists(p):
            os.remove(p)
    with harness.Display(WIDTH, HEIGHT) as display:
        env = {"PATH": os.environ["PATH"], "DISPLAY": display.name, "HOME": home,
               "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_CACHE_HOME": os.path.join(home, "cache"), "TMPDIR": home, "LANG": "C.UTF-8",
               "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}
        watcher = subprocess.Popen([os.path.join(build, "bench", "screen_watch"), str(WATCH_S), final_ppm,
                                    content_ppm], env=env, stdout=subprocess.PIPE, text=True)
        if watcher.stdout.readline().strip() != "READY":
            raise RuntimeError("screen_watch did not start")
        start = time.monotonic_ns()
        proc = subprocess.Popen(["dbus-run-session", "--", program], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        said = {}

        def listen():  # helper daemons of the session may talk too
            for line in proc.stdout:
                if line.startswith(marker) and marker not in said:
                    said[marker] = int(line.split()[1])

        reader = threading.Thread(target=listen, daemon=True)
        reader.start()
        time.sleep(max(0.0, start / 1e9 + MEMORY_AT_S - time.monotonic()))
        pss, own, per_process = tree_memory(build, proc.pid)
        out, _ = watcher.communicate(timeout=WATCH_S + 30)
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    shutil.rmtree(home, ignore_errors=True)
    seen = dict(line.split() for line in out.splitlines() if line.strip())
    ms = lambda ns: (ns - start) / 1e6 if ns else float("nan")  # noqa: E731
    return {"paint": ms(int(seen["FIRST_PAINT"])), "content": ms(int(seen["CONTENT"])),
            "finished": ms(int(seen["FINISHED"])),
            "marker": ms(said.get(marker, 0)), "pss": pss, "own": own, "processes": per_process,
            "final": final_ppm, "content_frame": content_ppm}


def keep_png(ppm, path):
    if os.path.exists(ppm):
        if shutil.which("convert"):
            subprocess.run(["convert", ppm, path], check=False)
        else:
            shutil.copy(ppm, path[:-4] + ".ppm")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    programs = {"bare web view": (os.path.join(build, "bench", "bare_webview"), "LOADED"),
                "launcher": (os.path.join(build, "bench", "startup_probe"), "FIRST_COMMAND")}
    if len(sys.argv) > 3:
        programs["other launcher"] = (sys.argv[3], "FIRST_COMMAND")
    screens = os.path.join(build, "bench-screens")
    os.makedirs(screens, exist_ok=True)
    results = {name: [] for name in programs}
    reference = {}
    with tempfile.TemporaryDirectory(prefix="velkoran-bench-frames-") as work:
        for n in range(rounds):  # alternate, so drift hits every program alike
            for name, (program, marker) in programs.items():
                r = one_round(build, program, marker, work)
                slug = name.replace(" ", "-")
                if n == 0:
                    keep_png(r["final"], os.path.join(screens, f"{slug}-finished.png"))
                    keep_png(r["content_frame"], os.path.join(screens, f"{slug}-content.png"))
                    reference[name] = read_ppm(r["final"])
                elif not same_view(read_ppm(r["final"]), reference[name]):
                    keep_png(r["final"], os.path.join(screens, f"{slug}-round{n + 1}-finished.png"))
                    print(f"warning: round {n + 1} of the {name} ended on another view than round 1",
                          file=sys.stderr)
                print(f"round {n + 1} {name:14s} paint {r['paint']:7.1f} ms  content {r['content']:7.1f} ms  "
                      f"finished {r['finished']:7.1f} ms  "
                      f"PSS {r['pss']:6.1f} MiB  own {r['own']:6.1f} MiB", file=sys.stderr)
                results[name].append(r)

    def med(name, key):
        return statistics.median(r[key] for r in results[name])

    base, apps = "bare web view", [name for name in programs if name != "bare web view"]
    head = f"{'median of ' + str(rounds) + ' rounds':38s} {base:>14s}"
    for app in apps:
        head += f" {app:>16s} {'ratio':>6s}"
    print(head + "  goal")
    rows = [("first frame with anything painted", "paint", " ms", None),
            ("first frame with the page's content", "content", " ms", 1.3),
            ("  the view finished (animations over)", "finished", " ms", None),
            ("memory, PSS of the process tree", "pss", " MiB", 1.2),
            ("  each page counted once", "own", " MiB", 1.2),
            ("(load finished / first command)", "marker", " ms", None)]
    for label, key, unit, goal in rows:
        b = med(base, key)
        line = f"{label:38s} {b:10.1f}{unit:4s}"
        for app in apps:
            a = med(app, key)
            line += f" {a:12.1f}{unit:4s}" + (f"{a / b:6.2f}x" if b else "    - ")
        print(line + (f"  <= {goal:.1f}x" if goal else ""))
    for app in apps:
        who = "" if app == "launcher" else f" ({app})"
        print(f"time ratio{who}:   {med(app, 'content') / med(base, 'content'):.2f} (goal <= 1.30)")
        own = f"{med(app, 'own') / med(base, 'own'):.2f}" if med(base, "own") else "unknown (needs root)"
        print(f"memory ratio{who}: {med(app, 'pss') / med(base, 'pss'):.2f} (goal <= 1.20); "
              f"each page counted once: {own}")
    for name in programs:
        last = results[name][-1]["processes"]
        print(f"{name}'s processes in the last round (PSS): " +
              ", ".join(f"{k} {v:.1f} MiB" for k, v in sorted(last.items())))


if __name__ == "__main__":
    main()
