# Sourced by the scripts of this folder: the machines, the cache, Debian's
# mirrors, and how a script that runs as root keeps to its own folders.

# need_root: ends the script at once unless it runs as root.
need_root() {
    [ "$(id -u)" = 0 ] ||
        { echo "$(basename "$0"): needs root, to make Debian roots and mount in them" >&2; exit 1; }
}

# Put before a command, these have the kernel end it (SIGKILL) once the
# script ends, however it ends; the second also isolates its mounts, and
# all it starts ends with it.
tied=(setpriv --pdeathsig KILL --)
isolated=("${tied[@]}" unshare --mount --propagation private --pid --fork --kill-child --)

# default_signals ARGS...: runs this script again, once, with the default
# actions of SIGHUP, SIGINT and SIGTERM (started in the background, it
# would ignore SIGINT and could not trap it), and where own_mounts is set
# (unexported: what the script starts does not inherit it), in a mount
# namespace of its own.  Called first: $0 may be a relative path.
unset own_mounts
default_signals() {
    [ "${CACHE_RESIDENCY_SIGNALS:-}" != "$$" ] || return 0
    [ -z "${own_mounts:-}" ] || need_root
    CACHE_RESIDENCY_SIGNALS=$$ exec env --default-signal=HUP,INT,TERM \
        ${own_mounts:+unshare --mount --propagation private --} "$0" "$@"
}

# in_background SIGNAL COMMAND...: COMMAND's status, waited for as a
# child so that a signal reaches the traps at once; on_exit ends it with
# SIGNAL: TERM for a script of this folder, which then removes what it
# made; KILL for unshare or timeout, given to what they started, which
# they wait for (unshare holds SIGTERM back).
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

# on_exit COMMANDS: runs COMMANDS once the child has ended, however the
# script ends but by SIGKILL; a signal come again does not cut that short,
# nor does a failed step change the script's status.
on_exit() {
    # shellcheck disable=SC2064
    trap "trap '' HUP INT TERM; set +e; end_child; $1" EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
}
end_child() {
    [ -n "$child" ] || return 0
    local started=
    # KILL goes to the child's own child: QEMU under timeout, or the first
    # process of unshare's PID namespace, whose end ends all the namespace
    # before unshare's wait returns; unshare ended first would leave them
    # writing where the trap removes (and says so, as it cannot end itself
    # by SIGKILL).  /proc names that child only where /proc is of this PID
    # namespace (one number in NSpid): elsewhere its numbers are of other
    # processes.  Stopped, the child reaps nothing, so the number stays
    # that process's.
    if [ "$child_signal" = KILL ] && grep -qs '^NSpid:[[:space:]]*[0-9]*$' /proc/self/status; then
        kill -STOP "$child" 2>/dev/null || true
        started=$(cat "/proc/$child/task/$child/children" 2>/dev/null) || true
    fi
    # shellcheck disable=SC2086
    kill -"$child_signal" ${started:-"$child"} 2>/dev/null || true
    kill -CONT "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
    child=
}

