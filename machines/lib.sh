# Sourced by the scripts of this folder: what each machine is, where its
# image is kept, how Debian's mirrors are reached from here, and how a
# script that runs as root keeps to its own folders, whatever ends it.

# need_root: ends the script at once unless it runs as root.
need_root() {
    [ "$(id -u)" = 0 ] ||
        { echo "$(basename "$0"): needs root, to make Debian roots and mount in them" >&2; exit 1; }
}

# Put before a command, these make the kernel end it (SIGKILL) as soon as
# the script that started it ends, however that ends, by SIGKILL too; the
# second runs it in mount and PID namespaces of its own as well, so that
# no mount it makes is seen outside them and all it starts ends with it.
tied=(setpriv --pdeathsig KILL --)
isolated=("${tied[@]}" unshare --mount --propagation private --pid --fork --kill-child --)

# default_signals ARGS...: runs this script again, once, as it was
# started, but with the default actions of SIGHUP, SIGINT and SIGTERM: a
# script started in the background by another starts with SIGINT ignored,
# which it then could not trap.  Where own_mounts is set, in a mount
# namespace of its own too, which ends once the script and all it started
# have ended, however that is, and with it what the script mounted there:
# the file system of its scratch.  Called with the script's own arguments,
# before the script changes folder.
# A script sets own_mounts itself, unexported, so that what it starts
# does not take it over.
unset own_mounts
default_signals() {
    [ "${CACHE_RESIDENCY_SIGNALS:-}" = "$$" ] ||
        CACHE_RESIDENCY_SIGNALS=$$ exec env --default-signal=HUP,INT,TERM \
            ${own_mounts:+unshare --mount --propagation private --} "$0" "$@"
}

# in_background SIGNAL COMMAND...: runs COMMAND as this script's child and
# waits for it there, so that a signal reaches the script's traps at once
# rather than once COMMAND has ended; on_exit ends it with SIGNAL (TERM
# for a script of this folder, which then ends its own and removes what
# it made; KILL for anything else: unshare holds SIGTERM back).  Returns
# COMMAND's status.
child= child_signal=
in_background() {
    child_signal=$1
    shift
    "$@" &
    child=$!
    local status=0
    wait "$child" || status=$?
    child=
    return "$status"
}

# on_exit COMMANDS: runs COMMANDS when the script ends, by its end, an
# error or SIGHUP, SIGINT or SIGTERM, once its child has ended.  A signal
# to a whole group reaches a script again while it cleans up, which must
# not cut that short; nor may a step of the clean-up that fails (a kill of
# what has ended already) change the script's status.
on_exit() {
    # shellcheck disable=SC2064
    trap "trap '' HUP INT TERM; set +e; end_child; $1" EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
}
end_child() {
    [ -n "$child" ] || return 0
    kill -"$child_signal" "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    child=
}

