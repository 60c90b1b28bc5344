#!/usr/bin/env bash
# scripts/run as a new user meets it on a machine without a display, with setup and build skipped
# (it runs in the suite's own build, already built, which must not be built again while tests run).
# Run in a network namespace of its own (the site it starts takes port 443).
# Usage: run_without_display_test.sh CASE SOURCE_DIR BUILD_DIR STAND_IN ARTIFACT_DIR
#   sign-in     several runs in a row each end in time with a screenshot of the sign-in screen
#   ends-early  a program that ends at once: said so, with its output's place, status non-zero
#   no-window   a program that shows no window (only unmapped ones named like main): said so
#   no-sign-in  a program whose window draws but never shows the sign-in screen: the screenshot
#               of what it shows, and said so, status non-zero
#   interrupted TERM to the script, and Ctrl-C to its process group, while the program runs
# Every case checks that nothing the run started is left running after it.
set -uo pipefail
case_name=$1 root=$2 build=$3 stand_in=$4 artifacts=$5/$1
unset DISPLAY WAYLAND_DISPLAY
export BUILD_DIR="$build" LH_RUN_SKIP_BUILD=1 LH_SKIP_SETUP=1
# Bounds made for a busy machine of two cores, where a run takes up to three minutes.
run_bound=600          # scripts/run's own bounds (site, window, page, cleanup) add up to less
failure_bound=300      # a failing run: the session's start, the short wait, the cleanup
runs=3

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
    echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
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
said() { grep -qxF "$1" <<<"$out"; }
no_screenshot() { ! grep -q 'Screenshot of the main window' <<<"$out" && [ ! -e "$dir/main-window.png" ]; }

# Mean and darkest and lightest row of a part of the page below the menu bar.
part() {  # picture, gravity, what (mean, minima or maxima of the rows)
  convert "$1" -crop +0+60 +repage -gravity "$2" -crop 40%x100%+0+0 +repage -colorspace Gray \
    -scale '1x!' -format "%[fx:$3]" info:
}
# The sign-in screen, all drawn: on the left a dark panel from top to bottom with its white words
# shown (its lightest row, the heading's, well above black), on the right the light form with the
# filled Continue button across it. A blank picture, the connection check's screens (light all
# over), a screen still fading in or one of another layout fail.
shows_sign_in() {  # picture
  local size left_mean left_lightest right_mean right_darkest
  size=$(identify -format '%m %w %h' "$1") || return 1
  read -r format width height <<<"$size"
  [ "$format" = PNG ] && ((width >= 390 && height >= 600)) || {
    echo "not a picture of the main window: $size" >&2
    return 1
  }
  left_mean=$(part "$1" West mean) && left_lightest=$(part "$1" West maxima) &&
    right_mean=$(part "$1" East mean) && right_darkest=$(part "$1" East minima) || return 1
  awk -v lm="$left_mean" -v ll="$left_lightest" -v rm="$right_mean" -v rd="$right_darkest" \
    'BEGIN { exit !(lm < 0.2 && ll > 0.25 && ll < 0.6 && rm > 0.85 && rd < 0.5) }' || {
    echo "not the sign-in screen: left mean $left_mean, lightest row $left_lightest;" \
      "right mean $right_mean, darkest row $right_darkest" >&2
    return 1
  }
}

# The stand-in's shown window: white, with a black block in its middle.
shows_stand_in() {  # picture
  local spread centre
  spread=$(convert "$1" -crop +0+60 +repage -colorspace Gray -format '%[fx:standard_deviation]' info:) &&
    centre=$(convert "$1" -crop 200x100+620+400 +repage -colorspace Gray -format '%[fx:mean]' info:) ||
    return 1
  awk -v s="$spread" -v c="$centre" 'BEGIN { exit !(s > 0.1 && c < 0.05) }' && ! shows_sign_in "$1" 2>/dev/null
}

