#!/usr/bin/env python3
"""Runs the real vorlix-menubar on an X server of its own, with trayer as the tray host.

Scenarios:
  tray       the tray is there at start: the icon is embedded and carries the fixture's amber
             tint; a click opens the panel under the icon, Escape closes it, focus moving to
             another program closes it, a second click on the icon closes an open panel;
             SIGTERM ends the process with status 0.
  late-tray  no tray at start: the panel is shown as a normal window and the user is told once;
             when trayer starts, the icon is embedded and the window goes away.

Exit status 0 = passed, 77 = skipped (Xvfb or trayer cannot start here), anything else = failed.
"""

import argparse
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

SKIP = 77
DEADLINE = 20.0
AMBER = (0xE1, 0x9A, 0x3C)
TOLERANCE = 8
PANEL_WIDTH = 380
APP_CLASS = "vorlix-menubar"
NO_TRAY_WORDS = "found no system tray"

PR_SET_CHILD_SUBREAPER = 36


class Failure(Exception):
    pass


class Skip(Exception):
    pass


STARTED = time.monotonic()


def log(message):
    print(f"[e2e {time.monotonic() - STARTED:6.2f}s] {message}", flush=True)


def poll(what, probe, deadline=DEADLINE, interval=0.05):
    """Calls probe until it returns something true; fails with `what` after the deadline."""
    end = time.monotonic() + deadline
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > end:
            raise Failure(f"timed out after {deadline:.0f} s waiting for {what}")
        time.sleep(interval)


