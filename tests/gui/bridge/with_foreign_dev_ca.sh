#!/bin/sh
# with_foreign_dev_ca.sh FOREIGN_DIR DEV_CA_DIR COMMAND...
# Runs COMMAND in a network namespace of its own (only loopback up) and a mount namespace of its
# own in which DEV_CA_DIR shows FOREIGN_DIR: whatever the program would read from the build's
# development CA folder is another CA's.
set -eu
exec unshare --net --mount sh -c 'ip link set lo up && mount --bind "$0" "$1" && shift && exec "$@"' "$@"
