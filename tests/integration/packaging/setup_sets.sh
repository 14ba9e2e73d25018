#!/usr/bin/env bash
# scripts/setup's two sets against what the commands that use them run: every command the
# newcomer's steps need comes with the set that step installs (or with Debian's essential
# packages), and the set for running brings none of the test desktops or servers. Commands map to
# their Debian package through dpkg on this machine, where scripts/setup --tests has installed
# both sets; a set's packages count with everything they depend on.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

closure() { # setup's arguments -> the set's packages and what they depend on, one a line
  local packages
  mapfile -t packages < <("$root/scripts/setup" --list "$@")
  apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${packages[@]}" | grep -E '^[a-z0-9]' | sort -u
}
closure >"$work/run"
closure --tests >"$work/tests"
dpkg-query -W -f '${Package} ${Essential}\n' | awk '$2 == "yes" {print $1}' | sort -u >"$work/essential"

owner() { # command -> the Debian package that installed it
  local path
  path=$(command -v "$1" 2>/dev/null || true)
  [[ -n "$path" ]] || { [[ -e "$1" ]] && path=$1; } || return 1
  for candidate in "$path" "$(realpath "$path")" "/usr${path#/usr}" "${path#/usr}"; do
    dpkg-query -S "$candidate" 2>/dev/null | grep -v '^diversion' | head -n1 | cut -d: -f1 && return 0
  done
  return 1
}

# set | the step that installs it | the commands the step runs
cases=(
  "run|scripts/package|$("$root/scripts/package" --tools | tr '\n' ' ')"
  "run|scripts/run: build|cmake ninja c++ pkg-config ccache git"
  "run|scripts/run: the virtual desktop without a display|Xvfb openbox dbus-daemon dbus-send pulseaudio pactl parec gnome-keyring-daemon /usr/libexec/at-spi-bus-launcher xdg-mime"
  "run|scripts/run: the demonstration's dictation|zenity flite xdotool xclip paplay"
  "tests|scripts/test: Wayland sessions|kwin_wayland mutter sway Xwayland wtype foot wl-copy xdpyinfo"
  "tests|scripts/test: the package tests|systemd-analyze man curl"
)
for row in "${cases[@]}"; do
  IFS='|' read -r set step commands <<<"$row"
  for command in $commands; do
    package=$(owner "$command") || { fail "$step: $command is not installed here (run scripts/setup --tests)"; continue; }
    grep -qx "$package" "$work/$set" "$work/essential" ||
      fail "$step runs $command (package $package), which scripts/setup$([[ $set == tests ]] && echo " --tests") does not install"
  done
done

# Running needs no test desktop and no database server.
for package in kwin-wayland mutter sway postgresql-15 lxterminal asterisk-core-sounds-en-g722 libgtest-dev; do
  grep -qx "$package" "$work/run" && fail "scripts/setup installs $package, which only the tests need"
done

((failures == 0)) || exit 1
echo "PASS: the run set holds $(wc -l <"$work/run") packages with what they depend on, the test set $(wc -l <"$work/tests")"
