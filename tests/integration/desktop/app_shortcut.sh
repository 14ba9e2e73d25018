#!/usr/bin/env bash
# The real app on the session's display: it grabs its shortcut (Option-Space, that is Alt+Space),
# a second instance (other settings, so not the same instance) finds the combination taken, and
# `quillsay --toggle` reaches the running one.
set -euo pipefail
app=$1
[[ -n "${DISPLAY:-}" ]] || { echo "no display: run inside scripts/desktop-session"; exit 77; }

work=$(mktemp -d)
pids=()
# The apps are waited for, so their grabs are gone before the next test starts.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f:"; cat "$f"; done; exit 1; }
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.05; done
}

"$app" >"$work/first.log" 2>&1 &
pids+=($!)
wait_until 20 grep -q "Quillsay is running" "$work/first.log" || fail "the app did not start"
grep -q "✅ Shortcut Alt+Space registered" "$work/first.log" || fail "the app did not register Option-Space"
grep -q '"shortcut.keyCode": *49' "$XDG_CONFIG_HOME/quillsay/settings.json" || fail "the shortcut was not saved"

# A second instance with its own settings: the grab is the first one's.
XDG_CONFIG_HOME="$work/config2" "$app" >"$work/second.log" 2>&1 &
pids+=($!)
wait_until 20 grep -q "Quillsay is running" "$work/second.log" || fail "the second instance did not start"
grep -q "❌ Shortcut Alt+Space is not available: taken by another application" "$work/second.log" \
  || fail "the second instance did not see BadAccess"
kill "${pids[1]}"

wait_until 10 grep -q "URL handler registered" "$work/first.log" || fail "the instance socket is not open"
"$app" --toggle || fail "--toggle did not reach the running instance"
wait_until 10 grep -q "Dictation toggled by another quillsay process" "$work/first.log" || fail "the toggle was not received"

# The shortcut still reaches the first instance after all this: nothing else may grab it.
xdotool key alt+space
kill -0 "${pids[0]}" || fail "the app ended after the shortcut"
echo "PASS: shortcut grabbed, taken for a second client, --toggle delivered"
