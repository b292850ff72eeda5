// Looking at a file changes nothing: the program opens only the regular
// file that it checked, whatever becomes of the name meanwhile, leaves
// its access time alone and reserves nothing.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fifo_writer.hpp"
#include "private_mounts.hpp"
#include "residency_fixture.hpp"
#include "tracing.hpp"

namespace {

// Long enough that the test has swapped the name well before it ends.
constexpr long hold_microseconds = 300'000;

// Runs `argv` under strace, held right after each of its first calls on
// `path`, and calls `swap` while it is held in the first of them whose
// line matches `held`; the trace is in the file "trace".
program_result run_swapping(const std::string &dir, const std::string &path,
                            const std::string &held, const std::vector<std::string> &argv,
                            const std::function<void()> &swap)
{
    unlink((dir + "/trace").c_str());
    std::vector<std::string> traced = hold_after_first_calls_on(path, hold_microseconds);
    traced.insert(traced.end(), argv.begin(), argv.end());
    traced = strace_command(traced);
    const started_program started = start_program(traced.front(), traced, dir);
    const bool was_held = wait_until_held(dir, held);
    if (was_held)
        swap();
    const program_result result = finish_program(started);
    EXPECT_TRUE(was_held) << "the program was never held in " << held << " on " << path << ": "
                          << result.err;
    return result;
}

// Every open of `path` that the trace shows is for the path alone.
void expect_only_path_opens(const std::string &dir, const std::string &path)
{
    for (const std::string &line : opens_of(dir, path))
        EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;
}

TEST_F(cache_residency, a_name_swapped_after_the_check_does_not_lead_elsewhere)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    const std::string path = dir + "/data";
    const std::string replacement = dir + "/replacement";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO with a waiting writer" : "a symbolic link to /dev/tty");
        make_resident_file("data", 1);
        pid_t writer = -1;
        if (fifo) {
            ASSERT_EQ(mkfifo(replacement.c_str(), 0644), 0);
            writer = start_fifo_writer(replacement);
            ASSERT_GT(writer, 0);
        } else {
            ASSERT_EQ(symlink("/dev/tty", replacement.c_str()), 0);
        }
        const program_result result =
            run_swapping(dir, path, call_of(open_calls), {binary, path},
                         [&] { ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0); });
        expect_result(result, pages_summary(1, 1), "", 0);
        expect_only_path_opens(dir, path);
        if (fifo)
            expect_writer_still_waits(writer, path);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

// Each stat-like call on the FIFO fails: the program must not go on to
// open it by its name.
TEST_F(cache_residency, a_fifo_that_cannot_be_looked_at_is_not_opened)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const pid_t writer = start_fifo_writer(fifo);
    ASSERT_GT(writer, 0);
    expect_result(run_traced({"-f", "-o", "/dev/null", "-P", fifo, "-e",
                              "inject=%%stat:error=EPERM", binary, fifo},
                             dir),
                  "", failure("fstat", EPERM), 255);
    expect_writer_still_waits(writer, fifo);
}

// What is reported is the file as it was opened for the query, not as
// its name was first looked at: a file that grows in between, while the
// program is held after its first look, is reported whole.
TEST_F(cache_residency, a_file_grown_after_the_first_look_is_reported_whole)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    const std::string path = dir + "/data";
    for (const auto &[args, out, status] : std::vector<std::tuple<std::string, std::string, int>>{
             {"", pages_summary(1, 3), 0},
             {"-q", "", 1},
         }) {
        SCOPED_TRACE(args);
        make_resident_file("data", 1);
        std::vector<std::string> argv{binary, path};
        if (!args.empty())
            argv.insert(argv.begin() + 1, args);
        const program_result result = run_swapping(dir, path, call_of(stat_calls), argv, [&] {
            ASSERT_EQ(truncate(path.c_str(), 3 * page), 0);
        });
        expect_result(result, out, "", status);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

// Moves of a file made while the program is held at the end of its
// queries: the first while it is held in the first, and so on.
using file_moves = std::vector<std::function<void()>>;

// Runs `argv` under strace with each of its queries held at its end, just
// after the kernel has answered it, and makes each of `moves` in turn.
program_result run_moving(const std::string &dir, const std::vector<std::string> &argv,
                          const file_moves &moves)
{
    unlink((dir + "/trace").c_str());
    std::vector<std::string> traced = strace_command(
        {"-o", "trace", "-e", "inject=mincore:delay_exit=" + std::to_string(hold_microseconds)});
    traced.insert(traced.end(), argv.begin(), argv.end());
    const started_program started = start_program(traced.front(), traced, dir);
    std::size_t made = 0;
    while (made < moves.size() &&
           wait_until_held(dir, call_of("mincore"), static_cast<int>(made) + 1))
        moves[made++]();
    const program_result result = finish_program(started);
    EXPECT_EQ(made, moves.size()) << "the program was held in only " << made
                                  << " queries: " << result.err;
    return result;
}

void cut_to(const std::string &path, long pages)
{
    ASSERT_EQ(truncate(path.c_str(), pages * page), 0) << std::strerror(errno);
}

// Written as a writer without O_APPEND writes, or appended.
void write_at(const std::string &path, off_t offset, long bytes, bool append = false)
{
    const int fd = open(path.c_str(), O_WRONLY | (append ? O_APPEND : 0));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string data(static_cast<std::size_t>(bytes), 'x');
    const ssize_t written =
        append ? write(fd, data.data(), data.size()) : pwrite(fd, data.data(), data.size(), offset);
    EXPECT_EQ(written, bytes) << std::strerror(errno);
    close(fd);
}

void punch(const std::string &path, long first_page, long pages)
{
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, first_page * page, pages * page),
        0)
        << std::strerror(errno);
    close(fd);
}

