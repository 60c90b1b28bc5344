#!/usr/bin/env bash
# Runs a command on a private X server (Xvfb) inside a private D-Bus session with a throwaway,
# unlocked gnome-keyring and a throwaway home, so the user's own display, keyring and session are
# never touched. The keyring password is random, passed on stdin and never printed; the X server
# takes only local connections that show its random cookie (kept in the throwaway home).
# The command starts only once the server and the bus accept connections. When it ends, or this
# script is interrupted or told to end, the command and everything started for the session end too.
# Exits with the command's status, or non-zero with a sentence on stderr when the session cannot
# be set up. LH_GUI_SCREEN sets the screen (WIDTHxHEIGHTxDEPTH, 1440x900x24 unless given).
# LH_GUI_SESSION_LOG, when given, takes (made afresh) what the session's own processes print: the X
# server, the bus and what it starts (the accessibility bus, portals), the keyring; else they print
# where this script does, but for the X server, whose output is shown only when it cannot start.
set -euo pipefail
LH_GUI_SCREEN=${LH_GUI_SCREEN:-1440x900x24}
case "$LH_GUI_SCREEN" in
  *[!0-9x]* | "") echo "LH_GUI_SCREEN must be WIDTHxHEIGHTxDEPTH" >&2; exit 2 ;;
esac
# Bounds made for a busy machine of two cores: the server and the bus start within seconds there.
ready_seconds=60
end_seconds=20

session_log=${LH_GUI_SESSION_LOG:-}
if [ -n "$session_log" ]; then
  : >"$session_log" || exit 1
  exec 4>>"$session_log" 5>&4
else
  exec 4>&1 5>&2
fi

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/lh-gui-XXXXXX")
xvfb_pid="" bus_pid="" command_pid="" lock=""

# Asks a process to end and waits for it; kills it when it is still there after the bound.
end_process() {  # pid, seconds
  local pid=$1 bound=$2 start=$SECONDS
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS - start >= bound)); then
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
  wait "$pid" 2>/dev/null || true
}

# Every process that carries this session's sandbox in its environment: what the bus started
# (the keyring, the accessibility bus, portals) as well as our own children, but the one given.
# The search itself runs without it, so as not to find itself.
session_processes() {  # pid to leave out
  (
    unset LH_TEST_SANDBOX
    grep -lzxF "LH_TEST_SANDBOX=$sandbox" /proc/[0-9]*/environ 2>/dev/null |
      sed -e 's|^/proc/||' -e 's|/environ$||' | grep -vx -e "$$" -e "${1:-none}" || true
  )
}

# Ends the session's processes but the one given: asked first, killed after the bound.
end_session_processes() {  # pid to leave
  local pid pids start=$SECONDS
  pids=$(session_processes "$1")
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  while [ -n "$pids" ] && ((SECONDS - start < end_seconds)); do
    sleep 0.1
    pids=$(session_processes "$1")
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
}

cleanup() {
  # Once: a second Ctrl-C must not cut the bounded cleanup short.
  trap '' INT TERM HUP
  trap - EXIT
  end_process "$command_pid" "$end_seconds"
  end_session_processes "$xvfb_pid"
  # The X server last, so that no client of it is left to complain that it went away.
  end_process "$xvfb_pid" "$end_seconds"
  [ -z "$lock" ] || rm -f "$lock"
  end_session_processes ""
  wait "$bus_pid" 2>/dev/null || true
  # Portals started on the private bus may leave their FUSE mount behind in the runtime folder.
  if [ -d "$sandbox/run/doc" ]; then
    fusermount -u "$sandbox/run/doc" 2>/dev/null || umount -l "$sandbox/run/doc" 2>/dev/null || true
  fi
  rm -rf "$sandbox" 2>/dev/null || true
}
# A signal that comes while a process is being started is acted on once its pid is recorded, so
# that the cleanup knows every process there is.
starting=0 deferred=""
on_signal() {  # exit status
  if ((starting)); then
    deferred=${deferred:-$1}
    return 0
  fi
  cleanup
  exit "$1"
}
started() {
  starting=0
  if [ -n "$deferred" ]; then
    cleanup
    exit "$deferred"
  fi
}
trap cleanup EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
trap 'on_signal 129' HUP

