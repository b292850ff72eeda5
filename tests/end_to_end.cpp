// The program's answers to its command line and its files, and its
// failures, as a user or a script sees them.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fifo_writer.hpp"
#include "residency_fixture.hpp"
#include "tracing.hpp"

namespace {

TEST_F(cache_residency, no_arguments_print_the_usage)
{
    expect_result(run({}), "",
                  "usage: " + binary +
                      " [-qv] <file> -- print out cache statistics\n"
                      "\t-v\tprint verbose cache map\n"
                      "\t-q\texit code tells if file is fully cached\n",
                  1);
}

TEST_F(cache_residency, an_empty_argument_vector_prints_the_usage_under_the_tool_name)
{
    const program_result result = run_program(binary, {}, dir);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
              "usage: cache-residency [-qv] <file> -- print out cache statistics");
    EXPECT_EQ(result.status, 1);
}

TEST_F(cache_residency, an_option_alone_is_a_failed_open_without_a_name)
{
    for (const std::string option : {"-v", "-q"}) {
        SCOPED_TRACE(option);
        expect_result(run({option}), "", failure("open", EFAULT), 255);
    }
}

TEST_F(cache_residency, a_missing_file_is_a_failed_open)
{
    expect_result(run({"missing"}), "", failure("open", ENOENT), 255);
}

TEST_F(cache_residency, combined_letters_are_a_file_name)
{
    make_resident_file("data", 1);
    expect_result(run({"-qv", "data"}), "", failure("open", ENOENT), 255);
}

TEST_F(cache_residency, an_option_after_the_first_is_a_file_name)
{
    make_resident_file("-q", 1);
    expect_result(run({"-v", "-q"}), pages_summary(1, 1) + "\ncache map:\n     0: |x|\n", "", 0);
}

TEST_F(cache_residency, an_option_after_the_file_name_is_ignored)
{
    make_resident_file("data", 1);
    expect_result(run({"data", "-v"}), pages_summary(1, 1), "", 0);
}

// Opening what is not a regular file can have effects of its own, and
// some of these cannot even be opened: all are refused alike.
TEST_F(cache_residency, a_file_that_is_not_regular_is_refused_in_every_mode)
{
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir + "/socket";
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    for (const std::string name : {"folder", "fifo", "socket", "/dev/null"}) {
        for (const std::vector<std::string> &mode :
             std::vector<std::vector<std::string>>{{}, {"-v"}, {"-q"}}) {
            std::vector<std::string> args = mode;
            args.push_back(name);
            SCOPED_TRACE(testing::PrintToString(args));
            expect_result(run(args), "", name + ": S_ISREG: not a regular file", 1);
        }
    }
    close(listener);
}

// The name is opened once, for its path alone, which runs no open of
// what it names; the file is opened for reading only once it is known
// to be regular, and then through that descriptor.
TEST_F(cache_residency, a_file_that_is_not_regular_is_never_opened)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    make_resident_file("data", 1);
    for (const std::string name : {"data", "fifo", "/dev/null", "/dev/ptmx", "/dev/tty"}) {
        SCOPED_TRACE(name);
        const program_result traced = run_traced(
            {"-f", "-o", "trace", "-e", "trace=?open,openat,openat2", binary, name}, dir);
        EXPECT_EQ(traced.status, name == "data" ? 0 : 1) << traced.err;
        const std::vector<std::string> opens = opens_of(dir, name);
        // The trace sees the open of the path, so it would see the others.
        ASSERT_EQ(opens.size(), 1U) << testing::PrintToString(opens);
        EXPECT_NE(opens[0].find("O_PATH"), std::string::npos) << opens[0];
    }
}

// Opening a FIFO would let a writer waiting on it go on, and what it
// then writes would be lost.
TEST_F(cache_residency, a_writer_waiting_on_a_fifo_still_waits_for_its_reader)
{
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const pid_t writer = start_fifo_writer(fifo);
    ASSERT_GT(writer, 0);
    expect_result(run({"fifo"}), "", "fifo: S_ISREG: not a regular file", 1);
    expect_writer_still_waits(writer, fifo);
}

// Without a controlling terminal, opening /dev/tty fails with ENXIO.
TEST_F(cache_residency, the_terminal_of_a_process_without_one_is_not_a_regular_file)
{
    expect_result(run_program("setsid", {"setsid", "--wait", binary, "/dev/tty"}, dir), "",
                  "/dev/tty: S_ISREG: not a regular file", 1);
}

