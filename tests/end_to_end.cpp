// The built program, run as a user runs it, on files on tmpfs whose
// residency the test decides: there a written page is always resident and
// a hole never is.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_program.hpp"

namespace {

const std::string binary = CACHE_RESIDENCY_BINARY;
constexpr long page = 4096;

std::string summary(const std::string &figures)
{
    return "pages in cache: " + figures + "\n";
}

std::string blank_cells(int count)
{
    std::string cells;
    for (int k = 0; k < count; ++k)
        cells += " |";
    return cells;
}

const std::string empty_summary = summary("0/0 (0.0%)  [filesize=0.0K, pagesize=4K]");

class cache_residency : public testing::Test {
  protected:
    void SetUp() override
    {
        if (sysconf(_SC_PAGESIZE) != page)
            GTEST_SKIP() << "the expected reports are written for 4 KiB pages";
        char name[] = "/dev/shm/cache-residency-test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        // Open to everyone, so that the unprivileged runs can reach it.
        ASSERT_EQ(chmod(name, 0755), 0);
    }

    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // A file of `size` bytes of which only `written_pages` hold data; the
    // other pages are holes.
    void make_file(const std::string &name, off_t size, const std::vector<long> &written_pages,
                   mode_t mode = 0644)
    {
        const std::string path = dir + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        const std::string data(page, 'a');
        for (const long k : written_pages) {
            const off_t offset = k * page;
            const auto length = static_cast<std::size_t>(std::min<off_t>(page, size - offset));
            ASSERT_EQ(pwrite(fd, data.data(), length, offset), static_cast<ssize_t>(length));
        }
        ASSERT_EQ(close(fd), 0);
    }

    void make_resident_file(const std::string &name, long pages, mode_t mode = 0644)
    {
        std::vector<long> all(static_cast<std::size_t>(pages));
        for (long k = 0; k < pages; ++k)
            all[static_cast<std::size_t>(k)] = k;
        make_file(name, pages * page, all, mode);
    }

    program_result run(const std::vector<std::string> &args,
                       output_target target = output_target::pipe) const
    {
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(binary, argv, dir, target);
    }

    std::string dir;
};

void expect_result(const program_result &result, const std::string &out, const std::string &err,
                   int status)
{
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.status, status);
}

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
        expect_result(run({option}), "", "open: Bad address\n", 255);
    }
}

TEST_F(cache_residency, a_missing_file_is_a_failed_open)
{
    expect_result(run({"missing"}), "", "open: No such file or directory\n", 255);
}

TEST_F(cache_residency, combined_letters_are_a_file_name)
{
    make_resident_file("data", 1);
    expect_result(run({"-qv", "data"}), "", "open: No such file or directory\n", 255);
}

TEST_F(cache_residency, an_option_after_the_first_is_a_file_name)
{
    make_resident_file("-q", 1);
    expect_result(run({"-v", "-q"}),
                  summary("1/1 (100.0%)  [filesize=4.0K, pagesize=4K]") +
                      "\ncache map:\n     0: |x|\n",
                  "", 0);
}

TEST_F(cache_residency, an_option_after_the_file_name_is_ignored)
{
    make_resident_file("data", 1);
    expect_result(run({"data", "-v"}), summary("1/1 (100.0%)  [filesize=4.0K, pagesize=4K]"), "",
                  0);
}

// Opening a FIFO for reading would wait for a writer, and opening some
// devices does something: each of these must be refused at once.
TEST_F(cache_residency, a_file_that_is_not_regular_is_refused_in_every_mode)
{
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    for (const std::string name : {"folder", "fifo", "/dev/null"}) {
        for (const std::vector<std::string> &mode :
             std::vector<std::vector<std::string>>{{}, {"-v"}, {"-q"}}) {
            std::vector<std::string> args = mode;
            args.push_back(name);
            SCOPED_TRACE(testing::PrintToString(args));
            expect_result(run(args), "", name + ": S_ISREG: not a regular file", 1);
        }
    }
}

TEST_F(cache_residency, an_empty_file_gives_the_zero_summary_in_every_mode)
{
    make_file("empty", 0, {});
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"empty"}, {"-v", "empty"}, {"-q", "empty"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        expect_result(run(args), empty_summary, "", 0);
    }
}

TEST_F(cache_residency, quiet_answers_through_the_status_alone)
{
    make_resident_file("full", 3);
    make_file("partial", 3 * page, {0, 2});
    expect_result(run({"-q", "full"}), "", "", 0);
    expect_result(run({"-q", "partial"}), "", "", 1);
}

TEST_F(cache_residency, summary_line_figures)
{
    struct row {
        off_t size;
        std::vector<long> written_pages;
        std::string figures;
    };
    const std::vector<row> rows{
        {10 * 1024, {0, 2}, "2/3 (66.7%)  [filesize=10.0K, pagesize=4K]"},
        {10, {0}, "1/1 (100.0%)  [filesize=0.0K, pagesize=4K]"},
        {100, {0}, "1/1 (100.0%)  [filesize=0.1K, pagesize=4K]"},
        {page, {0}, "1/1 (100.0%)  [filesize=4.0K, pagesize=4K]"},
        {page + 1, {0, 1}, "2/2 (100.0%)  [filesize=4.0K, pagesize=4K]"},
        {page + 1, {}, "0/2 (0.0%)  [filesize=4.0K, pagesize=4K]"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.figures);
        make_file("data", r.size, r.written_pages);
        expect_result(run({"data"}), summary(r.figures), "", 0);
    }
    make_file("empty", 0, {});
    expect_result(run({"empty"}), empty_summary, "", 0);
}

