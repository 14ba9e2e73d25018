#!/usr/bin/env bash
# Builds both Debian packages and checks the service's: what it holds, what it needs, that the app
# recommends it, that apt could install the two together, that its user unit passes systemd's own
# check (with its manual page found) and names the ports the app uses for the service on this
# computer, and that the packaged service, started the way the unit starts it, listens on loopback
# there with its database owner-only in the user's XDG data folder. On a display, the packaged app
# with "This computer" chosen starts the packaged service beside it and signs in by itself.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=$1 version=$2 api_port=$3 web_port=$4 authorize_port=$5
for tool in dpkg-deb systemd-analyze man curl; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 77; }
done

work=$(mktemp -d)
server_pid="" app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The same command as a newcomer's, on this build folder: it fails, naming them, when cpack's
# tools are missing.
QUILLSAY_BUILD_DIR=$build "$root/scripts/package" --no-build --output "$work/out" >"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "scripts/package failed"; }
app_deb=$(ls "$work"/out/quillsay_"$version"_*.deb 2>/dev/null | head -n1)
server_deb=$(ls "$work"/out/quillsay-server_"$version"_*.deb 2>/dev/null | head -n1)
[[ -f "$app_deb" && -f "$server_deb" ]] || fail "cpack did not make both packages: $(ls "$work/out")"

field() { dpkg-deb -f "$1" "$2"; }
[[ $(field "$server_deb" Package) == quillsay-server ]] || fail "the service's package is $(field "$server_deb" Package)"
grep -qE '(^|, )quillsay-server($|,| )' <<<"$(field "$app_deb" Recommends)" \
  || fail "the app does not recommend the service: $(field "$app_deb" Recommends)"
server_depends=$(field "$server_deb" Depends)
# The model is data that no linker finds; the libraries come from dpkg-shlibdeps.
for needed in 'pocketsphinx-en-us' 'libpocketsphinx3 (>=' 'libsodium23 (>=' 'libmicrohttpd12 (>=' 'libavcodec59 (>='; do
  grep -qF "$needed" <<<"$server_depends" || fail "the service's Depends lacks $needed: $server_depends"
done
grep -q 'libqt6' <<<"$server_depends" && fail "the service depends on Qt: $server_depends"

server_contents=$(dpkg-deb -c "$server_deb" | awk '{print $NF}')
for path in ./usr/bin/quillsay-server ./usr/share/man/man1/quillsay-server.1.gz \
            ./usr/lib/systemd/user/quillsay-server.service; do
  grep -qx "$path" <<<"$server_contents" || fail "the service's package lacks $path"
done
app_contents=$(dpkg-deb -c "$app_deb" | awk '{print $NF}')
grep -q 'quillsay-server' <<<"$app_contents" && fail "the app's package holds a file of the service"
if command -v apt-get >/dev/null; then
  apt-get -s -o Debug::NoLocking=1 install "$app_deb" "$server_deb" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log"; fail "apt cannot install the two packages together here"; }
fi

root="$work/root"
dpkg-deb -x "$app_deb" "$root"
dpkg-deb -x "$server_deb" "$root"
manual=$(MANPATH="$root/usr/share/man" MANWIDTH=200 man -P cat quillsay-server 2>/dev/null)
grep -q -- '--add-user' <<<"$manual" || fail "the service's manual page does not read as one"
# Every option the packaged service takes is in its manual page.
for option in $("$root/usr/bin/quillsay-server" --help | grep -oE '^  --[a-z-]+'); do
  grep -qF -- "$option" <<<"$manual" || fail "the manual page does not name $option"
done

unit="$root/usr/lib/systemd/user/quillsay-server.service"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == /usr/bin/quillsay-server\ * ]] || fail "the unit starts something else: $exec_start"
for expected in "--address 127.0.0.1" "--api-port $api_port" "--web-port $web_port" "--authorize-port $authorize_port" \
                "--owner-only"; do
  grep -qF -- "$expected" <<<"$exec_start" || fail "the unit's command lacks $expected: $exec_start"