TEST_F(cache_residency, an_empty_file_gives_the_zero_summary_in_every_mode)
{
    make_file("empty", 0, {});
    const std::string empty_summary =
        summary("0/0 (0.0%)  [filesize=0.0K, pagesize=" + std::to_string(page / 1024) + "K]");
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"empty"}, {"-v", "empty"}, {"-q", "empty"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        expect_result(run(args), empty_summary, "", 0);
    }
}

TEST_F(cache_figures, quiet_answers_through_the_status_alone)
{
    make_resident_file("full", 3);
    make_file("partial", 3 * page, {0, 2});
    expect_result(run({"-q", "full"}), "", "", 0);
    expect_result(run({"-q", "partial"}), "", "", 1);
}

// The examples of the manual, which are written for 4 KiB pages; each has
// a row derived from the page size in the tests that follow.
TEST_F(cache_figures, the_examples_for_4_kib_pages)
{
    if (page != 4096)
        GTEST_SKIP() << "these figures are written for 4 KiB pages, and pages here are "
                     << page / 1024 << " KiB; the rows derived from the page size run instead";
    make_file("data", 10 * 1024, {0, 2});
    expect_result(run({"data"}), summary("2/3 (66.7%)  [filesize=10.0K, pagesize=4K]"), "", 0);
    make_file("data", 35 * page, {0, 1, 33});
    expect_result(run({"-v", "data"}),
                  summary("3/35 (8.6%)  [filesize=140.0K, pagesize=4K]") +
                      "\ncache map:\n"
                      "     0: |x|x| | | | | | | | | | | | | | | | | | | | | | | | | | | | | | |\n"
                      "    32: | |x| |\n",
                  "", 0);
}

TEST_F(cache_figures, summary_line_figures)
{
    struct row {
        off_t size;
        std::vector<long> written_pages;
        long cached;
        long pages;
    };
    std::vector<long> all_but_the_last(1999);
    for (long k = 0; k < 1999; ++k)
        all_but_the_last[static_cast<std::size_t>(k)] = k;
    const std::vector<row> rows{
        {2 * page + page / 2, {0, 2}, 2, 3},
        // 0.0 K and 0.1 K, a page count of 1 all the same.
        {10, {0}, 1, 1},
        {100, {0}, 1, 1},
        {page, {0}, 1, 1},
        {page + 1, {0, 1}, 2, 2},
        {page + 1, {}, 0, 2},
        // The share is rounded; the counts are exact.
        {2000 * page, all_but_the_last, 1999, 2000},
    };
    for (const row &r : rows) {
        const std::string expected = summary(figures(r.cached, r.pages, r.size));
        SCOPED_TRACE(expected);
        make_file("data", r.size, r.written_pages);
        expect_result(run({"data"}), expected, "", 0);
    }
    // And so is the quiet answer.
    expect_result(run({"-q", "data"}), "", "", 1);
}

