#!/usr/bin/env bash
# scripts/run as a new user meets it on a machine without a display, with setup and build skipped
# (it runs in the suite's own build, already built, which must not be built again while tests run).
# Run in a network namespace of its own (the site it starts takes port 443).
# Usage: run_without_display_test.sh CASE SOURCE_DIR BUILD_DIR STAND_IN ARTIFACT_DIR
#   sign-in         several runs in a row each end in time with a screenshot of the sign-in screen
#   window-manager  the same under a window manager (openbox), which frames the program's window
#   small-screen    the same on a 1024x600 screen, which cuts the framed window at its bottom: the
#                   screenshot is what shows of it
#   no-exec         the same with a wrapper that starts the program as its child
#   ends-early      a program that ends at once: said so, with its output's place (or that it
#                   printed nothing), status non-zero
#   no-window       a program that shows no window (only unmapped ones named like main): said so
#   no-sign-in      a program whose window draws but never shows the sign-in screen: the screenshot
#                   of what it shows, and said so, status non-zero
#   unreachable     another server on port 443, whose certificate the program does not trust: the
#                   page's own heading for what it shows instead of the sign-in screen, and said so
#   interrupted     TERM to the script, and Ctrl-C to its process group, while the program runs
#   interrupted-starting  TERM to the script while the site it started is starting
# Every case checks that nothing the run started is left running after it, and each run in the
# foreground that it prints the site's lines and its result alone: what the private session's own
# processes print goes to session.log.
set -uo pipefail
case_name=$1 root=$2 build=$3 stand_in=$4 artifacts=$5/$1
unset DISPLAY WAYLAND_DISPLAY
export BUILD_DIR="$build" LH_RUN_SKIP_BUILD=1 LH_SKIP_SETUP=1
# Bounds made for a busy machine of two cores, where a run takes up to three minutes.
run_bound=600          # scripts/run's own bounds (site, window, page, cleanup) add up to less
failure_bound=300      # a failing run: the session's start, the short wait, the cleanup

passed=0 failed=0
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

# Every process still running that the run with this tag started (the tag is in its environment).
left_running() {  # tag
  env -u LH_RUN_TEST_TAG grep -lzxF "LH_RUN_TEST_TAG=$1" /proc/[0-9]*/environ 2>/dev/null |
    sed -e 's|^/proc/||' -e 's|/environ$||' | while read -r pid; do
    echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
  done
}
nothing_left() {  # tag
  local left
  left=$(left_running "$1")
  [ -z "$left" ] || {
    echo "left running: $left" >&2
    return 1
  }
}

# Runs scripts/run in the foreground within a bound: sets out (its output), status and seconds.
run() {  # name, bound, env assignments..., -- program arguments...
  local name=$1 bound=$2
  shift 2
  local assignments=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do assignments+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  dir=$artifacts/$name
  rm -rf "$dir" && mkdir -p "$dir"
  tag="$name-$$-$RANDOM"
  local start=$SECONDS
  env "${assignments[@]}" LH_RUN_TEST_TAG="$tag" LH_RUN_ARTIFACTS="$dir" \
    timeout -k 30 "$bound" "$root/scripts/run" "$@" >"$dir/output.txt" 2>&1
  status=$?
  seconds=$((SECONDS - start))
  out=$(cat "$dir/output.txt")
  echo "--- $name: status $status after $seconds s; its output:"
  sed 's/^/  /' "$dir/output.txt"
}

ended_in_time() { [ "$status" -ne 124 ] && [ "$status" -ne 137 ]; }
no_screenshot() { ! grep -q 'Screenshot of the main window' <<<"$out" && [ ! -e "$dir/main-window.png" ]; }

