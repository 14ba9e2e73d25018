#!/usr/bin/env bash
# Launch at login in the real app: the first start writes the autostart entry for the executable
# it runs from; an entry for another executable is rewritten; a run from scripts/run leaves it
# alone; a stored "off" removes it at the next start; an autostart folder that cannot be made is
# reported and the app still runs.
set -euo pipefail
app=$(realpath "$1")
[[ -n "${DISPLAY:-}" ]] || { echo "no display: run inside scripts/desktop-session"; exit 77; }

work=$(mktemp -d)
app_pid=""
cleanup() { [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
entry="$XDG_CONFIG_HOME/autostart/quillsay.desktop"

fail() { echo "FAIL: $*"; echo "--- app output:"; cat "$work/out.log" 2>/dev/null; exit 1; }
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.05; done
}
# Starts the app, waits until it runs, then stops it normally.
run_app() {
  rm -f "$work/out.log"
  "$app" >"$work/out.log" 2>&1 &
  app_pid=$!
  wait_until 20 grep -q "Quillsay is running" "$work/out.log" || fail "the app did not start"
  kill -TERM "$app_pid"
  wait "$app_pid" || fail "the app did not stop normally"
  app_pid=""
}

run_app
[[ -f "$entry" ]] || fail "the first start wrote no autostart entry"
grep -qx "Exec=$app" "$entry" || fail "the entry does not start $app: $(grep Exec "$entry")"
grep -qx "Type=Application" "$entry" || fail "the entry is not an application entry"

# Hidden by the desktop's own switch: the next start (setting still on) enables it again.
printf '[Desktop Entry]\nType=Application\nExec=/elsewhere/quillsay\nHidden=true\n' >"$entry"
run_app
grep -qx "Exec=$app" "$entry" || fail "a hidden entry was not replaced"
grep -q "Hidden=true" "$entry" && fail "the replaced entry is still hidden"

# An entry left by another copy (a deleted build folder): the next start points it at this one.
printf '[Desktop Entry]\nType=Application\nExec=/tmp/old-build/src/app/quillsay\n' >"$entry"
run_app
grep -qx "Exec=$app" "$entry" || fail "an entry for another executable was not rewritten: $(grep Exec "$entry")"

# Started by scripts/run from a build folder: the build never registers itself for login.
rm -f "$entry"
QUILLSAY_NO_LAUNCH_AT_LOGIN=1 run_app
[[ -e "$entry" ]] && fail "a development run registered $(grep Exec "$entry") for launch at login"

# The setting off: the next start removes the entry.
mkdir -p "$XDG_CONFIG_HOME/quillsay"
echo '{"settings.startAtLogin": false}' >"$XDG_CONFIG_HOME/quillsay/settings.json"
run_app
[[ -e "$entry" ]] && fail "with the setting off, the entry stayed"

# On again, but the autostart folder cannot be made: the failure is printed and the app runs.
echo '{"settings.startAtLogin": true}' >"$XDG_CONFIG_HOME/quillsay/settings.json"
rm -rf "$XDG_CONFIG_HOME/autostart"
echo "not a folder" >"$XDG_CONFIG_HOME/autostart"
run_app
grep -q "Failed to register app for launch at login: " "$work/out.log" || fail "the failure was not printed"
echo "PASS: autostart entry written, replaced when hidden or for another executable, left alone by development runs, removed when off; failures printed"