done
grep -qE '^(User|DynamicUser)=' "$unit" && fail "a user unit names a user"
# systemd checks the unit as it will be installed, with the executable and the manual page of the
# package; only the executable's folder is changed, to where the package was unpacked.
mkdir "$work/unit"
sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$unit" >"$work/unit/quillsay-server.service"
MANPATH="$root/usr/share/man" systemd-analyze verify "$work/unit/quillsay-server.service" >"$work/verify.log" 2>&1 \
  || { cat "$work/verify.log"; fail "systemd-analyze verify refused the user unit"; }

# The packaged service, started with the unit's own command line in a fresh home.
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/home/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No options file yet (nothing chosen in the app): systemd expands the options' variable to nothing.
read -r -a words <<<"${exec_start#/usr/bin/quillsay-server }"
arguments=()
for word in "${words[@]}"; do [[ $word == '$QUILLSAY_SERVICE_OPTIONS' ]] || arguments+=("$word"); done
"$root/usr/bin/quillsay-server" "${arguments[@]}" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q "listening" "$work/server.log" && break; kill -0 "$server_pid" 2>/dev/null || break; sleep 0.05; done
grep -q "listening" "$work/server.log" || { cat "$work/server.log"; fail "the packaged service did not start"; }
line=$(grep "listening" "$work/server.log")
grep -qF "api=http://127.0.0.1:$api_port" <<<"$line" || fail "the service does not listen where the app looks: $line"
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$api_port/users/me")
[[ $status == 401 ]] || fail "the service's API answered $status to a request without a token"
[[ $(stat -c %a "$XDG_RUNTIME_DIR/quillsay-server/identity") == 600 ]] \
  || fail "the service's identity secret is not owner-only in the user's runtime folder"
database="$XDG_DATA_HOME/quillsay-server/server.sqlite"
[[ -f "$database" ]] || fail "the database is not in the user's data folder: $line"
[[ $(stat -c %a "$database") == 600 ]] || fail "the database is readable by others: $(stat -c %a "$database")"
kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""

if [[ -n "${DISPLAY:-}" ]]; then
  # As installed: no development mode, nothing telling the app where the service is.
  unset ENVIRONMENT QUILLSAY_SERVER
  export HOME="$work/app-home" QUILLSAY_NO_LAUNCH_AT_LOGIN=1
  export XDG_CONFIG_HOME="$HOME/config" XDG_DATA_HOME="$HOME/data" XDG_STATE_HOME="$HOME/state" XDG_CACHE_HOME="$HOME/cache"
  export XDG_RUNTIME_DIR="$HOME/runtime"
  mkdir -p "$XDG_CONFIG_HOME/quillsay" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  printf '{"settings.service": "this-computer"}\n' >"$XDG_CONFIG_HOME/quillsay/settings.json"
  "$root/usr/bin/quillsay" >"$work/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 600); do grep -q "Logged in as" "$work/app.log" && break; kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  grep -qF "Starting the service on this computer: $root/usr/bin/quillsay-server" "$work/app.log" \
    || { cat "$work/app.log"; fail "the packaged app did not start the packaged service beside it"; }
  grep -q "Logged in as me@this-computer" "$work/app.log" \
    || { cat "$work/app.log"; fail "the packaged app did not sign in to the service on this computer"; }
  [[ -f "$XDG_DATA_HOME/quillsay-server/server.sqlite" ]] || fail "the service's database is not in the user's data folder"
  kill -TERM "$app_pid"; wait "$app_pid" || true; app_pid=""
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$api_port/users/me" || true)
  [[ $status == 000 ]] || fail "the service still answers ($status) after the app that started it quit"
  echo "The packaged app: $(grep -m1 'Logged in as' "$work/app.log")"
fi

echo "PASS: $(basename "$server_deb") $(stat -c %s "$server_deb") bytes, $(basename "$app_deb") $(stat -c %s "$app_deb") bytes"
echo "Depends: $server_depends"
