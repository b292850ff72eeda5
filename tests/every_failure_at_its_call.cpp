// Each system call the program makes on its way to a report is made to
// fail in turn: the run ends with that call's line and status 255, and
// nothing of a report, true or false, is written.  A call is picked in a
// trace of the same run, as strace counts it.

#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "private_mounts.hpp"
#include "residency_fixture.hpp"
#include "tracing.hpp"

namespace {

const std::string map_calls = "mmap|mmap2";

struct failing_call {
    std::string what;
    // Which call: the first after a line that contains `after`, whose
    // name matches `names` and whose line contains `contains`.
    std::string after;
    std::string names;
    std::string contains;
    int error;
    std::string out;
    std::string err;
    int status;
    // What a call not made (`error` 0) is answered with: `answer`, or
    // where `answer_of` is given the number that the first call whose
    // line contains it returned.
    long answer = 0;
    std::string answer_of{};
};

// The call failing with `error`, and what the run then gives.
failing_call ends_with(const std::string &what, const std::string &after, const std::string &names,
                       const std::string &contains, int error, const std::string &out,
                       const std::string &err, int status)
{
    return {.what = what,
            .after = after,
            .names = names,
            .contains = contains,
            .error = error,
            .out = out,
            .err = err,
            .status = status};
}

failing_call fails(const std::string &what, const std::string &after, const std::string &names,
                   const std::string &contains, int error, const std::string &label)
{
    return ends_with(what, after, names, contains, error, "", failure(label, error), 255);
}

// The call answered with 0 and not made (`error` 0), as a seccomp filter
// may answer one that it does not know: what it hands back is no answer.
failing_call unmade(const std::string &what, const std::string &after, const std::string &names,
                    const std::string &contains, const std::string &label)
{
    return ends_with(what, after, names, contains, 0, "", failure(label, ENOSYS), 255);
}

// An open answered, without being made, with a number that the program
// did not open.
failing_call answered(const std::string &what, const std::string &after, const std::string &names,
                      const std::string &contains, long answer, const std::string &label)
{
    failing_call row = unmade(what, after, names, contains, label);
    row.answer = answer;
    return row;
}

// An open answered, without being made, with the number of a descriptor
// that the program holds already: the one that the first call whose line
// contains `answer_of` returned.
failing_call answered_as(const std::string &what, const std::string &after,
                         const std::string &names, const std::string &contains,
                         const std::string &answer_of, const std::string &label)
{
    failing_call row = unmade(what, after, names, contains, label);
    row.answer_of = answer_of;
    return row;
}

long answer_in(const std::vector<std::string> &lines, const failing_call &row)
{
    if (row.answer_of.empty())
        return row.answer;
    for (const std::string &line : lines)
        if (line.find(row.answer_of) != std::string::npos)
            return std::stol(returned_by(line));
    ADD_FAILURE() << "the trace has no call of " << row.answer_of;
    return row.answer;
}

// The program's own descriptors, from its open of the name to its mapping
// of the file: by then it holds the file's alone.
void expect_only_the_file_held_at_its_mapping(const std::vector<std::string> &lines)
{
    EXPECT_EQ(held_descriptors(lines, "O_PATH", "PROT_NONE, MAP_SHARED").size(), 1U)
        << testing::PrintToString(lines);
}

// Runs `program_argv` (the program and its arguments, after `launcher`)
// under strace, first to find each row's call, then with it failing.  The
// sanitizers' runtime maps memory as it goes, not as often in every run:
// a mapping is picked, and made to fail, among the calls on the file
// alone, the last of `program_argv`.
void expect_failing_calls(const std::vector<std::string> &launcher,
                          const std::vector<std::string> &program_argv, const std::string &dir,
                          const std::vector<failing_call> &rows)
{
    const auto traced = [&](const std::vector<std::string> &options) {
        std::vector<std::string> argv = launcher;
        const std::vector<std::string> strace = strace_command(options);
        argv.insert(argv.end(), strace.begin(), strace.end());
        argv.insert(argv.end(), program_argv.begin(), program_argv.end());
        return run_program(argv.front(), argv, dir);
    };
    const std::string file = dir + "/" + program_argv.back();
    const program_result plain = traced({"-o", dir + "/trace"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<std::string> lines = trace_lines(dir);
    expect_only_the_file_held_at_its_mapping(lines);
    ASSERT_EQ(traced({"-o", dir + "/trace", "-P", file}).status, 0);
    const std::vector<std::string> file_lines = trace_lines(dir);
    for (const failing_call &row : rows) {
        SCOPED_TRACE(row.what);
        const bool on_the_file = row.names == map_calls;
        const traced_call call =
            find_call(on_the_file ? file_lines : lines, row.after, row.names, row.contains);
        ASSERT_GT(call.ordinal, 0) << "the trace has no such call";
        std::vector<std::string> options{"-o", dir + "/trace"};
        if (on_the_file)
            options.insert(options.end(), {"-P", file});
        const std::string injected = row.error == 0 ? inject_unmade(call, answer_in(lines, row))
                                                    : inject_error(call, row.error);
        options.insert(options.end(), {"-e", injected});
        expect_result(traced(options), row.out, row.err, row.status);
        if (row.status == 0)
            expect_only_the_file_held_at_its_mapping(trace_lines(dir));
    }
}

TEST_F(cache_residency, every_failed_call_ends_the_run_with_its_own_line)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    // Fully resident, so that the page far past its end is asked about too.
    make_resident_file("data", 2);
    // Standard input is another regular file, which a call answered with
    // its number must not have reported.
    make_file("other", 4 * page, {});
    const std::string proc = "\"/proc\"";
    const std::string fd_folder = "\"self/fd\"";
    const std::string reopened = "O_RDONLY|O_NOCTTY";
    expect_failing_calls(
        {"sh", "-c", R"(exec "$0" "$@" <other)"}, {binary, "data"}, dir,
        {
            fails("the open of the name", "", open_calls, "O_PATH", EACCES, "open"),
            fails("the look at what the name is", "O_PATH", stat_calls, "", EIO, "fstat"),
            fails("the reopen through /proc", fd_folder, open_calls, reopened, EACCES, "open"),
            fails("the look at the file reopened", reopened, stat_calls, "", EIO, "fstat"),
            fails("the look at the file after the query", "mincore(", stat_calls, "", EIO, "fstat"),
            fails("the mapping of the file", "", map_calls, "PROT_NONE, MAP_SHARED", ENODEV,
                  "mmap"),
            fails("the query of the file", "", "mincore", "", ENOMEM, "mincore"),
            fails("the mapping of the page far past the end", "PROT_NONE, MAP_SHARED", map_calls,
                  "PROT_NONE, MAP_SHARED", ENODEV, "mmap"),
            fails("the query of the page far past the end", "mincore(", "mincore", "", ENOMEM,
                  "mincore"),
            unmade("the open of the name", "", open_calls, "O_PATH", "open"),
            answered("the open of the name, with a number not open", "", open_calls, "O_PATH", 999,
                     "open"),
            // A status that has no file type was never the kernel's.
            unmade("the look at what the name is", "O_PATH", stat_calls, "", "fstat"),
            unmade("the look at the file reopened", reopened, stat_calls, "", "fstat"),
            unmade("the look at the file after the query", "mincore(", stat_calls, "", "fstat"),
            unmade("the open of /proc", "", open_calls, proc, "open"),
            answered("the open of /proc, with standard output's number", "", open_calls, proc, 1,
                     "open"),
            answered_as("the open of /proc, with the name's number", "", open_calls, proc, "O_PATH",
                        "open"),
            answered_as("the reopen through /proc, with the name's number", fd_folder, open_calls,
                        reopened, "O_PATH", "open"),
            answered_as("the reopen through /proc, with the fd folder's number", fd_folder,
                        open_calls, reopened, fd_folder, "open"),
            unmade("the mapping of the file", "", map_calls, "PROT_NONE, MAP_SHARED", "mmap"),
            unmade("the query of the file", "", "mincore", "", "mincore"),
            unmade("the mapping of the page far past the end", "PROT_NONE, MAP_SHARED", map_calls,
                   "PROT_NONE, MAP_SHARED", "mmap"),
            unmade("the query of the page far past the end", "mincore(", "mincore", "", "mincore"),
            fails("the write of the report", "", "write|writev", "(1,", EIO, "write"),
            ends_with("the close of standard output, once the report is written", "", "close",
                      "close(1)", EIO, pages_summary(2, 2), failure("write", EIO), 255),
            // Where /proc cannot be opened, or its fd folder not reached
            // without crossing a mount, the name is opened again.
            ends_with("the open of /proc", "", open_calls, proc, ENOENT, pages_summary(2, 2), "",
                      0),
            ends_with("the way to /proc's fd folder, where the kernel has none", "", "openat2",
                      fd_folder, ENOSYS, pages_summary(2, 2), "", 0),
            ends_with("the way to /proc's fd folder, across a mount", "", "openat2", fd_folder,
                      EXDEV, pages_summary(2, 2), "", 0),
            // A /proc that cannot say what it is (a FUSE file system whose
            // daemon has gone) is not the kernel's, nor is such a folder.
            ends_with("the look at /proc", proc, "fstatfs|fstatfs64", "", ENOTCONN,
                      pages_summary(2, 2), "", 0),
            ends_with("the look at /proc's fd folder", fd_folder, "fstatfs|fstatfs64", "", ENOTCONN,
                      pages_summary(2, 2), "", 0),
        });
}

// Sandboxes written before statx came refuse it, with ENOSYS or EPERM,
// and the file is looked at with fstat there; a look answered without
// being made is no answer either.  The first look is the one answered so:
// a C library that reads the status into a record of its own (a 32-bit
// glibc, musl) hands back for a later one whatever that record held, and
// a 32-bit glibc even for the first.  A 32-bit glibc's loader
// looks at the libraries with statx, and cannot start where it is refused
// with EPERM.
TEST_F(cache_residency, where_statx_is_refused_the_file_is_looked_at_all_the_same)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_file("data", 2 * page, {0});
    const std::vector<std::string> refusals =
        program_is_32_bit()
            ? std::vector<std::string>{"inject=statx:error=ENOSYS"}
            : std::vector<std::string>{"inject=statx:error=ENOSYS", "inject=statx:error=EPERM"};
    for (const std::string &refused : refusals) {
        SCOPED_TRACE(refused);
        expect_result(run_traced({"-o", "trace", "-e", refused, binary, "data"}, dir),
                      pages_summary(1, 2), "", 0);
    }
    // Refused from the look at the file reopened on, so that the checked
    // file's device is read from statx's record and the opened one's from
    // fstat: the two must agree.
    ASSERT_EQ(run_traced({"-o", "trace", binary, "data"}, dir).status, 0);
    const traced_call reopened_look = find_call(trace_lines(dir), "O_RDONLY|O_NOCTTY", "statx", "");
    ASSERT_GT(reopened_look.ordinal, 0) << "the trace has no look with statx at the file reopened";
    expect_result(run_traced({"-o", "/dev/null", "-e", inject_error(reopened_look, ENOSYS, true),
                              binary, "data"},
                             dir),
                  pages_summary(1, 2), "", 0);
    if (program_is_32_bit())
        GTEST_SKIP() << "a 32-bit C library hands back a status of its own for a look answered "
                        "without being made";
    for (const std::string &refused : refusals) {
        SCOPED_TRACE(refused);
        ASSERT_EQ(run_traced({"-o", "trace", "-e", refused, binary, "data"}, dir).status, 0);
        const traced_call look =
            find_call(trace_lines(dir), "O_PATH", "fstat|fstat64|newfstatat|fstatat64", "");
        ASSERT_GT(look.ordinal, 0) << "the trace has no look with fstat";
        expect_result(
            run_traced(
                {"-o", "/dev/null", "-e", refused, "-e", inject_unmade(look), binary, "data"}, dir),
            "", failure("fstat", ENOSYS), 255);
    }
}

using failing_as_root = private_mounts;

TEST_F(failing_as_root, without_proc_every_failed_call_ends_the_run_with_its_own_line)
{
#ifdef CACHE_RESIDENCY_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_resident_file("data", 1);
    const std::string by_name = "O_NONBLOCK";
    expect_failing_calls(
        without_proc, {copy, "data"}, dir,
        {
            fails("the open of the name again", "", open_calls, by_name, EACCES, "open"),
            fails("the look at what it opened", by_name, stat_calls, "", EIO, "fstat"),
            unmade("the open of the name again", "", open_calls, by_name, "open"),
            answered_as("the open of the name again, with the name's number", "", open_calls,
                        by_name, "O_PATH", "open"),
            // A lease met: the name is opened again, once its holder has
            // had a moment to let go.
            ends_with("a lease met", "", open_calls, by_name, EWOULDBLOCK, pages_summary(1, 1), "",
                      0),
        });
}

// The kernel checks the right to read at the open of the file, which only
// the open for the path alone has passed.
TEST_F(failing_as_root, a_file_that_may_not_be_read_is_a_failed_open)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_owned_file("secret", 4, 0, 0600);
#ifdef CACHE_RESIDENCY_SANITIZE
    // The sanitizers' runtime cannot start without /proc.
    const std::vector<bool> settings{true};
#else
    const std::vector<bool> settings{true, false};
#endif
    for (const bool proc : settings) {
        SCOPED_TRACE(proc ? "with /proc" : "without /proc");
        std::vector<std::string> argv = proc ? launcher{} : without_proc;
        const std::vector<std::string> strace =
            strace_command({"-o", dir + "/trace", "-e", "trace=?open,openat"});
        argv.insert(argv.end(), strace.begin(), strace.end());
        // Older setpriv (util-linux 2.36) cannot start without /proc.
        argv.insert(argv.end(),
                    {"chroot", "--userspec=65534:65534", "--groups=65534", "--skip-chdir", "/"});
        argv.insert(argv.end(), {copy, "secret"});
        expect_result(run_program(argv.front(), argv, dir), "", failure("open", EACCES), 255);
        const std::vector<std::string> opens = opens_of(dir, "secret");
        ASSERT_FALSE(opens.empty());
        EXPECT_NE(opens[0].find("O_PATH"), std::string::npos) << opens[0];
        // Through /proc the name is not opened again.
        EXPECT_EQ(opens.size(), proc ? 1U : 2U) << testing::PrintToString(opens);
    }
}

