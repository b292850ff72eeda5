#!/usr/bin/env bash
# machines/container.sh [--chroot] [--arch ARCH] [--base TAR] [--add FILE] SUITE COMMAND
# Runs COMMAND (one string, for sh) as root in a fresh minimal Debian root
# of SUITE (any suite of the Debian archive of this host's apt) for this
# host's architecture, or for ARCH where this host's kernel runs it (i386
# on amd64), in a copy of this work tree at /root/src, with a clean
# environment: a newcomer's bare machine.  The root is entered with
# pivot_root, as a container's is, or with --chroot as a package
# builder's chroot, where / is no mount point and the kernel refuses user
# namespaces.  Each run makes its root anew with mmdebstrap (or unpacks
# TAR, a root of SUITE, with --base) on a file system that only the run
# sees, which goes with it, as do COMMAND and all it started, however the
# run ends.  --add puts FILE in /root/src.  Needs root.  Exit status and
# standard output: COMMAND's.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
own_mounts=yes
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
[ $# = 2 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
suite=$1 command=$2
need_root
need mmdebstrap git
lock_folder >/dev/null
mkdir -p "$cache/roots"
on_exit :
# The root, in a folder of the run's own file system, so that a plain
# chroot's / is no mount point.
mount -t tmpfs -o mode=700 roots "$cache/roots"
root=$cache/roots/root
if [ -n "$base" ]; then
    mkdir -m 755 "$root"
    tar -x -C "$root" -f "$base"
else
    mirrors "$suite" >"$cache/roots/sources.list"
    reaching "$cache/roots/sources.list"
    in_background KILL env TMPDIR="$cache/roots" "${isolated[@]}" mmdebstrap --variant=minbase \
        ${arch:+--architectures="$arch"} "${reach[@]}" "$suite" "$root" "$cache/roots/sources.list" \
        >"$cache/roots/mmdebstrap.log" 2>&1 || { tail -20 "$cache/roots/mmdebstrap.log" >&2; exit 1; }
fi
mkdir -p "$root/root/src"
copy_work_tree "$root/root/src"
[ -z "$added" ] || cp -- "$added" "$root/root/src/"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
printf '%s\n' "$command" >"$root/root/command.sh"
# The command and all it starts end with the namespaces.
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
        sh -c "cd /root/src && sh /root/command.sh"' </dev/null