// The size before a query and its pages meet in a report only where the
// file was not cut short in between: a file cut short, and perhaps written
// again, while the kernel answered is asked about again at its new size,
// and one cut short at every query is refused.  One that grew is reported
// at the size first read, whose pages were asked about.
TEST_F(cache_residency, a_file_cut_short_while_asked_about_is_asked_again)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    const std::string path = dir + "/data";
    constexpr long pages = 16;
    const std::string empty_summary =
        summary("0/0 (0.0%)  [filesize=0.0K, pagesize=" + std::to_string(page / 1024) + "K]");
    struct row {
        std::string what;
        std::string option;
        std::vector<long> resident;  // of the file's pages at first
        file_moves moves;
        std::string out;
        int status;
    };
    const std::vector<long> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::vector<long> first_half{0, 1, 2, 3, 4, 5, 6, 7};
    // A log rotated by copying and truncating it, then written to.
    const auto rotated = [&] {
        cut_to(path, 0);
        write_at(path, 0, 2 * page, true);
    };
    // Its last page written by a writer that does not append.
    const auto cut_and_written_past = [&] {
        cut_to(path, 0);
        write_at(path, pages / 2 * page - 1, 1);
    };
    const auto punched_and_cut = [&] {
        punch(path, 0, pages / 2 - 1);
        cut_to(path, pages / 2);
    };
    // The file truncated to each of `sizes`, in pages, one at each query.
    const auto cuts = [&](const std::vector<long> &sizes) {
        file_moves moves;
        for (const long size : sizes)
            moves.push_back([&path, size] { cut_to(path, size); });
        return moves;
    };
    const std::string refused = failure("mincore", EAGAIN);
    for (const row &r : std::vector<row>{
             {"rotated", "", {}, {rotated}, pages_summary(2, 2), 0},
             {"cut and written past",
              "",
              all,
              {cut_and_written_past},
              pages_summary(1, pages / 2),
              0},
             {"punched and cut", "", first_half, {punched_and_cut}, pages_summary(1, pages / 2), 0},
             {"punched and cut", "-q", first_half, {punched_and_cut}, "", 1},
             {"cut to half", "", all, cuts({pages / 2}), pages_summary(pages / 2, pages / 2), 0},
             {"cut to half", "-q", all, cuts({pages / 2}), "", 0},
             {"cut to half", "-v", all, cuts({pages / 2}),
              pages_summary(pages / 2, pages / 2) + "\ncache map:\n     0: |x|x|x|x|x|x|x|x|\n", 0},
             {"cut to nothing", "", all, cuts({0}), empty_summary, 0},
             {"cut twice, to nothing the second time", "", all, cuts({pages / 2, 0}), empty_summary,
              0},
             {"cut twice", "", all, cuts({3 * pages / 4, pages / 2}),
              pages_summary(pages / 2, pages / 2), 0},
             {"cut at every query", "", all, cuts({3 * pages / 4, pages / 2, pages / 4}), "", 255},
             {"cut at every query, to nothing the third time", "", all,
              cuts({3 * pages / 4, pages / 2, 0}), empty_summary, 0},
             {"cut at every query", "-q", all, cuts({3 * pages / 4, pages / 2, pages / 4}), "",
              255},
             {"grown", "", all, cuts({2 * pages}), pages_summary(pages, pages), 0},
             {"grown", "-q", first_half, cuts({2 * pages}), "", 1},
         }) {
        SCOPED_TRACE(r.what + " " + r.option);
        make_file("data", pages * page, r.resident);
        std::vector<std::string> argv{binary, path};
        if (!r.option.empty())
            argv.insert(argv.begin() + 1, r.option);
        expect_result(run_moving(dir, argv, r.moves), r.out, r.status == 255 ? refused : "",
                      r.status);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

// 2001-01-01, long before any run of the tests.
constexpr time_t long_ago = 978'307'200;

void set_access_time(const std::string &path)
{
    const timespec times[2] = {{long_ago, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

time_t access_time(const std::string &path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return status.st_atime;
}

// A reopen through /proc answered without being made hands back a number
// that the program did not open: here standard input's, which is the file
// itself or another file, opened without keeping the access time as it
// is.  The run ends there as unanswered, without using the descriptor nor
// closing it.
TEST_F(cache_residency, a_reopen_that_gives_another_file_is_not_trusted)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_file("data", 2 * page, {0});
    make_file("other", 4 * page, {});
    ASSERT_EQ(run_traced({"-o", "trace", binary, "data"}, dir).status, 0);
    const traced_call reopen =
        find_call(trace_lines(dir), "\"self/fd\"", open_calls, "O_RDONLY|O_NOCTTY");
    ASSERT_GT(reopen.ordinal, 0) << "the trace has no reopen through /proc";
    for (const std::string input : {"data", "other"}) {
        SCOPED_TRACE("standard input " + input);
        set_access_time(dir + "/" + input);
        std::vector<std::string> argv{"sh", "-c", R"(exec "$0" "$@" <)" + input};
        const std::vector<std::string> traced =
            strace_command({"-o", "trace", "-e", inject_unmade(reopen), binary, "data"});
        argv.insert(argv.end(), traced.begin(), traced.end());
        expect_result(run_program(argv.front(), argv, dir), "", failure("open", ENOSYS), 255);
        EXPECT_EQ(access_time(dir + "/" + input), long_ago);
        for (const std::string &line : trace_lines(dir))
            EXPECT_FALSE(starts_with(line, "close(0)")) << line;
    }
}

// A seccomp filter that fakes success for the calls it does not allow
// (strace does as much here) answers the way to /proc's fd folder with a
// descriptor that the kernel never opened there: one inherited, here a
// plain folder or another process's fd folder of the kernel's own
// procfs, each of which holds a FIFO at the number of the program's
// descriptor of the name; or /proc's own, or the name's.  The run ends
// there as unanswered, opening nothing more, so that the FIFO's writer is
// left waiting.
TEST_F(cache_residency, a_made_up_fd_folder_is_not_trusted)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_file("data", 2 * page, {0});
    ASSERT_EQ(run_traced({"-o", "trace", binary, "data"}, dir).status, 0);
    std::string name_fd;
    std::string proc_fd;
    for (const std::string &line : trace_lines(dir)) {
        if (line.find("\"data\"") != std::string::npos && line.find("O_PATH") != std::string::npos)
            name_fd = returned_by(line);
        if (line.find("\"/proc\"") != std::string::npos)
            proc_fd = returned_by(line);
    }
    ASSERT_FALSE(name_fd.empty() || proc_fd.empty())
        << "the trace has no open of the name or /proc";
    ASSERT_EQ(mkdir((dir + "/input").c_str(), 0755), 0);
    const std::string fifo = dir + "/input/" + name_fd;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const pid_t other = start_fifo_holder(fifo, std::stoi(name_fd));
    ASSERT_GT(other, 0) << "no other process came to hold the FIFO";
    const std::string other_fds = "/proc/" + std::to_string(other) + "/fd";
    struct row {
        std::string made_up;
        std::string inherited;  // a redirection of sh
        bool writing;
    };
    for (const row &r : std::vector<row>{
             {"0", "<input", true},
             {"0", "<input", false},
             {proc_fd, "<input", false},
             {name_fd, "<input", false},
             {"0", "<" + other_fds, true},
             {"0", "<" + other_fds, false},
             {"7", "7<" + other_fds, true},
         }) {
        SCOPED_TRACE("the descriptor " + r.made_up + ", " + r.inherited +
                     (r.writing ? ", a writer waiting" : ""));
        const pid_t writer = r.writing ? start_fifo_writer(fifo) : -1;
        if (r.writing) {
            ASSERT_GT(writer, 0);
        }
        // Past this bound the program waits in an open of the FIFO.
        std::vector<std::string> argv{"timeout", "10", "sh", "-c",
                                      R"(exec "$0" "$@" )" + r.inherited};
        const std::vector<std::string> traced = strace_command(
            {"-o", "trace", "-e", "inject=openat2:retval=" + r.made_up, binary, "data"});
        argv.insert(argv.end(), traced.begin(), traced.end());
        expect_result(run_program(argv.front(), argv, dir), "", failure("open", ENOSYS), 255);
        const std::vector<std::string> lines = trace_lines(dir);
        const auto faked = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
            return line.find("(INJECTED)") != std::string::npos;
        });
        ASSERT_NE(faked, lines.end()) << "strace made up no descriptor";
        const std::regex an_open(call_of(open_calls));
        for (auto line = faked + 1; line != lines.end(); ++line)
            EXPECT_FALSE(std::regex_search(*line, an_open)) << *line;
        if (r.writing)
            expect_writer_still_waits(writer, fifo);
    }
    end_process(other);
}

