#pragma once

#include <string>
#include <vector>

// How the child's standard output is connected.
enum class output_target { pipe, dev_full, closed };

struct program_result {
    std::string out;
    std::string err;
    int status;  // exit status, or 128 + signal number; 126 if the set-up
                 // before exec failed, 127 if the exec did
};

// Runs program (searched in PATH) with exactly argv, which may be empty,
// in the folder cwd, with standard input from /dev/null.
program_result run_program(const std::string &program, const std::vector<std::string> &argv,
                           const std::string &cwd, output_target target = output_target::pipe);
