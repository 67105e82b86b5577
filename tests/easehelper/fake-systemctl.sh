#!/bin/sh
# A small system manager for the root helper's tests, called as systemctl --system ...: each
# unit's properties are files in $FAKE_SD/units/UNIT/, every call is one line in $FAKE_SD/log,
# and a file $FAKE_SD/fail-VERB makes that verb fail ($FAKE_SD/ignore-set-property: the call
# succeeds and changes nothing, as a manager that drops an assignment would).
set -u
sd="$FAKE_SD"
printf 'systemctl %s\n' "$*" >>"$sd/log"
[ "${1:-}" = --system ] && shift || { echo "not --system" >&2; exit 2; }
[ "${1:-}" = --no-ask-password ] && shift || { echo "may ask for a password" >&2; exit 2; }
verb="$1"
shift
[ -e "$sd/fail-$verb" ] && { echo "Failed to $verb: fault" >&2; exit 1; }

default() {
    case "$1" in
    CPUWeight|IOWeight) echo "[not set]" ;;
    FreezerState) echo running ;;
    CanFreeze) echo yes ;;
    ActiveState) echo inactive ;;
    *) echo "" ;;
    esac
}
value() {
    if [ -f "$sd/units/$1/$2" ]; then cat "$sd/units/$1/$2"; else default "$2"; fi
}

case "$verb" in
show)
    [ "$1" = -p ] || exit 2
    properties="$2"
    [ "$3" = -- ] || exit 2
    unit="$4"
    for p in $(printf '%s' "$properties" | tr ',' ' '); do
        printf '%s=%s\n' "$p" "$(value "$unit" "$p")"
    done
    ;;
set-property)
    [ "$1" = --runtime ] || { echo "would persist" >&2; exit 1; }
    [ "$2" = -- ] || exit 2
    unit="$3"
    shift 3
    [ -e "$sd/ignore-set-property" ] && exit 0
    mkdir -p "$sd/units/$unit"
    for assignment in "$@"; do
        key="${assignment%%=*}"
        v="${assignment#*=}"
        case "$key" in CPUWeight|IOWeight) ;; *) echo "unexpected $key" >&2; exit 1 ;; esac
        if [ -z "$v" ]; then rm -f "$sd/units/$unit/$key"; else printf '%s\n' "$v" >"$sd/units/$unit/$key"; fi
    done
    ;;
freeze|thaw)
    [ "$1" = -- ] || exit 2
    mkdir -p "$sd/units/$2"
    if [ "$verb" = freeze ]; then echo frozen; else echo running; fi >"$sd/units/$2/FreezerState"
    ;;
stop)
    [ "$1" = -- ] || exit 2
    shift
    for unit in "$@"; do rm -f "$sd/timers/$unit"; done
    ;;
reset-failed) ;;
*) echo "unknown verb $verb" >&2; exit 2 ;;
esac
exit 0