# machine NAME: sets arch, suite, kernel (Debian's kernel package), qemu
# (the command line of the machine, without its disks), console (the
# serial console's device), binfmt (qemu-user's handler for a foreign
# architecture, empty for this host's own, which is x86-64), triplet
# (the GNU name of the architecture, that of its cross compilers) and
# boots (the machine whose image it boots: its own, but for armel's).
# Under TCG, every one.
machine() {
    boots=$1
    case $1 in
    ppc64el)
        arch=ppc64el suite=bookworm kernel=linux-image-powerpc64le console=hvc0 binfmt=ppc64le
        triplet=powerpc64le-linux-gnu
        qemu=(qemu-system-ppc64 -machine pseries,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,cap-ccf-assist=off
            -cpu power9 -vga none) ;;
    s390x)
        arch=s390x suite=bookworm kernel=linux-image-s390x console=ttysclp0 binfmt=s390x
        triplet=s390x-linux-gnu
        qemu=(qemu-system-s390x -machine s390-ccw-virtio -cpu max) ;;
    arm64)
        # The kernel built for 16 KiB pages, which -cpu max can run;
        # pauth-impdef=on makes pointer authentication cheap to emulate.
        arch=arm64 suite=trixie kernel=linux-image-arm64-16k console=ttyAMA0 binfmt=aarch64
        triplet=aarch64-linux-gnu
        qemu=(qemu-system-aarch64 -machine virt -cpu max,pauth-impdef=on) ;;
    riscv64)
        # QEMU's own OpenSBI firmware boots the kernel.
        arch=riscv64 suite=trixie kernel=linux-image-riscv64 console=ttyS0 binfmt=riscv64
        triplet=riscv64-linux-gnu
        qemu=(qemu-system-riscv64 -machine virt -cpu rv64 -bios default) ;;
    armhf)
        # A 32-bit kernel, with large physical addresses for its memory.
        arch=armhf suite=trixie kernel=linux-image-armmp-lpae console=ttyAMA0 binfmt=arm
        triplet=arm-linux-gnueabihf
        qemu=(qemu-system-arm -machine virt -cpu cortex-a15) ;;
    armel)
        # ARMv5TE with soft float, as far as it can be had here: the mirror
        # serves no file of armel's own packages, but Debian's cross
        # compiler and runtime for it are packages of this host's and of
        # all.  The armhf machine's ARMv7 kernel runs armel's programs (both
        # are EABI), whose loader and libraries are named apart from
        # armhf's: armel boots armhf's image, which holds that runtime, and
        # is built in its builder, which holds that compiler (image.sh).
        machine armhf && arch=armel triplet=arm-linux-gnueabi && return ;;
    amd64)
        # Debian 11's kernel, 5.10: the oldest in use.
        arch=amd64 suite=bullseye kernel=linux-image-amd64 console=ttyS0 binfmt=
        triplet=x86_64-linux-gnu
        qemu=(qemu-system-x86_64 -machine q35 -cpu max -vga none) ;;
    *)
        echo "unknown machine $1: ppc64el, s390x, arm64, riscv64, armhf, armel or amd64" >&2
        return 2 ;;
    esac
    qemu+=(-accel tcg,thread=multi)
}
machines=(ppc64el s390x arm64 riscv64 armhf armel amd64)

# What these scripts make is no one else's to write to, whatever the
# caller's umask.
umask 022

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(dirname "$here")
cache=${CACHE_RESIDENCY_MACHINES:-${XDG_CACHE_HOME:-$HOME/.cache}/cache-residency-machines}
[[ $cache == /* ]] || cache=$PWD/$cache
# Written with a slash at its end, a cache that is a link would be taken
# for the folder it leads to.
while [[ $cache == ?*/ ]]; do
    cache=${cache%/}
done

# root_alone FOLDER: fails, saying so, unless FOLDER is a folder of root's
# that no one else may write to, and no link: no other user can then put
# a link where root opens a lock.
root_alone() {
    if [ -L "$1" ] || [ ! -d "$1" ] || ! crossable "$1"; then
        echo "$1 is a link, or another's than root's, or open to others' writes" >&2
        return 1
    fi
}