// Only the address range of a mapping is needed, and both of the
// program's mappings of the file, the file's own and the page far past
// its end, give no access to it at all.
TEST_F(cache_residency, the_file_is_mapped_with_no_access_rights)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_resident_file("data", 2);
    const std::string path = dir + "/data";
    ASSERT_EQ(run_traced({"-o", "trace", "-P", path, "-e", "trace=?mmap,?mmap2", binary, path}, dir)
                  .status,
              0);
    std::vector<std::string> maps;
    for (const std::string &line : trace_lines(dir))
        if (starts_with(line, "mmap"))
            maps.push_back(line);
    ASSERT_EQ(maps.size(), 2U) << testing::PrintToString(maps);
    for (const std::string &map : maps)
        EXPECT_NE(map.find(", PROT_NONE, MAP_SHARED, "), std::string::npos) << map;
}

int lease_break_seconds()
{
    std::ifstream setting("/proc/sys/fs/lease-break-time");
    int seconds = 0;
    setting >> seconds;
    return seconds;
}

// The holder of a write lease, told of a reader by SIGIO: it says so on
// `broken`, lets go once it reads from `let_go`, and says that it has on
// `broken` again.
[[noreturn]] void hold_lease(const std::string &path, int ready, int broken, int let_go)
{
    sigset_t sigio;
    sigemptyset(&sigio);
    sigaddset(&sigio, SIGIO);
    sigprocmask(SIG_BLOCK, &sigio, nullptr);
    const int fd = open(path.c_str(), O_RDONLY);
    const char answer = fd != -1 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    char go = 0;
    if (write(ready, &answer, 1) != 1 || answer != 'y' || sigwaitinfo(&sigio, nullptr) != SIGIO ||
        write(broken, "b", 1) != 1 || read(let_go, &go, 1) != 1 ||
        fcntl(fd, F_SETLEASE, F_UNLCK) != 0 || write(broken, "u", 1) != 1)
        _exit(1);
    for (;;)
        pause();
}

