#!/usr/bin/env bash
# Runs the tests whose outcome depends on privileges once more as a throw-away unprivileged user,
# so that a run as root (CI) also covers the side users are on: permission bits that bind,
# priorities that cannot be raised again, a process table where only some processes are ours.
#
#   scripts/ci-user.sh BUILD_DIR
#
# Root only. The user (VORLIX_CI_USER, default vorlix-ci) is created once and kept, without a
# home or a login shell; each run gets a fresh HOME and TMPDIR of its own. Folders above the
# source and build trees that the user cannot pass through (a clone under /root) are opened for
# passing only (o+x) for the run and set back afterwards.
set -euo pipefail

build=${1:?usage: scripts/ci-user.sh BUILD_DIR}
user=${VORLIX_CI_USER:-vorlix-ci}

if [ "$(id -u)" != 0 ]; then
    echo "ci-user: not root, the run as this user is the unprivileged one already" >&2
    exit 0
fi

source_dir=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "$build" && pwd -P)

if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$user"
fi

scratch=$(mktemp -d /tmp/vorlix-ci-user.XXXXXX)
opened=()
foreign=
cleanup() {
    [ -n "$foreign" ] && kill "$foreign" 2>/dev/null
    for dir in "${opened[@]}"; do
        chmod o-x "$dir" || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

# Lets the user pass through every folder down to `path` (and into it), nothing more. From the
# root down, so that a folder counts as closed only for its own bits, not for its parents'.
open_path() {
    local dir=$1 chain=()
    while [ "$dir" != / ]; do
        chain=("$dir" "${chain[@]}")
        dir=$(dirname "$dir")
    done
    for dir in "${chain[@]}"; do
        if ! runuser -u "$user" -- test -x "$dir"; then
            chmod o+x "$dir"
            opened+=("$dir")
        fi
    done
}
open_path "$source_dir"
open_path "$build"

mkdir -p "$scratch/home" "$scratch/tmp" "$scratch/foreign"
chown -R "$user:" "$scratch/home" "$scratch/tmp"
chmod 700 "$scratch/home" "$scratch/tmp"
chmod 755 "$scratch" "$scratch/foreign"

# A server of yet another user (nobody) for "another user's process is never touched": the
# unprivileged side must leave it alone too. It dies with this script (parent-death signal).
install -m 755 "$build/tests/checker/checker_child" "$scratch/foreign/ollama"
# In its serving form ("ollama serve"), as only that is a listed server.
setpriv --reuid=65534 --regid=65534 --clear-groups "$scratch/foreign/ollama" serve sleep &
foreign=$!
for _ in $(seq 100); do
    [ "$(cat "/proc/$foreign/comm" 2>/dev/null)" = ollama ] && break
    sleep 0.05
done

as_user() {
    runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$scratch/home" \
        TMPDIR="$scratch/tmp" LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen \
        VORLIX_TEST_FOREIGN_SERVER="$foreign" "$@"
}

# The core and checker suites whole (seconds); of the app's suite the tests that read files
# through their permission bits.
menubar_filter='XdgLoginItem.AnEntryThatCannotBeReadIsNotFound'
menubar_filter+=':StateWatcherTest.UnreadableFileKeepsTheStatusButRefreshesTheRest'
menubar_filter+=':IsScript.*'

status=0
echo "ci-user: the privilege-dependent suites as $user"
as_user "$build/tests/core_tests" --gtest_brief=1 || status=1
as_user "$build/tests/checker/checker_tests" --gtest_brief=1 || status=1
as_user "$build/tests/easehelper/ease_helper_tests" --gtest_brief=1 || status=1
as_user "$build/tests/menubar_tests" --gtest_brief=1 --gtest_filter="$menubar_filter" || status=1
exit $status
