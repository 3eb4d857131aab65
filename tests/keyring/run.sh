#!/usr/bin/env bash
# Runs the desktop credential store's tests (the gtest binary given) against a real
# gnome-keyring-daemon, each group in its own situation:
#   NoSessionBus     no session bus at all;
#   NoSecretService  a private session bus where nothing owns org.freedesktop.secrets;
#   Keyring          the same bus with a gnome-keyring-daemon whose login keyring is unlocked
#                    (headless, the daemon creates it from the password on stdin);
#   VanishedKeyring  while the test stops the daemon (PALVORA_TEST_KEYRING_PID);
#   LockedKeyring    with the daemon started again, after the test locks the keyring.
# The bus is private (dbus-run-session, no activatable services) and HOME, the XDG directories
# and the runtime directory are scratch ones: the developer's own keyring is never reached.
#   usage: run.sh TEST_BINARY
set -euo pipefail

# Starts gnome-keyring-daemon with the login keyring unlocked (created on the first start) and
# waits until it owns the Secret Service name.
start_daemon() {
  echo -n palvora-keyring-test |
    gnome-keyring-daemon --foreground --unlock --components=secrets >>"$work/daemon.log" 2>&1 &
  daemon=$!
  for _ in $(seq 200); do
    owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null || true)
    if [[ $owner == *"boolean true"* ]]; then
      return 0
    fi
    sleep 0.05
  done
  echo "keyring tests: gnome-keyring-daemon did not take the Secret Service name" >&2
  cat "$work/daemon.log" >&2
  return 1
}

if [ "${1:-}" = "--in-session" ]; then
  binary=$2 work=$3 daemon=""
  trap 'if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; fi' EXIT
  "$binary" --gtest_filter='NoSecretService.*'
  start_daemon
  "$binary" --gtest_filter='Keyring.*'
  PALVORA_TEST_KEYRING_PID=$daemon "$binary" --gtest_filter='VanishedKeyring.*'
  wait "$daemon" || true
  # Started again: the login keyring from its file, unlocked with the password.
  start_daemon
  "$binary" --gtest_filter='LockedKeyring.*'
  exit 0
fi

binary=${1:?usage: run.sh TEST_BINARY}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

env -u DBUS_SESSION_BUS_ADDRESS "$binary" --gtest_filter='NoSessionBus.*'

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
dbus-run-session --config-file="$work/bus.conf" -- bash "$0" --in-session "$binary" "$work" \
  2> >(grep -v 'Failed to set fd limit' >&2)
