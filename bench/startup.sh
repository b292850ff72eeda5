#!/usr/bin/env bash
# Start-up cost on a one-page file, where it is the whole cost of a run:
# the tool against the least C program that makes the same system calls.
# Goal: a ratio of medians of at most 1.10.
#   bench/startup.sh [TOOL]     (RUNS=2000 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "${1:-$here/../build/cache-residency}")
runs=${RUNS:-2000}

work=$(mktemp -d /dev/shm/cache-residency-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -o "$work/time_runs" "$here/time_runs.c"
cc -O2 -Wall -o "$work/reference" "$here/reference.c"
head -c 4096 /dev/zero >"$work/page"

"$work/time_runs" "$runs" "$tool" "$work/page" --vs "$work/reference" "$work/page"