// A process that holds a write lease on a file, and the ends of the pipes
// to it.
struct lease_holder {
    pid_t pid = -1;
    int ready[2] = {-1, -1};
    int broken[2] = {-1, -1};
    int let_go[2] = {-1, -1};
    bool granted = false;

    explicit lease_holder(const std::string &path)
    {
        // Not inherited by the program, whose descriptors they would shift.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(broken, O_CLOEXEC) != 0 ||
            pipe2(let_go, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0)
            hold_lease(path, ready[1], broken[1], let_go[0]);
        char answer = 0;
        granted = pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
    }
    lease_holder(const lease_holder &) = delete;
    lease_holder &operator=(const lease_holder &) = delete;
    ~lease_holder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (const int *ends : {ready, broken, let_go}) {
            close(ends[0]);
            close(ends[1]);
        }
    }

    // Whether the holder said `what` on `broken` within `seconds`.
    bool says(char what, int seconds) const
    {
        pollfd told{broken[0], POLLIN, 0};
        char said = 0;
        return poll(&told, 1, seconds * 1000) == 1 && read(broken[0], &said, 1) == 1 &&
               said == what;
    }
    bool lets_go(int seconds) const
    {
        return write(let_go[1], "g", 1) == 1 && says('u', seconds);
    }
};

// Past this bound the program has waited for the kernel to break a lease
// itself, not for the holder, or waits in an open.
constexpr int lease_bound_seconds = 10;

// Why the lease tests cannot run here, or an empty text.
std::string why_no_lease_test(const std::string &dir)
{
    if (lease_break_seconds() < 2 * lease_bound_seconds)
        return "the kernel breaks a lease itself after " + std::to_string(lease_break_seconds()) +
               " s here (fs.lease-break-time), too soon to tell a holder that lets go";
    if (!strace_works(dir))
        return "strace is missing or cannot trace here";
    return "";
}

// The program waits in its open for the holder to let go, as any reader
// does, and meanwhile the name becomes a FIFO that no one writes to: the
// program is held after its first call on the name, so that the name is
// swapped before any second open of it could come.
TEST_F(cache_residency, a_file_under_a_lease_is_reported_once_its_holder_lets_go)
{
    const std::string why = why_no_lease_test(dir);
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string path = dir + "/leased";
    make_resident_file("leased", 1);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    std::vector<std::string> argv = hold_after_first_calls_on(path, hold_microseconds);
    argv.insert(argv.end(), {"timeout", std::to_string(lease_bound_seconds), binary, path});
    argv = strace_command(argv);
    const lease_holder holder(path);
    if (!holder.granted)
        GTEST_SKIP() << "this file system or kernel grants no write lease";
    const started_program started = start_program(argv.front(), argv, dir);
    const bool was_broken = holder.says('b', lease_bound_seconds);
    if (was_broken) {
        EXPECT_EQ(rename((dir + "/fifo").c_str(), path.c_str()), 0);
        EXPECT_TRUE(holder.lets_go(lease_bound_seconds));
    }
    const program_result result = finish_program(started);
    EXPECT_TRUE(was_broken) << "the program's open never broke the lease";
    expect_result(result, pages_summary(1, 1), "", 0);
}

