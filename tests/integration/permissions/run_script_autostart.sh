#!/usr/bin/env bash
# scripts/run on a desktop starts the build folder's Quillsay. That executable is not the user's
# Quillsay: it must not be registered for launch at login, nor take away an installed one's entry.
#   run_script_autostart.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$(realpath "$1")
build=$(realpath "$2")
[[ -n "${DISPLAY:-}" ]] || { echo "no display: run inside scripts/desktop-session"; exit 77; }

work=$(mktemp -d)
run_pid=""
cleanup() { [[ -n "$run_pid" ]] && kill "$run_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
entry="$XDG_CONFIG_HOME/autostart/quillsay.desktop"

fail() { echo "FAIL: $*"; echo "--- scripts/run output:"; cat "$work/out.log" 2>/dev/null; exit 1; }
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}
# Runs scripts/run (production: no local service needed) until the app is up, then stops it.
run_script() {
  # Gone before the start: the wait below must not find the previous run's line.
  rm -f "$work/out.log"
  QUILLSAY_BUILD_DIR="$build" ENVIRONMENT=production "$root/scripts/run" >"$work/out.log" 2>&1 &
  run_pid=$!
  wait_until 240 grep -q "Quillsay is running" "$work/out.log" || fail "the app did not start"
  kill -TERM "$run_pid"
  wait "$run_pid" || true
  run_pid=""
  grep -q "Quillsay stopped" "$work/out.log" || fail "the app did not stop normally"
  sed 's/^/  run: /' "$work/out.log"
}

run_script
[[ -e "$entry" ]] && fail "scripts/run registered $(grep Exec "$entry") for launch at login"

# An installed Quillsay's entry stays as it is.
mkdir -p "$(dirname "$entry")"
printf '[Desktop Entry]\nType=Application\nExec=/usr/bin/quillsay\n' >"$entry"
run_script
grep -qx "Exec=/usr/bin/quillsay" "$entry" || fail "scripts/run changed the installed entry: $(cat "$entry")"
echo "PASS: scripts/run leaves launch at login alone"
