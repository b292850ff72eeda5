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
    const bool held = wait_until_held(dir, path);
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
// does.  Through /proc, the name meanwhile becomes a FIFO that no one
// writes to: the program is held after its first call on the name, so
// that the name is swapped before any second open of it could come.
// Without /proc (its open made to fail), the name is opened again, and
// the open that meets the lease is the one that waits.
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
    const std::string path = dir + "/leased";
    for (const bool through_proc : {true, false}) {
        SCOPED_TRACE(through_proc ? "through /proc" : "without /proc");
        make_resident_file("leased", 1);
        std::vector<std::string> argv;
        if (through_proc) {
            ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
            argv = hold_after_first_calls_on(path, hold_microseconds);
            argv.insert(argv.end(), {"timeout", std::to_string(bound_seconds), binary, path});
            argv = strace_command(argv);
        } else {
            ASSERT_EQ(run_traced({"-o", "trace", binary, path}, dir).status, 0);
            const traced_call proc =
                find_call(trace_lines(dir), "", open_calls, "\"/proc/self/fd\"");
            ASSERT_GT(proc.ordinal, 0) << "the program never opens /proc's fd folder";
            argv = {"timeout", std::to_string(bound_seconds)};
            const std::vector<std::string> traced =
                strace_command({"-o", "/dev/null", "-e", inject_error(proc, ENOENT), binary, path});
            argv.insert(argv.end(), traced.begin(), traced.end());
        }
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
            for (const int *ends : {ready, broken, let_go}) {
                close(ends[0]);
                close(ends[1]);
            }
        };
        char answer = 0;
        ASSERT_EQ(read(ready[0], &answer, 1), 1);
        if (answer != 'y') {
            end_holder();
            GTEST_SKIP() << "this file system or kernel grants no write lease";
        }
        const started_program started = start_program(argv.front(), argv, dir);
        pollfd told{broken[0], POLLIN, 0};
        const bool was_broken = poll(&told, 1, bound_seconds * 1000) == 1;
        if (was_broken) {
            if (through_proc) {
                EXPECT_EQ(rename((dir + "/fifo").c_str(), path.c_str()), 0);
            }
            EXPECT_EQ(write(let_go[1], "g", 1), 1);
        }
        const program_result result = finish_program(started);
        end_holder();
        EXPECT_TRUE(was_broken) << "the program's open never broke the lease";
        expect_result(result, pages_summary(1, 1), "", 0);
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
        const program_result result = run_swapping(dir, path, command(bounded, {path}), [&] {
            ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
        });
        expect_result(result, "", path + ": S_ISREG: not a regular file", 1);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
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
        expect_rows({
            {as, {"sparse"}, pages_summary(0, pages), "", 0},
            {as, {"-q", "sparse"}, "", "", 1},
        });
    }
    const pid_t writer = start_fifo_writer(fifo);
    ASSERT_GT(writer, 0);
    expect_rows({{fake_proc(fifo), {"sparse"}, pages_summary(0, pages), "", 0}});
    expect_writer_still_waits(writer, fifo);
}

}  // namespace
