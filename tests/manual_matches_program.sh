#!/usr/bin/env bash
# The manual renders without warnings and says what the program does: the
# same synopsis and options as the usage text, the exit statuses that the
# program really ends with, its messages unbroken at any width, and an
# example that does what it says.
#   manual_matches_program.sh PROGRAM MANUAL
set -u
program=$1 manual=$2
failures=0
fail() {
    printf '%s\n' "$@" >&2
    failures=$((failures + 1))
}

warnings=$(groff -ww -z -man "$manual" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual:" "$warnings"

# Plain text, one line a paragraph.
rendered=$(groff -man -Tascii -P-cbou -rLL=1000n -rHY=0 "$manual")
# The lines of one section, without their indentation.
section() {
    printf '%s\n' "$rendered" | sed -n "/^$1\$/,/^[A-Z]/{/^[A-Z]/d;s/^ *//;/./p}"
}

usage=$( (exec -a cache-residency "$program") 2>&1 >/dev/null)
usage_line=$(printf '%s\n' "$usage" | head -n 1)
section DIAGNOSTICS | grep -qxF -- "$usage_line" ||
    fail "DIAGNOSTICS does not quote the usage line: $usage_line"

usage_options=$(printf '%s\n' "$usage" | sed -n 's/^\t\(-[a-z]\)\t.*/\1/p' | sort)
# One option or the other, never both: the usage line's [-qv] would read
# as letters that combine.
synopsis="cache-residency [$(printf '%s\n' "$usage_options" | paste -sd '|' | sed 's/|/ | /g')] file"
[ "$(section SYNOPSIS)" = "$synopsis" ] ||
    fail "SYNOPSIS: $(section SYNOPSIS)" "expected: $synopsis"
manual_options=$(section OPTIONS | sed -n 's/^\(-[a-z]\) .*/\1/p' | sort)
[ "$manual_options" = "$usage_options" ] ||
    fail "OPTIONS: $manual_options" "usage:   $usage_options"

status_of() {
    "$program" "$@" >/dev/null 2>&1
    echo $?
}
# Files of the test's own: the kernel would hide the residency of one that
# the runner neither owns nor may write to.  A file just written may not
# read resident where a page spans several blocks of the file system (64
# KiB pages on ext4): one that must be is read once.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'data\n' >"$work/file"
observed=$({
    status_of
    status_of "$work/file"
    status_of "$work/missing"
} | sort -n | tr '\n' ' ')
documented=$(section 'EXIT STATUS' | sed -n 's/^\([0-9][0-9]*\) .*/\1/p' | sort -n | tr '\n' ' ')
[ "$documented" = "$observed" ] ||
    fail "EXIT STATUS lists: $documented" "the program ends with: $observed"

# Each message the manual quotes stands whole at every width, a line break
# at a blank aside: a hyphen put in to break a word would change it.
not_regular=$("$program" "$work" 2>&1)
messages=(
    "$usage_line"
    "${not_regular#"$work"}"
    "$("$program" "$work/missing" 2>&1)"
    "$("$program" -v 2>&1)"
    "mincore: Operation not permitted"
    "mincore: Operation not supported"
    "mincore: Resource temporarily unavailable"
    "mmap: Value too large for defined data type"
    "mmap: Cannot allocate memory"
)
for width in $(seq 40 2 120); do
    text=$(groff -man -Tascii -P-cbou -rLL="${width}n" "$manual" | tr -s ' \n' '  ')
    for message in "${messages[@]}"; do
        [[ $text == *"${message//\/\\}"* ]] ||
            fail "at $width columns the manual breaks or lacks: $message"
    done
done

# The example, as the manual prints it, on a folder of every kind of entry.
example=$(printf '%s\n' "$rendered" | sed -n '/^EXAMPLES$/,/^[A-Z]/{/^ *for f in/,/^ *done$/p}')
[ -n "$example" ] || fail "EXAMPLES has no loop"
folder=$work/app
mkdir "$folder" "$folder/folder"
printf 'data\n' >"$folder/full"
cat "$folder/full" >/dev/null
: >"$folder/empty"
# A resident first page, and a hole larger than any huge page.
truncate -s 1G "$folder/partial"
printf 'a' | dd of="$folder/partial" conv=notrunc status=none
mkfifo "$folder/fifo"
expected_err=
cannot_map=/sys/devices/system/cpu/online
if [ -f "$cannot_map" ]; then
    # A file of sysfs, which cannot be mapped.
    ln -s "$cannot_map" "$folder/sysfs"
    expected_err="$("$program" "$cannot_map" 2>&1)
cannot tell: $folder/sysfs"
fi
example=${example//\/var\/lib\/app/$folder}
out=$(PATH="$(dirname "$program"):$PATH" sh -c "$example" 2>"$work/err")
[ "$out" = "not fully cached: $folder/partial" ] || fail "the example wrote:" "$out"
[ "$(cat "$work/err")" = "$expected_err" ] || fail "the example's errors:" "$(cat "$work/err")"

exit $((failures > 0))
