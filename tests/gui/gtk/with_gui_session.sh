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
# The X server picks its own free display (-displayfd) and says which once it accepts clients:
# choosing a number first and starting the server after (xvfb-run -a) races other test runs.
# The server takes every cookie of its file whatever the display; the client looks its own up.
dbus-run-session -- sh -c '
  password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d " \n")
  printf "%s" "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  unset password
  auth="$LH_TEST_SANDBOX/Xauthority" number="$LH_TEST_SANDBOX/display"
  cookie=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d " \n")
  : >"$auth"
  xauth -q -f "$auth" add :0 . "$cookie"
  Xvfb -displayfd 5 -screen 0 "$LH_GUI_SCREEN" -nolisten tcp -auth "$auth" \
    5>"$number" 2>"$LH_TEST_SANDBOX/xvfb.log" &
  server=$!
  deadline=$(($(date +%s) + 240))
  until grep -q "^[0-9][0-9]*$" "$number" 2>/dev/null; do
    if ! kill -0 "$server" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
      echo "the X server did not start:" >&2
      cat "$LH_TEST_SANDBOX/xvfb.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  display=":$(cat "$number")"
  xauth -q -f "$auth" add "$display" . "$cookie"
  unset cookie
  status=0
  DISPLAY="$display" XAUTHORITY="$auth" "$@" || status=$?
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  exit "$status"' lh-gui-session "$@" || status=$?
exit "$status"
