#!/usr/bin/env bash
# machines/image.sh MACHINE
# Makes a machine's disk image (lib.sh; armel's is armhf's) once, in the
# cache (CACHE_RESIDENCY_MACHINES, else ~/.cache/cache-residency-machines):
# Debian's kernel and initramfs, and an ext4 root labelled residency-root
# with what a run uses there (the README's packages but the compiler), a
# user "tester" (uid 1000), and a service that runs the job of a disk
# labelled residency-work at boot, then powers off; and builder.tar, a
# root of the same Debian for this host that builds the project for the
# machine, by Debian's cross compiler where it is foreign.  Prints the
# image's folder.  Needs root.  Makes nothing outside the cache but
# qemu-user's handler where the host has none, and removes what it was
# making however it ends (after a SIGKILL, at the next making); images
# of other digests go only by prune.sh.
# CACHE_RESIDENCY_IMAGE_HOOK, where set, is a command for sh run once the
# root has /dev, /proc and /sys bound into it, with the root as $1: the
# worst moment to end the making, which the harness meets there.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
default_signals "$@"
need_root
machine "${1:?usage: machines/image.sh MACHINE}"
[ "$boots" = "$1" ] || { set -- "$boots"; machine "$1"; }
image=$(image_of "$1")
locks=$(lock_folder)
mkdir -p "$cache/images"
[ ! -e "$image/root.qcow2" ] || { echo "$image"; exit 0; }
# The machine's locks, never removed: image-MACHINE, held shared by the
# runs that use or make its image, which prune.sh must take at once; and
# making-MACHINE, by which one run at a time makes it, and removes what a
# SIGKILL left of another making.  One that waited finds it made.
exec {using}>>"$locks/image-$1" {lock}>>"$locks/making-$1"
flock -s "$using"
flock "$lock"
[ ! -e "$image/root.qcow2" ] || { echo "$image"; exit 0; }
rm -rf --one-file-system "$cache/images/$1"-*.making.*
need mmdebstrap qemu-utils e2fsprogs file ${binfmt:+qemu-user-static binfmt-support arch-test}
# A foreign architecture's programs run through the host's qemu-user
# handler; where it is missing (a container, say), it is registered as
# binfmt-support would, and never removed: it is the host's (where
# binfmt_misc is mounted nowhere, update-binfmts mounts it in this
# script's namespace, and since Linux 6.7 the handler goes with that).
# Of two runs that register it at once, one is refused, and finds it.
if [ -n "$binfmt" ] && ! arch-test "$arch" >/dev/null 2>&1; then
    update-binfmts --enable "qemu-$binfmt" || true
    arch-test "$arch" >&2 || exit 1
