#!/bin/sh
# The program must load no shared library that the least program built the
# same way does not load (the C library, or none at all when linked
# statically): start-up is most of the cost of a run on a small file.
#   needed_libraries.sh PROGRAM LEAST_PROGRAM
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
program=$(needed "$1") least=$(needed "$2")
if [ "$program" != "$least" ]; then
    printf 'needed libraries: %s\nthe least program needs: %s\n' "$program" "$least" >&2
    exit 1
fi
