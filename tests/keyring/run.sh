#!/usr/bin/env bash
# Runs the desktop credential store's tests (the gtest binary given) in a private situation:
# NoSessionBus with no session bus at all, then every other group inside dbus-run-session on a
# private bus (no activatable services), where the tests start and stop their own
# gnome-keyring-daemon. HOME, the XDG directories and the runtime directory are scratch ones, so
# the developer's own keyring and home are never reached.
#   usage: run.sh [LAUNCHER] TEST_BINARY     (LAUNCHER: a cross build's emulator, e.g. qemu's)
set -euo pipefail
binary=("${@:?usage: run.sh [LAUNCHER] TEST_BINARY}")
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "keyring tests: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS

"${binary[@]}" --gtest_filter='NoSessionBus.*'

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$work/bus.conf" -- "${binary[@]}" --gtest_filter='-NoSessionBus.*' \
  2> >(grep -v 'Failed to set fd limit' >&2)