# What a run printed is the site's lines (its own, and the script's one with the demo password
# once if the run started the site) and the result lines given, in order, and nothing else.
prints_site_lines_and() {  # whether the run started the site (started, none or maybe), result lines...
  local started=$1 line site=0 results=()
  shift
  while IFS= read -r line; do
    case "$line" in
      "Development site: https://localhost  (sign in as demo@lanternhook.test, password "*")")
        site=$((site + 1)) ;;
      "devsite: "*) ;;
      *) results+=("$line") ;;
    esac
  done < <(grep -v '^$' <<<"$out")
  if { [ "$started" = started ] && ((site != 1)); } || { [ "$started" = none ] && ((site != 0)); } ||
    ((site > 1)); then
    echo "the site's line was printed $site times" >&2
    return 1
  fi
  [ "${results[*]}" = "$*" ] && ((${#results[@]} == $#)) || {
    echo "printed besides the site's lines: $(printf '[%s] ' "${results[@]}")" >&2
    return 1
  }
}
# The sentence's part on the program's output, true to its log: where it is, or that it is empty.
output_part() {
  if [ -s "$dir/program.log" ]; then
    echo "the program's output is in $dir/program.log"
  else
    echo "the program printed nothing (its log, $dir/program.log, is empty)"
  fi
}

# Mean and darkest and lightest row of a part of the page below the menu bar.
part() {  # picture, gravity, what (mean, minima or maxima of the rows)
  convert "$1" -crop +0+60 +repage -gravity "$2" -crop 40%x100%+0+0 +repage -colorspace Gray \
    -scale '1x!' -format "%[fx:$3]" info:
}
# The sign-in screen, all drawn: on the left a dark panel from top to bottom with its white words
# shown (its lightest row, the heading's, well above black), on the right the light form with its
# near-black heading drawn and, when the whole window is on the screen, the filled Continue button
# across it. Where the screen's edge cuts the window, the picture is what shows of it, lower than
# the screen. A blank picture, the connection check's screens (light
# all over), a screen still fading in or one of another layout fail.
shows_sign_in() {  # picture, whole or top (the window cut at the screen's bottom), screen height
  local size left_mean left_lightest right_mean right_darkest heading
  size=$(identify -format '%m %w %h' "$1") || return 1
  read -r format width height <<<"$size"
  [ "$format" = PNG ] && ((width >= 390)) &&
    if [ "$2" = whole ]; then ((height >= 600)); else ((height >= 400 && height < $3)); fi || {
    echo "not a picture of the main window's $2 on a screen $3 high: $size" >&2
    return 1
  }
  left_mean=$(part "$1" West mean) && left_lightest=$(part "$1" West maxima) &&
    right_mean=$(part "$1" East mean) && right_darkest=$(part "$1" East minima) &&
    heading=$(convert "$1" -crop +0+60 +repage -gravity East -crop 50%x100%+0+0 +repage \
      -colorspace Gray -format '%[fx:minima]' info:) || return 1
  [ "$2" = whole ] || right_darkest=0  # the button is below the screen's edge
  awk -v lm="$left_mean" -v ll="$left_lightest" -v rm="$right_mean" -v rd="$right_darkest" \
    -v h="$heading" \
    'BEGIN { exit !(lm < 0.2 && ll > 0.25 && ll < 0.6 && rm > 0.85 && rd < 0.5 && h < 0.15) }' || {
    echo "not the sign-in screen: left mean $left_mean, lightest row $left_lightest;" \
      "right mean $right_mean, darkest row $right_darkest, darkest pixel of the form $heading" >&2
    return 1
  }
}

# The connection check's screen: light all over (no dark panel), with its words drawn.
shows_connection_check() {  # picture
  local mean darkest
  mean=$(convert "$1" -crop +0+60 +repage -colorspace Gray -format '%[fx:mean]' info:) &&
    darkest=$(convert "$1" -crop +0+60 +repage -colorspace Gray -format '%[fx:minima]' info:) ||
    return 1
  awk -v m="$mean" -v d="$darkest" 'BEGIN { exit !(m > 0.9 && d < 0.2) }' &&
    ! shows_sign_in "$1" whole 2>/dev/null
}

# The stand-in's shown window: white, with a black block in its middle.
shows_stand_in() {  # picture
  local spread centre
  spread=$(convert "$1" -crop +0+60 +repage -colorspace Gray -format '%[fx:standard_deviation]' info:) &&
    centre=$(convert "$1" -crop 200x100+620+400 +repage -colorspace Gray -format '%[fx:mean]' info:) ||
    return 1
  awk -v s="$spread" -v c="$centre" 'BEGIN { exit !(s > 0.1 && c < 0.05) }' &&
    ! shows_sign_in "$1" whole 2>/dev/null
}

port_answers() { (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; }
# Whether the run's site (build/devsite) or its program (the stand-in) runs yet.
site_runs() { [[ $(left_running "$tag") == *" $build/devsite "* ]]; }
program_runs() {
  grep -qxF "stand-in: 3 unmapped windows named LanternHook Dev" "$dir/program.log" 2>/dev/null
}

# Starts scripts/run in the background in a process group of its own, as a shell starts a command
# in the foreground (Ctrl-C reaches the whole group), and waits until the given part of it runs.
start_in_background() {  # name, site or program
  dir=$artifacts/$1
  rm -rf "$dir" && mkdir -p "$dir"
  tag="$1-$$-$RANDOM"
  set -m
  env LH_RUN_TEST_TAG="$tag" LH_RUN_ARTIFACTS="$dir" LH_RUN_PROGRAM="$stand_in" \
    LH_RUN_WINDOW_SECONDS=3600 "$root/scripts/run" >"$dir/output.txt" 2>&1 &
  run_pid=$!
  set +m
  local start=$SECONDS
  until "$2_runs"; do
    if ! kill -0 "$run_pid" 2>/dev/null || ((SECONDS - start >= failure_bound)); then
      echo "the $2 did not start" >&2
      cat "$dir/output.txt" >&2
      return 1
    fi
    sleep 0.05
  done
}
# Waits for the background run within a bound: sets status and seconds.
wait_for_run() {
  local start=$SECONDS
  while kill -0 "$run_pid" 2>/dev/null && ((SECONDS - start < failure_bound)); do sleep 0.2; done
  if kill -0 "$run_pid" 2>/dev/null; then
    kill -KILL -- "-$run_pid" 2>/dev/null
    status=124
  else
    status=0
    wait "$run_pid" || status=$?
  fi
  seconds=$((SECONDS - start))
  out=$(cat "$dir/output.txt")
  echo "--- status $status, ended $seconds s after the signal; its output:"
  sed 's/^/  /' "$dir/output.txt"
}

# Wrappers a user may give as the program: one that starts a window manager on the private
# display first (its output going to the session's log) and, as on a desktop, starts the program
# once the window manager runs, so that the program's window is framed from the start; and one
# that starts the program as a child of its own instead of handing its process over.
wrapper() {  # window-manager or no-exec
  local file=$artifacts/$1-wrapper
  mkdir -p "$artifacts"
  case "$1" in
    window-manager)
      cat >"$file" <<EOF
#!/bin/sh
openbox >>"\$LH_GUI_SESSION_LOG" 2>&1 &
timeout $failure_bound sh -c 'until xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"; do
  sleep 0.1; done' 2>/dev/null || { echo "wrapper: the window manager did not start" >&2; exit 1; }
exec $(printf %q "$build/lanternhook-desktop") "\$@"
EOF
      ;;
    no-exec)
      printf '#!/bin/sh\n%q "$@"\n' "$build/lanternhook-desktop" >"$file" ;;
  esac
  chmod +x "$file"
  echo "$file"
}

