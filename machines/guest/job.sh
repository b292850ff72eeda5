#!/bin/bash
# Runs in the machine, as root, from the work disk: says what the machine
# is, then builds the project of the disk's src/ with the README's test
# command and runs its suite, as root and then as the user "tester", with
# the reason of each test that skipped.
set -u
job=$(dirname "$(readlink -f "$0")")
# The service that runs the job gives it no home.
export HOME=/root
source "$job/src/machines/lib.sh"
uptime() { cut -d' ' -f1 /proc/uptime; }

echo "=== the machine"
echo "Debian $(cat /etc/debian_version); kernel $(uname -r) ($(uname -m))"
echo "page size: $(getconf PAGESIZE) bytes; $(lscpu | grep -i 'byte order' | tr -s ' ')"
echo "$(ldd --version 2>/dev/null | head -n 1); $(g++ --version | head -n 1); $(cmake --version | head -n 1)"
echo "GoogleTest $(dpkg-query -W -f='${Version}' libgtest-dev); $(strace -V | head -n 1)"
echo "$(nproc) processors, $(awk '/MemTotal/ { print $2 " kB" }' /proc/meminfo)"

# suite_as USER FOLDER: the README's test command in a copy of the
# project in FOLDER, then the reason of each skip, from ctest's log.
suite_as() {
    local who=$1 folder=$2 command status start
    command=$(readme_command test) || return 1
    rm -rf "$folder" && cp -a "$job/src" "$folder" && chown -R "$who:" "$folder"
    echo "=== the suite as $who ($(id -u "$who")), $(uptime) s after boot: $command"
    start=$(uptime)
    runuser -u "$who" -- bash -c "cd '$folder' && { $command; }" >"$folder.log" 2>&1
    status=$?
    # The build's output only where it failed; the suite's always.
    sed -n '/Test project/,$p' "$folder.log" | grep -q . && sed -n '/Test project/,$p' "$folder.log" ||
        tail -n 60 "$folder.log"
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
suite_as root /root/src
root_status=$?
suite_as tester /home/tester/src
tester_status=$?
exit $((root_status != 0 || tester_status != 0))
