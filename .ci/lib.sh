# Sourced by each stage: strict mode, the project's top folder as the
# working folder, and the helpers the stages share.  Each stage needs
# root: the suite's tests as root must run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source machines/lib.sh
need_root

# expect_only_skips LOG ALLOWED: fails unless every test that LOG (ctest's
# or GoogleTest's output) says was skipped matches the regex ALLOWED.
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
# expect_passed LOG [PROGRAMS]: fails unless LOG, ctest's output, says
# that all its tests passed, among them tests of each GoogleTest program
# named (end_to_end_tests and unit_tests by default; a musl build has no
# unit tests), and says how many.
expect_passed() {
    local ran program
    # A test of each program is known by the name of its first suite.
    local -A first=([end_to_end_tests]=cache_residency [unit_tests]=count_cached_pages)
    ran=$(sed -n 's/^100% tests passed, 0 tests failed out of \([1-9][0-9]*\)$/\1/p' "$1")
    if [ -z "$ran" ]; then
        echo "the suite did not run, or did not pass: no '100% tests passed' in $1"
        return 1
    fi
    for program in ${2:-end_to_end_tests unit_tests}; do
        grep -qE "^ *[0-9]+/[0-9]+ Test +#[0-9]+: ${first[$program]}\.[a-z0-9_]+ \.+ +Passed" "$1" || {
            echo "no test of $program ran and passed in $1"
            return 1
        }
    done
    echo "the suite passed: $ran tests"
}
# expect_gtest_passed LOG: the same for the output of a GoogleTest program.
expect_gtest_passed() {
    local ran
    ran=$(sed -n 's/^\[==========\] \([1-9][0-9]*\) tests\? from .* ran\..*/\1/p' "$1")
    if [ -z "$ran" ] || grep -q '^\[  FAILED  \]' "$1"; then
        echo "the tests did not run, or did not pass, in $1"
        return 1
    fi
    echo "the tests passed: $ran"
}
# build_in DIR [OPTION...]: configures the build folder DIR, with warnings
# as errors and the options given, and builds it.
build_in() {
    cmake -S . -B "$1" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${@:2}"
    cmake --build "$1" --parallel
}
# ctest_in DIR ALLOWED [PROGRAMS]: the suite of a build folder, with its
# skips and its GoogleTest programs checked.
ctest_in() {
    (cd "$1" && ctest --output-on-failure) | tee "$1/ctest.log"
    expect_passed "$1/ctest.log" "${3:-}"
    expect_only_skips "$1/ctest.log" "$2"
}
none='^$'
# The skips allowed to a 32-bit build.
# A 32-bit process has no room to map a file of a million pages, and its C
# library reads fstat's status into a record of its own.
thirty_two_bits='cache_figures\.verbose_draws_the_whole_map_of_a_large_file|cache_residency\.where_statx_is_refused_the_file_is_looked_at_all_the_same'
# What the README's commands and the whole suite need.
readme_packages_needed() {
    # shellcheck disable=SC2046
    need $(readme_packages)
}
# each_must_pass: the commands of standard input, a line each, as a
# script for sh that ends at the first that fails, with its status
# (errexit passes over a failure within "a && b && c").
each_must_pass() { echo "set -e"; sed 's/$/ || exit/'; }
