#!/bin/sh
# A stand-in for systemctl in tests (VORLIX_SYSTEMCTL names it). Each run appends its arguments,
# joined by spaces, as one line to $FAKE_SYSTEMCTL_LOG when that is set. It exits 0, or 1 when
# one of its arguments equals $FAKE_SYSTEMCTL_FAIL: "show-environment" plays a machine without
# a user service manager, "enable" one that refuses the timer.
if [ -n "$FAKE_SYSTEMCTL_LOG" ]; then
    printf '%s\n' "$*" >> "$FAKE_SYSTEMCTL_LOG"
fi
if [ -n "$FAKE_SYSTEMCTL_FAIL" ]; then
    for argument in "$@"; do
        if [ "$argument" = "$FAKE_SYSTEMCTL_FAIL" ]; then
            exit 1
        fi
    done
fi
exit 0
