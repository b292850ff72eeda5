#!/usr/bin/env bash
# machines/vm.sh [-j VCPUS] [-t SECONDS] MACHINE
# Boots MACHINE (ppc64el, s390x, arm64, riscv64, armhf, armel or amd64,
# as lib.sh says) under QEMU's full-system emulation, its image made first
# where the cache has none (image.sh), with this work tree built for it
# here, in the image's builder, warnings as errors; there, runs the whole
# suite as an unprivileged user, then as root, makes the package, installs
# it (unpacks it, for armel), and runs the end-to-end tests and the
# manual's test against it both ways again; and lintian here checks the
# package.  Prints the machine, the results, every skip's reason and the
# times; the console's and the build's output and the package stay in the
# run's folder (a machine's newest five are kept).  Needs root.  Exit
# status 0 only if every suite passed and lintian accepts the package.
#   -j VCPUS   processors of the machine (4); its memory is 3 GiB
#   -t SECONDS the bound of the boot and the suites (3600)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
own_mounts=yes
default_signals "$@"
cpus=4 memory=3G bound=3600
while getopts j:t: option; do
    case $option in
    j) cpus=$OPTARG ;;
    t) bound=$OPTARG ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# = 1 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
need_root
machine "$1"
# Whichever of Debian's packages brings it, apt finds it by this name,
# written as a package's.
command -v "${qemu[0]}" >/dev/null ||
    { echo "vm.sh needs ${qemu[0]}: apt-get install ${qemu[0]//_/-}" >&2; exit 1; }
need qemu-utils e2fsprogs git lintian
locks=$(lock_folder)
start=$(date +%s)

# A run's folder keeps its logs and package; its disks and the copy of the
# work tree are on a file system that only the run sees and that goes
# with it.  A machine's newest five are kept, by their names' UTC date
# (one whose run has not ended goes too, and that run fails).
mkdir -p "$cache/runs"
find "$cache/runs" -mindepth 1 -maxdepth 1 -type d -name "$1-*" -print0 | sort -z | head -z -n -4 |
    xargs -0r rm -rf --one-file-system -- || true
run=$cache/runs/$1-$(date -u +%Y%m%d-%H%M%S)-$$ scratch=$run/scratch
mkdir "$run" "$scratch"
mount -t tmpfs -o mode=700 scratch "$scratch"
on_exit :
mkdir -p "$scratch/work/src"

# The machine's lock, shared, before the image is found or made: prune.sh
# removes nothing a run uses.  The machine writes to an overlay.
exec {using}>>"$locks/image-$boots"
flock -s "$using"
in_background TERM "${tied[@]}" "$here/image.sh" "$boots" >"$scratch/image"
image=$(cat "$scratch/image")
qemu-img create -q -f qcow2 -F qcow2 -b "$image/root.qcow2" "$scratch/root.qcow2"
made=$(date +%s)

copy_work_tree "$scratch/work/src"
cp "$here/guest/job.sh" "$scratch/work/"
# What the build is for, which the machine's own Debian may not be.
echo "$arch" >"$scratch/work/arch"

# Built in the folder where the job runs it, which the build's files
# name.  cpack there builds nothing first: the machine has no compiler,
# nor the headers the build names (make still checks that armel's
# GoogleTest is there, image.sh).  A cross build lists its tests at the
# suite's start, in the machine, and its package is stripped there.
folder=/home/tester/src
configure="cmake -S . -B build -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON"
[ -z "$binfmt" ] || configure+=" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_CXX_COMPILER=$triplet-g++ \
    -DCMAKE_STRIP=/usr/bin/strip -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
    -DCPACK_DEBIAN_PACKAGE_ARCHITECTURE=$arch"
build="mkdir -p ${folder%/*} && mv /root/src $folder && cd $folder &&
    $configure && cmake --build build --parallel $(nproc) && tar -cf - build >&3"
in_background TERM "${tied[@]}" "$here/container.sh" --chroot --base "$image/builder.tar" "$suite" \
    "exec 3>&1 >&2; $build" >"$scratch/work/build.tar" 2>"$run/build.log" ||
    { status=$?; tail -n 40 "$run/build.log"; echo "=== $1: the build failed, with status $status"; exit 1; }
tar -xf "$scratch/work/build.tar" -C "$scratch/work/src"
rm "$scratch/work/build.tar"
built=$(date +%s)
mkfs.ext4 -q -L residency-work -d "$scratch/work" "$scratch/work.img" 2G
rm -rf "$scratch/work"

system=$(machine "$boots" && echo "$arch")
[ "$system" = "$arch" ] || system+=", with the build for $arch"
echo "=== $1: booting Debian $suite for $system (processors: $cpus, memory: $memory); the console goes to $run/console.log"
status=0
# QEMU ends with timeout, and timeout with this script.  In QEMU's
# option values, a comma is written twice.
in_background KILL "${tied[@]}" timeout "$bound" "${tied[@]}" "${qemu[@]}" \
    -smp "$cpus" -m "$memory" \
    -kernel "$image/kernel" -initrd "$image/initrd.img" \
    -append "root=LABEL=residency-root rw console=$console quiet systemd.show_status=error" \
    -drive file="${scratch//,/,,}/root.qcow2",if=virtio,format=qcow2 \
    -drive file="${scratch//,/,,}/work.img",if=virtio,format=raw \
    -display none -monitor none -serial stdio -no-reboot -nic none </dev/null \
    >"$run/console.log" || status=$?
ended=$(date +%s)
case $status in
0) ;;
124) echo "=== $1: QEMU was ended past the bound of $bound s" ;;
*) echo "=== $1: QEMU ended with status $status" ;;
esac

# What the job printed, less ctest's word that a test starts and
# GoogleTest's RUN and OK lines: ctest's result of each test stays, by
# which the stage tells that each program's tests ran, and every skip.
tr -d '\r' <"$run/console.log" | sed -n '/^=== the machine/,$p' |
    grep -vE '^ +Start +[0-9]+: |^\[ +(RUN|OK) +\] ' || true
job_status=$(debugfs -R 'cat /status' "$scratch/work.img" 2>/dev/null || true)
printf '=== %s: image %s s, build %s s, boot and suites %s s; the job ended with status %s\n' \
    "$1" $((made - start)) $((built - made)) $((ended - built)) "${job_status:-none}"
# The package that the machine made and installed, which lintian here
# must accept.
package=$(debugfs -R 'cat /package' "$scratch/work.img" 2>/dev/null || true)
lintian_status=1
if [ -n "$package" ] && debugfs -R "cat /$package" "$scratch/work.img" >"$run/$package" 2>/dev/null &&
    [ -s "$run/$package" ]; then
    lintian_status=0
    # lintian leaves a file of its own in TMPDIR.
    TMPDIR=$scratch lintian --fail-on error,warning "$run/$package" || lintian_status=$?
    echo "=== $1: lintian on the machine's $package: status $lintian_status"
else
    echo "=== $1: the machine left no package"
fi
[ "$job_status" = 0 ] && [ "$lintian_status" = 0 ]
