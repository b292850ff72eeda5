#!/usr/bin/env bash
# machines/image.sh MACHINE
# Makes the disk image of a machine (see lib.sh: ppc64el, s390x, arm64,
# amd64) once, in the cache (CACHE_RESIDENCY_MACHINES, else
# ~/.cache/cache-residency-machines): Debian's own kernel and initramfs
# and an ext4 root labelled residency-root that holds the packages
# of the README's apt-get line, a user "tester" (uid 1000), and a service
# that runs the job of a disk labelled residency-work at boot and
# then powers the machine off.  A foreign architecture's root is made
# through qemu-user, whose binfmt_misc handler is registered only while
# mmdebstrap runs.  Prints the image's folder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
machine "${1:?usage: machines/image.sh MACHINE}"
image=$(image_of "$1")
if [ -e "$image/root.qcow2" ]; then
    echo "$image"
    exit 0
fi
need mmdebstrap qemu-utils e2fsprogs file ${binfmt:+qemu-user-static arch-test}
mkdir -p "$cache/images"
making=$(mktemp -d "$image.making.XXXXXX")
trap 'rm -rf "$making"' EXIT
root=$making/root
packages=systemd-sysv,udev,kmod,initramfs-tools,passwd,procps,mount,$kernel
packages+=,$(readme_packages | paste -sd,)
# Under qemu-user, Debian's default initramfs (every module) takes about
# nine minutes to make; the root disk needs only these, and mkinitramfs
# passes over those that a kernel lacks or has built in.
modules="virtio_pci virtio_ccw virtio_mmio virtio_blk ext4 crc32c_generic"
start=$(date +%s)
# with_handler COMMAND...: COMMAND with qemu-user's handler for $binfmt,
# in a mount namespace of its own, removed again afterwards unless it was
# there before (binfmt_misc is the same for the whole system).
with_handler() {
    if [ -z "$binfmt" ]; then
        "$@"
        return
    fi
    unshare --mount --propagation private -- bash -euc '
        handlers=/proc/sys/fs/binfmt_misc name=qemu-$0
        mount -t binfmt_misc binfmt_misc "$handlers"
        added=
        if [ ! -e "$handlers/$name" ]; then
            grep -v "^#" "/usr/lib/binfmt.d/$name.conf" >"$handlers/register"
            added=1
        fi
        status=0
        "$@" || status=$?
        [ -z "$added" ] || echo -1 >"$handlers/$name"
        exit "$status"' "$binfmt" "$@"
}
mirrors "$suite" | with_handler mmdebstrap --mode=root --variant=apt --arch="$arch" \
    --include="$packages" \
    --setup-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"' \
    --setup-hook='echo MODULES=list >"$1/etc/initramfs-tools/conf.d/cache-residency"' \
    --setup-hook="printf '%s\n' $modules >\"\$1/usr/share/initramfs-tools/modules.d/cache-residency\"" \
    --customize-hook='echo cache-residency-machine >"$1/etc/hostname"' \
    --customize-hook='echo "LABEL=residency-root / ext4 errors=remount-ro 0 1" >"$1/etc/fstab"' \
    --customize-hook='chroot "$1" useradd -m -u 1000 -s /bin/bash tester' \
    --customize-hook="chroot \"\$1\" systemctl mask serial-getty@$console.service getty@tty1.service \
        apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer" \
    --customize-hook="copy-in $here/guest/start-job /usr/local/sbin" \
    --customize-hook="copy-in $here/guest/start-job.service /etc/systemd/system" \
    --customize-hook='chmod 755 "$1/usr/local/sbin/start-job"' \
    --customize-hook='chroot "$1" systemctl enable start-job.service' \
    --customize-hook='rm -f "$1"/usr/bin/qemu-*-static; chroot "$1" apt-get clean' \
    "$suite" "$root" - >"$making/mmdebstrap.log" 2>&1 ||
    { tail -40 "$making/mmdebstrap.log" >&2; exit 1; }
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
rm -rf "$root" "$making/root.raw"
mkdir -p "$image"
mv "$making"/kernel "$making"/initrd.img "$making"/root.qcow2 "$image"/
echo "made the image of $1 in $(($(date +%s) - start)) s" >&2
echo "$image"
