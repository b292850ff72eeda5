#!/usr/bin/env bash
# Start-up cost on a one-page file, where it is the whole cost of a run:
# the tool against the least C program that makes the same system calls,
# built with the same hardening; then the static build against the tool.
# Goal: a ratio of medians of at most 1.10 against the reference.
#   bench/startup.sh [TOOL [STATIC_TOOL]]     (RUNS=2000 by default;
#   STATIC_TOOL defaults to build-static/cache-residency, if it is built)
source "$(dirname "$0")/prepare.sh"
runs=${RUNS:-2000}
static_tool=${2:-$here/../build-static/cache-residency}

cc -O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE -pie -Wl,-z,relro -Wl,-z,now \
    -o "$work/reference" "$here/reference.c"
head -c 4096 /dev/zero >"$work/page"

"$work/time_runs" "$runs" "$tool" "$work/page" --vs "$work/reference" "$work/page"
if [ -x "$static_tool" ]; then
    echo
    "$work/time_runs" "$runs" "$(realpath "$static_tool")" "$work/page" --vs "$tool" "$work/page"
fi
