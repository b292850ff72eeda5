#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed program,
# then builds the Debian package and checks its control fields and files.
#   install_and_package.sh BUILD_DIR
set -u
build=$1
failures=0
fail() {
    printf '%s\n' "$@" >&2
    failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

log=$(cmake --install "$build" --prefix "$work/prefix" 2>&1) || fail "cmake --install failed:" "$log"
manual=$work/prefix/share/man/man1/cache-residency.1
[ -f "$manual" ] || fail "no manual at share/man/man1/cache-residency.1"
# The installed manual is the installing user's own file, so its residency
# is never hidden.
report=$("$work/prefix/bin/cache-residency" "$manual")
status=$?
[ "$status" = 0 ] || fail "installed program ended with $status"
[[ $report =~ ^"pages in cache: "[0-9]+/[0-9]+" (".*"%)  [filesize=".*"K, pagesize="[0-9]+"K]"$ ]] ||
    fail "installed program wrote: $report"

log=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" 2>&1) ||
    fail "cpack -G DEB failed:" "$log"
deb=$(ls "$work"/package/cache-residency_*.deb 2>/dev/null)
if [ -z "$deb" ]; then
    fail "no package was made"
    exit 1
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = cache-residency ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture: $(field Architecture)"
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb -I cannot read the package"
# The C library, at the version the binary needs, and nothing else.
[[ $(field Depends) =~ ^"libc6 (>= "[0-9.]+")"$ ]] || fail "Depends: $(field Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }')
expected='./usr/bin/cache-residency
./usr/share/man/man1/cache-residency.1'
[ "$files" = "$expected" ] || fail "the package holds:" "$files"

exit $((failures > 0))
