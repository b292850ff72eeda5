#!/usr/bin/env bash
# machines/prune.sh
# Removes from the cache the machines' images of other digests than this
# work tree's, and what runs ended by SIGKILL left of their making, of
# each machine whose image no run uses or makes at the moment: it waits
# for no one, and names each machine that it passes over; and the bases
# that an earlier layout of the cache kept in roots/ (a run that reads
# one still can).  Needs root.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
default_signals "$@"
need_root
locks=$(lock_folder)
for name in "${machines[@]}"; do
    machine "$name"
    [ "$boots" = "$name" ] || continue
    image=$(image_of "$name")
    exec {using}>>"$locks/image-$name"
    if flock -xn "$using"; then
        for other in "$cache/images/$name"-*; do
            [ "$other" = "$image" ] || rm -rf --one-file-system "$other"
        done
    else
        echo "prune.sh: $name's image is in use; its others are kept" >&2
    fi
    exec {using}>&-
done
rm -f "$cache/roots"/*-minbase.tar
