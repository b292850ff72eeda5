#include "run_program.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A failure between fork and exec ends the child with this status, which
// the program itself never exits with, so that a broken set-up cannot
// pass for the program's result.
constexpr int setup_failed = 126;

void check(bool ok)
{
    if (!ok)
        _exit(setup_failed);
}

void connect_output(output_target target, int pipe_end)
{
    switch (target) {
    case output_target::pipe:
        check(dup2(pipe_end, STDOUT_FILENO) == STDOUT_FILENO);
        break;
    case output_target::dev_full: {
        const int full = open("/dev/full", O_WRONLY);
        check(full != -1 && dup2(full, STDOUT_FILENO) == STDOUT_FILENO);
        close(full);
        break;
    }
    case output_target::closed:
        close(STDOUT_FILENO);
        break;
    }
}

[[noreturn]] void exec_child(const std::string &program, const std::vector<std::string> &argv,
                             const std::string &cwd, output_target target,
                             const std::array<int, 2> &out_pipe, const std::array<int, 2> &err_pipe)
{
    check(chdir(cwd.c_str()) == 0);
    const int null_input = open("/dev/null", O_RDONLY);
    check(null_input != -1 && dup2(null_input, STDIN_FILENO) == STDIN_FILENO);
    connect_output(target, out_pipe[1]);
    check(dup2(err_pipe[1], STDERR_FILENO) == STDERR_FILENO);
    // Standard input, output and error alone, as a shell gives: whatever
    // else the tests or their runner hold would shift the numbers of the
    // program's own descriptors and count against its limit.  glibc 2.31
    // (Debian 11) has no SYS_ name for the call; the kernel's headers do.
    check(syscall(__NR_close_range, STDERR_FILENO + 1, ~0U, 0) == 0);

    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(program.c_str(), args.data());
    _exit(127);
}

// Reads both streams together so that a child writing much to one of
// them never blocks on a full pipe.
void drain(const std::array<int, 2> &fds, std::string &out, std::string &err)
{
    std::array<pollfd, 2> polled{{{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}}};
    std::array<std::string *, 2> sinks{&out, &err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::abort();
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(polled[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(polled[i].fd);
                polled[i].fd = -1;
                --open_streams;
            }
        }
    }
}

}  // namespace

started_program start_program(const std::string &program, const std::vector<std::string> &argv,
                              const std::string &cwd, output_target target)
{
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (pipe2(out_pipe.data(), O_CLOEXEC) != 0 || pipe2(err_pipe.data(), O_CLOEXEC) != 0)
        std::abort();
    const pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0)
        exec_child(program, argv, cwd, target, out_pipe, err_pipe);
    close(out_pipe[1]);
    close(err_pipe[1]);
    return {.pid = pid, .out = out_pipe[0], .err = err_pipe[0]};
}

program_result finish_program(const started_program &started)
{
    program_result result{};
    drain({started.out, started.err}, result.out, result.err);
    int wait_status = 0;
    pid_t waited = 0;
    do
        waited = waitpid(started.pid, &wait_status, 0);
    while (waited == -1 && errno == EINTR);
    if (waited != started.pid)
        std::abort();
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

program_result run_program(const std::string &program, const std::vector<std::string> &argv,
                           const std::string &cwd, output_target target)
{
    return finish_program(start_program(program, argv, cwd, target));
}
