# Sourced by each benchmark: sets $tool, the first argument or else the
# build's program, and $work, a scratch folder on tmpfs that is removed on
# exit and holds the timer, $work/time_runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "${1:-$here/../build/cache-residency}")
work=$(mktemp -d /dev/shm/cache-residency-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -o "$work/time_runs" "$here/time_runs.c"
