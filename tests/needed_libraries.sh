#!/bin/sh
# The program must load no shared library but the C library (or none at
# all, when linked statically): start-up is most of the cost of a run on a
# small file.
#   needed_libraries.sh PROGRAM EXPECTED
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "$2" ]; then
    printf 'needed libraries: %s\nexpected: %s\n' "$needed" "$2" >&2
    exit 1
fi
