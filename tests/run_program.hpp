#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// How the child's standard output is connected.
enum class output_target { pipe, dev_full, closed };

struct program_result {
    std::string out;
    std::string err;
    int status;  // exit status, or 128 + signal number; 126 if the set-up
                 // before exec failed, 127 if the exec did
};

// A program started and not yet waited for.
struct started_program {
    pid_t pid;
    int out;  // the read ends of its standard output and error
    int err;
};

// Starts program (searched in PATH) with exactly argv, which may be empty,
// in the folder cwd, with standard input from /dev/null.
started_program start_program(const std::string &program, const std::vector<std::string> &argv,
                              const std::string &cwd, output_target target = output_target::pipe);

// Reads all that the program writes, and waits for its end.
program_result finish_program(const started_program &started);

program_result run_program(const std::string &program, const std::vector<std::string> &argv,
                           const std::string &cwd, output_target target = output_target::pipe);