def holds_for(probe, seconds, interval=0.05):
    """True when probe stays true for the whole period (used to show that something stays)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not probe():
            return False
        time.sleep(interval)
    return True


class X11:
    """Just enough of Xlib, through ctypes, to ask who owns the tray selection."""

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XGetSelectionOwner.restype = ctypes.c_ulong
        self.lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def tray_owner(self, display):
        handle = self.lib.XOpenDisplay(display.encode())
        if not handle:
            return 0
        try:
            atom = self.lib.XInternAtom(handle, b"_NET_SYSTEM_TRAY_S0", 0)
            return self.lib.XGetSelectionOwner(handle, atom)
        finally:
            self.lib.XCloseDisplay(handle)



def windows_in(tree_output, tree_line):
    """The windows of an `xwininfo -tree` listing: id, name, instance, size and position."""
    windows = []
    for line in tree_output.splitlines():
        match = tree_line.match(line)
        if match:
            windows.append({
                "id": match.group(1), "name": match.group("name"),
                "instance": match.group("instance"),
                "w": int(match.group("w")), "h": int(match.group("h")),
                "x": int(match.group("x")), "y": int(match.group("y")),
            })
    return windows

class Session:
    def __init__(self, args):
        self.args = args
        self.temp = tempfile.mkdtemp(prefix="vorlix-e2e-")
        self.artifacts = args.artifacts or self.temp
        os.makedirs(self.artifacts, exist_ok=True)
        self.display = None
        self.xvfb = None
        self.trayer = None
        self.app = None
        self.app_log = os.path.join(self.temp, "app.log")
        self.x11 = X11()

    # --- X server and tray host -------------------------------------------------------------

    def start_xvfb(self):
        if shutil.which("Xvfb") is None:
            raise Skip("Xvfb is not installed")
        read_end, write_end = os.pipe()
        # -displayfd lets the server pick a free display number, so parallel runs never collide.
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.temp, "xvfb.log"), "w"))
        os.close(write_end)
        number = b""
        end = time.monotonic() + DEADLINE
        os.set_blocking(read_end, False)
        while not number.endswith(b"\n"):
            if self.xvfb.poll() is not None:
                raise Skip(f"Xvfb exited with status {self.xvfb.returncode} at start")
            if time.monotonic() > end:
                raise Skip("Xvfb did not report a display within the deadline")
            try:
                chunk = os.read(read_end, 16)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not chunk:
                raise Skip("Xvfb closed its display pipe without a display number")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        try:
            poll("xdpyinfo to answer", lambda: subprocess.run(
                ["xdpyinfo"], env=self.x_env(), stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0)
        except Failure as error:
            raise Skip(f"Xvfb started but does not answer: {error}")
        log(f"Xvfb on {self.display}")

    def start_trayer(self):
        if shutil.which("trayer") is None:
            raise Skip("trayer is not installed")
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "24", "--transparent", "false", "--tint", "0x202020"],
            env=self.x_env(), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.temp, "trayer.log"), "w"))
        end = time.monotonic() + DEADLINE
        while not self.x11.tray_owner(self.display):
            if self.trayer.poll() is not None:
                raise Skip(f"trayer exited with status {self.trayer.returncode} at start")
            if time.monotonic() > end:
                raise Skip("trayer did not take the tray selection within the deadline")
            time.sleep(0.05)
        log("trayer owns the tray selection")

    def x_env(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display}
        return env

    # --- the application --------------------------------------------------------------------

    def prepare_homes(self):
        home = os.path.join(self.temp, "home")
        os.makedirs(home)
        config = os.path.join(self.temp, "config")
        # The agent's systemd user units, where the app looks for them: $XDG_CONFIG_HOME below.
        units = os.path.join(config, "systemd", "user")
        os.makedirs(units)
        for name in ("app.vorlix.checker.service", "app.vorlix.checker.timer"):
            shutil.copy(os.path.join(self.args.fixtures, name), units)
        data = os.path.join(self.temp, "data")
        os.makedirs(os.path.join(data, "state"))
        # Written now, so the check is fresh and the status is not stale.
        now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        with open(os.path.join(self.args.fixtures, "heat-state.json")) as source:
            text = source.read().replace("@NOW@", now)
        with open(os.path.join(data, "state", "heat-state.json"), "w") as target:
            target.write(text)
        runtime = os.path.join(self.temp, "runtime")
        os.makedirs(runtime, mode=0o700)
        return {
            "HOME": home,
            "VORLIX_HOME": data,
            "XDG_CONFIG_HOME": config,
            "XDG_DATA_HOME": os.path.join(self.temp, "share"),
            "XDG_CACHE_HOME": os.path.join(self.temp, "cache"),
            "XDG_RUNTIME_DIR": runtime,
        }

    def start_app(self):
        env = self.x_env()
        env.update(self.prepare_homes())
        env["QT_QPA_PLATFORM"] = "xcb"
        # No session bus: Qt then uses the XEmbed tray that trayer hosts.
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        env["LANG"] = "C.UTF-8"
        self.app_env = env
        self.app = subprocess.Popen([self.args.app], env=env, stdout=open(self.app_log, "w"),
                                    stderr=subprocess.STDOUT)
        log(f"vorlix-menubar pid {self.app.pid}")

    def app_output(self):
        with open(self.app_log, errors="replace") as source:
            return source.read()

    def require_app_running(self):
        if self.app.poll() is not None:
            raise Failure(f"vorlix-menubar ended early with status {self.app.returncode}:\n"
                          + self.app_output())

    # --- windows ----------------------------------------------------------------------------

    TREE_LINE = re.compile(
        r'^\s*(0x[0-9a-f]+) (?:"(?P<name>[^"]*)"|\(has no name\)):\s*'
        r'(?:\("(?P<instance>[^"]*)" "(?P<cls>[^"]*)"\))?\s*(\(\))?\s*'
        r'(?P<w>\d+)x(?P<h>\d+)\+-?\d+\+-?\d+\s+\+(?P<x>-?\d+)\+(?P<y>-?\d+)')

    def tree(self, root="-root"):
        args = ["xwininfo", "-tree"] + (["-root"] if root == "-root" else ["-id", root])
        out = subprocess.run(args, env=self.x_env(), capture_output=True, text=True).stdout
        return windows_in(out, self.TREE_LINE)

    def viewable(self, window_id):
        out = subprocess.run(["xwininfo", "-id", window_id], env=self.x_env(),
                             capture_output=True, text=True).stdout
        return "Map State: IsViewable" in out

    def trayer_panel(self):
        for window in self.tree():
            if window["name"] == "panel" and window["instance"] == "panel":
                return window
        return None

    def embedded_icon(self):
        """The app's window inside trayer's panel, once it is mapped there."""
        panel = self.trayer_panel()
        if panel is None:
            return None
        for window in self.tree(panel["id"]):
            if window["instance"] == APP_CLASS and window["w"] > 0 and self.viewable(window["id"]):
                return window
        return None

    def visible_panels(self):
        """The app's viewable top-level windows of the panel's width."""
        return [w for w in self.tree() if w["instance"] == APP_CLASS and w["w"] == PANEL_WIDTH
                and self.viewable(w["id"])]

    def grab(self, x, y, w, h, name):
        """Pixels of a screen area as rows of (r, g, b); also saved as PNG in the artifacts."""
        area = f"{w}x{h}+{x}+{y}"
        ppm = subprocess.run(["import", "-window", "root", "-crop", area, "-depth", "8", "ppm:-"],
                             env=self.x_env(), capture_output=True).stdout
        subprocess.run(["import", "-window", "root", "-crop", area,
                        os.path.join(self.artifacts, name)], env=self.x_env(),
                       capture_output=True)
        return parse_ppm(ppm)

    # --- processes --------------------------------------------------------------------------

    def children_of(self, pid):
        found = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as source:
                    stat = source.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == pid:
                found.add((int(entry), fields[19]))  # pid and start time, against pid reuse
        return found

    def alive(self, pid_and_start):
        pid, start = pid_and_start
        try:
            with open(f"/proc/{pid}/stat") as source:
                stat = source.read()
        except OSError:
            return False
        fields = stat[stat.rindex(")") + 2:].split()
        return fields[19] == start and fields[0] != "Z"

    def terminate_app_and_check(self):
        self.require_app_running()
        # Children of the app are short-lived (pgrep, which); sample for a while so any that
        # linger are seen.
        seen = set()
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            seen |= self.children_of(self.app.pid)
            time.sleep(0.02)
        seen |= self.children_of(self.app.pid)
        self.app.send_signal(signal.SIGTERM)
        try:
            status = self.app.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure("vorlix-menubar did not end within the deadline after SIGTERM")
        if status != 0:
            raise Failure(f"vorlix-menubar ended with status {status} after SIGTERM:\n"
                          + self.app_output())
        left = [p for p in seen if self.alive(p)]
        if left:
            raise Failure(f"children of vorlix-menubar still running after it ended: {left}")
        # Anything the app started and orphaned is re-parented to this script (a subreaper).
        ours = {self.xvfb.pid, self.trayer.pid if self.trayer else -1}
        orphans = [p for p in self.children_of(os.getpid())
                   if p[0] not in ours and self.alive(p) and not self.is_helper(p[0])]
        if orphans:
            raise Failure(f"processes left behind by vorlix-menubar: {orphans}")
        log(f"SIGTERM: status 0; {len(seen)} short-lived children seen, none left")

    def is_helper(self, pid):
        """Tools this script runs itself (xwininfo, import) are not the app's leftovers."""
        try:
            with open(f"/proc/{pid}/comm") as source:
                return source.read().strip() in {"xwininfo", "import", "xdotool", "xdpyinfo"}
        except OSError:
            return True

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.x_env(), check=True)

    def close(self):
        if os.path.exists(self.app_log) and self.artifacts != self.temp:
            shutil.copy(self.app_log, os.path.join(self.artifacts, "app.log"))
        for process in (self.app, self.trayer, self.xvfb):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        if not self.args.keep:
            shutil.rmtree(self.temp, ignore_errors=True)


