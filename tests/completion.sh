#!/usr/bin/env bash
# The bash completion offers -v, -q or a file name for the first word, a
# file name after an option, and nothing after the file name.
#   completion.sh COMPLETION_FILE
set -u
completion=$(realpath "$1")
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch alpha beta 'two words'
mkdir folder

# shellcheck source=/dev/null
source "$completion"
[ "$(complete -p cache-residency)" = "complete -o filenames -F _cache_residency cache-residency" ] || {
    echo "the completion is not registered: $(complete -p cache-residency 2>&1)" >&2
    failures=$((failures + 1))
}

# What completing the last of the words offers, one a line, sorted.
offered() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _cache_residency
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

expect() {
    local expected=$1
    shift
    local got
    got=$(offered "$@")
    if [ "$got" != "$expected" ]; then
        printf 'completing %s\n  offered:  %s\n  expected: %s\n' "$*" "${got//$'\n'/ }" \
            "${expected//$'\n'/ }" >&2
        failures=$((failures + 1))
    fi
}

# The same answers with bash-completion's helpers and without them; with
# them, the target of a redirection is a file wherever it stands.
check_table() {
    everything=$'-q\n-v\nalpha\nbeta\nfolder\ntwo words'
    files=$'alpha\nbeta\nfolder\ntwo words'
    expect "$everything" cache-residency ''
    expect $'-q\n-v' cache-residency -
    expect '-v' cache-residency -v
    expect 'alpha' cache-residency a
    expect 'two words' cache-residency tw
    expect "$files" cache-residency -v ''
    expect "$files" cache-residency -q ''
    expect 'beta' cache-residency -q b
    expect '' cache-residency alpha ''
    expect '' cache-residency -v alpha ''
    expect '' cache-residency -qv ''
}
check_table
bash_completion=/usr/share/bash-completion/bash_completion
if [ -r "$bash_completion" ]; then
    # shellcheck source=/dev/null
    source "$bash_completion"
    source "$completion"
    check_table
    expect 'beta' cache-residency alpha '>' b
    expect "$files" cache-residency -v alpha '>' ''
elif ((failures == 0)); then
    # A skip, which ctest reports as one, for what was not run.
    echo "the checks with bash-completion's helpers skip: $bash_completion is not installed"
    exit 77
fi

exit $((failures > 0))
