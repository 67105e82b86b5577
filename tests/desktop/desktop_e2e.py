#!/usr/bin/env python3
"""Runs the real vorlix-menubar inside real desktop panels, as a throw-away unprivileged user,
on an X server of its own, and uses it the way a user does: screenshots and xdotool clicks.

Hosts (--host):
  xfce-systray    xfce4-panel 4.18 with its own notification area (StatusNotifierItem host)
  xfce-sntray     xfce4-panel with xfce4-sntray-plugin
  xfce-indicator  xfce4-panel with xfce4-indicator-plugin and ayatana-indicator-application
  sway-waybar     sway (wlroots X11 backend inside Xvfb, Xwayland for the app) with waybar's tray
  lxqt            lxqt-panel with its status notifier plugin
  gnome           GNOME Shell 43 (X11 compositor on Xvfb, private system bus) with the
                  AppIndicator extension
  gnome-nested    the same Shell as a nested Wayland compositor, the app on its Xwayland
  waybar-snippet  not a tray: the waybar module documented in docs/status-bar.md, fed by
                  vorlix-bar

For each host: the icon shows in the fixture's amber tint, the label shows where the host
draws labels, the host's usual click opens the panel just under the icon, Escape and a click
elsewhere close it, the menu's "Open Vorlix" opens it under the icon too, a second start keeps
one item (and opens the first one's panel), the item comes back after the panel restarts, and
the menu's Quit ends the app with status 0.

Exit status 0 = passed, 77 = skipped (the host's packages are missing, or the display cannot
start), anything else = failed.
"""

import argparse
import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import tray_e2e as shared  # noqa: E402  (the trayer suite's helpers: polling, PPM, X11 tree)

from tray_e2e import Failure, Skip, holds_for, parse_ppm, poll  # noqa: E402

SKIP = 77
DEADLINE = 20.0
AMBER = shared.AMBER
PANEL_WIDTH = shared.PANEL_WIDTH
APP_CLASS = shared.APP_CLASS
SCREEN = (1280, 800)
# How far the panel's top edge may be from the icon's bottom edge: the panel is placed under
# the item's host-given geometry, which includes the host's padding around the drawn icon.
PLACEMENT_SLACK = 16
WATCHER = "org.kde.StatusNotifierWatcher"
STARTED = time.monotonic()
PR_SET_CHILD_SUBREAPER = 36


def log(message):
    print(f"[desktop {time.monotonic() - STARTED:6.2f}s] {message}", flush=True)


# --- the hosts ----------------------------------------------------------------------------------

XFCE_PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="@PLUGIN@"/>
  </property>
</channel>
"""

SWAY_CONFIG = """output * bg #303030 solid_color
default_border none
xwayland force
"""

WAYBAR_CONFIG = """{
    "layer": "top", "position": "top", "height": 28,
    "modules-right": ["tray"],
    "tray": {"icon-size": 22, "spacing": 4}
}
"""

LXQT_PANEL_CONF = """[General]
__userfile__=true
panels=panel1

[panel1]
alignment=0
desktop=0
height=28
iconSize=22
lineCount=1
position=Top
plugins=spacer, statusnotifier
width=100
width-percent=true

[spacer]
type=spacer
expandable=true

