#!/usr/bin/env bash
# Renders the panel and the menu-bar label for every fixture under tests/fixtures/panel/ with
# vorlix-snapshot. With no arguments: English pictures into docs/. With --all-languages DIR: every
# fixture in every language into DIR, for checking that each language fits.
set -euo pipefail
cd "$(dirname "$0")/.."
snapshot=${SNAPSHOT:-build/src/VorlixMenuBar/vorlix-snapshot}
out=docs
languages=(en)
if [ "${1:-}" = "--all-languages" ]; then
    out=${2:?"--all-languages needs a directory"}
    languages=(en ja tl zhHans zhHant ko)
fi
mkdir -p "$out"
for fixture in tests/fixtures/panel/*/; do
    name=$(basename "$fixture")
    args=()
    if [ -f "$fixture/snapshot.args" ]; then
        # One option and its value per line.
        while IFS= read -r line; do
            [ -n "$line" ] || continue
            args+=("${line%% *}" "${line#* }")
        done <"$fixture/snapshot.args"
    fi
    home=()
    [ -d "$fixture/home" ] && home=(--home "$fixture/home")
    for lang in "${languages[@]}"; do
        suffix=""
        [ "${#languages[@]}" -gt 1 ] && suffix="-$lang"
        "$snapshot" --data-home "$fixture/data" "${home[@]}" --lang "$lang" "${args[@]}" \
            --out "$out/panel-$name$suffix.png" --label-out "$out/label-$name$suffix.png"
    done
done