fi
# Debian's arm64 programs sign and check their return addresses in most
# functions, which qemu-user emulates by the standard's costly algorithm
# unless told otherwise (a loop of calls built so ran 13 times longer).
[ "$arch" != arm64 ] || export QEMU_CPU=max,pauth-impdef=on
making=$(mktemp -d "$image.making.XXXXXX")
on_exit 'rm -rf --one-file-system "$making"'
root=$making/root
packages=systemd-sysv,udev,kmod,initramfs-tools,passwd,procps,mount,$kernel
packages+=,$(readme_packages | grep -vx 'g++' | paste -sd,)
# armel boots armhf's image (lib.sh): its root holds armel's runtime, with
# links where armel's loader is looked for and looks for its libraries;
# its builder, armel's compiler and GoogleTest built by it from Debian's
# sources (there is no libgtest-dev:armel), which the root holds too: the
# build names it, and make checks that it is there when cpack packages.
for_armel=() builder_for_armel=()
if [ "$1" = armhf ]; then
    packages+=,libc6-armel-cross,libstdc++6-armel-cross
    for_armel=(--customize-hook='ln -s ../arm-linux-gnueabi/lib/ld-linux.so.3 "$1/usr/lib/ld-linux.so.3"'
        --customize-hook='ln -s ../arm-linux-gnueabi/lib "$1/usr/lib/arm-linux-gnueabi"')
    builder_for_armel=(--include=g++-arm-linux-gnueabi,googletest
        --customize-hook="chroot \"\$1\" sh -euc 'cmake -S /usr/src/googletest -B /tmp/gtest-armel \
            -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_CXX_COMPILER=arm-linux-gnueabi-g++ \
            -DCMAKE_C_COMPILER=arm-linux-gnueabi-gcc -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_INSTALL_PREFIX=/usr/local -DCMAKE_INSTALL_LIBDIR=lib/arm-linux-gnueabi
            cmake --build /tmp/gtest-armel --parallel $(nproc)
            cmake --install /tmp/gtest-armel
            rm -rf /tmp/gtest-armel'")
fi
# Under qemu-user, an initramfs of every module takes minutes to make;
# the root disk needs only these (mkinitramfs passes over those that a
# kernel lacks or has built in).
modules="virtio_pci virtio_ccw virtio_mmio virtio_blk ext4 crc32c_generic"
start=$(date +%s)
mirrors "$suite" >"$making/sources.list"
reaching "$making/sources.list"
# The guest's files, where the hooks can name them whatever this path is.
mkdir "$making/guest"
cp "$here"/guest/start-job "$here"/guest/start-job.service "$making/guest/"
# mmdebstrap binds the host's /dev, /proc and /sys into the root: in
# namespaces of its own, they end with it, and the removal never meets
# them.  Its temporary files stay here too.
in_background KILL env TMPDIR="$making" GUEST="$making/guest" "${isolated[@]}" \
    mmdebstrap --mode=root --variant=apt --arch="$arch" \
    --include="$packages" "${reach[@]}" \
    --setup-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"' \
    --setup-hook='echo MODULES=list >"$1/etc/initramfs-tools/conf.d/cache-residency"' \
    --setup-hook="printf '%s\n' $modules >\"\$1/usr/share/initramfs-tools/modules.d/cache-residency\"" \
    --extract-hook='[ -z "${CACHE_RESIDENCY_IMAGE_HOOK:-}" ] || sh -c "$CACHE_RESIDENCY_IMAGE_HOOK" sh "$1"' \
    --customize-hook='echo cache-residency-machine >"$1/etc/hostname"' \
    --customize-hook='echo "LABEL=residency-root / ext4 errors=remount-ro 0 1" >"$1/etc/fstab"' \
    --customize-hook='chroot "$1" useradd -m -u 1000 -s /bin/bash tester' \
    --customize-hook="chroot \"\$1\" systemctl mask serial-getty@$console.service getty@tty1.service \
        apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer" \
    --customize-hook='install -m 755 "$GUEST/start-job" "$1/usr/local/sbin/"' \
    --customize-hook='install -m 644 "$GUEST/start-job.service" "$1/etc/systemd/system/"' \
    --customize-hook='chroot "$1" systemctl enable start-job.service' \
    "${for_armel[@]}" \
    --customize-hook='rm -f "$1"/usr/bin/qemu-*-static; chroot "$1" apt-get clean' \
    "$suite" "$root" "$making/sources.list" >"$making/mmdebstrap.log" 2>&1 ||
    { tail -40 "$making/mmdebstrap.log" >&2; exit 1; }
if [ -n "$binfmt" ]; then
    builder=(--architectures="$(dpkg --print-architecture),$arch"
        --include="make,cmake,g++-$triplet,libgtest-dev:$arch")
else
    builder=(--include=make,cmake,g++,libgtest-dev)
fi
in_background KILL env TMPDIR="$making" "${isolated[@]}" mmdebstrap --mode=root --variant=apt \
    "${builder[@]}" "${builder_for_armel[@]}" "${reach[@]}" \
    "$suite" "$making/builder.tar" "$making/sources.list" >"$making/builder.log" 2>&1 ||
    { tail -40 "$making/builder.log" >&2; exit 1; }
[ "$1" != armhf ] || tar -xf "$making/builder.tar" -C "$root" ./usr/local/include ./usr/local/lib/arm-linux-gnueabi
cp "$root"/boot/vmlinu[xz]-* "$making/kernel"
if [ "$arch" = arm64 ]; then
    # QEMU boots an arm64 Image with no firmware: a gzip'd one is
    # unpacked, and one for other pages refused.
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
rm -rf --one-file-system "$root"
rm -f "$making/root.raw"
mkdir -p "$image"
# root.qcow2 last: it tells that the image is whole.
mv "$making"/builder.tar "$making"/kernel "$making"/initrd.img "$making"/root.qcow2 "$image"/
echo "made the image of $1 in $(($(date +%s) - start)) s" >&2
echo "$image"
