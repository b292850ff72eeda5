# Sourced by each stage: strict mode, the project's top folder as the
# working folder, and the helpers the stages share.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source machines/lib.sh

# expect_only_skips LOG ALLOWED: fails unless every test that LOG (ctest's
# or a GoogleTest program's output) says was skipped matches the extended
# regular expression ALLOWED.
expect_only_skips() {
    local skipped unexpected
    skipped=$(sed -n -e 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' \
        -e 's/^\[  SKIPPED \] \([^ ]*\) ([0-9]* ms)$/\1/p' "$1" | sort -u)
    unexpected=$(grep -vxE "$2" <<<"$skipped" || true)
    if [ -n "$unexpected" ]; then
        printf 'skipped, and must not be here:\n%s\n' "$unexpected"
        return 1
    fi
}
# ctest_in DIR ALLOWED: the suite of a build folder, with its skips checked.
ctest_in() {
    (cd "$1" && ctest --output-on-failure) | tee "$1/ctest.log"
    expect_only_skips "$1/ctest.log" "$2"
}
none='^$'
# What the README's commands and the whole suite need.
readme_packages_needed() {
    # shellcheck disable=SC2046
    need $(readme_packages)
}
