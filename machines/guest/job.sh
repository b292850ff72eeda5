#!/bin/bash
# Runs in the machine, as root, from the work disk: says what the machine
# is, runs the suite of the build in src/ (made for /home/tester/src) as
# "tester" and as root, with each skip's reason; then makes the package,
# installs it (unpacks it, for another architecture than this Debian's,
# whose C library it lacks), and runs the end-to-end tests and the
# manual's test against that, as both again.
set -u
job=$(dirname "$(readlink -f "$0")")
# The service that runs the job gives it no home.
export HOME=/root
uptime() { cut -d' ' -f1 /proc/uptime; }
arch=$(cat "$job/arch")
# dpkg's tools, in the suite and in cpack, package for the build's
# architecture, and find its libraries there.
[ "$arch" = "$(dpkg --print-architecture)" ] || export DEB_HOST_ARCH=$arch

echo "=== the machine"
echo "Debian $(cat /etc/debian_version); kernel $(uname -r) ($(uname -m))"
echo "page size: $(getconf PAGESIZE) bytes; $(lscpu | grep -i 'byte order' | tr -s ' ')"
# The machine has no compiler: the build was made on the host.
compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER_\(ID\|VERSION\) "\(.*\)")$/\2/p' \
    "$job"/src/build/CMakeFiles/*/CMakeCXXCompiler.cmake | paste -sd' ')
echo "$(ldd --version 2>/dev/null | head -n 1); built on the host by $compiler; $(cmake --version | head -n 1)"
echo "GoogleTest $(dpkg-query -W -f='${Version}' libgtest-dev); $(strace -V | head -n 1)"
echo "$(nproc) processors, $(awk '/MemTotal/ { print $2 " kB" }' /proc/meminfo)"
[ -z "${DEB_HOST_ARCH:-}" ] ||
    echo "$arch's runtime: $(dpkg-query -W -f='${Package} ${Version}\n' "libc6-$arch-cross" "libstdc++6-$arch-cross" |
        paste -sd';')"
program=$job/src/build/cache-residency
echo "the program under test, built for $arch: $(file -b "$program")" \
    "$(readelf -A "$program" | grep -oE 'Tag_(CPU_arch|ABI_VFP_args): .*' | paste -sd' ')"

# run_as USER COMMAND [ARGUMENT...]: COMMAND for bash, run by USER in
# $folder, its errors with its output.
folder=/home/tester/src
run_as() { runuser -u "$1" -- bash -c "cd '$folder' && { $2; }" bash "${@:3}" 2>&1; }
# started WHAT USER COMMAND: says that WHAT starts, and when; ended WHAT
# STATUS: how it ended, and how long it took.
started() { echo "=== $1 as $2 ($(id -u "$2")), $(uptime) s after boot: $3"; start=$(uptime); }
ended() { echo "=== result: $1: status $2, $(awk "BEGIN { print $(uptime) - $start }") s"; return "$2"; }
# suite_as USER: the suite of the build in $folder, then each skip's reason.
suite_as() {
    local who=$1 command='cd build && ctest --output-on-failure --no-tests=error' status
    started "the suite" "$who" "$command"
    run_as "$who" "$command" >"$folder.$who.log"
    status=$?
    cat "$folder.$who.log"
    awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
         /^Output:/ { output = 1; next }
         /^<end of output>/ { output = 0; reason = 0; next }
         output && /: Skipped$/ { reason = 1; next }
         output && reason && /^\[  SKIPPED \]/ { reason = 0; next }
         output && reason && NF { print "SKIP " name ": " $0 }' \
        "$folder/build/Testing/Temporary/LastTest.log" 2>/dev/null
    ended "$who" "$status"
}
# packaged_as USER: the end-to-end tests against the program that the
# package put under $packaged, and the check of its manual.
packaged_as() {
    local who=$1 status manual_status program=${packaged%/}/usr/bin/cache-residency
    local manual=${packaged%/}/usr/share/man/man1/cache-residency.1.gz
    local command="CACHE_RESIDENCY_PROGRAM=$program build/tests/end_to_end_tests"
    local check='text=$(mktemp) && gzip -dc "$1" >"$text" && tests/manual_matches_program.sh "$2" "$text"
        status=$?; rm -f "$text"; exit $status'
    started "the packaged program's tests" "$who" "$command"
    run_as "$who" "$command"
    status=$?
    run_as "$who" "$check" "$manual" "$program"
    manual_status=$?
    echo "=== the packaged manual checked against the program, as $who: status $manual_status"
    ended "packaged, $who" $((status || manual_status))
}
# install_package: the README's package command, the package left on the
# work disk for the host's lintian and installed from it (no network
# needed), or unpacked in /opt/unpacked for another architecture; sets
# packaged, the folder of its files.
packaged=
install_package() {
    local deb
    if [ -z "${DEB_HOST_ARCH:-}" ]; then
        echo "=== the package, made and installed: cd build && cpack -G DEB; apt-get install ./build/cache-residency_*.deb"
    else
        echo "=== the package, made and unpacked: cd build && cpack -G DEB; dpkg-deb -x build/cache-residency_*.deb /opt/unpacked" \
            "(Debian $(dpkg --print-architecture) has no C library of $arch's to install it with)"
    fi
    (cd "$folder/build" && cpack -G DEB) >"$folder.cpack.log" 2>&1 || { cat "$folder.cpack.log"; return 1; }
    deb=$(ls "$folder"/build/cache-residency_*.deb) || return 1
    cp "$deb" "$job/" && basename "$deb" >"$job/package" || return 1
    if [ -z "${DEB_HOST_ARCH:-}" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$folder.install.log" 2>&1 ||
            { cat "$folder.install.log"; return 1; }
        dpkg-query -W -f='installed: ${Package} ${Version} ${Architecture}, depends on ${Depends}\n' cache-residency
        packaged=/
    else
        dpkg-deb -x "$deb" /opt/unpacked || return 1
        dpkg-deb -W --showformat='unpacked: ${Package} ${Version} ${Architecture}, depends on ${Depends}\n' "$deb"
        packaged=/opt/unpacked
    fi
}
cp -a "$job/src" "$folder" && chown -R tester: "$folder" || exit 1
status=0
suite_as tester || status=1
suite_as root || status=1
install_package || exit 1
packaged_as tester || status=1
packaged_as root || status=1
exit "$status"