// Most file systems give blocks of a page or less, and their files are
// spared the question: every look at the file's file system fails here,
// and the report stands.
TEST_F(cache_residency, a_file_of_blocks_no_larger_than_a_page_has_no_file_system_asked)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_resident_file("data", 1);
    const std::string path = dir + "/data";
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    if (status.st_blksize > page)
        GTEST_SKIP() << "tmpfs on /dev/shm gives its files blocks of " << status.st_blksize
                     << " bytes, larger than a page: it keeps them in huge pages";
    expect_result(
        run_traced({"-o", "/dev/null", "-P", path, "-e", "inject=%%statfs:error=EIO", binary, path},
                   dir),
        pages_summary(1, 1), "", 0);
}

// Only a file whose blocks are larger than a page has its file system
// asked whether it is hugetlbfs; tmpfs gives a file of huge pages blocks
// of a huge page.
TEST_F(failing_as_root, the_look_at_the_file_system_of_large_blocks_ends_with_its_own_line)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    if (access("/sys/kernel/mm/transparent_hugepage", F_OK) != 0)
        GTEST_SKIP() << "this kernel has no transparent huge pages: no file on tmpfs has blocks "
                        "larger than a page";
    mount_tmpfs("huge", "huge=always");
    make_file("huge/data", page, {0});
    struct stat status {};
    ASSERT_EQ(stat((dir + "/huge/data").c_str(), &status), 0);
    if (status.st_blksize <= page)
        GTEST_SKIP() << "tmpfs here gives its files blocks of " << status.st_blksize
                     << " bytes, no larger than a page: it has no transparent huge pages";
    expect_failing_calls({}, {copy, "huge/data"}, dir,
                         {fails("the look at the file's file system", "O_RDONLY|O_NOCTTY",
                                "fstatfs|fstatfs64", "", EIO, "fstatfs")});
}

}  // namespace
