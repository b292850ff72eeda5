#!/usr/bin/env bash
# The manual renders without warnings and says what the program does: the
# same synopsis and options as the usage text, and the exit statuses that
# the program really ends with.
#   manual_matches_usage.sh PROGRAM MANUAL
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
synopsis=${usage_line#usage: }
synopsis=${synopsis% -- *}
[ "$(section SYNOPSIS)" = "$synopsis" ] ||
    fail "SYNOPSIS: $(section SYNOPSIS)" "usage:    $synopsis"
section DIAGNOSTICS | grep -qxF -- "$usage_line" ||
    fail "DIAGNOSTICS does not quote the usage line: $usage_line"

usage_options=$(printf '%s\n' "$usage" | sed -n 's/^\t\(-[a-z]\)\t.*/\1/p' | sort)
manual_options=$(section OPTIONS | sed -n 's/^\(-[a-z]\) .*/\1/p' | sort)
[ "$manual_options" = "$usage_options" ] ||
    fail "OPTIONS: $manual_options" "usage:   $usage_options"

status_of() {
    "$program" "$@" >/dev/null 2>&1
    echo $?
}
# A file of the test's own: the kernel would hide the residency of one
# that the runner neither owns nor may write to.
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

exit $((failures > 0))
