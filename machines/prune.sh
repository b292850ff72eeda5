#!/usr/bin/env bash
# machines/prune.sh
# Removes from the cache the images of other digests than this work
# tree's, and what a SIGKILL left of a making, of each machine whose image
# no run uses or makes now (it waits for no one, and names each machine it
# passes over); and the bases of Debian that earlier layouts kept.
# Needs root.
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
# Each base under the lock by which its runs made it.
for lock in "$locks"/base-*; do
    [ -e "$lock" ] || continue
    exec {using}>>"$lock"
    ! flock -xn "$using" || rm -rf --one-file-system "$cache/bases/${lock##*/base-}"{,.making.*}
    exec {using}>&-
done
rm -f "$cache/roots"/*-minbase.tar
