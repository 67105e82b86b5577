#!/usr/bin/env bash
# The package's prerm, run unchanged as dpkg runs it on removal, in a private mount namespace
# whose /home, /run, /srv, /usr/libexec and /etc/login.defs are a made-up machine: users that
# only a data home, only a runtime folder or only getent shows, one below UID_MIN, one with
# nothing of vorlix. A stand-in root helper and a stand-in `vorlix` log what they were asked and
# as whom. Root only (it mounts and changes users); skips (77) elsewhere.
#
# prerm_test.sh PRERM
set -uo pipefail

prerm=$(realpath "${1:?usage: prerm_test.sh PRERM}")
if [ "$(id -u)" != 0 ]; then
    echo "prerm_test: skipped, root only (it mounts a made-up machine and runs as its users)"
    exit 77
fi
if ! unshare --mount true 2>/dev/null; then
    echo "prerm_test: skipped, no private mount namespace here"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# getent as SSSD answers with enumeration off: the listing shows only bob, a lookup by id or
# name answers for everyone.
mkdir -p "$work/bin"
cat >"$work/passwd" <<'EOF'
alice:x:1500:1500::/home/alice:/bin/sh
bob:x:1600:1600::/home/bob:/bin/sh
carol:x:1700:1700::/srv/carol:/bin/sh
dave:x:1100:1100::/home/dave:/bin/sh
frank:x:1900:1900::/home/frank:/bin/sh
EOF
cat >"$work/bin/getent" <<EOF
#!/bin/sh
[ "\$1" = passwd ] || exit 2
if [ \$# -eq 1 ]; then grep '^bob:' "$work/passwd"; exit 0; fi
awk -F: -v key="\$2" '\$1 == key || \$3 == key { print; found = 1 } END { exit found ? 0 : 2 }' "$work/passwd"
EOF
cat >"$work/bin/vorlix" <<'EOF'
#!/bin/sh
echo "vorlix $* uid=$(id -u) gid=$(id -g) HOME=$HOME USER=$USER XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" >>/run/prerm-test.log
EOF
chmod 755 "$work/bin/getent" "$work/bin/vorlix"
cat >"$work/helper" <<'EOF'
#!/bin/sh
echo "helper $* uid=$(id -u)" >>/run/prerm-test.log
EOF
chmod 755 "$work/helper"
printf '# made up\nUID_MIN\t\t 1200\nUID_MAX 60000\n' >"$work/login.defs"

inside=$(cat <<'EOF'
set -eu
work=$1 prerm=$2 action=$3
for dir in /home /run /srv /usr/libexec; do mount -t tmpfs -o mode=755 vorlix-test "$dir"; done
mount --bind "$work/login.defs" /etc/login.defs
mkdir -p /usr/libexec/vorlix && cp "$work/helper" /usr/libexec/vorlix/vorlix-ease-helper
: >/run/prerm-test.log && chmod 666 /run/prerm-test.log
home() { mkdir -p "$2"; chown "$1:$1" "$2"; }
# alice: a data home only (getent does not list her).
home 1500 /home/alice && mkdir -p /home/alice/.local/share/vorlix/state && chown -R 1500:1500 /home/alice
# bob: listed, an agent and no data home.
home 1600 /home/bob && mkdir -p /home/bob/.config/systemd/user && : >/home/bob/.config/systemd/user/app.vorlix.checker.service
# carol: only her runtime folder shows her; her home is not under /home.
mkdir -p /run/user/1700 && home 1700 /srv/carol && mkdir -p /srv/carol/.local/share/vorlix/state
# dave: below UID_MIN, left alone. frank: a runtime folder and nothing of vorlix.
home 1100 /home/dave && mkdir -p /home/dave/.local/share/vorlix/state
mkdir -p /run/user/1900 && home 1900 /home/frank
PATH="$work/bin:/usr/bin:/bin" sh "$prerm" "$action"
cat /run/prerm-test.log
EOF
)

failures=0
check() {
    if printf '%s\n' "$log" | grep -qF -- "$2"; then
        echo "ok: $1"
    else
        echo "FAIL: $1: no line with \"$2\" in:" >&2
        printf '%s\n' "$log" >&2
        failures=$((failures + 1))
    fi
}
refute() {
    if printf '%s\n' "$log" | grep -qF -- "$2"; then
        echo "FAIL: $1: \"$2\" in:" >&2
        printf '%s\n' "$log" >&2
        failures=$((failures + 1))
    else
        echo "ok: $1"
    fi
}

log=$(unshare --mount --propagation private sh -c "$inside" inside "$work" "$prerm" remove 2>&1)
status=$?
[ "$status" -eq 0 ] || { echo "FAIL: prerm remove exited $status: $log" >&2; failures=$((failures + 1)); }
first=$(printf '%s\n' "$log" | head -n 1)
if [ "$first" = "helper --undo-all uid=0" ]; then
    echo "ok: the root helper undoes the system services first, as root"
else
    echo "FAIL: the first step was \"$first\", not the root helper's --undo-all" >&2
    failures=$((failures + 1))
fi
check "a data home getent does not list" "vorlix remove-agent uid=1500 gid=1500 HOME=/home/alice USER=alice XDG_RUNTIME_DIR=/run/user/1500"
check "a listed user with an agent only" "vorlix remove-agent uid=1600 gid=1600 HOME=/home/bob USER=bob"
check "a runtime folder, home found by id" "vorlix remove-agent uid=1700 gid=1700 HOME=/srv/carol USER=carol XDG_RUNTIME_DIR=/run/user/1700"
refute "a user below UID_MIN of login.defs" "uid=1100"
refute "a user with nothing of vorlix" "uid=1900"
if [ "$(printf '%s\n' "$log" | grep -c 'uid=1500')" -eq 1 ]; then
    echo "ok: each user once"
else
    echo "FAIL: alice's remove-agent ran $(printf '%s\n' "$log" | grep -c 'uid=1500') times" >&2
    failures=$((failures + 1))
fi

log=$(unshare --mount --propagation private sh -c "$inside" inside "$work" "$prerm" upgrade 2>&1)
if [ -z "$log" ]; then
    echo "ok: an upgrade keeps every hold"
else
    echo "FAIL: prerm upgrade did something: $log" >&2
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "prerm_test: $failures check(s) failed" >&2
    exit 1
fi
echo "prerm_test: all checks passed"
