#!/usr/bin/env bash
# What the cache map costs on large files: -v against the summary alone,
# output to /dev/null, on a sparse 64 GiB file (16,777,216 pages, none
# resident) and on a fully resident 4 GiB file, both on tmpfs.
# Goal: a ratio of medians of at most 1.10; memory stays one byte a page
# and a fixed buffer (see the peak resident memory).
#   bench/cache_map.sh [TOOL]     (RUNS=11 by default; needs 4 GiB of /dev/shm)
source "$(dirname "$0")/prepare.sh"
runs=${RUNS:-11}

truncate -s 64G "$work/sparse"
dd if=/dev/zero of="$work/resident" bs=1M count=4096 status=none

for file in sparse resident; do
    "$tool" "$work/$file"
    "$work/time_runs" "$runs" "$tool" -v "$work/$file" --vs "$tool" "$work/$file"
    echo
done
