#!/bin/bash
# Runs in the machine, as root, from the work disk: says what the machine
# is, then runs the whole suite of the build in the disk's src/ (made for
# this machine where its files name it: /home/tester/src), as the user
# "tester" and then as root, with the reason of each test that skipped;
# then makes the package of that build, installs it, and runs the
# end-to-end tests against the installed program, as both again.
set -u
job=$(dirname "$(readlink -f "$0")")
# The service that runs the job gives it no home.
export HOME=/root
uptime() { cut -d' ' -f1 /proc/uptime; }

echo "=== the machine"
echo "Debian $(cat /etc/debian_version); kernel $(uname -r) ($(uname -m))"
echo "page size: $(getconf PAGESIZE) bytes; $(lscpu | grep -i 'byte order' | tr -s ' ')"
echo "$(ldd --version 2>/dev/null | head -n 1); $(g++ --version | head -n 1); $(cmake --version | head -n 1)"
echo "GoogleTest $(dpkg-query -W -f='${Version}' libgtest-dev); $(strace -V | head -n 1)"
echo "$(nproc) processors, $(awk '/MemTotal/ { print $2 " kB" }' /proc/meminfo)"

# suite_as USER: the suite of the build in $folder, then the reason of
# each skip, from ctest's log.
folder=/home/tester/src
suite_as() {
    local who=$1 command='cd build && ctest --output-on-failure --no-tests=error' status start
    echo "=== the suite as $who ($(id -u "$who")), $(uptime) s after boot: $command"
    start=$(uptime)
    runuser -u "$who" -- bash -c "cd '$folder' && { $command; }" >"$folder.$who.log" 2>&1
    status=$?
    cat "$folder.$who.log"
    awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
         /^Output:/ { output = 1; next }
         /^<end of output>/ { output = 0; reason = 0; next }
         output && /: Skipped$/ { reason = 1; next }
         output && reason && /^\[  SKIPPED \]/ { reason = 0; next }
         output && reason && NF { print "SKIP " name ": " $0 }' \
        "$folder/build/Testing/Temporary/LastTest.log" 2>/dev/null
    echo "=== result: $who: status $status, $(awk "BEGIN { print $(uptime) - $start }") s"
    return "$status"
}
# installed_as USER: the end-to-end tests against the program that the
# package installed, as a distribution's tests of an installed package
# run them.
installed_as() {
    local who=$1 status start
    local command='CACHE_RESIDENCY_PROGRAM=/usr/bin/cache-residency build/tests/end_to_end_tests'
    echo "=== the installed program's tests as $who ($(id -u "$who")), $(uptime) s after boot: $command"
    start=$(uptime)
    runuser -u "$who" -- bash -c "cd '$folder' && $command" 2>&1
    status=$?
    echo "=== result: installed, $who: status $status, $(awk "BEGIN { print $(uptime) - $start }") s"
    return "$status"
}
# install_package: the README's package command's last step in the build
# made for this machine, the package installed from it (this machine has
# no network and needs none for it), and the package left on the work
# disk for the host's lintian.
install_package() {
    local deb file missing=0
    echo "=== the package, made and installed: cd build && cpack -G DEB; apt-get install ./build/cache-residency_*.deb"
    (cd "$folder/build" && cpack -G DEB) >"$folder.cpack.log" 2>&1 || { cat "$folder.cpack.log"; return 1; }
    deb=$(ls "$folder"/build/cache-residency_*.deb) || return 1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$folder.install.log" 2>&1 ||
        { cat "$folder.install.log"; return 1; }
    dpkg-query -W -f='installed: ${Package} ${Version} ${Architecture}, depends on ${Depends}\n' cache-residency
    # The program, its manual and its completion, where the package says.
    while IFS= read -r file; do
        [ -d "$file" ] && continue
        if [ -f "$file" ]; then echo "installed: $file"; else echo "missing: $file"; missing=1; fi
    done < <(dpkg -L cache-residency)
    cp "$deb" "$job/" && basename "$deb" >"$job/package" || return 1
    return "$missing"
}
cp -a "$job/src" "$folder" && chown -R tester: "$folder" || exit 1
suite_as tester
tester_status=$?
suite_as root
root_status=$?
installed_status=1
if install_package; then
    installed_as tester
    installed_status=$?
    installed_as root
    installed_status=$((installed_status || $?))
fi
exit $((root_status != 0 || tester_status != 0 || installed_status != 0))
