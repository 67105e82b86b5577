#!/bin/sh
# A service manager in a folder, for the easing's tests: installed as systemctl, systemd-run and
# busctl on the search path. Every call is logged, one line per call ("systemctl ARGS…"), to
# $FAKE_MANAGER/log. Units keep their properties in $FAKE_MANAGER/units/UNIT/NAME, with systemd's
# defaults where nothing was set; the root helper's instances (vorlix-ease@ACTION:STEM.service)
# act on STEM.service the way the helper does.
#
# $FAKE_MANAGER/script scripts the answers, one "VERB UNIT ANSWER" a line, where VERB is a
# systemctl verb ("thaw", "set-property", "start"), or "show:PROPERTY" for one property, UNIT the
# unit named on the command line, and ANSWER "fail" (exit 1, nothing changed), "hang" (never
# answers) or "empty" (exit 0, prints nothing).
state="$FAKE_MANAGER"
tool=$(basename "$0")
printf '%s %s\n' "$tool" "$*" >> "$state/log"
[ "$tool" = systemctl ] || exit 0

verb=
property=
unit=
assignments=
while [ $# -gt 0 ]; do
    case "$1" in
    --user | --system | --no-ask-password | --runtime | --) ;;
    -P) property="$2"; shift ;;
    *=*) assignments="$assignments $1" ;;
    *)
        if [ -z "$verb" ]; then verb="$1"; elif [ -z "$unit" ]; then unit="$1"; fi
        ;;
    esac
    shift
done

key="$verb"
[ -n "$property" ] && key="$verb:$property"
if [ -f "$state/script" ]; then
    answer=$(awk -v k="$key" -v u="$unit" '$1 == k && $2 == u { print $3; exit }' "$state/script")
    case "$answer" in
    fail) exit 1 ;;
    hang) exec sleep 60 ;;
    empty) exit 0 ;;
    esac
fi

get() {
    if [ -f "$state/units/$1/$2" ]; then
        cat "$state/units/$1/$2"
    else
        case "$2" in
        FreezerState) echo running ;;
        LoadState) echo loaded ;;
        CPUWeight | IOWeight) echo "[not set]" ;;
        *) echo ;;
        esac
    fi
}

put() {
    mkdir -p "$state/units/$1"
    value="$3"
    [ -z "$value" ] && value="[not set]"
    printf '%s\n' "$value" > "$state/units/$1/$2"
}

case "$verb" in
show) get "$unit" "$property" ;;
set-property)
    for a in $assignments; do put "$unit" "${a%%=*}" "${a#*=}"; done
    ;;
freeze) put "$unit" FreezerState frozen ;;
thaw) put "$unit" FreezerState running ;;
start)
    instance="${unit#vorlix-ease@}"
    [ "$instance" = "$unit" ] && exit 0
    action="${instance%%:*}"
    target="${instance#*:}"
    case "$action" in
    slow)
        get "$target" CPUWeight > "$state/helper-cpu"
        get "$target" IOWeight > "$state/helper-io"
        put "$target" CPUWeight 1
        put "$target" IOWeight 1
        ;;
    restore)
        put "$target" CPUWeight "$(cat "$state/helper-cpu" 2>/dev/null)"
        put "$target" IOWeight "$(cat "$state/helper-io" 2>/dev/null)"
        ;;
    freeze) put "$target" FreezerState frozen ;;
    thaw) put "$target" FreezerState running ;;
    renew) ;;
    *) exit 1 ;;
    esac
    ;;
esac
exit 0