[statusnotifier]
type=statusnotifier
"""


class Host:
    """What differs between desktops: how to start the panel, and how a user opens things."""

    def __init__(self, name, packages, activate_button, menu_button, shows_label, start):
        self.name = name
        self.packages = packages
        # The button that opens the app's own panel on this desktop: the left click
        # (Activate), or the middle click where the left one opens the menu.
        self.activate_button = activate_button
        self.menu_button = menu_button
        self.shows_label = shows_label
        self.start = start


def start_xfce(plugin):
    def start(session):
        channel = os.path.join(session.config, "xfce4", "xfconf", "xfce-perchannel-xml")
        session.write(os.path.join(channel, "xfce4-panel.xml"),
                      XFCE_PANEL_XML.replace("@PLUGIN@", plugin))
        if plugin == "indicator":
            # The indicator plugin shows what ayatana-indicator-application collects; that
            # service is also the StatusNotifierWatcher the item registers with.
            session.spawn("indicator-service",
                          ["/usr/libexec/ayatana-indicator-application/"
                           "ayatana-indicator-application-service"])
            session.wait_for_watcher()
        return session.spawn("panel", ["xfce4-panel", "--disable-wm-check"])
    return start


def start_sway(session):
    session.write(os.path.join(session.config, "sway", "config"), SWAY_CONFIG)
    session.write(os.path.join(session.config, "waybar", "config"), WAYBAR_CONFIG)
    # wlroots' X11 backend draws the compositor's output as a window on our Xvfb, so
    # screenshots and xdotool clicks work as on the other hosts; the app runs on Xwayland.
    session.compositor = session.spawn("sway", ["sway", "-d"], extra_env={
        "WLR_BACKENDS": "x11", "WLR_RENDERER": "pixman", "WLR_X11_OUTPUTS": "1",
        "WLR_NO_HARDWARE_CURSORS": "1", "XDG_SESSION_TYPE": "wayland"})
    session.wayland = poll("sway's Wayland socket", session.wayland_socket)
    # waybar is started here rather than by sway's bar block, so that the panel restart can
    # start it again: sway does not restart a bar that ended.
    return session.spawn("panel", ["waybar"], extra_env=session.wayland_env())


SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_gnome(session, nested=False):
    # A system bus of this run's own: the Shell asks it for logind, accounts and power, and
    # must not reach the machine's.
    config = os.path.join(session.temp, "system-bus.conf")
    session.write(config, SYSTEM_BUS_CONFIG.replace("@DIR@", session.runtime))
    read_end, write_end = os.pipe()
    session.system_bus = subprocess.Popen(
        ["dbus-daemon", f"--config-file={config}", "--nofork", f"--print-address={write_end}"],
        pass_fds=(write_end,), env=session.env(), stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(session.temp, "system-bus.log"), "w"), start_new_session=True,
        **session.as_user())
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        session.system_address = pipe.readline().strip()
    session.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = session.system_address
    settings = subprocess.run(
        ["gsettings", "set", "org.gnome.shell", "enabled-extensions",
         "['ubuntu-appindicators@ubuntu.com']"], env=session.env(), capture_output=True,
        text=True, **session.as_user())
    if settings.returncode != 0:
        raise Failure(f"gsettings could not enable the AppIndicator extension: {settings.stderr}")
    session.spawn("settings", ["gsettings", "set", "org.gnome.desktop.interface",
                               "enable-animations", "false"]).wait()
    if nested:
        # GNOME on Wayland as the issue saw it: the Shell nested in a window on our Xvfb, the
        # app on the Shell's own Xwayland.
        return session.spawn("panel", ["gnome-shell", "--nested", "--wayland", "--sm-disable"],
                             extra_env={"XDG_SESSION_TYPE": "wayland",
                                        "LIBGL_ALWAYS_SOFTWARE": "1",
                                        # Room for the whole panel under the top bar.
                                        "MUTTER_DEBUG_DUMMY_MODE_SPECS": "1024x768"})
    return session.spawn("panel", ["gnome-shell", "--x11", "--replace", "--sm-disable"],
                         extra_env={"XDG_SESSION_TYPE": "x11", "GNOME_SHELL_SESSION_MODE":
                                    "user", "LIBGL_ALWAYS_SOFTWARE": "1"})


def start_lxqt(session):
    session.write(os.path.join(session.config, "lxqt", "panel.conf"), LXQT_PANEL_CONF)
    return session.spawn("panel", ["lxqt-panel"], extra_env={"QT_QPA_PLATFORM": "xcb"})


# What each host sends, as seen on the bus: xfce's systray, waybar and lxqt-panel call Activate
# on a left click and open the menu on a right click; sntray calls SecondaryActivate on a middle
# click, the indicator plugin and GNOME's extension XAyatanaSecondaryActivate, and their left
# click opens the menu.
HOSTS = {
    "xfce-systray": Host("xfce-systray", ["xfce4-panel"], 1, 3, False, start_xfce("systray")),
    "xfce-sntray": Host("xfce-sntray", ["xfce4-panel", "xfce4-sntray-plugin"], 2, 1, False,
                        start_xfce("sntray")),
    "xfce-indicator": Host("xfce-indicator", ["xfce4-panel", "xfce4-indicator-plugin",
                                              "ayatana-indicator-application"],
                           2, 1, True, start_xfce("indicator")),
    "sway-waybar": Host("sway-waybar", ["sway", "waybar", "xwayland"], 1, 3, False, start_sway),
    "gnome": Host("gnome", ["gnome-shell", "gnome-shell-extension-appindicator"], 2, 1, True,
                  start_gnome),
    "gnome-nested": Host("gnome-nested", ["gnome-shell", "gnome-shell-extension-appindicator"],
                         2, 1, True, lambda session: start_gnome(session, nested=True)),
    "lxqt": Host("lxqt", ["lxqt-panel"], 1, 3, False, start_lxqt),
    # Not a tray host: the waybar configuration documented in docs/status-bar.md, taken from
    # the document as it stands, with vorlix-bar as its feed.
    "waybar-snippet": Host("waybar-snippet", ["sway", "waybar"], None, None, False, None),
}



def amber(pixel):
    """The fixture's amber, also as a host draws it dimmed (GNOME's top bar shows tray icons
    at a little less than full brightness): the same hue and saturation, not the same value.
    The other tints (blue, teal, clay, grey) differ in these ratios by far more."""
    r, g, b = pixel
    if r < 120:
        return False
    return abs(g / r - AMBER[1] / AMBER[0]) < 0.05 and abs(b / r - AMBER[2] / AMBER[0]) < 0.05


# Hosts that are the compositor themselves (no window manager of ours), and those whose app
# runs on the compositor's Xwayland.
COMPOSITORS = ("sway-waybar", "gnome", "gnome-nested")
WAYLAND_HOSTS = ("sway-waybar", "gnome-nested")


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True)
    return "install ok installed" in result.stdout


# --- the session --------------------------------------------------------------------------------

class Session:
    TREE_LINE = shared.Session.TREE_LINE

    def __init__(self, args, host):
        self.args = args
        self.host = host
        self.artifacts = args.artifacts
        os.makedirs(self.artifacts, exist_ok=True)
        for old in os.listdir(self.artifacts):
            if old.endswith(".png") or old.endswith(".log"):
                os.remove(os.path.join(self.artifacts, old))
        self.user = None
        self.uid = os.getuid()
        self.gid = os.getgid()
        self.temp = None
        self.display = None
        self.app_display = None
        self.processes = {}
        self.logs = {}
        self.app = None
        self.bus = None
        self.shot = 0
        self.extra_env = {}

    # --- the throw-away user --------------------------------------------------------------------

    def make_user(self):
        """A user of its own for this run; the app and the desktop never run as root."""
        if os.getuid() != 0:
            log("not root: running as the current (unprivileged) user")
        else:
            name = f"vorlix-desk-{os.getpid()}"
            subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", "/usr/sbin/nologin", name], check=True,
                           capture_output=True)
            self.user = name
            entry = pwd.getpwnam(name)
            self.uid, self.gid = entry.pw_uid, entry.pw_gid
            log(f"throw-away user {name} (uid {self.uid})")
        self.temp = tempfile.mkdtemp(prefix="vorlix-desk-")
        os.chmod(self.temp, 0o755)
        self.home = self.own_dir("home")
        self.config = self.own_dir("config")
        self.runtime = self.own_dir("runtime", 0o700)
        self.own_dir("share")
        self.own_dir("cache")
        self.reach_programs()

    def reach_programs(self):
        """The programs under test, linked (else copied) where the user can run them: a checkout
        in a folder the user cannot enter (root's clone under /root) would refuse it the build's
        own files. The checker beside the app goes along, as the app looks for it there."""
        programs = self.own_dir("programs")

        def reachable(path):
            target = os.path.join(programs, os.path.basename(path))
            try:
                os.link(path, target)
            except OSError:
                shutil.copy2(path, target)
            return target

        checker = os.path.join(os.path.dirname(self.args.app), "vorlix")
        self.args.app = reachable(self.args.app)
        if os.path.exists(checker):
            reachable(checker)
        if self.args.bar:
            self.args.bar = reachable(self.args.bar)

    def own_dir(self, name, mode=0o755):
        path = os.path.join(self.temp, name)
        os.makedirs(path, mode=mode)
        os.chown(path, self.uid, self.gid)
        return path

    def write(self, path, text):
        """Writes a file of the user's, creating (and handing over) the folders on the way."""
        parent = os.path.dirname(path)
        missing = []
        while not os.path.isdir(parent):
            missing.append(parent)
            parent = os.path.dirname(parent)
        for folder in reversed(missing):
            os.mkdir(folder)
            os.chown(folder, self.uid, self.gid)
        with open(path, "w") as target:
            target.write(text)
        os.chown(path, self.uid, self.gid)

    def env(self, extra=None):
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "DISPLAY": self.display,
            "HOME": self.home,
            "USER": self.user or pwd.getpwuid(self.uid).pw_name,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.temp, "share"),
            "XDG_CACHE_HOME": os.path.join(self.temp, "cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CURRENT_DESKTOP": {"lxqt": "LXQt", "sway-waybar": "sway", "gnome": "GNOME",
                                    "gnome-nested": "GNOME"}.get(self.host.name, "XFCE"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
        }
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        env.update(self.extra_env)
        if extra:
            env.update(extra)
        return env

    def spawn(self, name, argv, extra_env=None, env=None):
        """Starts a program as the test user, in a process group of its own."""
        log_path = os.path.join(self.temp, f"{name}.log")
        self.logs[name] = log_path
        kwargs = {}
        if self.user:
            kwargs = {"user": self.uid, "group": self.gid, "extra_groups": []}
        env = env or self.env(extra_env)
        if name == "panel":
            self.panel_env = env
        process = subprocess.Popen(argv, env=env, cwd=self.home,
                                   stdout=open(log_path, "a"), stderr=subprocess.STDOUT,
                                   start_new_session=True, **kwargs)
        self.processes[name] = process
        return process

    def output(self, name):
        try:
            with open(self.logs[name], errors="replace") as source:
                return source.read()
        except (KeyError, OSError):
            return ""

    # --- display and bus ------------------------------------------------------------------------

    def start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.temp, "xvfb.log"), "w"))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise Skip("Xvfb did not report a display")
        self.display = ":" + number
        self.app_display = self.display
        poll("the X server to answer", lambda: subprocess.run(
            ["xdpyinfo"], env={"DISPLAY": self.display}, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0)
        log(f"Xvfb on {self.display}")

    def start_bus(self):
        read_end, write_end = os.pipe()
        kwargs = {"user": self.uid, "group": self.gid, "extra_groups": []} if self.user else {}
        self.bus_daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
            pass_fds=(write_end,), env=self.env(), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.temp, "dbus.log"), "w"), start_new_session=True,
            **kwargs)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.bus = pipe.readline().strip()
        if not self.bus:
            raise Failure("the session bus did not report its address")
        log("private session bus up")

    def bus_call(self, *args):
        """gdbus as the test user on the private bus; its standard output, or None."""
        kwargs = self.as_user()
        result = subprocess.run(["gdbus", "call", "--session", *args], env=self.env(),
                                capture_output=True, text=True, timeout=10, **kwargs)
        return result.stdout if result.returncode == 0 else None

    def registered_items(self):
        out = self.bus_call("--dest", WATCHER, "--object-path", "/StatusNotifierWatcher",
                            "--method", "org.freedesktop.DBus.Properties.Get", WATCHER,
                            "RegisteredStatusNotifierItems")
        if out is None:
            return None
        return [part for part in out.split("'")[1::2] if part]

    def wait_for_watcher(self):
        poll("a StatusNotifierWatcher on the bus", lambda: self.registered_items() is not None)

    # --- the host -------------------------------------------------------------------------------

    def start_window_manager(self):
        """xfwm4, as in an XFCE session (LXQt sessions run it or openbox): the window manager
        is what turns the panel's reserved strip into the screen's work area, which is where
        an application learns that the top 28 pixels belong to the panel."""
        self.spawn("wm", ["xfwm4", "--compositor=off", "--sm-client-disable"])

        def managed():
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                 env={"DISPLAY": self.display}, capture_output=True,
                                 text=True).stdout
            return "window id" in out
        poll("xfwm4 to manage the screen", managed)

    def leave_overview(self):
        """GNOME starts in the overview, as after a login: Escape goes to the desktop."""
        time.sleep(1.5)
        self.xdotool("key", "Escape")
        time.sleep(1.0)

    def work_area(self):
        out = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], env={"DISPLAY": self.display},
                             capture_output=True, text=True).stdout
        numbers = [int(n) for n in out.split("=")[-1].replace(",", " ").split()
                   if n.isdigit()] if "=" in out else []
        return tuple(numbers[:4]) if len(numbers) >= 4 else None

    def start_host(self):
        if self.host.name not in COMPOSITORS:
            self.start_window_manager()
        self.panel = self.host.start(self)
        if self.host.name not in COMPOSITORS:
            # The panel's strut is in the work area before the app looks at the screen.
            poll("the panel's strip to leave the work area", lambda: (self.work_area() or
                                                                     (0, 0))[1] > 0)
            log(f"work area {self.work_area()}")
        if self.host.name in WAYLAND_HOSTS:
            # The app goes on the compositor's Xwayland, as an X11 client of it.
            self.wayland = poll("the compositor's Wayland socket", self.wayland_socket)
            self.app_display = poll("the compositor's Xwayland display", self.xwayland_display)
            log(f"{self.host.name} on {self.wayland}, Xwayland on {self.app_display}")
        self.wait_for_watcher()
        if self.host.name.startswith("gnome"):
            self.leave_overview()
        if self.host.name != "lxqt":
            # lxqt-panel with no icon theme draws an empty black strip: its icon shows it.
            poll("the panel to be drawn", lambda: self.panel_strip_drawn())
        log(f"{self.host.name}: panel up and a StatusNotifierWatcher on the bus")

    def wayland_socket(self):
        names = [n for n in os.listdir(self.runtime)
                 if n.startswith("wayland-") and not n.endswith(".lock")]
        return names[0] if names else None

    def wayland_env(self):
        return {"WAYLAND_DISPLAY": self.wayland, "XDG_SESSION_TYPE": "wayland"}

    def xwayland_display(self):
        for pid in self.user_pids():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as source:
                    argv = source.read().split(b"\0")
            except OSError:
                continue
            if argv and os.path.basename(argv[0]) == b"Xwayland" and len(argv) > 1:
                # Mutter's Xwayland lets in the clients with its cookie only.
                if b"-auth" in argv:
                    self.extra_env["XAUTHORITY"] = argv[argv.index(b"-auth") + 1].decode()
                return argv[1].decode()
        return None

    def panel_strip_drawn(self):
        rows = self.grab(0, 0, SCREEN[0], 40)
        # Anything drawn at all: an X server's fresh root is black, Xvfb's default.
        return any(pixel != (0, 0, 0) for row in rows for pixel in row[::7])

    def restart_host(self):
        """Ends the panel process and starts it again, as a crash or an update does."""
        argv, env = self.panel.args, self.panel_env
        self.kill_group(self.panel)
        self.panel = self.spawn("panel", argv, env=env)
        self.wait_for_watcher()
        if self.host.name == "gnome":
            self.leave_overview()

    # --- the app --------------------------------------------------------------------------------

    def prepare_app_data(self):
        units = os.path.join(self.config, "systemd", "user")
        for name in ("app.vorlix.checker.service", "app.vorlix.checker.timer"):
            with open(os.path.join(self.args.fixtures, name)) as source:
                self.write(os.path.join(units, name), source.read())
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        with open(os.path.join(self.args.fixtures, "heat-state.json")) as source:
            text = source.read().replace("@NOW@", now)
        self.data = os.path.join(self.temp, "data")
        self.write(os.path.join(self.data, "state", "heat-state.json"), text)

    def app_env(self):
        env = self.env({"VORLIX_HOME": self.data, "DISPLAY": self.app_display})
        if self.host.name in WAYLAND_HOSTS:
            # A Wayland session as the user has it: the app itself picks X11 when it can.
            env.update(self.wayland_env())
        return env

    def start_app(self, name="app"):
        process = self.spawn(name, [self.args.app], env=self.app_env())
        log(f"vorlix-menubar ({name}) pid {process.pid}")
        return process

    def require_app_running(self):
        app = self.processes["app"]
        if app.poll() is not None:
            raise Failure(f"vorlix-menubar ended early with status {app.returncode}:\n"
                          + self.output("app"))

    # --- what is on screen ----------------------------------------------------------------------

    def grab(self, x, y, w, h, name=None):
        area = f"{w}x{h}+{x}+{y}"
        ppm = subprocess.run(["import", "-window", "root", "-crop", area, "-depth", "8", "ppm:-"],
                             env={"DISPLAY": self.display}, capture_output=True).stdout
        if not ppm:
            return []
        rows = parse_ppm(ppm)
        if name:
            self.save(name, area)
        return rows

    def save(self, name, area=None):
        self.shot += 1
        path = os.path.join(self.artifacts, f"{self.shot:02d}-{name}.png")
        args = ["import", "-window", "root"] + (["-crop", area] if area else []) + [path]
        subprocess.run(args, env={"DISPLAY": self.display}, capture_output=True)

    def amber_blobs(self, strip_height=40, loose=False):
        """Boxes of amber pixels in the panel strip: the tinted icons, one box per icon (with
        `loose`, any amber marks: text drawn in the tint's colour)."""
        rows = self.grab(0, 0, SCREEN[0], strip_height)
        columns = sorted({x for row in rows for x, pixel in enumerate(row) if amber(pixel)})
        blobs = []
        for x in columns:
            if blobs and x - blobs[-1][1] <= 3:
                blobs[-1][1] = x
            else:
                blobs.append([x, x])
        result = []
        for left, right in blobs:
            ys = [y for y, row in enumerate(rows) for x in range(left, right + 1)
                  if amber(row[x])]
            count = len(ys)
            result.append({"x": left, "w": right - left + 1, "y": min(ys),
                           "h": max(ys) - min(ys) + 1, "amber": count})
        if loose:
            return result
        # An icon, not a stray pixel of a border: the filled square covers most of its box.
        return [b for b in result if b["w"] >= 8 and b["h"] >= 8
                and b["amber"] >= b["w"] * b["h"] // 4]

    def icon(self):
        blobs = self.amber_blobs()
        return blobs[0] if len(blobs) == 1 else None

    def settled_icon(self):
        # The pointer away from the panel: hosts highlight the item under it, which changes
        # its colours.
        self.xdotool("mousemove", str(SCREEN[0] // 2), str(SCREEN[1] // 2))

        def place(icon):
            return icon and (icon["x"], icon["y"], icon["w"], icon["h"])

        def settled():
            first = place(self.icon())
            return self.icon() if first and holds_for(lambda: place(self.icon()) == first,
                                                      0.4) else None
        return poll("the amber icon to stay in one place on the panel", settled)

    def as_user(self):
        """Keyword arguments that run a tool as the test user: sway's Xwayland lets only the
        compositor's user in, and the bus policy only the bus's user."""
        return {"user": self.uid, "group": self.gid, "extra_groups": []} if self.user else {}

    def app_x_env(self):
        env = {"DISPLAY": self.app_display}
        if "XAUTHORITY" in self.extra_env:
            env["XAUTHORITY"] = self.extra_env["XAUTHORITY"]
        return env

    def tree(self):
        out = subprocess.run(["xwininfo", "-tree", "-root"], env=self.app_x_env(),
                             capture_output=True, text=True, **self.as_user()).stdout
        return shared.windows_in(out, self.TREE_LINE)

    def viewable(self, window_id):
        out = subprocess.run(["xwininfo", "-id", window_id], env=self.app_x_env(),
                             capture_output=True, text=True, **self.as_user()).stdout
        return "Map State: IsViewable" in out

    def visible_panels(self):
        return [w for w in self.tree() if w["instance"] == APP_CLASS and w["w"] == PANEL_WIDTH
                and self.viewable(w["id"])]

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env={"DISPLAY": self.display}, check=True)

    def click(self, x, y, button):
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.1)
        self.xdotool("click", str(button))

    def click_icon(self, button):
        icon = self.settled_icon()
        self.click(icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2, button)
        return icon

    def keys(self, *names):
        for name in names:
            self.xdotool("key", name)
            time.sleep(0.15)

    def recover(self):
        """Back to a closed panel and no menu after a failed step."""
        self.keys("Escape", "Escape")
        if self.visible_panels():
            self.click(SCREEN[0] // 3, SCREEN[1] // 2 + 100, 1)
        time.sleep(0.5)

    # --- the end --------------------------------------------------------------------------------

    def user_pids(self):
        if self.user is None:
            return [p.pid for p in self.processes.values() if p.poll() is None]
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.stat(f"/proc/{entry}").st_uid == self.uid:
                        pids.append(int(entry))
                except OSError:
                    pass
        return pids

    def kill_group(self, process):
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()

    def close(self):
        for name, path in self.logs.items():
            if os.path.exists(path):
                shutil.copy(path, os.path.join(self.artifacts, f"{name}.log"))
        for process in list(self.processes.values()):
            try:
                self.kill_group(process)
            except ProcessLookupError:
                pass
        for daemon in (getattr(self, "bus_daemon", None), getattr(self, "system_bus", None)):
            if daemon:
                self.kill_group(daemon)
        # What the desktop's services started on their own (activated by the bus) runs as
        # the throw-away user: end each of those processes by id before the user goes.
        if self.user:
            for _ in range(3):
                pids = self.user_pids()
                if not pids:
                    break
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.2)
        if getattr(self, "xvfb", None):
            self.xvfb.kill()
            self.xvfb.wait()
        if self.temp:
            shutil.rmtree(self.temp, ignore_errors=True)
        if self.user:
            subprocess.run(["userdel", self.user], capture_output=True)


# --- the checks ---------------------------------------------------------------------------------

def check_tint(session, shot):
    session.xdotool("mousemove", str(SCREEN[0] // 2), str(SCREEN[1] // 2))

    def one_icon():
        session.require_app_running()
        return session.icon()
    icon = poll("one icon in the amber tint on the panel", one_icon)
    icon = session.settled_icon()
    session.grab(0, 0, SCREEN[0], 40, shot)
    log(f"amber icon {icon['w']}x{icon['h']} at +{icon['x']}+{icon['y']} "
        f"({icon['amber']} amber pixels)")
    return icon


# The most room a host leaves between the icon and its label's first letter.
LABEL_GAP_MAX = 16


def check_label(session, icon):
    """Words drawn just right of the icon: light pixels in a run wider than any icon."""
    rows = session.grab(icon["x"] + icon["w"], 0, min(300, SCREEN[0] - icon["x"] - icon["w"]), 40)
    background = rows[icon["y"] + icon["h"] // 2][-1] if rows else (0, 0, 0)
    ink = sorted({x for row in rows for x, pixel in enumerate(row)
                  if sum(abs(a - b) for a, b in zip(pixel, background)) > 180})
    span = (ink[-1] - ink[0]) if ink else 0
    # Where the label's first letter is: the first ink in the icon's own rows (below the panel
    # lies the screen's black) after the icon's edge, whose shading can reach into the first
    # columns.
    beside = sorted({x for row in rows[icon["y"]:icon["y"] + icon["h"]]
                     for x, pixel in enumerate(row)
                     if sum(abs(a - b) for a, b in zip(pixel, background)) > 180})
    edge = 0
    while edge < len(beside) and beside[edge] == edge:
        edge += 1
    first = beside[edge] if edge < len(beside) else 0
    if session.host.shows_label:
        if span < 40:
            raise Failure(f"no label beside the icon: ink spans {span} px")
        # A host that reserves room for a longer text than the label shows centres the label in
        # it, far from the icon.
        if first > LABEL_GAP_MAX:
            raise Failure(f"the label starts {first} px right of the icon (at most "
                          f"{LABEL_GAP_MAX} px)")
        log(f"label beside the icon: ink over {span} px, {first} px from the icon")
    else:
        log(f"this host draws no labels (ink beside the icon spans {span} px)")


def check_panel_under(session, icon, how):
    def panel():
        session.require_app_running()
        found = session.visible_panels()
        return found[0] if found else None
    window = poll(f"the panel to open ({how})", panel)
    time.sleep(0.3)
    window = session.visible_panels()[0]
    session.save(f"panel-{how}")
    icon_bottom = icon["y"] + icon["h"]
    centre = icon["x"] + icon["w"] // 2
    log(f"{how}: panel {window['w']}x{window['h']} at +{window['x']}+{window['y']}; icon "
        f"bottom {icon_bottom}, centre x {centre}")
    if not 0 <= window["y"] - icon_bottom <= PLACEMENT_SLACK:
        raise Failure(f"{how}: panel top {window['y']} is not just under the icon "
                      f"(icon bottom {icon_bottom})")
    if not window["x"] - PLACEMENT_SLACK <= centre <= window["x"] + window["w"] + PLACEMENT_SLACK:
        raise Failure(f"{how}: panel x {window['x']}..{window['x'] + window['w']} is not under "
                      f"the icon (centre {centre})")
    return window


def wait_closed(session, how):
    # A popup closes at once: waiting long would only slow down a failing run.
    poll(f"{how} to close the panel", lambda: not session.visible_panels(), deadline=5)
    if not holds_for(lambda: not session.visible_panels(), 0.7):
        raise Failure(f"the panel came back after {how}")
    log(f"{how} closed the panel")


def open_menu(session):
    """Opens the host's menu for the item and returns the screen rows of its entries' words,
    top to bottom. The menu is the host's own widget (GTK or Qt, on X11 or Wayland), so it is
    found on screen: the area that changed under the icon, and the lines of text inside it."""
    icon = session.settled_icon()
    left = max(0, icon["x"] - 400)
    area = (left, 0, min(SCREEN[0], icon["x"] + 420) - left, 300)
    before = session.grab(*area)
    session.click_icon(session.host.menu_button)

    # The icon and the host's panel strip change too (a pressed button, a highlighted label):
    # the menu is what changed below them.
    below = icon["y"] + icon["h"] + 4

    def menu_box():
        after = session.grab(*area)
        changed = [(x, y) for y, (a, b) in enumerate(zip(before, after)) if y > below
                   for x, (p, q) in enumerate(zip(a, b)) if p != q]
        if len(changed) < 3000:
            return None
        xs, ys = [c[0] for c in changed], [c[1] for c in changed]
        return after, (min(xs), min(ys), max(xs), max(ys))
    rows, (x0, y0, x1, y1) = poll(
        f"the host's menu to show after a click with button {session.host.menu_button}",
        menu_box)
    # The pointer off the menu: sway draws it into the picture, and a hovered entry is drawn
    # highlighted.
    session.xdotool("mousemove", "5", str(SCREEN[1] // 2))
    time.sleep(0.3)
    rows = session.grab(*area)
    session.save("menu")
    # The menu's background is its most common colour; text is what differs from it a lot.
    # Separators are a pixel or two high and are not lines of text.
    counts = {}
    for row in rows[y0:y1 + 1]:
        for pixel in row[x0:x1 + 1]:
            counts[pixel] = counts.get(pixel, 0) + 1
    background = max(counts, key=counts.get)
    # The menu's own columns: those mostly of its background (what changed beside it, such as
    # a compositor's redrawn strip, is not).
    inside = [x for x in range(x0, x1 + 1)
              if sum(1 for y in range(y0, y1 + 1) if rows[y][x] == background)
              >= (y1 - y0 + 1) // 2]
    x0, x1 = inside[0], inside[-1]
    def text_part(y):
        return rows[y][x0 + 4:x1 - 3]
    inked = [y for y in range(y0, y1 + 1)
             if sum(1 for p in text_part(y)
                    if sum(abs(a - b) for a, b in zip(p, background)) > 150) >= 3
             and sum(1 for p in text_part(y)
                     if sum(abs(a - b) for a, b in zip(p, background)) > 60) < (x1 - x0) * 0.8]
    lines = []
    for y in inked:
        if lines and y - lines[-1][1] <= 2:
            lines[-1][1] = y
        else:
            lines.append([y, y])
    lines = [(top + bottom) // 2 for top, bottom in lines if bottom - top >= 4]
    log(f"menu {x1 - x0 + 1}x{y1 - y0 + 1} at +{left + x0}+{y0}: lines of text at y {lines}")
    # The status line, "Open Vorlix", Quit.
    if len(lines) != 3:
        raise Failure(f"the menu shows {len(lines)} lines of text, not the status line, "
                      "Open Vorlix and Quit")
    return [(left + (x0 + x1) // 2, y) for y in lines]


def choose(session, entry, name):
    """Clicks a menu entry, as a user does (keyboard navigation of a tray menu differs from
    host to host, and waybar's menu takes no keys at all)."""
    x, y = entry
    session.click(x, y, 1)
    log(f"clicked {name} in the menu at +{x}+{y}")


def usual_click_and_escape(session, icon):
    session.click_icon(session.host.activate_button)
    check_panel_under(session, icon, f"click-{session.host.activate_button}")
    session.keys("Escape")
    wait_closed(session, "Escape")


def click_elsewhere(session, icon):
    session.click_icon(session.host.activate_button)
    check_panel_under(session, icon, f"click-{session.host.activate_button}-again")
    session.click(SCREEN[0] // 3, SCREEN[1] // 2 + 100, 1)
    wait_closed(session, "a click elsewhere")


def menu_open_entry(session, icon):
    entries = open_menu(session)
    choose(session, entries[1], "Open Vorlix")
    check_panel_under(session, icon, "menu-open")
    session.keys("Escape")
    wait_closed(session, "Escape after the menu")


def second_start(session, icon):
    second = session.start_app("second")
    try:
        status = second.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        status = None
    finally:
        time.sleep(0.5)
        items = session.registered_items() or []
        blobs = session.amber_blobs()
        session.save("second-start")
    if status is None:
        session.kill_group(second)
        raise Failure(f"a second start kept running ({len(items)} registered items, "
                      f"{len(blobs)} icons on the panel)")
    if status != 0:
        raise Failure(f"a second start ended with status {status}:\n" + session.output("second"))
    if len(items) != 1 or len(blobs) != 1:
        raise Failure(f"after a second start: {len(items)} registered items {items}, "
                      f"{len(blobs)} icons on the panel")
    check_panel_under(session, icon, "second-start")
    session.keys("Escape")
    wait_closed(session, "Escape after the second start")
    log("second start: exit 0, one item, the first one's panel opened")


def panel_restart(session, icon):
    if session.host.name == "gnome-nested":
        # On Wayland the Shell is the display server: it cannot restart under a running session
        # (the X11 Shell test covers the restart).
        log("panel restart: not possible for a Wayland Shell; left out")
        return
    session.restart_host()
    poll("the item to be registered again after the panel restart",
         lambda: len(session.registered_items() or []) == 1)
    icon = check_tint(session, "after-panel-restart")
    session.click_icon(session.host.activate_button)
    check_panel_under(session, icon, "after-restart")
    session.keys("Escape")
    wait_closed(session, "Escape after the panel restart")


def menu_quit(session, icon):
    entries = open_menu(session)
    choose(session, entries[2], "Quit")
    app = session.processes["app"]
    try:
        status = app.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        raise Failure("the menu's Quit did not end vorlix-menubar")
    if status != 0:
        raise Failure(f"vorlix-menubar ended with status {status} after Quit")
    poll("the icon to leave the panel after Quit", lambda: not session.amber_blobs())
    log("Quit from the menu: status 0, the icon left the panel")


STEPS = [usual_click_and_escape, click_elsewhere, menu_open_entry, second_start, panel_restart,
         menu_quit]


def fenced_blocks(markdown, language):
    """The fenced code blocks of one language in a Markdown text, in order."""
    blocks, current = [], None
    for line in markdown.splitlines():
        if current is None and line.strip() == "```" + language:
            current = []
        elif current is not None and line.strip() == "```":
            blocks.append("\n".join(current))
            current = None
        elif current is not None:
            current.append(line)
    return blocks


def documented_waybar_config(doc_path):
    """The module snippet and the style sheet of the document, as a user copies them: the
    snippet is the members of waybar's top-level object, the style sheet is taken whole."""
    with open(doc_path) as source:
        text = source.read()
    snippets, styles = fenced_blocks(text, "jsonc"), fenced_blocks(text, "css")
    if len(snippets) != 1 or len(styles) != 1:
        raise Failure(f"{doc_path}: expected one jsonc and one css block, found "
                      f"{len(snippets)} and {len(styles)}")
    config = ('{\n"layer": "top", "position": "top", "height": 28,\n'
              + snippets[0].strip().rstrip(",") + "\n}\n")
    return config, styles[0]


def run_waybar_snippet(session):
    """waybar with the documented module: the words in the class's colour, an icon by alt,
    and no complaint from waybar about the format."""
    session.make_user()
    session.start_xvfb()
    session.start_bus()
    config, style = documented_waybar_config(session.args.doc)
    session.write(os.path.join(session.config, "sway", "config"), SWAY_CONFIG)
    session.write(os.path.join(session.config, "waybar", "config"), config)
    session.write(os.path.join(session.config, "waybar", "style.css"), style)
    session.prepare_app_data()
    session.compositor = session.spawn("sway", ["sway", "-d"], extra_env={
        "WLR_BACKENDS": "x11", "WLR_RENDERER": "pixman", "WLR_X11_OUTPUTS": "1",
        "WLR_NO_HARDWARE_CURSORS": "1", "XDG_SESSION_TYPE": "wayland"})
    session.wayland = poll("sway's Wayland socket", session.wayland_socket)
    # `"exec": "vorlix-bar"` as documented: the built program is found on PATH, as the
    # installed one is.
    bar_dir = os.path.dirname(session.args.bar)
    env = session.env(session.wayland_env())
    env.update({"VORLIX_HOME": session.data, "PATH": bar_dir + ":" + env["PATH"]})
    session.panel = session.spawn("panel", ["waybar"], env=env)

    def module_text():
        if "argument not found" in session.output("panel"):
            raise Failure("waybar rejects the documented format:\n" + session.output("panel"))
        blobs = session.amber_blobs(strip_height=28, loose=True)
        return blobs if blobs and blobs[-1]["x"] + blobs[-1]["w"] - blobs[0]["x"] > 60 else None
    try:
        blobs = poll("the vorlix module's words in amber (the protect class) on waybar",
                     module_text)
    finally:
        session.grab(0, 0, SCREEN[0], 40, "waybar-module")
        session.save("waybar")
    left, right = blobs[0]["x"], blobs[-1]["x"] + blobs[-1]["w"]
    log(f"the module's amber words span x {left}..{right}")
    # The feed's line, for the log: what the bar was given.
    line = subprocess.run([session.args.bar, "--once"], env=env, capture_output=True,
                          text=True, **session.as_user()).stdout.strip()
    log(f"vorlix-bar gave: {line}")
    for word in ("argument not found", "error"):
        if word in session.output("panel").lower():
            raise Failure(f"waybar logged {word!r}:\n" + session.output("panel"))


def run(session):
    session.make_user()
    session.start_xvfb()
    session.start_bus()
    session.start_host()
    session.prepare_app_data()
    session.start_app()

    icon = check_tint(session, "panel-strip")
    failures = []
    try:
        check_label(session, icon)
    except Failure as error:
        failures.append(f"label: {error}")
    # Each step starts from a closed panel; a failed one is recorded and the next one still
    # runs, so one run shows every fault of a host.
    for step in STEPS:
        try:
            step(session, icon)
        except Failure as error:
            log(f"FAILED {step.__name__}: {error}")
            failures.append(f"{step.__name__}: {error}")
            session.save(f"failed-{step.__name__}")
            session.recover()
            if session.processes["app"].poll() is not None:
                break
    if failures:
        raise Failure(f"{len(failures)} of {len(STEPS) + 1} checks failed:\n  "
                      + "\n  ".join(failures))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--host", choices=sorted(HOSTS), required=True)
    parser.add_argument("--artifacts", required=True, help="where to keep screenshots and logs")
    parser.add_argument("--bar", help="vorlix-bar, for the waybar-snippet scenario")
    parser.add_argument("--doc", help="docs/status-bar.md, for the waybar-snippet scenario")
    args = parser.parse_args()

    args.app = os.path.abspath(args.app)
    args.fixtures = os.path.abspath(args.fixtures)
    if args.host == "waybar-snippet" and not (args.bar and args.doc):
        parser.error("waybar-snippet needs --bar and --doc")
    if args.bar:
        args.bar = os.path.abspath(args.bar)
    host = HOSTS[args.host]
    missing = [p for p in host.packages if not installed(p)]
    missing += [p for p in ["xvfb", "xdotool", "imagemagick", "x11-utils", "dbus"]
                if not installed(p)]
    if args.host.startswith("xfce") or args.host == "lxqt":
        missing += [] if installed("xfwm4") else ["xfwm4"]
    if missing:
        print(f"SKIP: {args.host}: packages not installed: {' '.join(missing)} "
              "(scripts/install-deps.sh installs them)", flush=True)
        return SKIP

    # ctest ends a test that runs too long with SIGTERM: clean up (the user, the processes)
    # as on any other way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    session = Session(args, host)
    try:
        run_waybar_snippet(session) if args.host == "waybar-snippet" else run(session)
    except Skip as reason:
        print(f"SKIP: {reason}", flush=True)
        return SKIP
    except Failure as error:
        log(f"FAIL: {error}")
        session.save("failure")
        if "app" in session.logs:
            print("--- vorlix-menubar output ---\n" + session.output("app"), flush=True)
        return 1
    finally:
        session.close()
    log(f"{args.host}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
