#!/bin/bash
# A manual check of the agent's units under a real systemd --user of a throw-away user, run as
# root from a built tree (BUILD=...): install over an old once-a-minute agent, resident, a crash
# lets go of a hold through ExecStopPost, the app's uninstall commands, remove-agent. It creates
# /run/systemd/system only for its own run. Not part of ctest: two such runs at once would race
# over that marker.
set -u
BUILD=${BUILD:-build}
U=${VORLIX_TEST_USER:-vorlix-agent-test}
id "$U" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$U"
UID_=$(id -u "$U")
RUN=$(mktemp -d /tmp/vorlix-agent-sd.XXXXXX); chmod 755 "$RUN"
mkdir -p "$RUN/bin" "$RUN/home" "$RUN/data"
cp "$BUILD/src/VorlixMenuBar/vorlix" "$BUILD/tests/checker/checker_child" "$RUN/bin/"
mv "$RUN/bin/checker_child" "$RUN/bin/ollama"; chmod 755 "$RUN/bin/"*
chown -R "$U:" "$RUN/home" "$RUN/data"
MARK=0
if [ ! -d /run/systemd/system ]; then mkdir -p /run/systemd/system; MARK=1; fi
RT=/run/user/$UID_; mkdir -p "$RT"; chown "$U:" "$RT"; chmod 700 "$RT"
CG=/sys/fs/cgroup/unified/$U; mkdir -p "$CG"; chown -R "$U:" "$CG"
cleanup() {
    as systemctl --user stop app.vorlix.checker.timer app.vorlix.checker.service >/dev/null 2>&1
    [ -n "${MGR:-}" ] && kill -TERM "$MGR" 2>/dev/null && sleep 2 && kill -KILL "$MGR" 2>/dev/null
    left=$(cat "$CG"/cgroup.procs 2>/dev/null); for p in $left; do kill -KILL "$p" 2>/dev/null; done
    sleep 0.5; find "$CG" -depth -type d -exec rmdir {} \; 2>/dev/null
    [ "$MARK" = 1 ] && rmdir /run/systemd/system
    echo "cleaned up (marker removed: $MARK)"
}
trap cleanup EXIT
as() { setpriv --reuid="$U" --regid="$U" --clear-groups -- env HOME="$RUN/home" XDG_RUNTIME_DIR="$RT" VORLIX_HOME="$RUN/data" PATH=/usr/bin:/bin "$@"; }
sh -c "echo \$\$ > $CG/cgroup.procs; exec setpriv --reuid=$U --regid=$U --clear-groups -- env HOME=$RUN/home XDG_RUNTIME_DIR=$RT /lib/systemd/systemd --user" </dev/null >"$RUN/manager.log" 2>&1 &
MGR=$!
for i in $(seq 100); do [ -S "$RT/systemd/private" ] && break; sleep 0.1; done
echo "manager $MGR up: $(as systemctl --user is-system-running 2>&1)"

echo "== an old once-a-minute install"
mkdir -p "$RUN/home/.config/systemd/user"
printf '[Service]\nType=oneshot\nEnvironment="VORLIX_HOME=%s"\nExecStart="%s" check\n' "$RUN/data" "$RUN/bin/vorlix" > "$RUN/home/.config/systemd/user/app.vorlix.checker.service"
printf '[Timer]\nOnBootSec=60s\nOnUnitActiveSec=60s\nUnit=app.vorlix.checker.service\n[Install]\nWantedBy=timers.target\n' > "$RUN/home/.config/systemd/user/app.vorlix.checker.timer"
chown -R "$U:" "$RUN/home/.config"
as systemctl --user daemon-reload; as systemctl --user enable --now app.vorlix.checker.timer 2>&1 | tail -1
sleep 1

echo "== install-agent over it"
as "$RUN/bin/vorlix" install-agent; echo "rc=$?"
sleep 2
echo "service: $(as systemctl --user is-active app.vorlix.checker.service) type=$(as systemctl --user show -p Type --value app.vorlix.checker.service) timer: $(as systemctl --user is-active app.vorlix.checker.timer)"
MAIN=$(as systemctl --user show -p MainPID --value app.vorlix.checker.service)
echo "main pid $MAIN: $(tr '\0' ' ' < /proc/$MAIN/cmdline)"
sleep 6
echo "heat state written: $(ls -la $RUN/data/state/heat-state.json 2>&1 | awk '{print $3, $6, $7, $8}')"

echo "== a hold, then the agent is killed: ExecStopPost lets go"
as "$RUN/bin/ollama" serve sleep </dev/null & SRV=$!
sleep 0.5; SRVPID=$(pgrep -n -u "$U" -x ollama)
START=$(awk '{print $22}' /proc/$SRVPID/stat)
kill -STOP "$SRVPID"
NOW=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
as sh -c "cat > $RUN/data/state/holds.json" <<JSON
{"inFlight": false, "coolOffs": [], "holds": [{"label": "ollama", "pid": $SRVPID, "startTime": $START, "previousNice": 0, "previousIoPriority": 0, "since": "$NOW", "stopped": true, "stoppedAt": "$NOW", "reason": "Held: test."}]}
JSON
echo "server state before: $(awk '{print $3}' /proc/$SRVPID/stat)"
T0=$(date +%s.%N)
kill -KILL "$MAIN"
for i in $(seq 40); do [ "$(awk '{print $3}' /proc/$SRVPID/stat)" != T ] && break; sleep 0.1; done
echo "server state after the crash: $(awk '{print $3}' /proc/$SRVPID/stat) after $(echo "$(date +%s.%N) - $T0" | bc | cut -c1-4) s"
as journalctl --user -u app.vorlix.checker.service -n 5 --no-pager 2>/dev/null | tail -3
sleep 6
echo "restarted: $(as systemctl --user is-active app.vorlix.checker.service) main $(as systemctl --user show -p MainPID --value app.vorlix.checker.service)"

echo "== the app's uninstall commands"
as systemctl --user disable --now app.vorlix.checker.timer; echo "disable timer rc=$?"
as systemctl --user stop app.vorlix.checker.service; echo "stop service rc=$?"
echo "service now: $(as systemctl --user is-active app.vorlix.checker.service)"

echo "== install again, then remove-agent"
as "$RUN/bin/vorlix" install-agent >/dev/null; echo "install rc=$?"; sleep 1
as "$RUN/bin/vorlix" remove-agent; echo "remove rc=$?"
echo "units left: $(ls $RUN/home/.config/systemd/user/ 2>&1)"
echo "service now: $(as systemctl --user is-active app.vorlix.checker.service)"
kill -KILL "$SRVPID" 2>/dev/null
echo "--- manager log"; tail -5 "$RUN/manager.log"
