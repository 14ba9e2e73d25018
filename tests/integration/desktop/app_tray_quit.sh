#!/usr/bin/env bash
# Starts the real app on the session's display, finds its icon in the tray, opens the menu with a
# click and chooses Quit from the keyboard: the app must end normally. Also checks that a first
# start writes no settings back and that ENVIRONMENT picks the origins.
set -euo pipefail
app=$1
[[ -n "${DISPLAY:-}" ]] || { echo "no display: run inside scripts/desktop-session"; exit 77; }
command -v xdotool >/dev/null || { echo "xdotool missing"; exit 77; }

work=$(mktemp -d)
app_pid=""
cleanup() { [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"

fail() { echo "FAIL: $*"; echo "--- app output:"; cat "$work/out.log" 2>/dev/null; exit 1; }
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.05; done
}

ENVIRONMENT=Development "$app" >"$work/out.log" 2>&1 &
app_pid=$!
wait_until 20 grep -q "Quillsay is running" "$work/out.log" || fail "the app did not start"
grep -q "http://localhost:3000 (development)" "$work/out.log" || fail "ENVIRONMENT=Development did not select the local service"
grep -q "No system tray is available" "$work/out.log" && fail "the session has a tray host, yet the app found none"

# Nobody is signed in: the settings window opens by itself, on the sign-in view.
wait_until 20 xdotool search --onlyvisible --name "^Quillsay Settings \(Development\)$" \
  || fail "the settings window did not open at start while signed out"

# The icon is the small window of the app's class: embedded in the tray, it is a small square.
find_icon() {
  local window geometry
  for window in $(xdotool search --class quillsay); do
    geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
    if [[ "$geometry" =~ ^([0-9]+)x([0-9]+)$ ]] && ((BASH_REMATCH[1] <= 64 && BASH_REMATCH[2] <= 64 && BASH_REMATCH[1] > 1)); then
      echo "$window"
      return 0
    fi
  done
  return 1
}
wait_until 20 find_icon || fail "no tray icon window appeared"
icon=$(find_icon)

# Only the shortcut is saved at start-up (the hot key is stored as soon as it is set).
settings="$XDG_CONFIG_HOME/quillsay/settings.json"
[[ -e "$settings" ]] && grep -q '"settings\.' "$settings" && fail "loading the settings wrote them back"

# The click pops the menu up; it takes keyboard focus, so Up+Return picks its last item, Quit.
visible_before=$(xdotool search --onlyvisible --class quillsay | wc -l)
xdotool mousemove --window "$icon" 5 5 click 1
wait_until 10 bash -c "[ \$(xdotool search --onlyvisible --class quillsay | wc -l) -gt $visible_before ]" || fail "the menu did not open"
xdotool key Up Return
wait_until 10 bash -c "! kill -0 $app_pid" || fail "Quit did not end the app"
status=0
wait "$app_pid" || status=$?
app_pid=""
((status == 0)) || fail "the app exited with status $status"
grep -q "Quillsay stopped" "$work/out.log" || fail "the event loop did not end normally"
echo "PASS: tray icon shown, Quit ends the app"