TEST_F(cache_residency, verbose_draws_a_cell_for_every_page)
{
    const std::string cells_0_to_31 =
        "     0: |x|x| | | | | | | | | | | | | | | | | | | | | | | | | | | | | | |\n";
    struct row {
        long pages;
        std::vector<long> written_pages;
        std::string report;
    };
    const std::vector<row> rows{
        {35,
         {0, 1, 33},
         summary("3/35 (8.6%)  [filesize=140.0K, pagesize=4K]") + "\ncache map:\n" + cells_0_to_31 +
             "    32: | |x| |\n"},
        {1,
         {0},
         summary("1/1 (100.0%)  [filesize=4.0K, pagesize=4K]") + "\ncache map:\n     0: |x|\n"},
        {31,
         {30},
         summary("1/31 (3.2%)  [filesize=124.0K, pagesize=4K]") + "\ncache map:\n     0: |" +
             blank_cells(30) + "x|\n"},
        {32,
         {0, 1},
         summary("2/32 (6.2%)  [filesize=128.0K, pagesize=4K]") + "\ncache map:\n" + cells_0_to_31},
        {33,
         {0, 1, 32},
         summary("3/33 (9.1%)  [filesize=132.0K, pagesize=4K]") + "\ncache map:\n" + cells_0_to_31 +
             "    32: |x|\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.pages);
        make_file("data", r.pages * page, r.written_pages);
        expect_result(run({"-v", "data"}), r.report, "", 0);
    }
}

// Labels past 999,999 take more than six columns and push their row right.
TEST_F(cache_residency, verbose_labels_grow_on_a_large_file)
{
    constexpr long pages = 1'000'050;
    make_file("large", pages * page, {999'999, pages - 1});
    const program_result result = run({"-v", "large"});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::string last_rows = "999968: |" + blank_cells(31) + "x|\n" + "1000000: |" +
                                  blank_cells(32) + "\n" + "1000032: |" + blank_cells(17) + "x|\n";
    ASSERT_GE(result.out.size(), last_rows.size());
    EXPECT_EQ(result.out.substr(result.out.size() - last_rows.size()), last_rows);
    EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1),
              summary("2/1000050 (0.0%)  [filesize=4000200.0K, pagesize=4K]"));
    // The summary, the empty line, the heading and a row for every 32 pages.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 3 + (pages + 31) / 32);
}

TEST_F(cache_residency, a_lost_report_is_a_write_failure)
{
    make_resident_file("data", 1);
    expect_result(run({"data"}, output_target::dev_full), "", "write: No space left on device\n",
                  255);
    // A map far larger than any buffer fails while it is being written.
    make_file("large", 1'000'000 * page, {});
    expect_result(run({"-v", "large"}, output_target::dev_full), "",
                  "write: No space left on device\n", 255);
    expect_result(run({"data"}, output_target::closed), "", "write: Bad file descriptor\n", 255);
    // Nothing to write, nothing lost.
    expect_result(run({"-q", "data"}, output_target::dev_full), "", "", 0);
}

#ifndef CACHE_RESIDENCY_SANITIZE
// The sanitizers reserve far more address space than these limits allow.
TEST_F(cache_residency, a_refused_allocation_or_mapping_ends_with_its_call)
{
    struct row {
        off_t size;
        std::string err;
    };
    // A 4 GiB file needs a 1 MiB vector but 4 GiB of address space for the
    // mapping; a 1 TiB file needs a 256 MiB vector.
    const std::vector<row> rows{
        {off_t{4} << 30, "mmap: Cannot allocate memory\n"},
        {off_t{1} << 40, "calloc: Cannot allocate memory\n"},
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

// The kernel keeps the residency of a file secret from a process that
// neither owns it nor may write to it, and then says every page is
// resident.
class hidden_residency : public cache_residency {
  protected:
    void SetUp() override
    {
        cache_residency::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run the program as the unprivileged user 65534";
        // A copy inside the test folder, which that user can always reach.
        copy = dir + "/cache-residency";
        std::filesystem::copy_file(binary, copy);
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        if (run_unprivileged({}).status != 1)
            GTEST_SKIP() << "setpriv cannot run the program as the unprivileged user 65534";
    }

    program_result run_unprivileged(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", copy};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program("setpriv", argv, dir);
    }

    std::string copy;
};

TEST_F(hidden_residency, an_all_resident_answer_that_hides_the_cache_is_refused)
{
    make_resident_file("root-owned", 2);
    make_file("root-owned-partial", 2 * page, {0});
    for (const std::string name : {"root-owned", "root-owned-partial"}) {
        for (const std::string option : {"-v", "-q"}) {
            SCOPED_TRACE(option + " " + name);
            expect_result(run_unprivileged({option, name}), "",
                          "mincore: Operation not permitted\n", 255);
        }
    }
}

TEST_F(hidden_residency, an_owner_or_writer_gets_the_real_answer)
{
    make_resident_file("writable", 2, 0666);
    make_resident_file("owned", 2);
    ASSERT_EQ(chown((dir + "/owned").c_str(), 65534, 65534), 0);
    for (const std::string name : {"writable", "owned"}) {
        SCOPED_TRACE(name);
        expect_result(run_unprivileged({name}),
                      summary("2/2 (100.0%)  [filesize=8.0K, pagesize=4K]"), "", 0);
    }
}

}  // namespace
