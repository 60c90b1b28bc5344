#!/bin/sh
# Runs a command on a private X server (Xvfb) inside a private D-Bus session with a throwaway,
# unlocked gnome-keyring and a throwaway home, so the user's own display, keyring and session are
# never touched. The keyring password is random, passed on stdin and never printed.
# LH_GUI_SCREEN sets the screen (WIDTHxHEIGHTxDEPTH, 1440x900x24 unless given).
set -eu
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/lh-gui-XXXXXX")
cleanup() {
  # Portals started on the private bus may leave their FUSE mount behind in the runtime folder.
  if [ -d "$sandbox/run/doc" ]; then
    fusermount -u "$sandbox/run/doc" 2>/dev/null || umount -l "$sandbox/run/doc" 2>/dev/null || true
  fi
  rm -rf "$sandbox" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/config" "$sandbox/cache" "$sandbox/run"
chmod 700 "$sandbox/run"
export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" \
  XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/run" LH_TEST_SANDBOX="$sandbox"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true
LH_GUI_SCREEN=${LH_GUI_SCREEN:-1440x900x24}
case "$LH_GUI_SCREEN" in
  *[!0-9x]* | "") echo "LH_GUI_SCREEN must be WIDTHxHEIGHTxDEPTH" >&2; exit 2 ;;
esac
export LH_GUI_SCREEN

status=0
# xvfb-run takes the first display number from here without a lock file and retries when its
# server fails to start; a random start keeps runs side by side from all racing for the same one.
dbus-run-session -- sh -c '
  password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d " \n")
  printf "%s" "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  unset password
  first=$(($(od -An -N2 -tu2 /dev/urandom | tr -d " ") % 30000 + 100))
  exec xvfb-run -a -n "$first" -s "-screen 0 $LH_GUI_SCREEN" "$@"' lh-gui-session "$@" || status=$?
exit "$status"
