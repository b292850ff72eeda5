#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed program,
# then builds the Debian package and checks its control fields and files.
#   install_and_package.sh BUILD_DIR SOURCE_DIR VERSION
set -u
build=$1 source=$2 version=$3
# What makes and reads a Debian package; elsewhere (a system without dpkg)
# this test cannot run.  Status 77 tells ctest that it skipped.
for tool in dpkg dpkg-deb dpkg-architecture dpkg-parsechangelog file; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed here"; exit 77; }
done
cpack --help | grep -q '^ *DEB  *=' ||
    { echo "skipped: this cpack has no DEB generator"; exit 77; }
failures=0
fail() {
    printf '%s\n' "$@" >&2
    failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

log=$(cmake --install "$build" --prefix "$work/prefix" 2>&1) || fail "cmake --install failed:" "$log"
# A file of the installing user's own, whose residency is never hidden,
# read once so that its page is resident whatever the page size.
printf 'data\n' >"$work/file"
cat "$work/file" >/dev/null
report=$("$work/prefix/bin/cache-residency" "$work/file")
status=$?
[ "$status" = 0 ] || fail "installed program ended with $status"
[[ $report =~ ^"pages in cache: 1/1 (100.0%)  [filesize=0.0K, pagesize="[0-9]+"K]"$ ]] ||
    fail "installed program wrote: $report"
manual=$work/prefix/share/man/man1/cache-residency.1.gz
header=$(gzip -dc "$manual" 2>/dev/null | head -n 1)
[[ $header =~ ^".TH CACHE-RESIDENCY 1 "[0-9]{4}-[0-9]{2}-[0-9]{2}" \"cache-residency $version\" " ]] ||
    fail "the installed manual's header: $header"

log=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" 2>&1) ||
    fail "cpack -G DEB failed:" "$log"
deb=$(ls "$work"/package/cache-residency_*.deb 2>/dev/null)
if [ -z "$deb" ]; then
    fail "no package was made"
    exit 1
fi

field() { dpkg-deb -f "$deb" "$1"; }
# The architecture that dpkg's tools build for: this system's, or
# DEB_HOST_ARCH's, for a build for another.
architecture=$(dpkg-architecture -qDEB_HOST_ARCH 2>/dev/null)
[ "$(field Package)" = cache-residency ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$architecture" ] ||
    fail "Architecture: $(field Architecture)"
[[ $(field Maintainer) =~ ^[^\<\>]+" <"[^@\<\>\ ]+@[^@\<\>\ ]+">"$ ]] ||
    fail "Maintainer: $(field Maintainer)"
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb -I cannot read the package"
# The C library, at the version the binary needs, and nothing else; a
# cross runtime of another architecture names it.
qualifier=
[ "$architecture" = "$(dpkg --print-architecture)" ] || qualifier=:$architecture
[[ $(field Depends) =~ ^"libc6$qualifier (>= "[0-9.]+")"$ ]] || fail "Depends: $(field Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }')
expected='./usr/bin/cache-residency
./usr/share/bash-completion/completions/cache-residency
./usr/share/doc/cache-residency/changelog.gz
./usr/share/doc/cache-residency/copyright
./usr/share/man/man1/cache-residency.1.gz'
[ "$files" = "$expected" ] || fail "the package holds:" "$files"

dpkg-deb -x "$deb" "$work/unpacked"
doc=$work/unpacked/usr/share/doc/cache-residency
gzip -dc "$doc/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1)
[ "$changelog_version" = "$version" ] ||
    fail "the changelog's latest entry is for $changelog_version, not $version"
# The license's own words, in Debian's copyright format.
license=$(sed -n '/^Permission/,$p' "$source/LICENSE")
copyright=$(sed -n '/^License: Expat$/,$ { /^License:/d; s/^ //; s/^\.$//; p; }' "$doc/copyright")
[ "$copyright" = "$license" ] || fail "the copyright file does not carry the LICENSE"
grep -qxF 'Copyright: 2026 the cache-residency developers' "$doc/copyright" ||
    fail "the copyright file names no holder"

exit $((failures > 0))
