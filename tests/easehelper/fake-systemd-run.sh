#!/bin/sh
# systemd-run for the root helper's tests: logs the call to $FAKE_SD/log and records a timer
# NAME.timer in $FAKE_SD/timers as "SECONDS COMMAND...", failing when $FAKE_SD/fail-systemd-run
# exists or a timer of that name is pending (as the manager refuses a unit that exists).
set -u
sd="$FAKE_SD"
printf 'systemd-run %s\n' "$*" >>"$sd/log"
[ -e "$sd/fail-systemd-run" ] && exit 1
name="" after=""
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    case "$1" in
    --unit=*) name="${1#--unit=}" ;;
    --on-active=*) after="${1#--on-active=}" ;;
    esac
    shift
done
[ "${1:-}" = -- ] && shift
[ -n "$name" ] && [ -n "$after" ] || exit 2
mkdir -p "$sd/timers"
[ -e "$sd/timers/$name.timer" ] && { echo "Unit $name.timer already exists." >&2; exit 1; }
printf '%s %s\n' "${after%s}" "$*" >"$sd/timers/$name.timer"
exit 0
