#!/bin/sh
# The program must load no shared library but the C library: start-up is
# most of the cost of a run on a small file.
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
    printf 'needed libraries: %s\n' "$needed" >&2
    exit 1
fi
