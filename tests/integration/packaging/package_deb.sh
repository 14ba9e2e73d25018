#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks what it holds: the app, its desktop
# entry with the quillsay:// handler, the icon and the manual page; metadata whose dependencies
# came from dpkg-shlibdeps and that apt can satisfy. The packaged executable then starts and
# writes an autostart entry that points at itself.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=$1 version=$2
command -v dpkg-deb >/dev/null || { echo "dpkg-deb missing"; exit 77; }

work=$(mktemp -d)
app_pid=""
cleanup() { [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The same command as a newcomer's, on this build folder: it fails, naming them, when cpack's
# tools are missing.
QUILLSAY_BUILD_DIR=$build "$root/scripts/package" --no-build --output "$work/out" >"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "scripts/package failed"; }
deb=$(ls "$work"/out/quillsay_"$version"_*.deb 2>/dev/null | head -n1)
[[ -f "$deb" ]] || fail "no quillsay_${version}_*.deb was made: $(ls "$work/out")"

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/quillsay ./usr/share/applications/quillsay.desktop \
            ./usr/share/icons/hicolor/scalable/apps/quillsay.svg ./usr/share/man/man1/quillsay.1.gz; do
  grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
grep -q "server" <<<"$contents" && fail "a development tool went into the package"

info=$(dpkg-deb -I "$deb")
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[[ $(field Package) == quillsay ]] || fail "Package is $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version is $(field Version)"
depends=$(field Depends)
# Found by dpkg-shlibdeps: the libraries the executable links, with their versions.
for library in 'libc6 (>=' 'libqt6core6 (>=' 'libqt6widgets6 (>=' 'libqt6dbus6 (>=' 'libpulse0 (>=' 'libxcb1'; do
  grep -qF "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
if command -v apt-get >/dev/null; then
  apt-get -s -o Debug::NoLocking=1 install "$deb" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log"; fail "apt cannot install the package here"; }
fi

dpkg-deb -x "$deb" "$work/root"
entry="$work/root/usr/share/applications/quillsay.desktop"
grep -qx 'Exec=quillsay %u' "$entry" || fail "the desktop entry does not start quillsay with the URL"
grep -qx 'MimeType=x-scheme-handler/quillsay;' "$entry" || fail "the desktop entry does not handle quillsay://"
grep -qx 'Icon=quillsay' "$entry" || fail "the desktop entry names no icon"
gzip -dc "$work/root/usr/share/man/man1/quillsay.1.gz" | grep -q '^\.TH QUILLSAY 1' || fail "the manual page is not one"
[[ -x "$work/root/usr/bin/quillsay" ]] || fail "the packaged program is not executable"

if [[ -n "${DISPLAY:-}" ]]; then
  export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
  "$work/root/usr/bin/quillsay" >"$work/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 400); do grep -q "Quillsay is running" "$work/app.log" && break; sleep 0.05; done
  grep -q "Quillsay is running" "$work/app.log" || { cat "$work/app.log"; fail "the packaged app did not start"; }
  kill -TERM "$app_pid"; wait "$app_pid" || true; app_pid=""
  grep -qx "Exec=$work/root/usr/bin/quillsay" "$XDG_CONFIG_HOME/autostart/quillsay.desktop" \
    || fail "the autostart entry does not point at the packaged executable"
fi
echo "PASS: $(basename "$deb"): $(wc -l <<<"$contents") entries; Depends: $depends"
