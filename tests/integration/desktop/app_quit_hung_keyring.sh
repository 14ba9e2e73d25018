#!/usr/bin/env bash
# The real app quits on SIGTERM while a keyring call of its own is under way and the keyring never
# answers (frozen with SIGSTOP, keeping its bus name, as a hung keyring or one waiting on a prompt
# nobody sees does). Signed in at start; the service then refuses the token, so the app signs out
# and removes the token from the keyring, and that removal is what hangs. The quit must not wait
# for it, and the sign-out must not be lost: it is remembered on disk and carried out at the next
# start.
set -euo pipefail
app=$1
[[ -n "${QUILLSAY_DESKTOP_SESSION:-}" ]] || { echo "run inside scripts/desktop-session --isolate"; exit 77; }
for tool in secret-tool dbus-send /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
done
work=$(mktemp -d)
app_pid="" keyring_pid="" service_pid=""
cleanup() {
  [[ -n "$keyring_pid" ]] && kill -CONT "$keyring_pid" 2>/dev/null
  [[ -n "$app_pid" ]] && kill -9 "$app_pid" 2>/dev/null
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- app output:"; cat "$work/out.log" 2>/dev/null; exit 1; }
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.05; done
}

printf 'hung-keyring-token' | secret-tool store --label="Quillsay (settings.accessToken)" \
  xdg:schema app.quillsay.Secret key settings.accessToken || fail "could not store the token"
keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | sed -n 's/.*uint32 //p')
[[ -n "$keyring_pid" ]] || fail "no keyring on the session bus"

# The development service: it holds the account refresh until told to answer, then refuses the
# token; everything else it turns away at once.
cat >"$work/service.py" <<'PY'
import http.server, os, sys, time
work = sys.argv[1]
class Refusing(http.server.BaseHTTPRequestHandler):
    def refuse(self):
        with open(os.path.join(work, "asked"), "a") as asked:
            asked.write(self.path + "\n")
        held = self.path.startswith("/users/me")
        while held and not os.path.exists(os.path.join(work, "answer")):
            time.sleep(0.02)
        body = b'{"error":"unauthorized"}'
        self.send_response(401 if held else 503)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = refuse
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 3000), Refusing).serve_forever()
PY
/usr/bin/python3 "$work/service.py" "$work" &
service_pid=$!
wait_until 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/3000" || fail "the stand-in service did not listen"

ENVIRONMENT=development QUILLSAY_NO_LAUNCH_AT_LOGIN=1 "$app" >"$work/out.log" 2>&1 &
app_pid=$!
wait_until 30 grep -q "/users/me" "$work/asked" || fail "the app did not refresh the account at start"

# The keyring stops answering, then the refusal comes: the removal of the token hangs.
kill -STOP "$keyring_pid"
touch "$work/answer"
sleep 1.5
kill -0 "$app_pid" || fail "the app ended before it was asked to"

start=$(date +%s%3N)
kill -TERM "$app_pid"
deadline=$((SECONDS + 10))
while kill -0 "$app_pid" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "the app did not quit within 10 s of SIGTERM while the keyring hung"
  sleep 0.05
done
echo "the app quit $(($(date +%s%3N) - start)) ms after SIGTERM, with a keyring call hung"
app_pid=""

# Not lost: the sign-out is remembered beside the keyring, and a start with the keyring back
# leaves nobody signed in.
ls "$XDG_DATA_HOME"/quillsay/secrets/*.removed >/dev/null 2>&1 \
  || fail "the sign-out the keyring never took is not remembered on disk"
kill -CONT "$keyring_pid"
rm -f "$work/asked"
ENVIRONMENT=development QUILLSAY_NO_LAUNCH_AT_LOGIN=1 "$app" >"$work/out2.log" 2>&1 &
app_pid=$!
wait_until 30 grep -q "URL handler registered" "$work/out2.log" || fail "the second start did not come up"
sleep 1
[[ ! -e "$work/asked" ]] || fail "the second start still used the refused token"
secret-tool lookup xdg:schema app.quillsay.Secret key settings.accessToken >/dev/null 2>&1 \
  && fail "the refused token is still in the keyring after the next start"
kill -TERM "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
echo "the sign-out reached the keyring at the next start"