# make_way PATH: makes the folders of PATH that are missing, one at a
# time, and fails, saying so, unless no one but root can change where
# PATH leads: each folder that reaching PATH crosses, through links too,
# and PATH itself, is root's, and open to others' writes only where it is
# sticky (as /tmp is) and the name crossed there is root's.  A name that
# another makes first, in a sticky folder, is then no longer root's.
make_way() {
    local rest=$1 folder=/ part next hops=0
    [[ $rest == /* ]] || rest=$PWD/$rest
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        [ "$part" = "$rest" ] && rest= || rest=${rest#*/}
        case $part in
        '' | .) continue ;;
        ..) folder=${folder%/*} && folder=${folder:-/} && continue ;;
        esac
        next=${folder%/}/$part
        # Once before the name is made, once after: in a sticky folder,
        # another may make it first.
        for _ in 1 2; do
            crossable "$folder" "$next" ||
                { echo "$1 is reached through $folder, which a user but root can change" >&2; return 1; }
            [ -e "$next" ] || [ -L "$next" ] || mkdir -- "$next" 2>/dev/null || true
        done
        if [ -L "$next" ]; then
            hops=$((hops + 1))
            [ "$hops" -le 40 ] || { echo "$1 leads through too many links" >&2; return 1; }
            part=$(readlink "$next")
            [[ $part != /* ]] || folder=/
            rest=$part${rest:+/$rest}
        elif [ -d "$next" ]; then
            folder=$next
        else
            echo "$1 is reached through $next, which is no folder" >&2
            return 1
        fi
    done
    crossable "$folder" || { echo "$1 is reached through $folder, which a user but root can change" >&2; return 1; }
}
# crossable FOLDER [NAME]: whether FOLDER is root's, and open to others'
# writes only where it is sticky and NAME, if it is there, is root's.
crossable() {
    [ "$(stat -c %u "$1")" = 0 ] || return 1
    [ -n "$(find "$1" -maxdepth 0 -perm /022)" ] || return 0
    [ -n "$(find "$1" -maxdepth 0 -perm -1000)" ] && [ -n "${2:-}" ] &&
        { [ ! -e "$2" ] && [ ! -L "$2" ] || [ "$(stat -c %u "$2")" = 0 ]; }
}

# lock_folder: the folder of the locks of this cache, made and checked, as
# the cache is first, root's alone, and the way to them as they are made.
# Prints it.  A script makes nothing in the cache before it has
# this.
lock_folder() {
    make_way "$cache/locks" && root_alone "$cache" && root_alone "$cache/locks" && echo "$cache/locks"
}

# copy_work_tree FOLDER: the work tree as it is into FOLDER, tracked and
# untracked files that git does not ignore, and its history, by which the
# manual is dated; but not the cache, should it be inside, however its
# path is written.  A tracked file deleted in the work tree is not there
# to copy.
copy_work_tree() {
    local top inside=
    top=$(cd -P -- "$project" && pwd -P)
    if [ -d "$cache" ]; then
        inside=$(cd -P -- "$cache" && pwd -P)/
        [[ $inside == "$top"/* ]] && inside=${inside#"$top"/} || inside=
    fi
    (cd "$top" && { git ls-files -z --cached --others --exclude-standard; printf '.git\0'; } |
        awk -v cache="$inside" 'BEGIN { RS = ORS = "\0" } cache == "" || index($0, cache) != 1' |
        while IFS= read -r -d '' file; do
            [ ! -e "$file" ] && [ ! -L "$file" ] || printf '%s\0' "$file"
        done | tar --null -T - -cf -) | tar -xf - -C "$1"
}

# image_of NAME: the folder of NAME's image.  Its name carries a digest of
# what makes the image, so that a change to it makes a new one: of the
# machine's own settings, not those of the others.
image_of() {
    local digest
    digest=$({
        cat "$here/image.sh" "$here"/guest/start-job*
        machine "$1" && declare -p arch suite kernel console binfmt triplet qemu
        readme_packages
    } | sha256sum | cut -c1-12)
    echo "$cache/images/$1-$digest"
}

# mirrors SUITE FOLDER: the sources of SUITE, its updates and its security
# updates, where the archives have them, for mmdebstrap: from the Debian
# archives that this host's apt uses, as apt itself tells them (Debian's
# origin, labelled Debian or Debian-Security), by any scheme apt takes.  A
# list of mirrors in a file of this host's (mirror+file:) gives its first,
# since the roots cannot read the file.  CACHE_RESIDENCY_MIRROR, where
# set, names another Debian archive.  FOLDER takes what is fetched to ask
# an archive whether it has a suite.
mirrors() {
    local suite=$1 key=/usr/share/keyrings/debian-archive-keyring.gpg archive= security=
    local uri
    read -r archive security < <(apt-cache policy 2>/dev/null | awk '
        $1 ~ /^[0-9-]+$/ && $2 ~ /^[a-z][a-z0-9+.-]*:/ { uri = $2; next }
        $1 == "release" && uri != "" {
            release = "," $2 ","
            if (release ~ /,o=Debian,/ && release ~ /,l=Debian-Security,/ && security == "")
                security = uri
            else if (release ~ /,o=Debian,/ && release ~ /,l=Debian,/ && archive == "")
                archive = uri
            uri = ""
        }
        END { print (archive == "" ? "-" : archive), (security == "" ? "-" : security) }')
    archive=${CACHE_RESIDENCY_MIRROR:-$archive}
    [ "$archive" != - ] ||
        { echo "apt on this host uses no Debian archive (before its first apt-get update, it knows of none)" >&2; return 1; }
    for uri in archive security; do
        [[ ${!uri} == mirror+file:* ]] || continue
        printf -v "$uri" '%s' "$(sed -n '/^[[:space:]]*[^#[:space:]]/{s/^[[:space:]]*//;s/[[:space:]].*//;p;q}' \
            "${!uri#mirror+file:}")"
        [ -n "${!uri}" ] || { echo "the mirror list of the $uri names no mirror" >&2; return 1; }
    done
    archive_has "$archive" "$suite" "$2" ||
        { echo "the Debian archive at $archive has no suite $suite" >&2; return 1; }
    echo "deb [signed-by=$key] $archive $suite main"
    ! archive_has "$archive" "$suite-updates" "$2" ||
        echo "deb [signed-by=$key] $archive $suite-updates main"
    [ "$security" = - ] || ! archive_has "$security" "$suite-security" "$2" ||
        echo "deb [signed-by=$key] $security $suite-security main"
}
# reaching SOURCES: mmdebstrap's options, one a line, by which a root
# reaches the archives of the sources list SOURCES as this host's apt
# does: for https, Debian's certificates and those this host adds to them.
reaching() {
    local own=/usr/local/share/ca-certificates
    # One line: the options are read a line each.
    ! grep -q ' https://' "$1" || printf '%s\n' --include=ca-certificates \
        "--customize-hook=[ ! -d $own ] || { cp -R $own/. \"\$1$own/\" && chroot \"\$1\" update-ca-certificates >/dev/null; }"
}
# archive_has URI SUITE FOLDER: whether the archive at URI has SUITE, as
# its InRelease file fetched into FOLDER tells.
archive_has() {
    local status=0
    /usr/lib/apt/apt-helper download-file "${1%/}/dists/$2/InRelease" "$3/InRelease" \
        >/dev/null 2>&1 || status=$?
    rm -f "$3/InRelease"
    return "$status"
}

