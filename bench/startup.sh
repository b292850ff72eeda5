#!/usr/bin/env bash
# Start-up cost on a one-page file, where it is the whole cost of a run:
# the tool against the least C program that makes the same system calls.
# Goal: a ratio of medians of at most 1.10.
#   bench/startup.sh [TOOL]     (RUNS=2000 by default)
source "$(dirname "$0")/prepare.sh"
runs=${RUNS:-2000}

cc -O2 -Wall -o "$work/reference" "$here/reference.c"
head -c 4096 /dev/zero >"$work/page"

"$work/time_runs" "$runs" "$tool" "$work/page" --vs "$work/reference" "$work/page"
