#!/usr/bin/env python3
"""Start-up benchmark: the launcher against a bare WebKitGTK window, side by side in one run.

Time: from process start to the page's first command (launcher) or to the one-line page's load
(floor). Memory: the resident memory of the program and its WebKit processes, 1.5 s later.
Prints medians and the ratios (goal: time within 1.3x, memory within 1.2x of the floor).

    bench/startup_bench.py <build folder> [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402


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


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(display, program, marker):
    home = tempfile.mkdtemp(prefix="velkoran-bench-")
    env = {"PATH": os.environ["PATH"], "DISPLAY": display.name, "HOME": home,
           "XDG_DATA_HOME": os.path.join(home, "data"), "TMPDIR": home, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}
    start = time.monotonic_ns()
    proc = subprocess.Popen(["dbus-run-session", "--", program], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    while line and not line.startswith(marker):  # helper daemons of the session may talk too
        line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise RuntimeError(f"{program} ended before it printed {marker}")
    elapsed_ms = (int(line.split()[1]) - start) / 1e6
    time.sleep(1.5)
    # The program and its WebKit processes; the session bus around them is not theirs.
    memory = rss_kib(p for p in descendants(proc.pid) if not comm(p).startswith("dbus"))
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    subprocess.run(["rm", "-rf", home])
    return elapsed_ms, memory


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    launcher = os.path.join(build, "bench", "startup_probe")
    floor = os.path.join(build, "bench", "bare_webview")
    results = {"launcher": [], "floor": []}
    with harness.Display() as display:
        for _ in range(runs):  # alternate, so drift hits both alike
            results["floor"].append(one_run(display, floor, "LOADED"))
            results["launcher"].append(one_run(display, launcher, "FIRST_COMMAND"))
    med = {k: (statistics.median(t for t, _ in v), statistics.median(m for _, m in v)) for k, v in results.items()}
    print(f"floor:    {med['floor'][0]:8.1f} ms  {med['floor'][1] / 1024:8.1f} MiB")
    print(f"launcher: {med['launcher'][0]:8.1f} ms  {med['launcher'][1] / 1024:8.1f} MiB")
    print(f"time ratio:   {med['launcher'][0] / med['floor'][0]:.2f} (goal <= 1.30)")
    print(f"memory ratio: {med['launcher'][1] / med['floor'][1]:.2f} (goal <= 1.20)")


if __name__ == "__main__":
    main()
