#!/bin/sh
# Runs every benchmark in bench/ the way it needs to run (a private X server, session bus and
# keyring for the ones in real windows, a private network namespace for the development site on
# port 443), keeps each one's output, and prints at the end the table rows of all of them with the
# load average of each run.
#
#   bench/run_all.sh [build folder] [name...]
#
# The build folder defaults to ./build; names pick some of the benchmarks (see `list` below).
# LH_BENCH_CPUS=6,7 pins every run to those cores (taskset -c); LH_BENCH_ROUNDS=n measures n
# rounds instead of each benchmark's own number (a quick look, not a figure to keep). The
# outputs stay in a folder whose name is printed.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ -d "$1" ]; then
  build=$(cd "$1" && pwd)
  shift
fi
gui=$root/tests/gui/gtk/with_gui_session.sh
netns=$root/tests/journey/signin/in_net_namespace.sh
pin=""
if [ -n "${LH_BENCH_CPUS:-}" ]; then pin="taskset -c $LH_BENCH_CPUS"; fi
out=$(mktemp -d "${TMPDIR:-/tmp}/lh-bench-XXXXXX")

# name, then the command (relative to the build folder for the benchmark itself).
list="
bridge            netns gui bench/gtk/bench_gtk_bridge
stream_lock       netns gui bench/gtk/bench_gtk_stream_lock
board_from_page   netns gui bench/uploads/board_blob/bench_board_blob_from_page
startup           netns gui bench/gtk/bench_gtk_startup
wave              netns gui bench/gtk/bench_gtk_wave
burst_memory      netns gui bench/gtk/bench_gtk_burst_memory
reload            netns gui bench/gtk/bench_gtk_reload
bytes_argument    -     -   bench/shell/bench_bytes_argument
held_commands     -     -   bench/shell/bench_held_commands
form_body         -     -   bench/uploads/form/form_upload_bench
chat_stream       -     gui bench/chat_realtime/chat_stream_bench
board_transfer    -     -   bench/uploads/board_blob/bench_board_blob_transfer
upload_memory     -     -   bench/uploads/memory/bench_upload_memory
board_claim       -     -   bench/uploads/board/board_upload_bench
assets            -     -   bench/assets/bench_assets
site_api          -     -   bench/site_api/site_api_bench
"

selected="$*"

echo "outputs in $out"
echo "$list" | while read -r name ns session binary; do
  [ -z "$name" ] && continue
  if [ -n "$selected" ] && ! echo " $selected " | grep -q " $name "; then continue; fi
  if [ ! -x "$build/$binary" ]; then
    echo "== $name: $build/$binary is not built, left out"
    continue
  fi
  command="$build/$binary"
  [ "$session" = gui ] && command="$gui $command"
  [ "$ns" = netns ] && command="$netns $command"
  echo "== $name ($(cut -d' ' -f1-3 /proc/loadavg)) $command"
  # shellcheck disable=SC2086
  $pin $command > "$out/$name.txt" 2>&1
  echo "   exit $? after $(wc -l < "$out/$name.txt") lines"
done

echo
echo "| benchmark | figure | min | median | max | goal |"
echo "|---|---|---|---|---|---|"
for f in "$out"/*.txt; do
  grep -h '^| ' "$f"
done
echo
echo "Benchmarks without a table of their own (Google Benchmark's lines):"
for f in "$out"/*.txt; do
  grep -q '^| ' "$f" && continue
  echo "-- $(basename "$f" .txt)"
  grep -E '^(BM_|[a-z_]+/)' "$f" | grep -v '/warmup' || true
done
