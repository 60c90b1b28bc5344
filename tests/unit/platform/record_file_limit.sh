#!/bin/sh
# Stands in for xdg-open: writes the soft limit of open files it was started with to $LH_RECORD.
ulimit -Sn > "$LH_RECORD.part" && mv "$LH_RECORD.part" "$LH_RECORD"
