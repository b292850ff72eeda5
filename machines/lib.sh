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

# left_by_none PATH: whether no run that lives holds PATH.lock, which a run
# takes before it makes PATH and holds until it ends: a PATH whose lock is
# free was left by a run that ended.
left_by_none() {
    local lock free=1
    exec {lock}>>"$1.lock"
    flock -n "$lock" && free=0
    exec {lock}>&-
    return "$free"
}

# mounts_below PATH: the mount points at PATH and below it, deepest first,
# as this process's mount namespace sees them.
mounts_below() {
    local point
    # mountinfo writes a blank as \040, a line break as \012.
    cut -d' ' -f5 /proc/self/mountinfo | while IFS= read -r point; do
        point=$(printf '%b' "$point")
        case $point in
        "$1" | "$1"/*) printf '%s\n' "$point" ;;
        esac
    done | sort -r
}

# remove_tree PATH: removes PATH and all below it, unmounting first what
# is mounted there (a bind mount of the same file system would lead
# rm out of PATH), and refusing if anything stays mounted.
remove_tree() {
    local path point
    [ -e "$1" ] || return 0
    path=$(realpath -- "$1")
    while IFS= read -r point; do
        umount --lazy -- "$point" || true
    done < <(mounts_below "$path")
    if [ -n "$(mounts_below "$path")" ]; then
        echo "$path is left where it is: something is still mounted below it" >&2
        return 1
    fi
    rm -rf --one-file-system -- "$path"
}

# machine NAME: sets arch, suite, kernel (Debian's kernel package), qemu
# (the command line of the machine, without its disks), console (the
# serial console's device), binfmt (qemu-user's handler for a foreign
# architecture, empty for this host's own, which is x86-64) and triplet
# (the GNU name of the architecture, that of its cross compilers).  Under
# TCG, every one.
machine() {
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
    amd64)
        # Debian 11's kernel, 5.10: the oldest in use.
        arch=amd64 suite=bullseye kernel=linux-image-amd64 console=ttyS0 binfmt=
        triplet=x86_64-linux-gnu
        qemu=(qemu-system-x86_64 -machine q35 -cpu max -vga none) ;;
    *)
        echo "unknown machine $1: ppc64el, s390x, arm64 or amd64" >&2
        return 2 ;;
    esac
    qemu+=(-accel tcg,thread=multi)
}
machines=(ppc64el s390x arm64 amd64)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(dirname "$here")
cache=${CACHE_RESIDENCY_MACHINES:-${XDG_CACHE_HOME:-$HOME/.cache}/cache-residency-machines}

# image_of NAME: the folder of NAME's image.  Its name carries a digest of
# what makes the image, so that a change to it makes a new one.
image_of() {
    local digest
    digest=$({
        cat "$here/image.sh" "$here"/guest/start-job*
        declare -f machine
        readme_packages
    } | sha256sum | cut -c1-12)
    echo "$cache/images/$1-$digest"
}

# mirrors SUITE: the sources of SUITE, its updates and its security
# updates, for mmdebstrap, from the mirrors this Debian host uses.
mirrors() {
    local suite=$1 key=/usr/share/keyrings/debian-archive-keyring.gpg archive= security=
    local uris suites line
    # deb822 stanzas (Debian 12 and later) first, then one-line sources.
    while IFS= read -r line; do
        case $line in
        URIs:*) uris=${line#URIs:} ;;
        Suites:*) suites=${line#Suites:}
            case $suites in
            *-security*) security=${security:-$(echo $uris)} ;;
            *) archive=${archive:-$(echo $uris)} ;;
            esac ;;
        esac
    done < <(cat /etc/apt/sources.list.d/*.sources 2>/dev/null)
    while read -r type uri rest; do
        [ "$type" = deb ] || continue
        case $rest in
        *-security*) security=${security:-$uri} ;;
        *) archive=${archive:-$uri} ;;
        esac
    done < <(grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null)
    archive=${archive%% *} security=${security%% *}
    [ -n "$archive" ] || { echo "no Debian mirror in this host's apt sources" >&2; return 1; }
    echo "deb [signed-by=$key] $archive $suite main"
    echo "deb [signed-by=$key] $archive $suite-updates main"
    [ -z "$security" ] || echo "deb [signed-by=$key] $security $suite-security main"
}

# need PACKAGE...: installs those that are missing, one install at a time
# on this host, since several machines may start at once.
need() {
    local missing
    missing=$({ dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$@" 2>&1 || true; } |
        awk '$1 != "ii" { print $NF }')
    [ -n "$missing" ] || return 0
    echo "installing $missing" >&2
    flock /var/lock/cache-residency-machines.lock sh -c 'apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "$@"' \
        sh $missing >/dev/null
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
