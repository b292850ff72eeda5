#!/usr/bin/env bash
# machines/image.sh MACHINE
# Makes the disk image of a machine (see lib.sh: ppc64el, s390x, arm64,
# amd64) once, in the cache (CACHE_RESIDENCY_MACHINES, else
# ~/.cache/cache-residency-machines): Debian's own kernel and initramfs
# and an ext4 root labelled residency-root that holds the packages
# of the README's apt-get line, a user "tester" (uid 1000), and a service
# that runs the job of a disk labelled residency-work at boot and
# then powers the machine off; and builder.tar, a root of the same Debian
# for this host that builds the project for the machine, with Debian's
# cross compiler where the machine's architecture is foreign (under
# emulation the build would take most of a machine's time, and the cross
# compiler is the same GCC).  A foreign architecture's root is made
# through qemu-user, whose binfmt_misc handler is registered while runs
# of this script need it.  Prints the image's folder.
# Needs root; makes nothing outside the cache, removes what it was
# making however it ends (after a SIGKILL, at the next run), and the
# images of the machine's other digests that no run uses.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_root
machine "${1:?usage: machines/image.sh MACHINE}"
image=$(image_of "$1")
mkdir -p "$cache/images"
# The images of another digest that no run uses go, each with its lock,
# so that the cache holds one set however often what makes them changes:
# a run holds its image's lock, shared, while it uses the image (vm.sh),
# and this one exclusive while it makes it.
remove_other_digests() {
    local other other_lock
    for other in "$cache/images/$1"-*.lock; do
        other=${other%.lock}
        case $other in
        "$image" | *.making.*) continue ;;
        esac
        [ -f "$other.lock" ] && [ ! -L "$other.lock" ] && [ ! -L "$other" ] || continue
        exec {other_lock}>>"$other.lock"
        if flock -n "$other_lock"; then
            remove_tree "$other"
            rm -f "$other.lock"
        fi
        exec {other_lock}>&-
    done
}
# One run at a time makes an image; one that waited here finds it made.
exec {lock}>"$image.lock"
flock "$lock"
if [ -e "$image/root.qcow2" ]; then
    remove_other_digests "$1"
    echo "$image"
    exit 0
fi
# What runs ended by SIGKILL left, of this image or of another digest,
# with nothing of it running any more: each held the lock of its image
# while it made it, and this run holds this one's.
for left in "$cache/images/$1"-*.making.*; do
    left_image=${left%.making.*}
    if [ -d "$left" ] && [ ! -L "$left" ] &&
        { [ "$left_image" = "$image" ] || left_by_none "$left_image"; }; then
        remove_tree "$left"
    fi
