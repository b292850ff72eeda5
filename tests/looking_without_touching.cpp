// Looking at a file changes nothing: the program opens only the regular
// file that it checked, whatever becomes of the name meanwhile, leaves
// its access time alone and reserves nothing.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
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

// Runs `argv` under strace, held right after its first call on `path`,
// and calls `swap` while it is held; the trace is in the file "trace".
program_result run_swapping(const std::string &dir, const std::string &path,
                            const std::vector<std::string> &argv, const std::function<void()> &swap)
{
    unlink((dir + "/trace").c_str());
    std::vector<std::string> traced = hold_after_first_calls_on(path, hold_microseconds);
    traced.insert(traced.end(), argv.begin(), argv.end());
    traced = strace_command(traced);
    const started_program started = start_program(traced.front(), traced, dir);
    const bool held = wait_until_held(dir);
    if (held)
        swap();
    const program_result result = finish_program(started);
    EXPECT_TRUE(held) << "the program was never held on " << path << ": " << result.err;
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
        const program_result result = run_swapping(dir, path, {binary, path}, [&] {
            ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
        });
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

int lease_break_seconds()
{
    std::ifstream setting("/proc/sys/fs/lease-break-time");
    int seconds = 0;
    setting >> seconds;
    return seconds;
}

// The holder of a write lease, told of a reader by SIGIO: it says so on
// `broken` and lets go once it reads from `let_go`.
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
        fcntl(fd, F_SETLEASE, F_UNLCK) != 0)
        _exit(1);
    for (;;)
        pause();
}

// The program waits in its open for the holder to let go, as any reader
// does, and meanwhile the name becomes a FIFO that no one writes to.  It
// is held after its first call on the name, so that the name is swapped
// before any second open of it could come.
TEST_F(cache_residency, a_file_under_a_lease_is_reported_once_its_holder_lets_go)
{
    // Past this bound the program has waited for the kernel to break the
    // lease itself, not for the holder.
    constexpr int bound_seconds = 10;
    if (lease_break_seconds() < 2 * bound_seconds)
        GTEST_SKIP() << "the kernel breaks a lease itself after " << lease_break_seconds()
                     << " s here (fs.lease-break-time), too soon to tell a holder that lets go";
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_resident_file("leased", 1);
    const std::string path = dir + "/leased";
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    int ready[2];
    int broken[2];
    int let_go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(broken), 0);
    ASSERT_EQ(pipe(let_go), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0)
        hold_lease(path, ready[1], broken[1], let_go[0]);
    const auto end_holder = [&] {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    };
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    if (answer != 'y') {
        end_holder();
        GTEST_SKIP() << "this file system or kernel grants no write lease";
    }
    std::vector<std::string> argv = hold_after_first_calls_on(path, hold_microseconds);
    argv.insert(argv.end(), {"timeout", std::to_string(bound_seconds), binary, path});
    argv = strace_command(argv);
    const started_program started = start_program(argv.front(), argv, dir);
    pollfd told{broken[0], POLLIN, 0};
    const bool was_broken = poll(&told, 1, bound_seconds * 1000) == 1;
    if (was_broken) {
        EXPECT_EQ(rename((dir + "/fifo").c_str(), path.c_str()), 0);
        EXPECT_EQ(write(let_go[1], "g", 1), 1);
    }
    const program_result result = finish_program(started);
    end_holder();
    EXPECT_TRUE(was_broken) << "the program's open never broke the lease";
    expect_result(result, pages_summary(1, 1), "", 0);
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

bool write_setting(const std::string &path, long value)
{
    std::ofstream setting(path);
    setting << value << std::endl;
    return static_cast<bool>(setting);
}

// Two huge pages for the test, handed back when it ends.
struct huge_page_pool {
    static constexpr const char *size_setting = "/proc/sys/vm/nr_hugepages";
    long before = meminfo("HugePages_Total");
    bool reserved =
        before >= 0 && write_setting(size_setting, before + 2) && meminfo("HugePages_Free") >= 2;
    huge_page_pool() = default;
    huge_page_pool(const huge_page_pool &) = delete;
    huge_page_pool &operator=(const huge_page_pool &) = delete;
    ~huge_page_pool()
    {
        if (before >= 0)
            write_setting(size_setting, before);
    }
};

// mincore there would tell this process's own mappings of the file, and
// mapping it would reserve a huge page until the file is deleted.
TEST_F(looking_as_root, a_file_on_hugetlbfs_is_refused_for_everyone)
{
    huge_page_pool pool;
    if (pool.before < 0)
        GTEST_SKIP() << "this kernel has no huge pages for hugetlbfs (/proc/meminfo has no "
                        "HugePages_Total)";
    if (!pool.reserved)
        GTEST_SKIP() << "no two huge pages can be had for the test here (HugePages_Free "
                     << meminfo("HugePages_Free") << " after asking for two more)";
    make_folder("huge");
    const std::string huge = dir + "/huge";
    ASSERT_EQ(mount("cache-residency-test", huge.c_str(), "hugetlbfs", 0, "mode=0755"), 0)
        << std::strerror(errno);
    const std::string file = huge + "/data";
    const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const off_t huge_page = meminfo("Hugepagesize") * 1024;
    EXPECT_EQ(fallocate(fd, 0, 0, 2 * huge_page), 0) << std::strerror(errno);
    EXPECT_EQ(fchown(fd, 1000, 1000), 0);
    close(fd);
    const launcher as_owner{"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--"};
    for (const auto &[as, args] : std::vector<std::pair<launcher, std::vector<std::string>>>{
             {as_root, {"huge/data"}},
             {as_root, {"-q", "huge/data"}},
             {as_owner, {"-v", "huge/data"}},
             {as_nobody, {"huge/data"}},
         }) {
        SCOPED_TRACE(testing::PrintToString(as) + " " + testing::PrintToString(args));
        const long reserved = meminfo("HugePages_Rsvd");
        expect_result(run_as(as, args), "", failure("mincore", EOPNOTSUPP), 255);
        EXPECT_EQ(meminfo("HugePages_Rsvd"), reserved);
    }
    EXPECT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(umount2(huge.c_str(), 0), 0);
}

// Where /proc is not there to reopen the checked file through, the name
// is opened again, and must still lead to the file that was checked.
TEST_F(looking_as_root, without_proc_the_file_opened_must_be_the_one_checked)
{
#ifdef CACHE_RESIDENCY_SANITIZE
    GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    // The tmpfs over /proc stays in the program's own mount namespace.
    ASSERT_EQ(mount(nullptr, "/proc", nullptr, MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const launcher without_proc{"unshare",
                                "--mount",
                                "--propagation",
                                "unchanged",
                                "--",
                                "sh",
                                "-c",
                                R"(mount -t tmpfs cache-residency-test /proc && exec "$0" "$@")"};
    make_resident_file("data", 1);
    make_file("other", 2 * page, {});
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    expect_rows({
        {without_proc, {"data"}, pages_summary(1, 1), "", 0},
        {without_proc, {"fifo"}, "", "fifo: S_ISREG: not a regular file", 1},
    });
    const std::string path = dir + "/data";
    const program_result result = run_swapping(dir, path, command(without_proc, {path}), [&] {
        ASSERT_EQ(rename((dir + "/other").c_str(), path.c_str()), 0);
    });
    expect_result(result, "", path + ": S_ISREG: not a regular file", 1);
}

}  // namespace
