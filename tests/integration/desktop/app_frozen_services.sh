#!/usr/bin/env bash
# The real app while the keyring and then the sound server stop answering (SIGSTOP), in a private
# session of its own (it stops that session's services):
# - a stopped keyring holding the token: the instance socket answers at once and no sign-in
#   window opens as if nobody were signed in; once the keyring answers, the app is signed in;
# - a stopped sound server: `quillsay --toggle` still answers, and the start of the recording
#   gives up and says why; once the server answers, the next start records (the panel shows).
set -euo pipefail
app=$1
[[ -n "${QUILLSAY_DESKTOP_SESSION:-}" ]] || { echo "run inside scripts/desktop-session --isolate"; exit 77; }
for tool in xdotool secret-tool dbus-send; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
done
session=$QUILLSAY_DESKTOP_SESSION
work=$(mktemp -d)
app_pid="" keyring_pid="" pulse_pid=""
cleanup() {
  [[ -n "$keyring_pid" ]] && kill -CONT "$keyring_pid" 2>/dev/null
  [[ -n "$pulse_pid" ]] && kill -CONT "$pulse_pid" 2>/dev/null
  [[ -n "$app_pid" ]] && { kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
export TMPDIR="$work"
unset ENVIRONMENT

fail() { echo "FAIL: $*"; echo "--- app output:"; cat "$work/out.log" 2>/dev/null; exit 1; }
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.05; done
}
now_ms() { date +%s%3N; }

# Signed in: the token in the keyring, the service and analytics pointed at a closed port so the
# start-up refresh fails at once and changes nothing.
printf 'frozen-services-token' | secret-tool store --label="Quillsay (settings.accessToken)" \
  xdg:schema app.quillsay.Secret key settings.accessToken || fail "could not store the token"
mkdir -p "$XDG_CONFIG_HOME/quillsay"
cat >"$XDG_CONFIG_HOME/quillsay/settings.json" <<'JSON'
{"settings.productionServiceBaseURL": "https://127.0.0.1:9", "settings.productionWebBaseURL": "https://127.0.0.1:9",
 "settings.productionAnalyticsBaseURL": "https://127.0.0.1:9", "settings.startAtLogin": false}
JSON

keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | sed -n 's/.*uint32 //p')
[[ -n "$keyring_pid" ]] || fail "no keyring on the session bus"
pulse_pid=$(cat "$session/pulseaudio.pid")

# 1. The keyring stops answering before the app starts.
kill -STOP "$keyring_pid"
started=$(now_ms)
"$app" >"$work/out.log" 2>&1 &
app_pid=$!
# (Polling with --toggle itself would start a second app while none listens yet.)
wait_until 30 grep -q "URL handler registered" "$work/out.log" || fail "the instance socket did not open with the keyring stopped"
timeout 10 "$app" --toggle || fail "the instance socket did not answer with the keyring stopped"
answered=$(now_ms)
echo "keyring stopped: the instance socket answered $((answered - started)) ms after the start"
((answered - started < 10000)) || fail "the start waited for the keyring ($((answered - started)) ms)"
wait_until 5 grep -q "Dictation toggled by another quillsay process" "$work/out.log" || fail "the toggle was not received"
sleep 1
xdotool search --onlyvisible --name "^Quillsay Settings" >/dev/null 2>&1 \
  && fail "the sign-in window opened while the keyring had not answered"
kill -CONT "$keyring_pid"
resumed=$(now_ms)
# Signed in once the token is back, the app asks the (closed) service for the user at once. On a
# loaded machine the keyring's backlog can take a while to drain, so this waits before pressing.
wait_until 45 grep -q "Failed to fetch user data" "$work/out.log" \
  || fail "the app was not signed in 45 s after the keyring answered again"
echo "keyring answering again: signed in $(($(now_ms) - resumed)) ms later"

# 2. Signed in once the keyring answers: a toggle now reaches the recording start (signed out or
# still waiting, it would not). With the sound
# server stopped, the start gives up and says why, and the socket keeps answering meanwhile.
gave_up_at_least() {
  (($(grep -c 'Failed to start recording: the sound server does not answer' "$work/out.log") >= $1))
}
kill -STOP "$pulse_pid"
for press in 1 2; do
  before=$(now_ms)
  timeout 30 "$app" --toggle || fail "--toggle got no answer with the sound server stopped"
  after=$(now_ms)
  echo "sound server stopped, press $press: --toggle answered in $((after - before)) ms"
  ((after - before < 5000)) || fail "--toggle waited for the sound server ($((after - before)) ms)"
  wait_until 15 gave_up_at_least "$press" || fail "the start did not give up on the stopped sound server (press $press)"
done

# 3. The sound server answers again: the next toggle records and the panel shows.
kill -CONT "$pulse_pid"
timeout 30 "$app" --toggle || fail "--toggle got no answer"
find_panel() {
  local window geometry
  for window in $(xdotool search --onlyvisible --name '^Quillsay$'); do
    geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
    [[ "$geometry" =~ ^([0-9]+)x([0-9]+)$ ]] && ((BASH_REMATCH[1] > 64)) && return 0
  done
  return 1
}
wait_until 15 find_panel || fail "no recording once the sound server answered"
kill -0 "$app_pid" || fail "the app ended"
echo "PASS: the app kept answering with the keyring and the sound server stopped"
