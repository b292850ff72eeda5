#!/usr/bin/env bash
# What the cache map costs on large files: -v against the summary alone,
# output to /dev/null, on a sparse 64 GiB file (16,777,216 pages, none
# resident) and on a fully resident 4 GiB file, both on tmpfs.
# Goal: a ratio of medians of at most 1.10; memory stays one byte a page
# and a fixed buffer (see the peak resident memory).
#   bench/cache_map.sh [TOOL]     (RUNS=11 by default; needs 4 GiB of /dev/shm)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "${1:-$here/../build/cache-residency}")
runs=${RUNS:-11}

work=$(mktemp -d /dev/shm/cache-residency-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -o "$work/time_runs" "$here/time_runs.c"
truncate -s 64G "$work/sparse"
dd if=/dev/zero of="$work/resident" bs=1M count=4096 status=none

for file in sparse resident; do
    "$tool" "$work/$file"
    "$work/time_runs" "$runs" "$tool" -v "$work/$file" --vs "$tool" "$work/$file"
    echo
done
