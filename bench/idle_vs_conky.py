#!/usr/bin/env python3
"""What the idle menu-bar app costs beside a system monitor showing the same figures.

Starts an X server of its own (Xvfb), trayer as the tray host, vorlix-menubar in that tray with
its panel closed and a realistic data home, and, when it is installed, conky printing load and
swap once a second. Both run side by side over the same window of time; prints for each the CPU
share of one core, the ratio app/conky, the system calls per idle second and the resident memory.

CPU time comes from /proc/PID/task/*/schedstat (nanoseconds on a CPU), which is fine enough for
a process that needs well under a millisecond a second; the system calls are counted afterwards,
in a window of their own, by strace -c -f (tracing slows the traced process, so it never
overlaps the CPU window). Prints figures; asserts nothing.
"""

import argparse
import ctypes
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

DEADLINE = 20.0


def log(message):
    print(message, flush=True)


def start_xvfb(temp):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(temp, "xvfb.log"), "w"))
    os.close(write_end)
    number = b""
    end = time.monotonic() + DEADLINE
    while not number.endswith(b"\n"):
        if time.monotonic() > end or xvfb.poll() is not None:
            raise RuntimeError("Xvfb did not report a display")
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb closed its display pipe")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def tray_owned(display):
    lib = ctypes.CDLL("libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XGetSelectionOwner.restype = ctypes.c_ulong
    lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    handle = lib.XOpenDisplay(display.encode())
    if not handle:
        return False
    try:
        atom = lib.XInternAtom(handle, b"_NET_SYSTEM_TRAY_S0", 0)
        return lib.XGetSelectionOwner(handle, atom) != 0
    finally:
        lib.XCloseDisplay(handle)


def prepare_homes(temp, fixtures):
    home = os.path.join(temp, "home")
    config = os.path.join(temp, "config")
    units = os.path.join(config, "systemd", "user")
    os.makedirs(home)
    os.makedirs(units)
    for name in ("app.vorlix.checker.service", "app.vorlix.checker.timer"):
        source = os.path.join(fixtures, "e2e", name)
        if os.path.exists(source):
            shutil.copy(source, units)
    data = os.path.join(temp, "data")
    os.makedirs(os.path.join(data, "state"))
    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    with open(os.path.join(fixtures, "e2e", "heat-state.json")) as source:
        text = source.read().replace("@NOW@", now)
    with open(os.path.join(data, "state", "heat-state.json"), "w") as target:
        target.write(text)
    runtime = os.path.join(temp, "runtime")
    os.makedirs(runtime, mode=0o700)
    return {
        "HOME": home,
        "VORLIX_HOME": data,
        "XDG_CONFIG_HOME": config,
        "XDG_DATA_HOME": os.path.join(temp, "share"),
        "XDG_CACHE_HOME": os.path.join(temp, "cache"),
        "XDG_RUNTIME_DIR": runtime,
    }


CONKY_CONFIG = """conky.config = {
    out_to_x = false,
    out_to_console = true,
    background = false,
    update_interval = 1,
    total_run_times = 0,
}
conky.text = [[load ${loadavg 1} swap ${swap} (${swapperc}%)]]
"""


def cpu_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as source:
                total += int(source.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as source:
        for line in source:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as source:
            for line in source:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def largest_mappings(pid, count):
    """The mappings with the most resident memory, as (kB, name), summed by file name."""
    sizes = {}
    name = None
    with open(f"/proc/{pid}/smaps") as source:
        for line in source:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = fields[5] if len(fields) > 5 else "[anonymous]"
            elif fields and fields[0] == "Rss:":
                sizes[name] = sizes.get(name, 0) + int(fields[1])
    return sorted(((kb, os.path.basename(n)) for n, kb in sizes.items()), reverse=True)[:count]


def syscalls(pid, seconds):
    """Calls per second over `seconds` of strace -c -f attached to a running process, with the
    three most frequent calls; None when strace is missing or cannot attach."""
    if shutil.which("strace") is None:
        return None
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(pid)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    try:
        _, report = tracer.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        tracer.kill()
        return None
    total = None
    calls = []
    for line in report.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] == "total":
            total = int(fields[3])
        elif len(fields) >= 5 and fields[3].isdigit() and not line.startswith("%"):
            calls.append((int(fields[3]), fields[-1]))
    if total is None:
        return None
    calls.sort(reverse=True)
    top = ", ".join(f"{name} {count / seconds:.0f}" for count, name in calls[:5])
    return total / seconds, top


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--trace-seconds", type=float, default=10.0)
    parser.add_argument("--mappings", type=int, default=0,
                        help="also list the app's N largest resident mappings")
    args = parser.parse_args()

    for program in ("Xvfb", "trayer"):
        if shutil.which(program) is None:
            log(f"idle bench skipped: {program} is not installed")
            return 0
    temp = tempfile.mkdtemp(prefix="vorlix-idle-bench-")
    children = []
    try:
        xvfb, display = start_xvfb(temp)
        children.append(xvfb)
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display,
                "LANG": "C.UTF-8"}
        trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "24"], env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(trayer)
        end = time.monotonic() + DEADLINE
        while not tray_owned(display):
            if time.monotonic() > end:
                raise RuntimeError("trayer did not take the tray selection")
            time.sleep(0.05)

        env = dict(base)
        env.update(prepare_homes(temp, args.fixtures))
        env["QT_QPA_PLATFORM"] = "xcb"
        # No session bus: the XEmbed tray that trayer hosts, the way a plain X desktop has it.
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        app = subprocess.Popen([args.app], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        children.append(app)
        programs = [("vorlix-menubar", app)]

        conky_path = shutil.which("conky")
        if conky_path:
            config = os.path.join(temp, "conky.conf")
            with open(config, "w") as target:
                target.write(CONKY_CONFIG)
            conky = subprocess.Popen([conky_path, "-c", config], env=base,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            children.append(conky)
            programs.append(("conky", conky))
        else:
            log("conky is not installed: the app is measured alone (scripts/install-deps.sh "
                "installs conky-cli)")

        # Both settle first: the app's first reloads, conky's first update.
        time.sleep(3.0)
        for name, process in programs:
            if process.poll() is not None:
                raise RuntimeError(f"{name} exited with status {process.returncode}")

        before = {name: cpu_ns(p.pid) for name, p in programs}
        start = time.monotonic()
        time.sleep(args.seconds)
        wall = time.monotonic() - start
        after = {name: cpu_ns(p.pid) for name, p in programs}

        log(f"Idle cost over the same {wall:.0f} s (app: panel closed, in trayer's tray):")
        log(f"  {'program':<16} {'CPU % of a core':>16} {'ms per second':>14} {'RSS MB':>8}"
            f" {'PSS MB':>8}")
        share = {}
        for name, process in programs:
            used = (after[name] - before[name]) / 1e9
            share[name] = 100.0 * used / wall
            log(f"  {name:<16} {share[name]:>15.3f}% {1000.0 * used / wall:>14.3f}"
                f" {rss_kb(process.pid) / 1024:>8.1f} {pss_kb(process.pid) / 1024:>8.1f}")
        if "conky" in share:
            if share["conky"] > 0:
                log(f"  ratio app/conky (CPU): {share['vorlix-menubar'] / share['conky']:.2f}")
            else:
                log("  ratio app/conky (CPU): conky used no measurable CPU")

        if args.mappings:
            log("The app's largest resident mappings (kB):")
            for kb, name in largest_mappings(app.pid, args.mappings):
                log(f"  {kb:>8} {name}")

        log(f"System calls per idle second (strace -c -f over {args.trace_seconds:.0f} s):")
        for name, process in programs:
            counted = syscalls(process.pid, args.trace_seconds)
            if counted is None:
                log(f"  {name:<16} not counted (strace missing or not permitted)")
            else:
                log(f"  {name:<16} {counted[0]:8.1f}   most: {counted[1]}")
    finally:
        for process in reversed(children):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(temp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
