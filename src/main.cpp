#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "probe.hpp"
#include "report.hpp"

struct run_options {
    bool verbose = false;
    bool quiet = false;
    const char *file_name = nullptr;
};

[[noreturn]] static void print_usage(const char *invocation_name)
{
    // Linux hands a process started with no arguments at all a single
    // empty argument zero.
    if (invocation_name == nullptr || *invocation_name == '\0')
        invocation_name = "cache-residency";
    std::fprintf(stderr, "usage: %s [-qv] <file> -- print out cache statistics\n", invocation_name);
    std::fputs("\t-v\tprint verbose cache map\n", stderr);
    std::fputs("\t-q\texit code tells if file is fully cached\n", stderr);
    std::exit(1);
}

// Only the first argument can be an option, and only as "-v" or "-q"
// exactly; anything else there, "-qv" included, is the file name.
static run_options parse_command_line(int argc, char **argv)
{
    if (argc < 2)
        print_usage(argc > 0 ? argv[0] : nullptr);
    const std::string_view first = argv[1];
    if (first == "-v")
        return {.verbose = true, .file_name = argv[2]};
    if (first == "-q")
        return {.quiet = true, .file_name = argv[2]};
    return {.file_name = argv[1]};
}

static int run(const run_options &options)
{
    const probe_result probe = probe_residency(options.file_name);
    const cache_stats &stats = probe.stats;
    switch (probe.outcome) {
    case probe_outcome::not_regular:
        std::fprintf(stderr, "%s: S_ISREG: not a regular file", options.file_name);
        return 1;
    case probe_outcome::empty:
        print_summary(stdout, probe.outcome, stats);
        return 0;
    case probe_outcome::regular:
        break;
    }
    if (options.quiet)
        return stats.cached_pages == stats.page_count ? 0 : 1;
    print_summary(stdout, probe.outcome, stats);
    if (options.verbose)
        print_cache_map(stdout, stats);
    release_mapping(stats);
    return 0;
}

// A full disk or a closed descriptor shows only once the buffer is
// flushed, and some file systems (NFS, CIFS, FUSE) report a lost write
// only when the file is closed: the report is checked as a whole before
// the status stands.  Once the flush has succeeded, EBADF from the close
// means a descriptor that was never open and had nothing written to it.
static void close_standard_output()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        exit_with_error("write");
    if (std::fclose(stdout) != 0 && errno != EBADF)
        exit_with_error("write");
}

int main(int argc, char **argv)
{
    const run_options options = parse_command_line(argc, argv);
    const int status = run(options);
    close_standard_output();
    return status;
}