done
need mmdebstrap qemu-utils e2fsprogs file ${binfmt:+qemu-user-static arch-test}
making=$(mktemp -d "$image.making.XXXXXX")
on_exit 'remove_tree "$making"; binfmt_done'
root=$making/root
packages=systemd-sysv,udev,kmod,initramfs-tools,passwd,procps,mount,$kernel
packages+=,$(readme_packages | paste -sd,)
# Under qemu-user, Debian's default initramfs (every module) takes about
# nine minutes to make; the root disk needs only these, and mkinitramfs
# passes over those that a kernel lacks or has built in.
modules="virtio_pci virtio_ccw virtio_mmio virtio_blk ext4 crc32c_generic"
start=$(date +%s)
# qemu-user's handler for $binfmt is the whole system's: it is registered
# only where it is missing, and removed only by the last run that used it,
# and only if a run of this script registered it.  Every run that uses it,
# whatever its cache, holds a shared lock on it meanwhile.  The lock and
# the note of who registered it go where the handler goes at a reboot.
# Since Linux 6.7 the kernel also drops it once binfmt_misc is mounted
# nowhere: it is registered in the namespaces where mmdebstrap uses it.
binfmt_lock=/run/lock/cache-residency-binfmt-$binfmt
with_handler=()
if [ -n "$binfmt" ]; then
    exec {users}>"$binfmt_lock"
    flock -s "$users"
    with_handler=(env BINFMT="$binfmt" LOCK="$binfmt_lock" sh -euc '
        handlers=/proc/sys/fs/binfmt_misc
        mount -t binfmt_misc binfmt_misc "$handlers"
        exec 8>"$LOCK.register"
        flock 8
        if [ ! -e "$handlers/qemu-$BINFMT" ]; then
            grep -v "^#" "/usr/lib/binfmt.d/qemu-$BINFMT.conf" >"$handlers/register"
            touch "$LOCK.registered"
        fi
        exec 8>&-
        "$@"' sh)
fi
binfmt_done() {
    [ -n "${users:-}" ] || return 0
    if flock -xn "$users" && [ -e "$binfmt_lock.registered" ]; then
        "${isolated[@]}" sh -euc '
            mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
            [ ! -e "/proc/sys/fs/binfmt_misc/qemu-$1" ] || echo -1 >"/proc/sys/fs/binfmt_misc/qemu-$1"
            rm -f "$2"' sh "$binfmt" "$binfmt_lock.registered"
    fi
    exec {users}>&-
}
mirrors "$suite" >"$making/sources.list"
# The guest's files are copied in from where the hooks can name them
# whatever the path of this folder.
mkdir "$making/guest"
cp "$here"/guest/start-job "$here"/guest/start-job.service "$making/guest/"
# mmdebstrap binds /dev, /proc and /sys of the host into the root: in
# namespaces of its own, those mounts end with it, however it ends, and
# the removal of the root never meets them.  Its own temporary files stay
# in the folder too.
status=0
in_background KILL env TMPDIR="$making" GUEST="$making/guest" "${isolated[@]}" "${with_handler[@]}" \
    mmdebstrap --mode=root --variant=apt --arch="$arch" \
    --include="$packages" \
    --setup-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"' \
    --setup-hook='echo MODULES=list >"$1/etc/initramfs-tools/conf.d/cache-residency"' \
    --setup-hook="printf '%s\n' $modules >\"\$1/usr/share/initramfs-tools/modules.d/cache-residency\"" \
    --customize-hook='echo cache-residency-machine >"$1/etc/hostname"' \
    --customize-hook='echo "LABEL=residency-root / ext4 errors=remount-ro 0 1" >"$1/etc/fstab"' \
    --customize-hook='chroot "$1" useradd -m -u 1000 -s /bin/bash tester' \
    --customize-hook="chroot \"\$1\" systemctl mask serial-getty@$console.service getty@tty1.service \
        apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer" \
    --customize-hook='install -m 755 "$GUEST/start-job" "$1/usr/local/sbin/"' \
    --customize-hook='install -m 644 "$GUEST/start-job.service" "$1/etc/systemd/system/"' \
    --customize-hook='chroot "$1" systemctl enable start-job.service' \
    --customize-hook='rm -f "$1"/usr/bin/qemu-*-static; chroot "$1" apt-get clean' \
    "$suite" "$root" "$making/sources.list" >"$making/mmdebstrap.log" 2>&1 || status=$?
[ "$status" = 0 ] || { tail -40 "$making/mmdebstrap.log" >&2; exit 1; }
if [ -n "$binfmt" ]; then
    builder=(--architectures="$(dpkg --print-architecture),$arch"
        --include="make,cmake,g++-$triplet,libgtest-dev:$arch")
else
    builder=(--include=make,cmake,g++,libgtest-dev)
fi
in_background KILL env TMPDIR="$making" "${isolated[@]}" mmdebstrap --mode=root --variant=apt \
    "${builder[@]}" \
    "$suite" "$making/builder.tar" "$making/sources.list" >"$making/builder.log" 2>&1 || status=$?
[ "$status" = 0 ] || { tail -40 "$making/builder.log" >&2; exit 1; }
cp "$root"/boot/vmlinu[xz]-* "$making/kernel"
if [ "$arch" = arm64 ]; then
    # QEMU boots an arm64 kernel's Image directly, with no firmware; a
    # gzip'd one is unpacked here, and one for other pages refused.
    case $(file -b "$making/kernel") in
    gzip*) gunzip <"$root"/boot/vmlinuz-* >"$making/kernel" ;;
    esac
    file -b "$making/kernel" | grep -q '16K pages' ||
        { echo "the arm64 kernel is not built for 16 KiB pages: $(file -b "$making/kernel")" >&2; exit 1; }
fi
cp "$root"/boot/initrd.img-* "$making/initrd.img"
# Standard output is the image's folder alone.
mkfs.ext4 -q -L residency-root -d "$root" "$making/root.raw" 8G >&2
qemu-img convert -O qcow2 "$making/root.raw" "$making/root.qcow2" >&2
remove_tree "$root"
rm -f "$making/root.raw"
mkdir -p "$image"
# root.qcow2 last: it tells that the image is whole.
mv "$making"/builder.tar "$making"/kernel "$making"/initrd.img "$making"/root.qcow2 "$image"/
echo "made the image of $1 in $(($(date +%s) - start)) s" >&2
remove_other_digests "$1"
echo "$image"
