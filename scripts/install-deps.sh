#!/usr/bin/env bash
# Installs every Debian package the project needs, only when something is missing.
# Non-interactive; runs apt-get directly as root, otherwise through sudo.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    clang libclang-rt-14-dev clang-format
    nlohmann-json3-dev
    qt6-base-dev
    # The live dashboard's server, and the client that asks AI servers to unload their models.
    libmicrohttpd-dev libcurl4-openssl-dev
    libsodium-dev openssl
    libgtest-dev libgmock-dev
    procps
    nodejs
    locales
    python3 xvfb trayer xdotool x11-utils imagemagick
    # The fonts the panel is checked with: Latin, and the Japanese, Korean and Chinese tables.
    fonts-dejavu-core fonts-noto-cjk
    # The live dashboard's page, rendered headless by the checker's tests.
    chromium
    # `make package` and its test: the .deb (dpkg-shlibdeps), lintian, the desktop-entry
    # validator, an SVG renderer for the icon and man for the manual pages.
    dpkg-dev fakeroot lintian desktop-file-utils librsvg2-bin man-db binutils
    # A session bus and a StatusNotifierWatcher for the tray item's protocol tests.
    dbus haskell-status-notifier-item-utils
    # The unprivileged user of CI's second test run (useradd; runuser and setpriv).
    passwd util-linux
    # `make bench`: the system monitor the idle app is measured beside, and the system-call count.
    conky-cli strace
    # A real notification daemon (and its dunstctl) for the failure notifications' tests.
    dunst
    # systemd-analyze verify reads the checker's user units as the user manager would.
    systemd
    # A real Prometheus (and promtool) and node_exporter scrape the checker's /metrics and the
    # agent's textfile in the checker's tests.
    prometheus prometheus-node-exporter
    # The system suite (tests/systemd/system) boots systemd --system in namespaces with the
    # system bus, polkitd and logind, and logs in through pam_systemd.
    polkitd libpam-systemd
    # Real desktop panels for the desktop suite (tests/desktop): xfce4-panel with its tray and
    # two tray plugins, sway with waybar (Xwayland for the app), lxqt-panel, xfwm4 as their
    # window manager: about 100 packages, 115 MB. GNOME Shell 43 with the AppIndicator
    # extension, run as the X11 compositor on Xvfb, adds 160 packages and 380 MB (about two
    # minutes of the install on a fresh machine).
    xfce4-panel xfce4-sntray-plugin xfce4-indicator-plugin ayatana-indicator-application
    sway waybar xwayland lxqt-panel xfwm4
    gnome-shell gnome-shell-extension-appindicator
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
else
    as_root=(sudo)
fi

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#packages[@]} packages present"
else
    echo "install-deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -q
    "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# A locale whose decimal separator is a comma, so the tests can prove that numbers are
# written with a point whatever the process locale is.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
    echo "install-deps: generating the de_DE.UTF-8 locale"
    "${as_root[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
