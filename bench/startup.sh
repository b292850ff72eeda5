#!/usr/bin/env bash
# Start-up cost on a one-page file, where it is the whole cost of a run,
# on a fully resident file and on a partly resident one (two pages, one a
# hole): the tool against the least C program that makes the same system
# calls, and against a bare one that only opens, fstats, maps and asks
# mincore, both built with the same hardening; then the flavours that are
# built: the static glibc and the musl programs against the dynamic one,
# and musl against static glibc.
# Goals: ratios of medians of at most 1.10 against the reference and 1.15
# against the bare program.
#   bench/startup.sh [TOOL]     (RUNS=2000 by default; the flavours are
#   build-static/cache-residency and build-musl/cache-residency)
source "$(dirname "$0")/prepare.sh"
runs=${RUNS:-2000}
static_tool=$here/../build-static/cache-residency
musl_tool=$here/../build-musl/cache-residency

hardening=(-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fPIE -pie -Wl,-z,relro -Wl,-z,now)
cc "${hardening[@]}" -o "$work/reference" "$here/reference.c"
cc "${hardening[@]}" -o "$work/bare" "$here/bare.c"
head -c 4096 /dev/zero >"$work/full"
truncate -s 8192 "$work/partial"
printf x | dd of="$work/partial" conv=notrunc status=none

for file in full partial; do
    echo "== a $file file"
    for other in reference bare; do
        "$work/time_runs" "$runs" "$tool" "$work/$file" --vs "$work/$other" "$work/$file"
    done
    echo
done
echo "== the flavours, on the full file"
[ -x "$static_tool" ] &&
    "$work/time_runs" "$runs" "$(realpath "$static_tool")" "$work/full" --vs "$tool" "$work/full"
[ -x "$musl_tool" ] &&
    "$work/time_runs" "$runs" "$(realpath "$musl_tool")" "$work/full" --vs "$tool" "$work/full"
[ -x "$musl_tool" ] && [ -x "$static_tool" ] &&
    "$work/time_runs" "$runs" "$(realpath "$musl_tool")" "$work/full" \
        --vs "$(realpath "$static_tool")" "$work/full"
true
