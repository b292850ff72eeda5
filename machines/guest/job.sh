#!/bin/bash
# Runs in the machine, as root, from the work disk: says what the machine
# is, then runs the whole suite of the build in the disk's src/ (made for
# this machine where its files name it: /home/tester/src), as the user
# "tester" and then as root, with the reason of each test that skipped.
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
    local who=$1 command='cd build && ctest --output-on-failure' status start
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
cp -a "$job/src" "$folder" && chown -R tester: "$folder" || exit 1
suite_as tester
tester_status=$?
suite_as root
root_status=$?
exit $((root_status != 0 || tester_status != 0))