// As a kernel before 5.6 or a seccomp filter would, strace refuses the
// program the way to /proc's fd folder that crosses no mount.
const std::string without_openat2 = "inject=openat2:error=ENOSYS";

// The open by name that a run without /proc makes first.
traced_call first_open_by_name(const std::string &dir, const std::string &path)
{
    if (run_traced({"-o", "trace", "-e", without_openat2, binary, path}, dir).status != 0)
        return {"", 0};
    return find_call(trace_lines(dir), "", open_calls, "O_NONBLOCK");
}

// Without /proc the name is opened again, never waiting in the open: the
// open that meets the lease is tried again until the holder has let go.
// The holder lets go while the program is held right after that open,
// plainly, or having put a FIFO that no one writes to in the file's
// place, which is then refused at once.
TEST_F(cache_residency, without_proc_a_lease_is_waited_for_outside_the_open)
{
    const std::string why = why_no_lease_test(dir);
    if (!why.empty())
        GTEST_SKIP() << why;
    // Long enough for the test to let go, and no longer than needed.
    constexpr long hold = 2'000'000;
    const std::string path = dir + "/leased";
    make_resident_file("leased", 1);
    const traced_call by_name = first_open_by_name(dir, path);
    ASSERT_GT(by_name.ordinal, 0) << "without /proc, the program never opens the name again";
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO put in its place" : "the file itself");
        make_resident_file("leased", 1);
        if (fifo) {
            ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
        }
        const lease_holder holder(path);
        if (!holder.granted)
            GTEST_SKIP() << "this file system or kernel grants no write lease";
        unlink((dir + "/trace").c_str());
        std::vector<std::string> argv{"timeout", std::to_string(lease_bound_seconds)};
        const std::vector<std::string> traced =
            strace_command({"-o", "trace", "-e", without_openat2, "-e", inject_delay(by_name, hold),
                            binary, path});
        argv.insert(argv.end(), traced.begin(), traced.end());
        const started_program started = start_program(argv.front(), argv, dir);
        const bool was_broken = holder.says('b', lease_bound_seconds);
        const bool was_held = was_broken && wait_until_held(dir, "O_NONBLOCK.* EAGAIN");
        if (was_held) {
            if (fifo) {
                EXPECT_EQ(rename((dir + "/fifo").c_str(), path.c_str()), 0);
            }
            EXPECT_TRUE(holder.lets_go(lease_bound_seconds));
            EXPECT_EQ(opens_of(dir, path).size(), 2U)
                << "the holder let go only after the program had gone on";
        }
        const program_result result = finish_program(started);
        EXPECT_TRUE(was_broken) << "the program's open never broke the lease";
        EXPECT_TRUE(was_held) << "the open that met the lease was never held";
        if (fifo)
            expect_result(result, "", path + ": S_ISREG: not a regular file", 1);
        else
            expect_result(result, pages_summary(1, 1), "", 0);
        // Every open of the name but the first, for the path alone, is one
        // that cannot wait and takes no terminal.
        const std::vector<std::string> opens = opens_of(dir, path);
        ASSERT_GE(opens.size(), 3U) << testing::PrintToString(opens);
        for (auto open = opens.begin() + 1; open != opens.end(); ++open) {
            EXPECT_NE(open->find("O_NONBLOCK"), std::string::npos) << *open;
            EXPECT_NE(open->find("O_NOCTTY"), std::string::npos) << *open;
        }
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

// Without /proc the open that meets a lease is tried again after a short
// pause: a holder that takes 1.5 s to let go finds the program trying all
// that while, so that it sees the lease let go at once, and neither ends
// the run first nor waits long after.
TEST_F(cache_residency, without_proc_a_lease_is_tried_again_until_its_holder_lets_go)
{
    const std::string why = why_no_lease_test(dir);
    if (!why.empty())
        GTEST_SKIP() << why;
    constexpr useconds_t holding = 1'500'000;
    // A try every 100 ms at least, traced.
    constexpr long fewest_tries = 15;
    const std::string path = dir + "/leased";
    make_resident_file("leased", 1);
    const lease_holder holder(path);
    if (!holder.granted)
        GTEST_SKIP() << "this file system or kernel grants no write lease";
    std::vector<std::string> argv{"timeout", std::to_string(lease_bound_seconds)};
    const std::vector<std::string> traced =
        strace_command({"-o", "trace", "-e", without_openat2, binary, path});
    argv.insert(argv.end(), traced.begin(), traced.end());
    const started_program started = start_program(argv.front(), argv, dir);
    const bool was_broken = holder.says('b', lease_bound_seconds);
    if (was_broken) {
        usleep(holding);
        EXPECT_TRUE(holder.lets_go(lease_bound_seconds));
    }
    const program_result result = finish_program(started);
    EXPECT_TRUE(was_broken) << "the program's open never broke the lease";
    expect_result(result, pages_summary(1, 1), "", 0);
    const std::vector<std::string> opens = opens_of(dir, path);
    const auto tries = std::count_if(opens.begin(), opens.end(), [](const std::string &open) {
        return open.find("O_NONBLOCK") != std::string::npos &&
               open.find("EAGAIN") != std::string::npos;
    });
    EXPECT_GE(tries, fewest_tries)
        << "tries in the " << holding / 1000 << " ms that the holder held on";
}

// How many times the trace in `dir` shows an open that met a lease, and
// whether it shows the end of the program.
struct lease_tries {
    long tries = 0;
    bool ended = false;
};

lease_tries tries_traced(const std::string &dir)
{
    const std::string trace = read_file(dir + "/trace");
    lease_tries seen;
    for (auto at = trace.find("EAGAIN"); at != std::string::npos; at = trace.find("EAGAIN", at + 1))
        ++seen.tries;
    seen.ended = trace.find("+++ exited") != std::string::npos;
    return seen;
}

// A lease that is neither let go nor broken by the kernel within the
// bound ends the run with the open's error: here every open by name meets
// one, and strace skips the pauses between them.  Its 6,000 traced tries
// took up to 32 s on an emulated machine of one processor on a busy host,
// so the test waits as long as the tries go on, and fails once none has
// come for a long while, or once there have been twice as many as that.
TEST_F(cache_residency, without_proc_a_lease_never_let_go_ends_the_run)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    constexpr int stalled_seconds = 60;
    constexpr long most_tries = 12'000;
    const std::string path = dir + "/leased";
    make_resident_file("leased", 1);
    const traced_call by_name = first_open_by_name(dir, path);
    ASSERT_GT(by_name.ordinal, 0) << "without /proc, the program never opens the name again";
    unlink((dir + "/trace").c_str());
    const std::vector<std::string> traced = strace_command(
        {"-o", "trace", "-e", without_openat2, "-e", inject_error(by_name, EWOULDBLOCK, true), "-e",
         "inject=/^(clock_)?nanosleep(_time64)?$:retval=0", binary, path});
    const started_program started = start_program(traced.front(), traced, dir);
    lease_tries seen;
    for (int still = 0; !seen.ended && still < stalled_seconds && seen.tries <= most_tries;
         ++still) {
        sleep(1);
        const lease_tries now = tries_traced(dir);
        if (now.tries > seen.tries)
            still = 0;
        seen = now;
    }
    if (!seen.ended)
        kill(started.pid, SIGKILL);
    const program_result result = finish_program(started);
    ASSERT_TRUE(seen.ended) << seen.tries << " tries, and none for " << stalled_seconds
                            << " s or too many";
    expect_result(result, "", failure("open", EWOULDBLOCK), 255);
}