# missing PACKAGE...: those of them that are not installed, one a line.
# Installed is the second letter of the status, whatever is wanted of the
# package (a held one is "hi"); one that dpkg does not know is missing.
missing() {
    local package
    for package; do
        dpkg-query -W -f='${db:Status-Abbrev}\n' "$package" 2>/dev/null | grep -q '^.i' ||
            echo "$package"
    done
}

# need PACKAGE...: fails, naming those that are missing: these scripts
# install nothing (CI's .ci/run installs what its stages need).
need() {
    local absent
    absent=$(missing "$@" | paste -sd' ')
    [ -z "$absent" ] || { echo "$(basename "$0") needs $absent: apt-get install $absent" >&2; return 1; }
}

# apt_install PACKAGE...: installs those of them that are missing, for
# CI.  apt-get update takes the lock of apt's lists, and apt-get install
# that of its archives, without waiting: a lock held (by apt-daily, say)
# is waited for here as long as apt waits for dpkg's.
apt_install() {
    local absent
    mapfile -t absent < <(missing "$@")
    [ ${#absent[@]} = 0 ] || { apt_waiting update -qq &&
        DEBIAN_FRONTEND=noninteractive apt_waiting -o DPkg::Lock::Timeout=900 install -y -qq "${absent[@]}"; }
}
# apt_waiting ARGUMENT...: apt-get with those, again every 5 s for up to
# 900 s while it finds a lock held; what it said, where it fails.
apt_waiting() {
    local tries output
    for tries in $(seq 180); do
        output=$(apt-get "$@" 2>&1) && return 0
        grep -q '^E: Could not get lock' <<<"$output" && [ "$tries" != 180 ] || break
        sleep 5
    done
    printf '%s\n' "$output" >&2
    return 1
}

# readme_command KIND: the README's command of that kind: apt-get (the
# line that brings what the rest needs), run, test or package.
readme_command() {
    local pattern
    case $1 in
    apt-get) pattern='^apt-get update' ;;
    run) pattern='^cmake -S .*build/cache-residency ' ;;
    test) pattern='^cmake -S .*ctest' ;;
    package) pattern='^cmake -S .*cpack' ;;
    *) echo "no README command of the kind $1" >&2; return 2 ;;
    esac
    grep -E "$pattern" "$project/README.md" | head -n 1 | grep . ||
        { echo "the README has no $1 command" >&2; return 1; }
}

# readme_packages: the packages of the README's apt-get line, one a line.
readme_packages() {
    readme_command apt-get | sed 's/.*install -y//' | tr ' ' '\n' | grep .
}
