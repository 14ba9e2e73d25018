#!/usr/bin/env bash
# The real app in development mode against quillsay-server on the development ports:
# - a token kept from an earlier session refreshes user and counters at start-up through the
#   development origin http://localhost:3000 (the service listens on 127.0.0.1 only);
# - a quillsay://refresh-account link opened with xdg-open goes through the registered desktop
#   entry and a second `quillsay` process to the running app, which picks up a plan change;
# - a forged partner callback is turned away and its code is never printed;
# - a plain second start ends at once; with no app running, `quillsay URL` starts it and the URL
#   is handled after start-up, where a revoked token signs the user out.
set -euo pipefail
app=$1 server=$2 token_tool=$3 register=$4
[[ -n "${DISPLAY:-}" ]] || { echo "no display: run inside scripts/desktop-session"; exit 77; }
command -v xdg-open >/dev/null && command -v xdg-mime >/dev/null || { echo "xdg-utils missing"; exit 77; }
command -v curl >/dev/null || { echo "curl missing"; exit 77; }

work=$(mktemp -d)
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- app output:"; cat "$work"/app*.log 2>/dev/null; exit 1; }
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.05; done
}
python=/usr/bin/python3
setting() { # key: prints the stored value, data values decoded
  "$python" - "$XDG_CONFIG_HOME/quillsay/settings.json" "$1" 2>/dev/null <<'PY'
import base64, json, sys
value = json.load(open(sys.argv[1])).get(sys.argv[2])
if isinstance(value, dict) and "data" in value:
    print(base64.b64decode(value["data"]).decode())
else:
    print(json.dumps(value))
PY
}
counters_stored() { [[ "$(setting settings.periodWordsLimit)" == 10000 ]]; }
user_has_subscription() { [[ "$(setting settings.userData)" == *stripeSubscriptionId* ]]; }
token_absent() { [[ "$("$token_tool" read)" == absent ]]; }
running() { kill -0 "$1" 2>/dev/null; }
stopped() { ! running "$1"; }

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state" XDG_CACHE_HOME="$work/home/.cache"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# No session bus (and none in the private runtime folder), so the token goes to the app's
# owner-only file here instead of the keyring that other tests of the session share.
unset DBUS_SESSION_BUS_ADDRESS

# The service on the development ports, with a free account.
email=dev@example.org password="correct horse battery staple"
database="$work/server.sqlite"
printf '%s\n' "$password" | "$server" --database "$database" --add-user "$email" --plan free >/dev/null
"$server" --database "$database" --quiet >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
if ! wait_until 20 grep -q listening "$work/server.out"; then
  echo "quillsay-server could not take the development ports 3000, 4200, 5410:"; cat "$work/server.err"
  exit 77
fi
token=$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" http://127.0.0.1:3000/auth/login |
  "$python" -c 'import json,sys; print(json.load(sys.stdin)["token"])')
[[ -n "$token" ]] || fail "could not sign in to the service"
printf '%s\n' "$token" | "$token_tool" store || fail "could not store the token"
[[ "$("$token_tool" read)" == present ]] || fail "the stored token cannot be read back"

"$register" "$app" ENVIRONMENT=development || fail "the URL handler could not be registered"
[[ "$(xdg-mime query default x-scheme-handler/quillsay)" == quillsay.desktop ]] || fail "xdg-mime does not name quillsay.desktop"

ENVIRONMENT=development "$app" >"$work/app1.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_until 20 grep -q "✅ URL handler registered" "$work/app1.log" || fail "the app did not register its URL handler"
wait_until 20 counters_stored || fail "the start-up refresh did not store the counters"
[[ "$(setting settings.userData)" == *"$email"* ]] || fail "the start-up refresh did not store the user"
grep -q "$token" "$XDG_CONFIG_HOME/quillsay/settings.json" && fail "the token was written to the settings file"

# A plan change on the service, then a refresh-account link opened as a browser would.
"$server" --database "$database" --set-plan "$email" pro >/dev/null
xdg-open "quillsay://refresh-account" || fail "xdg-open did not start the handler"
wait_until 20 grep -q "✅ Processing refresh-account request" "$work/app1.log" || fail "the link did not reach the running app"
grep -q "🔗 URL Event received" "$work/app1.log" || fail "no URL event line"
wait_until 10 grep -q "🔄 Starting account refresh" "$work/app1.log" || fail "no refresh line"
wait_until 20 user_has_subscription || fail "the refreshed user record has no subscription"

# A forged partner callback: handed over, turned away, and its code never printed.
"$app" "quillsay://oauth-callback?code=FORGEDCODE42&state=guess" >"$work/second.out" 2>&1 || fail "the second process failed: $(cat "$work/second.out")"
grep -q "handed to the running Quillsay" "$work/second.out" || fail "the second process did not hand the URL over"
wait_until 10 grep -q "❌ OAuth state mismatch" "$work/app1.log" || fail "the forged callback was not turned away"
grep -q "FORGEDCODE42" "$work/app1.log" && fail "the authorization code was printed"
grep -q "code=<redacted>" "$work/app1.log" || fail "the callback URL line is missing"

# A plain second start finds the running app and ends.
"$app" >"$work/plain.out" 2>&1 || fail "a plain second start failed"
grep -q "already running" "$work/plain.out" || fail "a plain second start did not find the running app"

kill -TERM "$app_pid"
wait_until 20 stopped "$app_pid" || fail "the app did not stop"
compgen -G "$XDG_RUNTIME_DIR/quillsay-*.socket" >/dev/null && fail "the instance socket was left behind"

# With no app running, `quillsay URL` starts it; the revoked token signs the user out at start-up.
"$server" --database "$database" --revoke-tokens "$email" >/dev/null
ENVIRONMENT=development "$app" "quillsay://refresh-account" >"$work/app2.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_until 20 grep -q "✅ Processing refresh-account request" "$work/app2.log" || fail "the URL given at start-up was not handled"
wait_until 20 token_absent || fail "the refused token was not removed"
[[ "$(setting settings.userData)" == null ]] || fail "the user record was not cleared: $(setting settings.userData)"
[[ "$(setting settings.periodWordsLimit)" == 10000 ]] || fail "the counters did not survive the refused token"
kill -TERM "$app_pid"
echo "PASS: start-up refresh over localhost, links through xdg-open and a second process, single instance"