# The cases that end with a screenshot of the sign-in screen: runs in a row, the program (the
# build's own, or a wrapper of it), the private screen and what of the window shows on it.
sign_in_cases=(
  "sign-in        3 built          1440x900x24 whole"
  "window-manager 1 window-manager 1440x900x24 whole"
  "small-screen   1 window-manager 1024x600x24 top"
  "no-exec        1 no-exec        1440x900x24 whole"
)
sign_in_case() {  # the table's row
  local runs program screen shown assignments=() times=() i
  read -r _ runs program screen shown <<<"$1"
  [ "$program" = built ] || assignments+=(LH_RUN_PROGRAM="$(wrapper "$program")")
  assignments+=(LH_GUI_SCREEN="$screen")
  screen_height=${screen#*x} screen_height=${screen_height%%x*}
  for i in $(seq 1 "$runs"); do
    run "run-$i" "$run_bound" "${assignments[@]}" --
    check "run $i ends within $run_bound s" ended_in_time
    check "run $i ends with status 0" [ "$status" -eq 0 ]
    check "run $i prints the site's lines and where its screenshot is, nothing else" \
      prints_site_lines_and started "Screenshot of the main window: $dir/main-window.png"
    check "run $i's screenshot shows the sign-in screen ($shown)" \
      shows_sign_in "$dir/main-window.png" "$shown" "$screen_height"
    check "run $i leaves nothing running" nothing_left "$tag"
    times+=("$seconds")
  done
  echo "seconds per run: ${times[*]}"
}

case "$case_name" in
  sign-in | window-manager | small-screen | no-exec)
    for row in "${sign_in_cases[@]}"; do
      [ "${row%% *}" != "$case_name" ] || sign_in_case "$row"
    done
    ;;
  ends-early)
    # A program that says why it ends, and one that ends without a word.
    for said_what in "stand-in: ends at once" ""; do
      name=ends-early${said_what:+-saying-why}
      run "$name" "$failure_bound" LH_RUN_PROGRAM=/bin/sh -- \
        -c '[ -z "$1" ] || echo "$1" >&2; exit 3' ends-early "$said_what"
      check "$name: it ends within $failure_bound s" ended_in_time
      check "$name: it ends with status 1" [ "$status" -eq 1 ]
      if [ -n "$said_what" ]; then
        sentence="The program ended (status 3) before its main window appeared; its output is in $dir/program.log."
        check "$name: the place it names holds the program's output" grep -qxF "$said_what" "$dir/program.log"
      else
        sentence="The program ended (status 3) before its main window appeared; it printed nothing (its log, $dir/program.log, is empty)."
        check "$name: the log it says is empty is" [ ! -s "$dir/program.log" ]
      fi
      check "$name: it prints the site's lines and says the program ended before its window appeared" \
        prints_site_lines_and started "$sentence"
      check "$name: it names no screenshot and leaves none" no_screenshot
      check "$name: it leaves nothing running" nothing_left "$tag"
    done
    ;;
  no-window)
    run no-window "$failure_bound" LH_RUN_PROGRAM="$stand_in" LH_RUN_WINDOW_SECONDS=20 --
    check "it ends within $failure_bound s" ended_in_time
    check "it ends with status 1" [ "$status" -eq 1 ]
    check "it prints the site's lines and says no main window showed" prints_site_lines_and started \
      "The program showed no main window within 20 s; its output is in $dir/program.log."
    check "the stand-in had made its unmapped windows" grep -qxF \
      "stand-in: 3 unmapped windows named LanternHook Dev" "$dir/program.log"
    check "it names no screenshot and leaves none" no_screenshot
    check "it leaves nothing running" nothing_left "$tag"
    ;;
  no-sign-in)
    run no-sign-in "$failure_bound" LH_RUN_PROGRAM="$stand_in" LH_RUN_PAGE_SECONDS=15 -- --show
    check "it ends within $failure_bound s" ended_in_time
    check "it ends with status 1" [ "$status" -eq 1 ]
    check "it prints the site's lines, where the screenshot of what it showed is and that the page did not show the sign-in screen" \
      prints_site_lines_and started "Screenshot of the main window: $dir/main-window.png" \
      "The page did not show the sign-in screen within 15 s (the screenshot shows what it showed instead); the program's output is in $dir/program.log."
    check "the screenshot is the stand-in's drawn window" shows_stand_in "$dir/main-window.png"
    check "it leaves nothing running" nothing_left "$tag"
    ;;
  unreachable)
    # A server the program does not trust holds port 443: the run starts no site of its own.
    mkdir -p "$artifacts"
    openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 \
      -keyout "$artifacts/other-key.pem" -out "$artifacts/other-cert.pem" 2>/dev/null
    openssl s_server -quiet -www -accept 443 -cert "$artifacts/other-cert.pem" \
      -key "$artifacts/other-key.pem" </dev/null >/dev/null 2>&1 &
    other_pid=$!
    start=$SECONDS
    until port_answers; do
      kill -0 "$other_pid" 2>/dev/null && ((SECONDS - start < failure_bound)) || break
      sleep 0.1
    done
    check "the other server answers on port 443" port_answers
    # The page's bound leaves a loaded machine time to load the page and fail the connection check.
    run unreachable "$failure_bound" LH_RUN_PAGE_SECONDS=120 --
    kill "$other_pid" && wait "$other_pid"
    check "it ends within $failure_bound s" ended_in_time
    check "it ends with status 1" [ "$status" -eq 1 ]
    check "it prints where the screenshot is and the page's heading instead of the sign-in screen" \
      prints_site_lines_and none \
      "Port 443 already answers: the program uses what serves https://localhost there, not a development site of this run." \
      "Screenshot of the main window: $dir/main-window.png" \
      "The page did not show the sign-in screen within 120 s but \"Your connection is temporarily unavailable\" (the screenshot shows it); $(output_part)."
    check "the screenshot shows the connection check" shows_connection_check "$dir/main-window.png"
    check "it leaves nothing running" nothing_left "$tag"
    ;;
  interrupted | interrupted-starting)
    # TERM to the script alone, as a supervisor ends it; INT to its whole process group, as Ctrl-C
    # in a terminal does. Each once the given part of the run has started.
    moments="TERM:program INT:program"
    [ "$case_name" = interrupted ] || moments="TERM:site"
    for moment in $moments; do
      signal=${moment%:*} part=${moment#*:}
      if start_in_background "$signal-$part" "$part"; then
        if [ "$signal" = TERM ]; then
          kill -TERM "$run_pid"
        else
          kill -INT -- "-$run_pid"
        fi
        wait_for_run
        check "$signal once the $part runs ends it within $failure_bound s" ended_in_time
        expected=143
        [ "$signal" = INT ] && expected=130
        check "$signal once the $part runs ends it with status $expected" [ "$status" -eq "$expected" ]
        check "$signal once the $part runs prints the site's lines alone" prints_site_lines_and maybe
        check "$signal once the $part runs leaves nothing running" nothing_left "$tag"
      else
        check "the $part starts under scripts/run" false
        kill -KILL -- "-$run_pid" 2>/dev/null
      fi
    done
    ;;
  *)
    echo "unknown case: $case_name" >&2
    exit 2
    ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
