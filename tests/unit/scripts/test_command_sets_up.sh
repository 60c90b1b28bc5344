#!/bin/sh
# scripts/test as the first command on a fresh machine: it runs the setup before it configures, and
# with the setup skipped it still installs the tests' missing npm packages. The tools it calls
# are stand-ins here that write down how they were called, in a copy of the script's tree.
set -eu
repo="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/lh-test-command-XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
log="$work/calls"
peer=tests/integration/mcp_sdk/server
mkdir -p "$tree/scripts" "$tree/ui" "$tree/$peer" "$work/bin"
cp "$repo/scripts/test" "$repo/scripts/setup-npm" "$tree/scripts/"
printf '{}\n' > "$tree/ui/package-lock.json"
printf '{}\n' > "$tree/$peer/package-lock.json"
printf '#!/bin/sh\necho "setup" >> "%s"\n' "$log" > "$tree/scripts/setup"
for tool in cmake ctest npm; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$log" > "$work/bin/$tool"
done
chmod +x "$tree/scripts/setup" "$work/bin/cmake" "$work/bin/ctest" "$work/bin/npm"

expect() {  # what, wanted calls
  if [ "$(cat "$log")" != "$2" ]; then
    printf '%s: scripts/test called\n%s\ninstead of\n%s\n' "$1" "$(cat "$log")" "$2" >&2
    exit 1
  fi
  rm -f "$log"
}
build_and_test='cmake -S . -B build -G Ninja
cmake --build build -j 1
ctest --test-dir build --output-on-failure -j 1'

# The caller may have skipped its own setup (CI does); a fresh machine has not.
PATH="$work/bin:$PATH" JOBS=1 env -u LH_SKIP_SETUP "$tree/scripts/test"
expect "fresh machine" "setup
$build_and_test"

PATH="$work/bin:$PATH" JOBS=1 LH_SKIP_SETUP=1 "$tree/scripts/test"
expect "setup skipped, npm packages missing" "npm ci --prefix ui --no-audit --no-fund
npm ci --prefix $peer --no-audit --no-fund
$build_and_test"

mkdir "$tree/ui/node_modules"
PATH="$work/bin:$PATH" JOBS=1 LH_SKIP_SETUP=1 "$tree/scripts/test"
expect "setup skipped, the front end's npm packages there" "npm ci --prefix $peer --no-audit --no-fund
$build_and_test"

mkdir "$tree/$peer/node_modules"
PATH="$work/bin:$PATH" JOBS=1 LH_SKIP_SETUP=1 "$tree/scripts/test"
expect "setup skipped, every npm package there" "$build_and_test"
