#!/usr/bin/env bash
# The real app in a desktop session that ends under it, as at logout: the display server (Xvfb,
# or a Wayland compositor with its XWayland), the session bus, the keyring and the sound server all
# go while Quillsay runs. No Quillsay may outlive its session: it ends by itself, or at the latest
# on SIGTERM, within a bound.
#
#   app_session_teardown.sh x11|kwin|mutter APP
#
# Before the session ends, the keyring and the sound server are frozen (SIGSTOP), so that they
# never answer again before they are killed with the rest.
set -euo pipefail
kind=$1 app=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
case "$kind" in
  x11) session_args=(--isolate) ;;
  kwin | mutter) session_args=(--isolate "--wayland=$kind") ;;
  *) echo "unknown session kind $kind"; exit 2 ;;
esac

work=$(mktemp -d)
app_pid=""
# The session's bus starts a keyring of its own when the app asks for one after the session's
# keyring went (between the freeze and the teardown); such a keyring outlives the bus, so whatever
# still runs on the ended session's bus is stopped here.
stop_leftovers() {
  local bus pid
  bus=$(cut -d, -f1 "$work/bus" 2>/dev/null) || return 0
  [[ -n "$bus" ]] || return 0
  for pid in $(pgrep -f gnome-keyring-daemon); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q -F "DBUS_SESSION_BUS_ADDRESS=$bus" \
      && kill -9 "$pid" 2>/dev/null
  done
  return 0
}
cleanup() {
  [[ -n "$app_pid" ]] && kill -9 "$app_pid" 2>/dev/null
  stop_leftovers
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($kind): $*"
  echo "--- app output:"; cat "$work/out.log" 2>/dev/null
  if [[ -n "$app_pid" ]] && kill -0 "$app_pid" 2>/dev/null && command -v gdb >/dev/null; then
    echo "--- where its threads wait:"
    timeout 60 gdb -p "$app_pid" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E '^(Thread|#)' | cut -c1-200
  fi
  exit 1
}
alive() { kill -0 "$app_pid" 2>/dev/null; }
# How long the app took to end, in milliseconds, or nothing when it did not within $1 seconds.
ended_within() {
  local start=$(date +%s%3N) deadline=$((SECONDS + $1))
  while alive; do ((SECONDS < deadline)) || return 1; sleep 0.05; done
  echo $(($(date +%s%3N) - start))
}

# Inside the session: start the app, let it settle, freeze the keyring and the sound server, then
# end the command, which ends the session. The app is left running on purpose.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
app=$1 work=$2
wait_until() { local deadline=$((SECONDS + $1)); shift; until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.05; done; }
export QUILLSAY_NO_LAUNCH_AT_LOGIN=1
echo "$DBUS_SESSION_BUS_ADDRESS" >"$work/bus"
"$app" >"$work/out.log" 2>&1 </dev/null &
echo $! >"$work/app.pid"
wait_until 30 grep -q "URL handler registered" "$work/out.log" || { echo "the app did not start"; exit 1; }
keyring=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | sed -n 's/.*uint32 //p')
[[ -n "$keyring" ]] && kill -STOP "$keyring"
kill -STOP "$(cat "$QUILLSAY_DESKTOP_SESSION/pulseaudio.pid")"
sleep 0.5
INSIDE

"$root/scripts/desktop-session" "${session_args[@]}" -- bash "$work/inside.sh" "$app" "$work" \
  || fail "the session could not run the app"
app_pid=$(cat "$work/app.pid")
[[ -n "$app_pid" ]] || fail "no app was started"

if took=$(ended_within 20); then
  echo "$kind: the app ended by itself ${took} ms after its session"
else
  kill -TERM "$app_pid" 2>/dev/null || true
  took=$(ended_within 10) || fail "the app outlived its session and did not end within 10 s of SIGTERM"
  echo "$kind: the app outlived its session and ended ${took} ms after SIGTERM"
fi
app_pid=""