# machine NAME: sets arch, suite, kernel (Debian's package), qemu (the
# command line, without disks, under TCG), console, binfmt (qemu-user's
# handler, empty for x86-64), triplet (the GNU name) and boots (the
# machine whose image it boots: armel boots armhf's).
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
        # ARMv5TE with soft float, which the mirror has no packages of,
        # but Debian's cross compiler and runtime: armhf's ARMv7 kernel
        # runs its programs (both EABI), and armhf's image holds that
        # runtime, whose names are apart from armhf's (image.sh).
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
[[ $cache == /* ]] || cache=${PWD%/}/${cache#./}
# Without a slash at its end, the path is the cache's real one.
[[ ! $cache =~ ^(.*[^/])/+$ ]] || cache=${BASH_REMATCH[1]}

# lock_folder: makes the cache's folder of locks, root's alone (flock needs
# only a right to read), and prints it once no one but root can change
# where the cache's path leads; nothing in the cache is used before.  The
# path must be its real one, each folder on it root's and open to no one
# else's writes (so no cache below /tmp); a missing one is made root's
# alone, once the folder above it passed (mode 700: no default ACL opens
# it meanwhile).  A default ACL of the cache's, and what another may have
# left in it, are refused.
lock_folder() {
    local path=$cache/locks real folder= part parts probe made left
    real=$(realpath -m -- "$path")
    [ "$real" = "$path" ] ||
        { echo "$path is not written as its real path, $real: a link or a .. is on the way" >&2; return 1; }
    readarray -d / -t parts < <(printf %s "$path")
    for part in "${parts[@]}"; do
        folder=${folder%/}/$part
        # Another run may make it at the same moment.
        [ -e "$folder" ] || made=$(mkdir -m 700 -- "$folder" 2>&1) || [ -d "$folder" ] ||
            { echo "$made" >&2; return 1; }
        [ -d "$folder" ] && [ -z "$(find "$folder" -maxdepth 0 \( ! -user 0 -o -perm /022 \) -print)" ] ||
            { echo "$cache is reached through $folder, which a user but root can change" >&2; return 1; }
    done
    chmod 700 -- "$path" || return 1
    # Other runs' probes, below, come and go as find looks at them.
    left=$(find "$cache" -mindepth 1 -maxdepth 1 \( ! -user 0 -o -perm /022 \) -print 2>/dev/null |
        grep -v '/probe\.[^/]*$' | head -n 1
        find "$path" -mindepth 1 \( ! -type f -o ! -user 0 -o -links +1 \) -print -quit) || return 1
    [ -z "$left" ] || { echo "$cache holds $left, which another may have made or may change" >&2; return 1; }
    probe=$(mktemp -u "$cache/probe.XXXXXX")
    mkdir -- "$probe" || return 1
    [ -z "$(find "$probe" -maxdepth 0 -perm /022)" ] && rmdir -- "$probe" ||
        { rmdir -- "$probe"; echo "$cache opens what is made in it to others (a default ACL)" >&2; return 1; }
    echo "$path"
}

# copy_work_tree FOLDER: into FOLDER, the work tree's files that git does
# not ignore and that are there, and its history, by which the manual is
# dated; not the cache, should it be inside, however it is reached.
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

# image_of NAME: the folder of NAME's image, named by a digest of what
# makes it (that machine's settings alone): a change makes it anew.
image_of() {
    local digest
    digest=$({
        cat "$here/image.sh" "$here"/guest/start-job*
        machine "$1" && declare -p arch suite kernel console binfmt triplet qemu
        readme_packages
    } | sha256sum | cut -c1-12)
    echo "$cache/images/$1-$digest"
}

# mirrors SUITE: mmdebstrap's sources of SUITE, its updates and security
# updates, from the Debian archives of this host's apt, by any scheme, or
# CACHE_RESIDENCY_MIRROR; of a mirror+file: list, the first mirror, since
# the roots cannot read the file.
mirrors() {
    local key=/usr/share/keyrings/debian-archive-keyring.gpg archive security uri
    # A command's substitution, unlike a process's, is waited for before a
    # trap runs: nothing of it outlives a signal.
    read -r archive security <<<"$(apt-cache policy 2>/dev/null | awk '
        $1 ~ /^[0-9-]+$/ { uri = $2 ~ /^[a-z][a-z0-9+.-]*:/ ? $2 : "" }
        $1 == "release" && uri != "" && ("," $2 ",") ~ /,o=Debian,/ {
            if (("," $2 ",") ~ /,l=Debian-Security,/ && security == "") security = uri
            else if (("," $2 ",") ~ /,l=Debian,/ && archive == "") archive = uri
        }
        END { print (archive == "" ? "-" : archive), (security == "" ? "-" : security) }')"
    archive=${CACHE_RESIDENCY_MIRROR:-${archive:--}} security=${security:--}
    [ "$archive" != - ] ||
        { echo "apt on this host uses no Debian archive (before its first apt-get update, it knows of none)" >&2; return 1; }
    for uri in archive security; do
        [[ ${!uri} == mirror+file:* ]] || continue
        printf -v "$uri" '%s' "$(sed -n '/^[[:space:]]*[^#[:space:]]/{s/^[[:space:]]*//;s/[[:space:]].*//;p;q}' \
            "${!uri#mirror+file:}")"
        [ -n "${!uri}" ] || { echo "the mirror list of the $uri names no mirror" >&2; return 1; }
    done
    echo "deb [signed-by=$key] $archive $1 main"
    # Debian's unstable has no updates of its own.
    case $1 in sid | unstable) return 0 ;; esac
    echo "deb [signed-by=$key] $archive $1-updates main"
    [ "$security" = - ] || echo "deb [signed-by=$key] $security $1-security main"
}
# reaching SOURCES: sets reach, mmdebstrap's options by which a root
# reaches the archives of SOURCES as this host does: for https, Debian's
# certificates and this host's own.
reaching() {
    local own=/usr/local/share/ca-certificates
    reach=()
    ! grep -q ' https://' "$1" || reach=(--include=ca-certificates
        "--customize-hook=[ ! -d $own ] || { cp -R $own/. \"\$1$own/\" && chroot \"\$1\" update-ca-certificates >/dev/null; }")
}
# missing PACKAGE...: those not installed, a line each: installed is the
# status's second letter, whatever is wanted (a held one is "hi"); one
# that dpkg does not know is missing.
missing() {
    local package
    for package; do
        dpkg-query -W -f='${db:Status-Abbrev}\n' "$package" 2>/dev/null | grep -q '^.i' ||
            echo "$package"
    done
}

# need PACKAGE...: fails, naming those missing: these scripts install
# nothing (.ci/run installs what CI needs).
need() {
    local absent
    absent=$(missing "$@" | paste -sd' ')
    [ -z "$absent" ] || { echo "$(basename "$0") needs $absent: apt-get install $absent" >&2; return 1; }
}

# apt_install PACKAGE...: installs those missing, for CI, waiting for a
# lock held (by apt-daily, say) as long as apt waits for dpkg's.
apt_install() {
    local absent
    IFS=' ' read -ra absent <<<"$(missing "$@" | paste -sd' ')"
    [ ${#absent[@]} = 0 ] || { apt_waiting update -qq &&
        DEBIAN_FRONTEND=noninteractive apt_waiting -o DPkg::Lock::Timeout=900 install -y -qq "${absent[@]}"; }
}
# apt_waiting ARGUMENT...: apt-get, again every 5 s for up to 900 s while
# it finds a lock held: it takes the lists' and the archives' locks
# without waiting.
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
    local -A pattern=([apt-get]='^apt-get update' [run]='^cmake -S .*build/cache-residency '
        [test]='^cmake -S .*ctest' [package]='^cmake -S .*cpack')
    [ -n "$1" ] && [ -n "${pattern[$1]:-}" ] || { echo "no README command of the kind $1" >&2; return 2; }
    grep -E "${pattern[$1]}" "$project/README.md" | head -n 1 | grep . ||
        { echo "the README has no $1 command" >&2; return 1; }
}

# readme_packages: the packages of the README's apt-get line, one a line.
readme_packages() {
    readme_command apt-get | sed 's/.*install -y//' | tr ' ' '\n' | grep .
}
