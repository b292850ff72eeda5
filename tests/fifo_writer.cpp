/*
 * Forks child processes that sit on a FIFO, so that a test can tell whether something else opened
 * it. A writer blocks in its open until a reader comes; its start returns only once /proc shows it
 * there, and the later check releases and reaps it. A holder keeps a descriptor until end_process
 * kills it.
 */
#include "fifo_writer.hpp"

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tracing.hpp"

namespace {

// The first field of /proc/PID/syscall is the number of the call that the
// process is blocked in.
bool blocked_in_open(pid_t pid)
{
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    // The space ends the number, so a longer one with the same first digits does not match.
    return starts_with(call, std::to_string(SYS_openat) + " ");
}

}  // namespace

pid_t start_fifo_writer(const std::string &fifo)
{
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        _exit(fd != -1 && write(fd, "data", 4) == 4 ? 0 : 1);
    }
    if (writer < 0)
        return -1;
    // Up to 10,000 sleeps of 1 ms, so about ten seconds at least.
    for (int tries = 0; !blocked_in_open(writer); ++tries) {
        if (tries == 10'000) {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
            ADD_FAILURE() << "the writer never came to wait in its open of the FIFO";
            return -1;
        }
        usleep(1000);
    }
    return writer;
}

void expect_writer_still_waits(pid_t writer, const std::string &fifo)
{
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer was let go";
    EXPECT_TRUE(blocked_in_open(writer)) << "the writer no longer waits in its open";
    // This open lets the writer go on, so both checks of its waiting come first.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    pollfd readable{reader, POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 10'000), 1);
    char data[8] = {};
    EXPECT_EQ(read(reader, data, sizeof data), 4);
    EXPECT_STREQ(data, "data");
    close(reader);
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);
}

pid_t start_fifo_holder(const std::string &fifo, int number)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(fifo.c_str(), O_PATH);
        if (fd == -1 || (fd != number && dup2(fd, number) != number) ||
            write(ready[1], "h", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    // With this copy open, the read below would never see the end of the pipe if the child exited
    // early.
    close(ready[1]);
    char said = 0;
    const bool holds = holder > 0 && read(ready[0], &said, 1) == 1;
    close(ready[0]);
    if (holder > 0 && !holds) {
        end_process(holder);
        return -1;
    }
    return holder;
}

void end_process(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
