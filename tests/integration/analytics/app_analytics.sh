#!/usr/bin/env bash
# The real app in development mode against quillsay-server: a first run without a reachable
# service queues its events on disk; the second run delivers them together with its own, with the
# development token, this platform's properties and one anonymous identity kept across the runs.
set -euo pipefail
app=$1
server=$2
[[ -n "${DISPLAY:-}" ]] || { echo "no display: run inside scripts/desktop-session"; exit 77; }
command -v sqlite3 >/dev/null || { echo "sqlite3 missing"; exit 77; }

work=$(mktemp -d)
app_pid=""
server_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
export ENVIRONMENT=development QUILLSAY_ANALYTICS_FLUSH_INTERVAL=0.5

fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f:"; cat "$f"; done; exit 1; }
wait_until() { # seconds command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}
run_app() { # log-name analytics-url: runs the app until it has started and flushed once, then quits it
  QUILLSAY_ANALYTICS_URL=$2 "$app" >"$work/$1.log" 2>&1 &
  app_pid=$!
  wait_until 30 grep -q "Quillsay is running" "$work/$1.log" || fail "the app did not start"
  sleep 1.5 # three flush cycles
  kill -TERM "$app_pid"
  wait "$app_pid" || fail "the app did not end normally"
  app_pid=""
}
query() { sqlite3 "$work/server.sqlite" "$1"; }

"$server" --database "$work/server.sqlite" --api-port 0 --web-port 0 --authorize-port 0 >"$work/server-out.log" 2>"$work/server.log" &
server_pid=$!
wait_until 20 grep -q listening "$work/server-out.log" || fail "quillsay-server did not start"
port=$(sed -n 's/.*api=http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server-out.log")

# First run: nothing answers on port 9.
run_app first http://127.0.0.1:9/analytics
grep -q "has failed with reason" "$work/first.log" || fail "the first run did not try to deliver"
db="$XDG_CACHE_HOME/quillsay/6e2e8f1d2b1c8d4b2d5d4e2d0e0e8c1e_analytics.sqlite"
[[ -f "$db" ]] || fail "no queue database named after the development token"
[[ $(stat -c %a "$XDG_CACHE_HOME/quillsay") == 700 && $(stat -c %a "$db") == 600 ]] || fail "queue files are not owner-only"
[[ $(query "select count(*) from analytics_batches") == 0 ]] || fail "the service received something during the first run"

# Second run: the service answers.
run_app second "http://127.0.0.1:$port/analytics"
events=$(query "select body from analytics_batches where kind = 'track'")
[[ -n "$events" ]] || fail "nothing was delivered"
printf '%s\n' "$events" > "$work/events.json"
/usr/bin/python3 - "$work/events.json" <<'PY' || fail "delivered events are not as expected"
import json, sys
records = [r for line in open(sys.argv[1]) if line.strip() for r in json.loads(line)]
names = [r["event"] for r in records]
assert names.count("App Init") == 2, names                      # one per run, the first one queued
assert names.count("App Settings View") == 2, names             # signed out: the Account page
views = [r["properties"] for r in records if r["event"] == "App Settings View"]
assert all(v["page"] == "Account" and v["source"] == "unauthenticated" for v in views), views
ids = {r["properties"]["distinct_id"] for r in records}
assert len(ids) == 1 and next(iter(ids)).startswith("$device:"), ids
sessions = {r["properties"]["$metadata"]["$session_id"] for r in records}
assert len(sessions) == 2, sessions
for r in records:
    p = r["properties"]
    assert p["token"] == "6e2e8f1d2b1c8d4b2d5d4e2d0e0e8c1e", p
    assert p["$os"] == "Linux" and p["$lib"] == "cpp" and p["$lib_version"] == "1.0.0", p
    assert p["$app_version_string"] != "Unknown", p
    assert "$user_id" not in p, p
second = [r["properties"] for r in records if r["event"] == "App Init"][1]
assert second.get("$had_persisted_distinct_id") is True, second
print("events:", names)
PY
echo "PASS: events queued by a run without the service reach it on the next run"
