/*
 * Runs programs under strace and turns the text it writes into facts a test can use. A traced run
 * leaves its lines in the file "trace" in the test's folder; these are read back whole, then
 * searched for opens, call positions or descriptors still held. A call located in one trace can be
 * turned into an inject option for a later run, which fails, skips or delays that same call. This
 * relies on the later run making its calls in the same order.
 */
#include "tracing.hpp"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <unistd.h>

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, so a trace that strace has yet to
    // create looks like one without lines.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> trace_lines(const std::string &dir)
{
    std::istringstream trace(read_file(dir + "/trace"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(trace, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> opens_of(const std::string &dir, const std::string &name)
{
    std::vector<std::string> opens;
    for (const std::string &line : trace_lines(dir))
        if (line.find("open") != std::string::npos &&
            line.find("\"" + name + "\"") != std::string::npos)
            opens.push_back(line);
    return opens;
}

bool starts_with(const std::string &line, const std::string &prefix)
{
    return line.rfind(prefix, 0) == 0;
}

std::vector<std::string> strace_command(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"strace"};
#ifdef CACHE_RESIDENCY_SANITIZE
    // Here env becomes the first word, and run_traced starts whatever word comes first.
    argv = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace"};
#endif
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

program_result run_traced(const std::vector<std::string> &args, const std::string &dir,
                          output_target target)
{
    const std::vector<std::string> argv = strace_command(args);
    return run_program(argv.front(), argv, dir, target);
}

bool strace_works(const std::string &dir)
{
    // strace passes on the exit status of true, so 0 means that it both started and could trace a
    // child.
    return run_traced({"-o", "/dev/null", "true"}, dir).status == 0;
}

std::vector<std::string> hold_after_first_calls_on(const std::string &path, long microseconds)
{
    return {"-f",
            "-o",
            "trace",
            "-P",
            path,
            "-e",
            "inject=all:delay_exit=" + std::to_string(microseconds) + ":when=1"};
}

// strace writes the whole line of a held call before it holds it (and
// from version 6 marks it "(DELAYED)").
bool wait_until_held(const std::string &dir, const std::string &line, int times)
{
    const std::regex held(line);
    for (int tries = 0; tries < 10'000; ++tries) {
        std::istringstream trace(read_file(dir + "/trace"));
        int seen = 0;
        // A last line without its newline sets eof and is left out, since strace may still be
        // writing it. Each try rereads the file from the top, hence the fresh count.
        for (std::string complete; std::getline(trace, complete) && !trace.eof();)
            if (std::regex_search(complete, held) && ++seen == times)
                return true;
        usleep(1000);
    }
    return false;
}

std::string call_of(const std::string &names)
{
    // The closing parenthesis keeps "open" from matching "openat(".
    return "^(?:[0-9]+ +)?(?:" + names + ")\\(";
}

const std::string open_calls = "open|openat";
const std::string stat_calls = "fstat|fstat64|newfstatat|fstatat64|statx";

traced_call find_call(const std::vector<std::string> &lines, const std::string &after,
                      const std::string &names, const std::string &contains)
{
    // There is no room for a process number, so lines of a trace taken with -f are passed over.
    const std::regex call_name("^([a-z0-9_]+)\\(");
    const std::regex wanted(names);
    std::map<std::string, int> seen;
    bool looking = after.empty();
    for (const std::string &line : lines) {
        std::smatch match;
        if (!std::regex_search(line, match, call_name))
            continue;
        const std::string name = match[1];
        // Counted before any filter, because strace's when= counts every call of the name: if the
        // second openat is the first to match, the ordinal is 2.
        const int ordinal = ++seen[name];
        if (looking && std::regex_match(name, wanted) && line.find(contains) != std::string::npos)
            return {name, ordinal};
        // Updated after the test above, so the line containing `after` is never itself the answer.
        looking = looking || line.find(after) != std::string::npos;
    }
    return {"", 0};
}

std::string inject_error(const traced_call &call, int error, bool from_then_on)
{
    return "inject=" + call.name + ":error=" + std::to_string(error) +
           ":when=" + std::to_string(call.ordinal) + (from_then_on ? "+" : "");
}

std::string inject_unmade(const traced_call &call, long answer)
{
    return "inject=" + call.name + ":retval=" + std::to_string(answer) +
           ":when=" + std::to_string(call.ordinal);
}

std::string returned_by(const std::string &line)
{
    return line.substr(line.rfind("= ") + 2);
}

std::set<int> held_descriptors(const std::vector<std::string> &lines, const std::string &from,
                               const std::string &until)
{
    // A failed open ends in an error's name and text, not in digits, and so adds nothing.
    const std::regex opened(call_of("open|openat|openat2") + ".* = ([0-9]+)$");
    const std::regex closed(call_of("close") + "([0-9]+)\\) += 0$");
    std::set<int> held;
    bool looking = false;
    for (const std::string &line : lines) {
        looking = looking || line.find(from) != std::string::npos;
        if (!looking)
            continue;
        if (line.find(until) != std::string::npos)
            break;
        std::smatch match;
        if (std::regex_search(line, match, opened))
            held.insert(std::stoi(match[1]));
        else if (std::regex_search(line, match, closed))
            held.erase(std::stoi(match[1]));
    }
    return held;
}

std::string inject_delay(const traced_call &call, long microseconds)
{
    return "inject=" + call.name + ":delay_exit=" + std::to_string(microseconds) +
           ":when=" + std::to_string(call.ordinal);
}