# Starts scripts/run in the background in a process group of its own, as a shell starts a command
# in the foreground (Ctrl-C reaches the whole group), and waits until the stand-in program runs.
start_in_background() {  # name
  dir=$artifacts/$1
  rm -rf "$dir" && mkdir -p "$dir"
  tag="$1-$$-$RANDOM"
  set -m
  env LH_RUN_TEST_TAG="$tag" LH_RUN_ARTIFACTS="$dir" LH_RUN_PROGRAM="$stand_in" \
    LH_RUN_WINDOW_SECONDS=3600 "$root/scripts/run" >"$dir/output.txt" 2>&1 &
  run_pid=$!
  set +m
  local start=$SECONDS
  until grep -qxF "stand-in: 3 unmapped windows named LanternHook Dev" "$dir/program.log" 2>/dev/null; do
    if ! kill -0 "$run_pid" 2>/dev/null || ((SECONDS - start >= failure_bound)); then
      echo "the stand-in program did not start" >&2
      cat "$dir/output.txt" >&2
      return 1
    fi
    sleep 0.2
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
  echo "--- status $status, ended $seconds s after the signal; its output:"
  sed 's/^/  /' "$dir/output.txt"
}

case "$case_name" in
  sign-in)
    times=()
    for i in $(seq 1 "$runs"); do
      run "run-$i" "$run_bound" --
      check "run $i ends within $run_bound s" ended_in_time
      check "run $i ends with status 0" [ "$status" -eq 0 ]
      check "run $i says where its screenshot is" said "Screenshot of the main window: $dir/main-window.png"
      check "run $i's screenshot shows the sign-in screen" shows_sign_in "$dir/main-window.png"
      check "run $i leaves nothing running" nothing_left "$tag"
      times+=("$seconds")
    done
    echo "seconds per run: ${times[*]}"
    ;;
  ends-early)
    run ends-early "$failure_bound" LH_RUN_PROGRAM=/bin/sh -- \
      -c 'echo "stand-in: ends at once" >&2; exit 3'
    check "it ends within $failure_bound s" ended_in_time
    check "it ends with status 1" [ "$status" -eq 1 ]
    check "it says the program ended before its window appeared" said \
      "The program ended (status 3) before its main window appeared; its output is in $dir/program.log."
    check "the place it names holds the program's output" grep -qxF "stand-in: ends at once" "$dir/program.log"
    check "it names no screenshot and leaves none" no_screenshot
    check "it leaves nothing running" nothing_left "$tag"
    ;;
  no-window)
    run no-window "$failure_bound" LH_RUN_PROGRAM="$stand_in" LH_RUN_WINDOW_SECONDS=20 --
    check "it ends within $failure_bound s" ended_in_time
    check "it ends with status 1" [ "$status" -eq 1 ]
    check "it says no main window showed" said \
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
    check "it says where the screenshot of what it showed is" said \
      "Screenshot of the main window: $dir/main-window.png"
    check "it says the page did not show the sign-in screen" said \
      "The page did not show the sign-in screen within 15 s (the screenshot shows what it showed instead); the program's output is in $dir/program.log."
    check "the screenshot is the stand-in's drawn window" shows_stand_in "$dir/main-window.png"
    check "it leaves nothing running" nothing_left "$tag"
    ;;
  interrupted)
    for signal in TERM INT; do
      if start_in_background "$signal"; then
        if [ "$signal" = TERM ]; then
          kill -TERM "$run_pid"  # the script alone, as a supervisor ends it
        else
          kill -INT -- "-$run_pid"  # its whole process group, as Ctrl-C in a terminal does
        fi
        wait_for_run
        check "$signal ends it within $failure_bound s" ended_in_time
        expected=143
        [ "$signal" = INT ] && expected=130
        check "$signal ends it with status $expected" [ "$status" -eq "$expected" ]
        check "$signal leaves nothing running" nothing_left "$tag"
      else
        check "the stand-in program starts under scripts/run" false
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