const std::vector<std::vector<std::string>> every_mode{{}, {"-v"}, {"-q"}};

// Fully resident, so that the page far past the end is mapped too.
TEST_F(cache_residency, looking_leaves_the_access_time_of_ones_own_file_alone)
{
    make_resident_file("full", 2);
    make_file("partial", 2 * page, {0});
    for (const std::string name : {"full", "partial"}) {
        set_access_time(dir + "/" + name);
        for (std::vector<std::string> args : every_mode) {
            args.push_back(name);
            SCOPED_TRACE(testing::PrintToString(args));
            EXPECT_NE(run(args).status, 255);
            EXPECT_EQ(access_time(dir + "/" + name), long_ago);
        }
    }
}

using looking_as_root = private_mounts;

TEST_F(looking_as_root, the_access_time_is_left_alone_for_the_owner_and_for_root)
{
    make_owned_file("nobody-owned", 4, 65534, 0644);
    make_owned_file("nobody-owned-half", 2, 65534, 0644);
    for (const std::string name : {"nobody-owned", "nobody-owned-half"}) {
        set_access_time(dir + "/" + name);
        for (const launcher &as : {as_root, as_nobody}) {
            for (std::vector<std::string> args : every_mode) {
                args.push_back(name);
                SCOPED_TRACE(testing::PrintToString(as) + " " + testing::PrintToString(args));
                EXPECT_NE(run_as(as, args).status, 255);
                EXPECT_EQ(access_time(dir + "/" + name), long_ago);
            }
        }
    }
}

