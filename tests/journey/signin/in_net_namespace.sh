#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so that a test can serve
# https://localhost on port 443 without clashing with another test and without reaching any network.
set -eu
exec unshare --net sh -c 'ip link set lo up && exec "$@"' in-net-namespace "$@"
