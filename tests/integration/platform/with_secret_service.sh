#!/bin/sh
# Runs a command in a private D-Bus session with a throwaway, unlocked gnome-keyring, so the
# user's own keyring and session are never touched. The keyring password is random, passed on
# stdin and never printed. LH_TEST_SANDBOX names the throwaway home of the run.
set -eu
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/lh-secret-XXXXXX")
cleanup() { rm -rf "$sandbox"; }
trap cleanup EXIT INT TERM
mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/config" "$sandbox/cache" "$sandbox/run"
chmod 700 "$sandbox/run"
export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" \
  XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/run" LH_TEST_SANDBOX="$sandbox"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true

status=0
dbus-run-session -- sh -c '
  password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d " \n")
  printf "%s" "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  unset password
  exec "$@"' lh-secret-session "$@" || status=$?
exit "$status"