TEST_F(cache_figures, verbose_draws_a_cell_for_every_page)
{
    const std::string cells_0_to_31 =
        "     0: |x|x| | | | | | | | | | | | | | | | | | | | | | | | | | | | | | |\n";
    struct row {
        long pages;
        std::vector<long> written_pages;
        std::string map;
    };
    const std::vector<row> rows{
        {35, {0, 1, 33}, cells_0_to_31 + "    32: | |x| |\n"}, {1, {0}, "     0: |x|\n"},
        {31, {30}, "     0: |" + blank_cells(30) + "x|\n"},    {32, {0, 1}, cells_0_to_31},
        {33, {0, 1, 32}, cells_0_to_31 + "    32: |x|\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.pages);
        make_file("data", r.pages * page, r.written_pages);
        const auto cached = static_cast<long>(r.written_pages.size());
        expect_result(run({"-v", "data"}),
                      pages_summary(cached, r.pages) + "\ncache map:\n" + r.map, "", 0);
    }
}

// Labels past 999,999 take more than six columns and push their row right;
// the map is far larger than the program's buffer.
// Row labels of seven and of eight digits, with a row in the making of
// that width where the buffer is written out.
TEST_F(cache_figures, verbose_draws_the_whole_map_of_a_large_file)
{
    if (program_is_32_bit())
        GTEST_SKIP() << "a 32-bit process has no room to map a file of a million pages";
    for (const auto &[pages, written] : std::vector<std::pair<long, std::vector<long>>>{
             {1'000'050, {999'999, 1'000'049}},
             {10'100'003, {9'999'999, 10'000'000, 10'100'002}},
         }) {
        SCOPED_TRACE(std::to_string(pages) + " pages");
        make_file("large", off_t{pages} * page, written);
        std::string expected =
            pages_summary(static_cast<long>(written.size()), pages) + "\ncache map:\n";
        for (long first = 0; first < pages; first += 32) {
            char label[32];
            std::snprintf(label, sizeof label, "%6ld: |", first);
            expected += label;
            for (long k = first; k < std::min(first + 32, pages); ++k)
                expected += std::count(written.begin(), written.end(), k) != 0 ? "x|" : " |";
            expected += "\n";
        }
        const program_result result = run({"-v", "large"});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        // Compared as a whole, but shown only from where it differs.
        const auto differ =
            std::mismatch(result.out.begin(), result.out.end(), expected.begin(), expected.end());
        EXPECT_TRUE(differ.first == result.out.end() && differ.second == expected.end())
            << "the map differs from byte " << differ.first - result.out.begin() << ": "
            << std::string(differ.first, std::min(differ.first + 80, result.out.end()));
    }
}

// File offsets past 2 GiB and lengths past 4 GiB, which a build with
// 32-bit offsets or a 32-bit address type would cut short.  A 32-bit
// process has about 2.5 GiB of address space in one piece, at a place
// that changes from run to run: the runs keep it where it is.
TEST_F(cache_figures, offsets_and_lengths_past_32_bits)
{
    struct row {
        off_t size;
        std::string out;
        std::string err;
        int status;
    };
    constexpr off_t two_and_a_half_gib = off_t{5} << 29;
    constexpr off_t five_gib = off_t{5} << 30;
    // Page numbers and counts fit a long, offsets need not.
    const auto pages_in = [](off_t size) { return static_cast<long>(size / page); };
    const std::vector<row> rows{
        {two_and_a_half_gib, summary(figures(1, pages_in(two_and_a_half_gib), two_and_a_half_gib)),
         "", 0},
        program_is_32_bit()
            ? row{five_gib, "", failure("mmap", EOVERFLOW), 255}
            : row{five_gib, summary(figures(1, pages_in(five_gib), five_gib)), "", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        // One page past the middle: past 2 GiB, and past 4 GiB in the larger.
        make_file("large", r.size, {pages_in(r.size / 2) + 5});
        expect_result(
            run_program("setarch", {"setarch", "--addr-no-randomize", binary, "large"}, dir), r.out,
            r.err, r.status);
    }
}

// 128 KiB: two pages where they are largest (64 KiB), since the dynamic
// loader itself may need more than one; still less than the buffer of the
// map, should it be on the stack.
TEST_F(cache_residency, verbose_works_under_a_small_stack_limit)
{
    make_resident_file("data", 2);
    expect_result(
        run_program("sh", {"sh", "-c", "ulimit -s 128 && exec \"$0\" \"$@\"", binary, "-v", "data"},
                    dir),
        pages_summary(2, 2) + "\ncache map:\n     0: |x|x|\n", "", 0);
}

TEST_F(cache_residency, a_lost_report_is_a_write_failure)
{
    make_resident_file("data", 1);
    expect_result(run({"data"}, output_target::dev_full), "", failure("write", ENOSPC), 255);
    // A map far larger than any buffer fails while it is being written.
    make_file("large", 100'000 * page, {});
    expect_result(run({"-v", "large"}, output_target::dev_full), "", failure("write", ENOSPC), 255);
    expect_result(run({"data"}, output_target::closed), "", failure("write", EBADF), 255);
    // Nothing to write, nothing lost, and no descriptor 1 to close.
    expect_result(run({"-q", "data"}, output_target::dev_full), "", "", 0);
    expect_result(run({"-q", "data"}, output_target::closed), "", "", 0);
    expect_result(run({"-q", "/dev/null"}, output_target::closed), "",
                  "/dev/null: S_ISREG: not a regular file", 1);
}

TEST_F(cache_residency, the_map_stops_once_the_stream_has_failed)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    // Three buffers of the map.
    make_file("large", off_t{300'000} * page, {});
    const program_result result = run_traced(
        {"-o", "trace", "-e", "trace=write", binary, "-v", "large"}, dir, output_target::dev_full);
    EXPECT_EQ(result.status, 255);
    const std::vector<std::string> lines = trace_lines(dir);
    // The write that failed, and the last try at the close.
    EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) { return starts_with(line, "write(1,"); }),
              2);
}

// Some file systems (NFS, CIFS, FUSE) report a lost write only at close.
TEST_F(cache_residency, a_write_lost_at_close_is_a_write_failure)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_resident_file("data", 1);
    // Which close is that of standard output, counted as strace counts:
    // the dynamic loader closes files of its own first.
    ASSERT_EQ(run_traced({"-o", "trace", "-e", "trace=close", binary, "data"}, dir).status, 0);
    int closes = 0;
    int stdout_close = 0;
    for (const std::string &line : trace_lines(dir)) {
        if (starts_with(line, "close("))
            ++closes;
        if (starts_with(line, "close(1)"))
            stdout_close = closes;
    }
    ASSERT_GT(stdout_close, 0) << "standard output was never closed";
    expect_result(run_traced({"-o", "/dev/null", "-e", "trace=close", "-e",
                              "inject=close:error=EIO:when=" + std::to_string(stdout_close) + "+",
                              binary, "data"},
                             dir),
                  pages_summary(1, 1), failure("write", EIO), 255);
}

// The program holds no descriptor that it no longer needs: it reports
// within five, where none is left for /proc's fd folder and the name is
// opened again, and within six, where the file is reopened through it.
// Started with descriptors 3 to 9 open, as a shell script may leave them,
// it opens the name at 10, the first number of two digits.
TEST_F(cache_residency, a_file_is_reported_within_five_descriptors_or_past_ten)
{
    make_resident_file("data", 1);
    for (const std::string set_up :
         {"ulimit -n 5", "ulimit -n 6",
          "exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null 7</dev/null 8</dev/null "
          "9</dev/null"}) {
        SCOPED_TRACE(set_up);
        expect_result(
            run_program("sh", {"sh", "-c", set_up + R"( && exec "$0" "$@")", binary, "data"}, dir),
            pages_summary(1, 1), "", 0);
    }
}

#ifndef CACHE_RESIDENCY_SANITIZE
// The sanitizers' allocator warns of a refused allocation on its own.
// The largest size that the kernel gives a file is asked of ftruncate:
// within a page of INT64_MAX, 2^51 pages of 4 KiB, where the kernel is
// 64-bit; 2^32 - 1 pages where its page cache counts them in 32 bits.
// Neither vector can be had, and a 32-bit process finds first that it
// cannot map such a file.
TEST_F(cache_residency, a_file_of_the_largest_size_cannot_have_its_vector)
{
    make_file("largest", 0, {});
    const int fd = open((dir + "/largest").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    off_t fits = 0;
    off_t too_large = INT64_MAX;
    if (ftruncate(fd, too_large) == 0)
        fits = too_large;
    while (too_large - fits > 1) {
        const off_t size = fits + (too_large - fits) / 2;
        (ftruncate(fd, size) == 0 ? fits : too_large) = size;
    }
    ASSERT_EQ(ftruncate(fd, fits), 0);
    close(fd);
    SCOPED_TRACE(fits);
    expect_result(run({"largest"}), "",
                  program_is_32_bit() ? failure("mmap", EOVERFLOW) : failure("calloc", ENOMEM),
                  255);
}

// The vector takes a byte a page: 16 MiB for a file of 16 Mi pages, read
// within 24 MiB of data.  A 32-bit process cannot map such a file.
TEST_F(cache_figures, the_vector_takes_a_byte_a_page)
{
    constexpr long pages = 16L << 20;
    const off_t size = off_t{pages} * page;
    make_file("sparse", size, {});
    expect_result(
        run_program("prlimit", {"prlimit", "--data=25165824", "--", binary, "sparse"}, dir),
        program_is_32_bit() ? "" : summary(figures(0, pages, size)),
        program_is_32_bit() ? failure("mmap", EOVERFLOW) : "", program_is_32_bit() ? 255 : 0);
}

// The sanitizers reserve far more address space than these limits allow.
TEST_F(cache_residency, a_refused_allocation_or_mapping_ends_with_its_call)
{
    struct row {
        off_t size;
        std::string err;
    };
    // A 4 GiB file needs a vector of 4 GiB / page bytes (at most 1 MiB) but
    // 4 GiB of address space for the mapping; a file of 256 Mi pages needs
    // a 256 MiB vector, which a 32-bit process, unable to map the file,
    // does not ask for.
    const std::vector<row> rows{
        {off_t{4} << 30,
         program_is_32_bit() ? failure("mmap", EOVERFLOW) : failure("mmap", ENOMEM)},
        {(off_t{256} << 20) * page,
         program_is_32_bit() ? failure("mmap", EOVERFLOW) : failure("calloc", ENOMEM)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.err);
        make_file("sparse", r.size, {});
        const program_result result =
            run_program("prlimit", {"prlimit", "--as=134217728", "--", binary, "sparse"}, dir);
        expect_result(result, "", r.err, 255);
    }
}
#endif

}  // namespace