long meminfo(const std::string &field)
{
    std::ifstream info("/proc/meminfo");
    for (std::string line; std::getline(info, line);)
        if (starts_with(line, field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// mincore there would tell this process's own mappings of the file, and
// mapping it would reserve a huge page until the file is deleted.  The
// file is only given its size, which takes no page from the host's pool
// of huge pages: the test leaves that setting as it is, whatever runs
// beside it, and where the pool is empty a mapping fails outright.
TEST_F(looking_as_root, a_file_on_hugetlbfs_is_refused_for_everyone)
{
    if (meminfo("HugePages_Total") < 0)
        GTEST_SKIP() << "this kernel has no huge pages for hugetlbfs (/proc/meminfo has no "
                        "HugePages_Total)";
    make_folder("huge");
    const std::string huge = dir + "/huge";
    ASSERT_EQ(mount("cache-residency-test", huge.c_str(), "hugetlbfs", 0, "mode=0755"), 0)
        << std::strerror(errno);
    const std::string file = huge + "/data";
    const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const off_t huge_page = meminfo("Hugepagesize") * 1024;
    EXPECT_EQ(ftruncate(fd, 2 * huge_page), 0) << std::strerror(errno);
    EXPECT_EQ(fchown(fd, 1000, 1000), 0);
    struct stat status {};
    EXPECT_EQ(fstat(fd, &status), 0);
    close(fd);
    ASSERT_EQ(status.st_blksize, huge_page) << "the file is not of huge pages";
    ASSERT_EQ(status.st_size, 2 * huge_page);
    const launcher as_owner{"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--"};
    const std::string refused = failure("mincore", EOPNOTSUPP);
    std::vector<row> rows{
        {as_root, {"huge/data"}, "", refused, 255},
        {as_root, {"-q", "huge/data"}, "", refused, 255},
        {as_owner, {"-v", "huge/data"}, "", refused, 255},
        {as_nobody, {"huge/data"}, "", refused, 255},
    };
    // A look at the file system answered without being made, as a
    // seccomp filter may answer a call, tells nothing.
    if (strace_works(dir))
        rows.push_back(
            {strace_command({"-o", "/dev/null", "-P", file, "-e", "inject=%%statfs:retval=0"}),
             {"huge/data"},
             "",
             failure("fstatfs", ENOSYS),
             255});
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.as) + " " + testing::PrintToString(r.args));
        const long reserved = meminfo("HugePages_Rsvd");
        expect_result(run_as(r.as, r.args), r.out, r.err, r.status);
        EXPECT_EQ(meminfo("HugePages_Rsvd"), reserved);
    }
    EXPECT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(umount2(huge.c_str(), 0), 0);
}

// Where /proc is not there to reopen the checked file through, the name
// is opened again, and must still lead to the file that was checked;
// should it now be a FIFO, the open does not wait for a writer.
TEST_F(looking_as_root, without_proc_the_file_opened_must_be_the_one_checked)
{
#ifdef CACHE_RESIDENCY_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_resident_file("data", 1);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    expect_rows({
        {without_proc, {"data"}, pages_summary(1, 1), "", 0},
        {without_proc, {"fifo"}, "", "fifo: S_ISREG: not a regular file", 1},
    });
    const std::string path = dir + "/data";
    // Past this bound the program waits in an open.
    launcher bounded = without_proc;
    bounded.insert(bounded.end(), {"timeout", "10"});
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO that no one writes to" : "another regular file");
        make_resident_file("data", 1);
        const std::string replacement = dir + "/replacement";
        if (fifo)
            ASSERT_EQ(mkfifo(replacement.c_str(), 0644), 0);
        else
            make_file("replacement", 2 * page, {});
        const program_result result =
            run_swapping(dir, path, call_of(open_calls), command(bounded, {path}),
                         [&] { ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0); });
        expect_result(result, "", path + ": S_ISREG: not a regular file", 1);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    // A file of another file system with the same inode number, which
    // only the device tells apart: each new tmpfs numbers its files alike,
    // and the second is mounted over the first while the program is held,
    // on a mount shared with the program's namespace.
    mount_tmpfs("place", "");
    ASSERT_EQ(mount(nullptr, (dir + "/place").c_str(), nullptr, MS_SHARED, nullptr), 0)
        << std::strerror(errno);
    mount_tmpfs("other", "");
    make_resident_file("place/data", 1);
    make_file("other/data", 2 * page, {});
    struct stat first {};
    struct stat other {};
    ASSERT_EQ(stat((dir + "/place/data").c_str(), &first), 0);
    ASSERT_EQ(stat((dir + "/other/data").c_str(), &other), 0);
    ASSERT_EQ(first.st_ino, other.st_ino) << "two new tmpfs mounts numbered their files apart";
    const std::string moved = dir + "/place/data";
    const program_result result =
        run_swapping(dir, moved, call_of(open_calls), command(bounded, {moved}), [&] {
            ASSERT_EQ(mount((dir + "/other").c_str(), (dir + "/place").c_str(), nullptr, MS_BIND,
                            nullptr),
                      0)
                << std::strerror(errno);
        });
    expect_result(result, "", moved + ": S_ISREG: not a regular file", 1);
}

