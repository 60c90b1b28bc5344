#!/bin/sh
# Stands in for xdg-open: writes its argument count and arguments, one per line, to $LH_RECORD.
printf '%s\n' "$#" "$@" > "$LH_RECORD.part" && mv "$LH_RECORD.part" "$LH_RECORD"
