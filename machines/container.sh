#!/usr/bin/env bash
# machines/container.sh [--chroot] SUITE COMMAND
# Runs COMMAND (one string, for sh) as root in a fresh minimal Debian root
# of SUITE (bullseye, bookworm or trixie: Debian 11, 12, 13) for this
# host's architecture, in a copy of this project's work tree at /root/src,
# with a clean environment: what a newcomer's bare machine has.  The root
# is entered with pivot_root as a container's is, or with --chroot as a
# package builder's plain chroot, where / is no mount point and the kernel
# refuses user namespaces.  The first run of a suite makes its base with
# mmdebstrap, kept in the cache (see image.sh); each run unpacks it anew
# and removes it afterwards.  Exit status: COMMAND's.
set -euo pipefail
mode=container
if [ "${1:-}" = --chroot ]; then
    mode=chroot
    shift
fi
[ $# = 2 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
suite=$1 command=$2
case $suite in
bullseye | bookworm | trixie) ;;
*) echo "unknown suite $suite: bullseye, bookworm or trixie" >&2; exit 2 ;;
esac
source "$(dirname "$0")/lib.sh"
need mmdebstrap git
base=$cache/roots/$suite-minbase.tar
mkdir -p "$cache/roots"
# One run at a time makes a suite's base.
exec 9>"$base.lock"
flock 9
if [ ! -s "$base" ]; then
    echo "making a minimal $suite root, once" >&2
    mirrors "$suite" | unshare --mount --propagation private \
        mmdebstrap --variant=minbase "$suite" "$base.making.tar" - >"$base.log" 2>&1 ||
        { tail -20 "$base.log" >&2; exit 1; }
    mv "$base.making.tar" "$base"
fi
flock -u 9
root=$(mktemp -d "$cache/roots/$suite.XXXXXX")
trap 'rm -rf "$root"' EXIT
tar -x -C "$root" -f "$base"
mkdir -p "$root/root/src"
(cd "$project" && { git ls-files -z --cached --others --exclude-standard; printf '.git\0'; } |
    tar --null -T - -cf -) | tar -xf - -C "$root/root/src"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
printf '%s\n' "$command" >"$root/root/command.sh"
status=0
ROOT=$root MODE=$mode unshare --mount --propagation private sh -euc '
    if [ "$MODE" = container ]; then mount --bind "$ROOT" "$ROOT"; fi
    mount -t proc proc "$ROOT/proc"
    mount -t sysfs sysfs "$ROOT/sys"
    mount --bind /dev "$ROOT/dev"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$ROOT/dev/pts"
    mount --bind "$ROOT/dev/pts/ptmx" "$ROOT/dev/ptmx"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$ROOT/dev/shm"
    mount -t tmpfs -o mode=1777 tmp "$ROOT/tmp"
    if [ "$MODE" = container ]; then
        cd "$ROOT" && pivot_root . . && umount -l . && cd / && ROOT=/
    fi
    exec chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        sh -c "cd /root/src && sh /root/command.sh"' </dev/null || status=$?
exit "$status"