// A /proc that is not the kernel's can say that this process's descriptor
// of the file is any other file: the program must then open the file by
// its name, give its real answer and open nothing else.
TEST_F(looking_as_root, only_the_kernels_proc_is_trusted)
{
#ifdef CACHE_RESIDENCY_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime cannot start without the kernel's /proc";
#endif
    constexpr long pages = 256;
    make_file("sparse", pages * page, {});
    make_resident_file("cached", pages);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The descriptor that the program opens the name with.
    const std::string fd_link = "fd/3";
    const auto fake_proc = [&](const std::string &target) {
        return with_tmpfs_over_proc("mkdir -p /proc/self/fd && ln -s " + target + " /proc/self/" +
                                    fd_link);
    };
    // A procfs of its own, in which the program is process 1, with a plain
    // folder over that process's fd folder.
    make_folder("fd");
    ASSERT_EQ(symlink((dir + "/cached").c_str(), (dir + "/" + fd_link).c_str()), 0);
    const launcher folder_over_fd{"unshare",
                                  "--mount",
                                  "--propagation",
                                  "unchanged",
                                  "--pid",
                                  "--fork",
                                  "--mount-proc",
                                  "--",
                                  "sh",
                                  "-c",
                                  "mount --bind " + dir + "/fd /proc/1/fd && exec \"$0\" \"$@\""};
    for (const launcher &as : {fake_proc(dir + "/cached"), folder_over_fd}) {
        // With standard input closed, the descriptor of the name is 0, the
        // lowest free one, and so is any that is opened after it.
        launcher without_input = as;
        without_input.insert(without_input.end(), {"sh", "-c", R"(exec "$0" "$@" <&-)"});
        // Standard input on the kernel's procfs, opened before /proc was
        // covered, is no fd folder either.
        launcher input_on_procfs{"sh", "-c", R"(exec "$0" "$@" </proc/self/status)"};
        input_on_procfs.insert(input_on_procfs.end(), as.begin(), as.end());
        for (const launcher &run : {as, without_input, input_on_procfs})
            expect_rows({
                {run, {"sparse"}, pages_summary(0, pages), "", 0},
                {run, {"-q", "sparse"}, "", "", 1},
            });
    }
    const pid_t writer = start_fifo_writer(fifo);
    ASSERT_GT(writer, 0);
    expect_rows({{fake_proc(fifo), {"sparse"}, pages_summary(0, pages), "", 0}});
    expect_writer_still_waits(writer, fifo);
}

// Another process's folder of the kernel's own procfs, bound over this
// process's fd folder or over its whole folder, is procfs all the same,
// and its links lead to that process's files: here to a FIFO, at the
// number that the program's own descriptor of the name gets.  The program
// must take the name instead, give the file's real answer and leave the
// FIFO's writer waiting, whatever its standard input is.
TEST_F(looking_as_root, another_processs_folder_over_ours_is_not_trusted)
{
    make_file("data", 2 * page, {0});
    make_file("holes", 4 * page, {});
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const pid_t other = start_fifo_holder(fifo, 3);
    ASSERT_GT(other, 0) << "no other process came to hold the FIFO at 3";
    const pid_t writer = start_fifo_writer(fifo);
    EXPECT_GT(writer, 0);
#ifdef CACHE_RESIDENCY_SANITIZE
    // The sanitizers' runtime lays itself out by the maps of the folder.
    const std::vector<std::string> folders{"/fd"};
#else
    const std::vector<std::string> folders{"/fd", ""};
#endif
    for (const std::string &folder : folders) {
        for (const bool input : {false, true}) {
            // Past this bound the program waits in an open of the FIFO.
            launcher over_ours{"timeout", "10"};
            const launcher bound = after_mounts("mount --bind /proc/" + std::to_string(other) +
                                                folder + " /proc/$$" + folder);
            over_ours.insert(over_ours.end(), bound.begin(), bound.end());
            if (input)
                over_ours.insert(over_ours.end(), {"sh", "-c", R"(exec "$0" "$@" <holes)"});
            expect_rows({{over_ours, {"data"}, pages_summary(1, 2), "", 0}});
        }
    }
    if (writer > 0)
        expect_writer_still_waits(writer, fifo);
    end_process(other);
}

}  // namespace
