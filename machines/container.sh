#!/usr/bin/env bash
# machines/container.sh [--chroot] [--arch ARCH] [--base TAR] [--add FILE] SUITE COMMAND
# Runs COMMAND (one string, for sh) as root in a fresh minimal Debian root
# of SUITE (bullseye, bookworm or trixie: Debian 11, 12, 13; any suite
# that the Debian archive of this host's apt has) for this
# host's architecture, or for ARCH where this host's kernel runs its
# programs (i386 on amd64), in a copy of this project's work tree at
# /root/src, with a clean environment: what a newcomer's bare machine
# has.  The root is entered with pivot_root as a container's is, or with
# --chroot as a package builder's plain chroot, where / is no mount point
# and the kernel refuses user namespaces.  The first run of a suite makes
# its base with mmdebstrap, kept in the cache (see image.sh); each run
# unpacks it anew and removes it afterwards, however the run ends (after
# a SIGKILL, at the next run); COMMAND and all it started end first.
# --base unpacks TAR, a root of SUITE made elsewhere, instead; --add puts
# FILE, made elsewhere, in /root/src beside the work tree.  Needs root.
# Exit status: COMMAND's; its standard output is this script's.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
default_signals "$@"
mode=container base= added= arch=
while true; do
    case ${1:-} in
    --chroot) mode=chroot; shift ;;
    --arch) arch=${2:?}; shift 2 ;;
    --base) base=${2:?}; shift 2 ;;
    --add) added=${2:?}; shift 2 ;;
    *) break ;;
    esac
done
[ $# = 2 ] || { sed -n '2,17p' "$0" >&2; exit 2; }
suite=$1 command=$2
need_root
need mmdebstrap git
locks=$(lock_folder)
mkdir -p "$cache/roots"
# What this run makes, removed however it ends: the base's making,
# mmdebstrap's own temporary files within it, and the root.
making= root=
on_exit 'remove_tree "$making"; remove_tree "$root"'
if [ -z "$base" ]; then
    base=$cache/roots/$suite${arch:+-$arch}-minbase.tar
    # One run at a time makes a suite's base, and removes what a run
    # ended by SIGKILL left of its making.
    exec {lock}>>"$locks/base-${base##*/}"
    flock "$lock"
    if [ ! -s "$base" ]; then
        for left in "$base".making.*; do
            remove_tree "$left"
        done
        echo "making a minimal $suite root, once" >&2
        making=$(mktemp -d "$base.making.XXXXXX")
        mirrors "$suite" "$making" >"$making/sources.list"
        mapfile -t reach < <(reaching "$making/sources.list")
        status=0
        in_background KILL env TMPDIR="$making" "${isolated[@]}" mmdebstrap --variant=minbase \
            ${arch:+--architectures="$arch"} "${reach[@]}" \
            "$suite" "$making/base.tar" "$making/sources.list" \
            >"$making/log" 2>&1 || status=$?
        [ "$status" = 0 ] || { tail -20 "$making/log" >&2; exit 1; }
        mv "$making/base.tar" "$base"
        remove_tree "$making"
        making=
    fi
    flock -u "$lock"
    exec {lock}>&-
fi
# Each root is its own lock, held from when it is made until it is
# removed: one whose lock is free is what a run ended by SIGKILL left.
# The roots are looked through, and a new one made and locked, by one run
# at a time.
exec {roots}>>"$locks/roots"
flock "$roots"
for left in "$cache/roots/$suite".*; do
    if [ -L "$left" ]; then
        rm -f "$left"
    elif [ -d "$left" ]; then
        exec {other}<"$left"
        ! flock -n "$other" || remove_tree "$left"
        exec {other}<&-
    fi
done
root=$(mktemp -d "$cache/roots/$suite.XXXXXX")
exec {alive}<"$root"
flock "$alive"
exec {roots}>&-
tar -x -C "$root" -f "$base"
mkdir -p "$root/root/src"
copy_work_tree "$root/root/src"
[ -z "$added" ] || cp -- "$added" "$root/root/src/"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
printf '%s\n' "$command" >"$root/root/command.sh"
status=0
# The command and all it starts end with the namespaces, before the root
# is removed.
in_background KILL env ROOT="$root" MODE="$mode" "${isolated[@]}" sh -euc '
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