def parse_ppm(data):
    """Rows of (r, g, b) from a binary PPM (P6, maxval 255)."""
    tokens = []
    position = 0
    while len(tokens) < 4:
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":
            position = data.index(b"\n", position) + 1
            continue
        start = position
        while not data[position:position + 1].isspace():
            position += 1
        tokens.append(data[start:position])
    position += 1
    if tokens[0] != b"P6" or tokens[3] != b"255":
        raise Failure(f"unexpected screenshot format {tokens}")
    width, height = int(tokens[1]), int(tokens[2])
    pixels = data[position:position + width * height * 3]
    return [[tuple(pixels[(row * width + col) * 3:(row * width + col) * 3 + 3])
             for col in range(width)] for row in range(height)]


def near(pixel, colour):
    return all(abs(a - b) <= TOLERANCE for a, b in zip(pixel, colour))


def amber_count(rows):
    return sum(1 for row in rows for pixel in row if near(pixel, AMBER))


def check_icon_tint(session):
    """Polls the embedded icon, wherever trayer has put it by now, until it shows the tint."""
    seen = []

    def tinted():
        icon = session.embedded_icon()
        if icon is None:
            return None
        rows = session.grab(icon["x"], icon["y"], icon["w"], icon["h"], "tray-icon.png")
        seen.append((icon, amber_count(rows)))
        # The filled square covers well over a quarter of the icon; the glyph is cut out.
        return icon if seen[-1][1] >= icon["w"] * icon["h"] // 4 else None

    try:
        icon = poll("the tray icon to show the amber tint", tinted)
    except Failure:
        if seen:
            last, count = seen[-1]
            log(f"last look: {count} amber pixels in {last['w']}x{last['h']} at "
                f"+{last['x']}+{last['y']}")
        raise
    log(f"tray icon {icon['w']}x{icon['h']} at +{icon['x']}+{icon['y']}: "
        f"{seen[-1][1]} of {icon['w'] * icon['h']} pixels amber")
    return icon


def settled_icon(session, seconds=0.5):
    """The icon once trayer has stopped moving it: the same place for `seconds`. trayer moves
    and resizes its panel while it docks an icon, and a click during that lands nowhere."""
    def place(icon):
        return None if icon is None else (icon["id"], icon["x"], icon["y"], icon["w"], icon["h"])

    def settled():
        icon = session.embedded_icon()
        if icon is None:
            return None
        start = place(icon)
        return icon if holds_for(lambda: place(session.embedded_icon()) == start, seconds) else None

    return poll("the tray icon to stay in one place", settled)


