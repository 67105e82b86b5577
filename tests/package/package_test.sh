#!/usr/bin/env bash
# Extracts the Debian package into a temporary root and checks what an installation gets: the
# programs run from there, the library dependencies cover what they link, the desktop entry is
# valid and starts the program the way Open at Login does, the icon exists at every size and
# its SVG draws the same picture as its PNGs, the manual page lists every command, and lintian
# reports no errors.
#
# package_test.sh --deb-dir DIR --check PACKAGE_CHECK --icon-sizes "16 22 ..." [--expect-bar]
#                 [--prerm PRERM]
set -uo pipefail

deb_dir="" check="" icon_sizes="" expect_bar=0 prerm=""
while [ $# -gt 0 ]; do
    case "$1" in
        --deb-dir) deb_dir="$2"; shift 2 ;;
        --check) check="$2"; shift 2 ;;
        --icon-sizes) icon_sizes="$2"; shift 2 ;;
        --expect-bar) expect_bar=1; shift ;;
        --prerm) prerm="$2"; shift 2 ;;
        *) echo "package_test: unknown argument $1" >&2; exit 2 ;;
    esac
done

shopt -s nullglob
debs=("$deb_dir"/vorlix_*.deb)
if [ ${#debs[@]} -eq 0 ]; then
    if [ "${VORLIX_PACKAGE_REQUIRED:-0}" = 1 ]; then
        echo "package_test: no vorlix_*.deb in $deb_dir (make package makes it)" >&2
        exit 1
    fi
    echo "package_test: skipped, no vorlix_*.deb in $deb_dir (run make package)"
    exit 77
fi
if [ ${#debs[@]} -ne 1 ]; then
    echo "package_test: more than one package in $deb_dir: ${debs[*]}" >&2
    exit 1
fi
deb="${debs[0]}"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
dpkg-deb -x "$deb" "$root" || { echo "package_test: cannot extract $deb" >&2; exit 1; }
version="$(dpkg-deb -f "$deb" Version)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "package_test: $deb (version $version)"

# --- The programs, run from the extracted root with a data home of their own.
export VORLIX_HOME="$work/data-home" XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config"
mkdir -p "$VORLIX_HOME"
programs=(vorlix vorlix-menubar)
[ "$expect_bar" = 1 ] && programs+=(vorlix-bar)
for program in "${programs[@]}"; do
    [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is not in the package"
done
if out="$("$root/usr/bin/vorlix" --version 2>&1)" && [ "$out" = "vorlix $version" ]; then
    pass "vorlix --version: $out"
else
    fail "vorlix --version printed \"$out\", not \"vorlix $version\""
fi
if [ -x "$root/usr/bin/vorlix-bar" ]; then
    if out="$(timeout 20 "$root/usr/bin/vorlix-bar" --once 2>&1)" &&
        [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] &&
        printf '%s' "$out" | python3 -c 'import json, sys; d = json.load(sys.stdin); sys.exit(0 if "text" in d else 1)'; then
        pass "vorlix-bar --once: $out"
    else
        fail "vorlix-bar --once did not print one JSON line with a text: $out"
    fi
fi

# --- The switches through which tests point the programs at doubles are not in the package: the
# checker neither names VORLIX_SYSTEMCTL nor runs the program it names (with no systemctl on the
# search path it has none to run), and the status-bar feed takes no fixed clock.
# (grep reads all of it: with -q it would stop early and pipefail would count strings' SIGPIPE.)
if strings "$root/usr/bin/vorlix" | grep VORLIX_SYSTEMCTL >/dev/null; then
    fail "usr/bin/vorlix still holds the name VORLIX_SYSTEMCTL"
fi
switch_ran="$work/named-systemctl-ran"
printf '#!/bin/sh\n: >"%s"\n' "$switch_ran" >"$work/named-systemctl"
chmod +x "$work/named-systemctl"
mkdir -p "$work/switch-home"
timeout_program="$(command -v timeout)"
HOME="$work/switch-home" XDG_CONFIG_HOME="$work/switch-home/.config" PATH="$work/no-such-directory" \
    VORLIX_SYSTEMCTL="$work/named-systemctl" "$timeout_program" 20 "$root/usr/bin/vorlix" install-agent \
    >"$work/switch.out" 2>&1
switch_status=$?
if [ -e "$switch_ran" ]; then
    fail "vorlix install-agent ran the program VORLIX_SYSTEMCTL names: $(cat "$work/switch.out")"
elif [ "$switch_status" -eq 0 ] || ! grep -q 'no systemctl' "$work/switch.out"; then
    fail "vorlix install-agent did not say it found no systemctl (exit $switch_status): $(cat "$work/switch.out")"
elif [ -n "$(find "$work/switch-home" -name '*.service' -print -quit)" ]; then
    fail "vorlix install-agent wrote a unit with no service manager to ask"
else
    pass "vorlix ignores VORLIX_SYSTEMCTL: $(head -n 1 "$work/switch.out")"
fi
if [ -x "$root/usr/bin/vorlix-bar" ]; then
    timeout 20 "$root/usr/bin/vorlix-bar" --once --no-live --now 2026-03-14T09:41:30Z \
        >"$work/bar-now.out" 2>&1
    bar_now=$?
    if [ "$bar_now" -eq 2 ] && ! "$root/usr/bin/vorlix-bar" --help | grep -- --now >/dev/null; then
        pass "vorlix-bar has no --now"
    else
        fail "vorlix-bar took --now (exit $bar_now): $(head -n 1 "$work/bar-now.out")"
    fi
fi

# --- The root helper for system services, its template unit and the polkit rule: where the
# system manager and polkitd look, root's, with the modes they need; the unit runs the helper
# where the package puts it and has no [Install] section (it is started on demand only); the
# helper has no test switches and refuses to run as anyone but root; the prerm is the one in
# the source tree.
listing="$(dpkg-deb -c "$deb")"
expect_entry() {
    local mode="$1" path="$2" line
    line="$(printf '%s\n' "$listing" | awk -v p="./$path" '$6 == p { print $1, $2 }')"
    if [ "$line" = "$mode root/root" ]; then
        pass "$path $mode root/root"
    else
        fail "$path is \"${line:-missing}\", not $mode root/root"
    fi
}
helper_path=usr/libexec/vorlix/vorlix-ease-helper
unit_path=usr/lib/systemd/system/vorlix-ease@.service
expect_entry -rwxr-xr-x "$helper_path"
expect_entry -rw-r--r-- "$unit_path"
expect_entry -rw-r--r-- usr/share/polkit-1/rules.d/60-vorlix.rules
unit="$root/$unit_path"
if [ -f "$unit" ]; then
    grep -qx "ExecStart=/$helper_path %i" "$unit" || fail "the unit does not run /$helper_path %i"
    grep -qx 'Type=oneshot' "$unit" || fail "the unit is not Type=oneshot"
    grep -q '^\[Install\]' "$unit" && fail "the unit has an [Install] section"
    mkdir -p "$work/unit-check"
    sed "s|=/usr/libexec/|=$root/usr/libexec/|" "$unit" >"$work/unit-check/vorlix-ease@.service"
    if report="$(systemd-analyze verify --man=no "$work/unit-check/vorlix-ease@.service" 2>&1)" &&
        [ -z "$report" ]; then
        pass "systemd-analyze verify vorlix-ease@.service"
    else
        fail "systemd-analyze verify vorlix-ease@.service: $report"
    fi
fi
if [ -x "$root/$helper_path" ]; then
    if strings "$root/$helper_path" | grep -E 'VORLIX_(EASE_HELPER|SYSTEMCTL|CGROUP_ROOT)' >/dev/null; then
        fail "$helper_path still holds a test switch"
    fi
    helper_out="$(setpriv --reuid=65534 --regid=65534 --clear-groups "$root/$helper_path" thaw:ollama 2>&1)"
    helper_status=$?
    if [ "$helper_status" -ne 0 ] && printf '%s' "$helper_out" | grep -q 'root only'; then
        pass "$helper_path refuses to run as another user: $helper_out"
    else
        fail "$helper_path as another user exited $helper_status: $helper_out"
    fi
fi
mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
if [ -n "$prerm" ] && cmp -s "$work/control/prerm" "$prerm"; then
    pass "the package's prerm is $prerm"
else
    fail "the package's prerm is not the one given (${prerm:-none})"
fi

# --- Stripped, and every library the programs link comes from a package it depends on (the
# library of this architecture: other packages hold the same names for others).
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
for binary in "$root"/usr/bin/* "$root"/usr/libexec/vorlix/*; do
    name="$(basename "$binary")"
    if objdump -h "$binary" | grep -q '\.debug_'; then
        fail "$name still has debug sections"
    fi
    for soname in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
        owner="$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | grep -v '^diversion' | head -n 1 | cut -d: -f1)"
        if [ -z "$owner" ]; then
            fail "$name links $soname, which no installed package holds"
        elif ! printf '%s' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$owner"; then
            fail "$name links $soname from $owner, which Depends does not name: $depends"
        fi
    done
done
pass "programs stripped; Depends: $depends"
# Qt's platform plugins are loaded at run time, so no NEEDED entry above asks for them.
if printf '%s' "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx qt6-qpa-plugins; then
    pass "Depends names qt6-qpa-plugins"
else
    fail "Depends does not name qt6-qpa-plugins, which the app needs to open a window: $depends"
fi

# --- The desktop entry: valid, the icon the theme has, and the same start as the login item.
entry="$root/usr/share/applications/vorlix-menubar.desktop"
if [ ! -f "$entry" ]; then
    fail "usr/share/applications/vorlix-menubar.desktop is not in the package"
else
    if report="$(desktop-file-validate "$entry" 2>&1)" && [ -z "$report" ]; then
        pass "desktop-file-validate"
    else
        fail "desktop-file-validate: $report"
    fi
    exec_line="$(sed -n 's/^Exec=//p' "$entry")"
    login_exec="$("$check" login-exec /usr/bin/vorlix-menubar)"
    if [ -n "$exec_line" ] && [ "$exec_line" = "$login_exec" ]; then
        pass "Exec=$exec_line is what Open at Login writes for /usr/bin/vorlix-menubar"
    else
        fail "Exec=\"$exec_line\", but Open at Login writes \"$login_exec\""
    fi
    grep -qx 'Icon=vorlix-menubar' "$entry" || fail "the entry's Icon is not vorlix-menubar"
    # A desktop's "startup applications" copies the menu entry into autostart under the same
    # name; the app must read that copy as its own login item, enabled.
    mkdir -p "$work/autostart"
    sed "s|^Exec=/usr/bin/|Exec=$root/usr/bin/|" "$entry" >"$work/autostart/vorlix-menubar.desktop"
    status="$("$check" login-status "$work/autostart" "$root/usr/bin/vorlix-menubar")"
    if [ "$status" = enabled ]; then
        pass "the menu entry copied into autostart reads as the enabled login item"
    else
        fail "the menu entry copied into autostart reads as $status, not enabled"
    fi
fi

# --- The icon: every size, and the SVG draws what the PNGs show.
icons="$root/usr/share/icons/hicolor"
for size in $icon_sizes; do
    png="$icons/${size}x${size}/apps/vorlix-menubar.png"
    if [ ! -f "$png" ]; then
        fail "no ${size}x${size} icon"
        continue
    fi
    dimensions="$(python3 -c 'import struct, sys
data = open(sys.argv[1], "rb").read(24)
print("%dx%d" % struct.unpack(">II", data[16:24]) if data[:8] == b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$png")"
    [ "$dimensions" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dimensions"
done
svg="$icons/scalable/apps/vorlix-menubar.svg"
if [ ! -f "$svg" ]; then
    fail "no scalable icon"
else
    largest="$(printf '%s\n' $icon_sizes | sort -n | tail -n 1)"
    rsvg-convert -w "$largest" -h "$largest" "$svg" -o "$work/svg.png" ||
        fail "rsvg-convert cannot draw the scalable icon"
    read -r differing total < <("$check" compare-images "$work/svg.png" \
        "$icons/${largest}x${largest}/apps/vorlix-menubar.png")
    # Only antialiased edges may differ between the two renderers.
    if [ -n "${total:-}" ] && [ "$differing" -le $((total / 100)) ]; then
        pass "the SVG at ${largest} px matches the PNG ($differing of $total pixels differ)"
    else
        fail "the SVG at ${largest} px does not match the PNG (${differing:-?} of ${total:-?} differ)"
    fi
fi

# --- The manual pages: they render without warnings and list every command of the checker.
for page in vorlix vorlix-menubar; do
    file="$root/usr/share/man/man1/$page.1.gz"
    if [ ! -f "$file" ]; then
        fail "no manual page $page(1)"
        continue
    fi
    warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "$page(1) has groff warnings: $warnings"
done
text="$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/vorlix.1.gz" 2>/dev/null)"
commands="$("$root/usr/bin/vorlix" --help | sed -n '/^Commands:/,/^$/p' | awk 'NF > 1 { print $1 }')"
[ -n "$commands" ] || fail "vorlix --help lists no commands"
for command in $commands; do
    synopsis="$("$root/usr/bin/vorlix" "$command" --help | sed -n 's/^Usage: vorlix //p')"
    printf '%s\n' "$text" | grep -qF -- "$synopsis" || fail "vorlix(1) lacks \"$synopsis\""
done
pass "vorlix(1) has the synopsis of every command: $(echo $commands)"

# --- The package's documents and lintian.
[ -f "$root/usr/share/doc/vorlix/copyright" ] || fail "no usr/share/doc/vorlix/copyright"
[ -f "$root/usr/share/doc/vorlix/changelog.gz" ] || fail "no usr/share/doc/vorlix/changelog.gz"
lintian_out="$(lintian --tag-display-limit 0 -I "$deb" 2>&1)"
printf '%s\n' "$lintian_out" | sed 's/^/lintian: /'
if printf '%s\n' "$lintian_out" | grep -q '^E: '; then
    fail "lintian reports errors"
else
    pass "lintian reports no errors"
fi

if [ "$failures" -ne 0 ]; then
    echo "package_test: $failures check(s) failed" >&2
    exit 1
fi
echo "package_test: all checks passed"