# Where what the session's processes said can be read, for a sentence about one that failed.
said_in() { [ -z "$session_log" ] || echo "; what it said is in $session_log"; }

# Waits until a file holds a first whole line written by a process, and prints that line.
# Status 1 when the process ended first, 2 when the bound passed.
first_line() {  # file, pid
  local start=$SECONDS
  until [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ]; do
    kill -0 "$2" 2>/dev/null || return 1
    ((SECONDS - start < ready_seconds)) || return 2
    sleep 0.1
  done
  head -n 1 "$1"
}

mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/config" "$sandbox/cache" "$sandbox/run"
chmod 700 "$sandbox" "$sandbox/run"
export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" \
  XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/run" LH_TEST_SANDBOX="$sandbox" \
  LH_GUI_SCREEN XAUTHORITY="$sandbox/home/.Xauthority"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS || true

# One cookie for any display number (family "wild", no number): the server reads it from the same
# file, whatever number it ends up with.
cookie=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
: >"$XAUTHORITY"
printf 'ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' "$cookie" |
  xauth -q -f "$XAUTHORITY" nmerge -
unset cookie

# The display: a number no other server holds, under the lock file X servers honour (taken here:
# a server told -displayfd takes none itself, and one that picks its own number could pick the
# same as a server in another network namespace, whose local sockets it does not see, and then
# fight it over the socket file they share). -displayfd: the server writes the number only once it
# accepts connections. A server that still cannot listen there (one without a lock holds it) ends
# at once, and another number is tried. -noreset: the server does not start afresh each time its
# last client leaves, when it drops a client that connects meanwhile (probes that come and go, as
# scripts/run's, while the program starts).
display=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
  number=$(((RANDOM * 32768 + RANDOM) % 30000 + 100))
  [ ! -e "/tmp/.X11-unix/X$number" ] || continue
  (set -o noclobber && printf '%10d\n' $$ >"/tmp/.X$number-lock") 2>/dev/null || continue
  lock="/tmp/.X$number-lock"
  : >"$sandbox/display"
  [ -n "$session_log" ] || : >"$sandbox/xvfb.log"
  starting=1
  Xvfb ":$number" -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -noreset \
    -screen 0 "$LH_GUI_SCREEN" \
    3>"$sandbox/display" >>"${session_log:-$sandbox/xvfb.log}" 2>&1 </dev/null 4>&- 5>&- &
  xvfb_pid=$!
  started
  ready=0
  display=$(first_line "$sandbox/display" "$xvfb_pid") || ready=$?
  if ((ready == 0)); then break; fi
  display=""
  end_process "$xvfb_pid" "$end_seconds"
  xvfb_pid=""
  rm -f "$lock"
  lock=""
  if ((ready == 2)); then
    echo "The private X server (Xvfb) was not ready within $ready_seconds s$(said_in)." >&2
    exit 1
  fi
done
if [ -z "$display" ]; then
  if [ -n "$session_log" ]; then
    echo "No private X server (Xvfb) could be started; what it said is in $session_log." >&2
  else
    echo "No private X server (Xvfb) could be started; the last one said:" >&2
    cat "$sandbox/xvfb.log" >&2 2>/dev/null || true
  fi
  exit 1
fi
export DISPLAY=":$display"

starting=1
dbus-daemon --session --nofork --nopidfile --address="unix:path=$sandbox/run/bus" \
  --print-address=3 3>"$sandbox/bus" </dev/null >&4 2>&5 4>&- 5>&- &
bus_pid=$!
started
ready=0
DBUS_SESSION_BUS_ADDRESS=$(first_line "$sandbox/bus" "$bus_pid") || ready=$?
if ((ready != 0)); then
  echo "The private session bus (dbus-daemon) could not be started within $ready_seconds s$(said_in)." >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS

# The keyring returns once it serves the bus, unlocked; it runs until the bus ends.
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' |
  gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&5 4>&- 5>&-

# The command keeps this script's standard input and output, and runs in the background so that a
# signal to this script is acted on at once.
starting=1
"$@" 0<&0 4>&- 5>&- &
command_pid=$!
started
status=0
wait "$command_pid" || status=$?
command_pid=""
exit "$status"