def click_icon(session):
    """A left click in the middle of the icon, where it is once it has settled."""
    icon = settled_icon(session)
    session.xdotool("mousemove", str(icon["x"] + icon["w"] // 2),
                    str(icon["y"] + icon["h"] // 2))
    session.xdotool("click", "1")


def scenario_tray(session):
    session.start_xvfb()
    session.start_trayer()
    session.start_app()
    icon = poll("the tray icon to be embedded in trayer", lambda: (
        session.require_app_running(), session.embedded_icon())[1])
    log(f"icon window {icon['id']} embedded in trayer's panel")
    # trayer may still move the icon while it sizes its panel: use where it is once painted.
    icon = check_icon_tint(session)
    if NO_TRAY_WORDS in session.app_output():
        raise Failure("the app said there is no tray although trayer was running")

    click_icon(session)
    panel = poll("a visible panel of width 380", lambda: session.visible_panels())[0]
    icon_bottom = icon["y"] + icon["h"]
    log(f"panel {panel['w']}x{panel['h']} at +{panel['x']}+{panel['y']}")
    if not 0 <= panel["y"] - icon_bottom <= 16:
        raise Failure(f"panel top {panel['y']} is not just under the icon (bottom {icon_bottom})")
    if not panel["x"] <= icon["x"] + icon["w"] // 2 <= panel["x"] + panel["w"]:
        raise Failure("panel is not under the icon horizontally")
    if panel["x"] + panel["w"] > 1280 or panel["y"] + panel["h"] > 800:
        raise Failure("panel leaves the screen")
    session.grab(panel["x"], panel["y"], panel["w"], panel["h"], "panel.png")

    session.xdotool("key", "Escape")
    poll("Escape to close the panel", lambda: not session.visible_panels())
    log("Escape closed the panel")

    # Focus going to another program closes the panel as it closes a menu (GNOME Shell's own
    # surfaces take the focus without the popup's grab seeing the press).
    click_icon(session)
    poll("the panel to open before the focus moves", lambda: session.visible_panels())
    session.xdotool("windowfocus", "--sync", session.trayer_panel()["id"])
    poll("the focus moving to trayer to close the panel", lambda: not session.visible_panels())
    log("focus moving to another program closed the panel")

    click_icon(session)
    poll("the panel to open again", lambda: session.visible_panels())
    click_icon(session)
    poll("a second click on the icon to close the panel", lambda: not session.visible_panels())
    # The click that closed the popup must not open it again a moment later.
    if not holds_for(lambda: not session.visible_panels(), 1.0):
        raise Failure("the panel reopened after the click that closed it")
    log("a second click on the icon closed the panel and it stayed closed")

    session.terminate_app_and_check()


def scenario_late_tray(session):
    session.start_xvfb()
    session.start_app()
    window = poll("the panel shown as a window without a tray", lambda: (
        session.require_app_running(), session.visible_panels())[1])[0]
    if window["name"] != "Vorlix":
        raise Failure(f"the window is titled {window['name']!r}, not 'Vorlix'")
    poll("the no-tray notice on standard error", lambda: NO_TRAY_WORDS in session.app_output())
    log("no tray: the panel is a window titled Vorlix and the user was told")

    session.start_trayer()
    icon = poll("the tray icon once trayer runs", lambda: (
        session.require_app_running(), session.embedded_icon())[1])
    poll("the window to go once the app is in the tray", lambda: not session.visible_panels())
    icon = check_icon_tint(session)
    said = session.app_output().count(NO_TRAY_WORDS)
    if said != 1:
        raise Failure(f"the no-tray notice was given {said} times, not once")
    click_icon(session)
    poll("a click on the icon to open the popup panel", lambda: session.visible_panels())
    log("moved into the tray: icon embedded, window gone, click opens the panel")
    session.terminate_app_and_check()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--scenario", choices=["tray", "late-tray"], default="tray")
    parser.add_argument("--artifacts", help="where to keep the screenshots")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()

    # Orphans of the app become this script's children, so the leftover check can see them.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    session = Session(args)
    try:
        {"tray": scenario_tray, "late-tray": scenario_late_tray}[args.scenario](session)
    except Skip as reason:
        print(f"SKIP: {reason}", flush=True)
        return SKIP
    except Failure as error:
        log(f"FAIL: {error}")
        if session.app is not None:
            print("--- vorlix-menubar output ---\n" + session.app_output(), flush=True)
        return 1
    finally:
        session.close()
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
