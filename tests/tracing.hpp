#pragma once

// The program's system calls, as strace sees them.

#include <set>
#include <string>
#include <vector>

#include "run_program.hpp"

std::string read_file(const std::string &path);

// The lines that strace wrote to the file "trace" in `dir`.
std::vector<std::string> trace_lines(const std::string &dir);

// The lines of the trace in `dir` that open `name`.
std::vector<std::string> opens_of(const std::string &dir, const std::string &name);

bool starts_with(const std::string &line, const std::string &prefix);

// strace with `args`; under the sanitizers, with leak detection off, since
// it cannot work in a traced process.
std::vector<std::string> strace_command(const std::vector<std::string> &args);
program_result run_traced(const std::vector<std::string> &args, const std::string &dir,
                          output_target target = output_target::pipe);

bool strace_works(const std::string &dir);

// strace's options that hold the program for `microseconds` right after
// each kind of call it makes on `path` first, and write the trace to the
// file "trace".
std::vector<std::string> hold_after_first_calls_on(const std::string &path, long microseconds);

// Waits until strace, run with options that hold calls and write the
// trace to the file "trace", holds the program in the `times`th call whose
// line matches the regular expression `line`, and says whether it came to
// that within ten seconds.
bool wait_until_held(const std::string &dir, const std::string &line, int times = 1);

// The regular expression of a line of a call whose name matches `names`;
// under -f, a line starts with the process's number.
std::string call_of(const std::string &names);

// A call in a trace, told by its system call's name and its place among
// the calls of that name, as strace's inject=NAME:when=ORDINAL counts.
struct traced_call {
    std::string name;
    int ordinal;  // 0 where the trace has no such call
};

// The first call in `lines` after the first line that contains `after`
// (from the start when it is empty) whose name matches the regular
// expression `names` and whose line contains `contains`.
traced_call find_call(const std::vector<std::string> &lines, const std::string &after,
                      const std::string &names, const std::string &contains);

// The names that the calls that open a file, and the stat-like calls on
// a descriptor, have on any Linux.
extern const std::string open_calls;
extern const std::string stat_calls;

// strace's option that makes `call` fail with `error`, that once or from
// then on.
std::string inject_error(const traced_call &call, int error, bool from_then_on = false);

// strace's option that answers `call` with `answer` without making it, as
// a seccomp filter may answer a call that it does not know with 0.
std::string inject_unmade(const traced_call &call, long answer = 0);

// The number that the call of a line of a trace returned.
std::string returned_by(const std::string &line);

// The descriptors that the open calls in `lines`, from the first line that
// contains `from` up to the first after it that contains `until`, gave
// and that were not closed in between.
std::set<int> held_descriptors(const std::vector<std::string> &lines, const std::string &from,
                               const std::string &until);

// strace's option that holds the program for `microseconds` right after
// `call`.
std::string inject_delay(const traced_call &call, long microseconds);
