/*
 * Starts the built program on sparse files whose written pages are known, and builds the exact
 * text its output must match. SetUp makes a fresh folder under /dev/shm, make_file lays out data
 * and holes in it, run starts the program there, and expect_result compares what came back with
 * strings from summary, figures and failure. The folder path in dir links these steps, so SetUp
 * has to succeed before files are made or the program is run. Fixtures that need holes to stay out
 * of memory first ask holes_can_be_resident, which measures this on a scratch file.
 */
#include "residency_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The program built with the tests, or another build of it (a 32-bit one,
// say) that CACHE_RESIDENCY_PROGRAM names.
const std::string binary = [] {
    // A variable that is set but empty counts as unset.
    const char *const other = std::getenv("CACHE_RESIDENCY_PROGRAM");
    return std::string(other != nullptr && *other != '\0' ? other : CACHE_RESIDENCY_BINARY);
}();
const long page = sysconf(_SC_PAGESIZE);

std::string failure(const std::string &label, int error)
{
    // Built the same way as the program, or named with it.
    static const std::string error_text = [] {
        const char *const other = std::getenv("CACHE_RESIDENCY_ERROR_TEXT");
        return std::string(other != nullptr && *other != '\0' ? other : CACHE_RESIDENCY_ERROR_TEXT);
    }();
    // The helper runs once per error number. try_emplace adds an empty text first, and only that
    // first call fills it in.
    static std::map<int, std::string> texts;
    const auto [known, added] = texts.try_emplace(error);
    if (added) {
        const program_result result =
            run_program(error_text, {error_text, std::to_string(error)}, "/");
        EXPECT_EQ(result.status, 0) << error_text << " " << error << ": " << result.err;
        known->second = result.out.substr(0, result.out.find('\n'));
    }
    return label + ": " + known->second + "\n";
}

std::string summary(const std::string &figures)
{
    return "pages in cache: " + figures + "\n";
}

bool program_is_32_bit()
{
    // The fifth byte of an ELF header tells its class.
    std::ifstream program(binary, std::ios::binary);
    // Zeroed, so a file that is missing or shorter than five bytes reads as not 32-bit.
    char header[5] = {};
    program.read(header, sizeof header);
    return header[4] == ELFCLASS32;
}

std::string figures(long cached, long pages, off_t size)
{
    char text[128];
    // With 4096-byte pages, figures(1, 4, 16384) gives "1/4 (25.0%)  [filesize=16.0K,
    // pagesize=4K]".
    std::snprintf(text, sizeof text, "%ld/%ld (%.1f%%)  [filesize=%.1fK, pagesize=%ldK]", cached,
                  pages, static_cast<double>(cached) * 100.0 / static_cast<double>(pages),
                  static_cast<double>(size) / 1024, page / 1024);
    return text;
}

std::string pages_summary(long cached, long pages)
{
    // Widened before the multiplication, so that a 32-bit long does not limit the file size where
    // off_t is wider.
    return summary(figures(cached, pages, off_t{pages} * page));
}

std::string blank_cells(long count)
{
    std::string cells;
    for (long k = 0; k < count; ++k)
        cells += " |";
    return cells;
}

void expect_result(const program_result &result, const std::string &out, const std::string &err,
                   int status)
{
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.status, status);
}

void cache_residency::SetUp()
{
    // A writable array, because mkdtemp replaces the X's in place. dir is set only once that has
    // worked, and TearDown relies on an empty dir to mean there is nothing to remove.
    char name[] = "/dev/shm/cache-residency-test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    // Open to everyone, so that the runs as other users can reach it.
    ASSERT_EQ(chmod(name, 0755), 0);
}

void cache_residency::TearDown()
{
    if (!dir.empty())
        std::filesystem::remove_all(dir);
}

void cache_residency::make_file(const std::string &name, off_t size,
                                const std::vector<long> &written_pages, mode_t mode) const
{
    const std::string path = dir + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    // The umask can clear bits from the mode given to open, so it is set again here.
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    const std::string data(static_cast<std::size_t>(page), 'a');
    for (const long k : written_pages) {
        const off_t offset = off_t{k} * page;
        // The last page may be partial: with size 5000 and 4096-byte pages, page 1 gets 904 bytes.
        // Each listed page must start below size, or the length would go negative before the cast.
        const auto length = static_cast<std::size_t>(std::min<off_t>(page, size - offset));
        ASSERT_EQ(pwrite(fd, data.data(), length, offset), static_cast<ssize_t>(length));
    }
    ASSERT_EQ(close(fd), 0);
}

void cache_residency::make_resident_file(const std::string &name, long pages, mode_t mode) const
{
    std::vector<long> all(static_cast<std::size_t>(pages));
    for (long k = 0; k < pages; ++k)
        all[static_cast<std::size_t>(k)] = k;
    make_file(name, off_t{pages} * page, all, mode);
}

program_result cache_residency::run(const std::vector<std::string> &args,
                                    output_target target) const
{
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(binary, argv, dir, target);
}

off_t huge_page_size()
{
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    off_t size = 0;
    setting >> size;
    // A failed open or read leaves no positive size, and 2 MiB is used instead.
    return size > 0 ? size : off_t{2} << 20;
}

bool holes_can_be_resident(const std::string &dir)
{
    // Two huge pages, with only the first page written.
    const std::string path = dir + "/.holes";
    const off_t size = 2 * huge_page_size();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd == -1 || ftruncate(fd, size) != 0 || pwrite(fd, "a", 1, 0) != 1)
        std::abort();
    // Only mapped, not accessed: touching a hole would bring its page into memory and spoil the
    // answer.
    void *const mapping =
        mmap(nullptr, static_cast<std::size_t>(size), PROT_NONE, MAP_SHARED, fd, 0);
    std::vector<unsigned char> residency(static_cast<std::size_t>(size / page));
    if (mapping == MAP_FAILED ||
        mincore(mapping, static_cast<std::size_t>(size), residency.data()) != 0)
        std::abort();
    munmap(mapping, static_cast<std::size_t>(size));
    close(fd);
    unlink(path.c_str());
    // The first page was written, so it is left out. Only the lowest bit of a mincore entry has a
    // defined meaning.
    return std::any_of(residency.begin() + 1, residency.end(),
                       [](unsigned char entry) { return (entry & 1) != 0; });
}

void cache_figures::SetUp()
{
    cache_residency::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the probe could run with an empty dir.
    if (HasFatalFailure())
        return;
    // Probed once per process, since the folders of all these tests lie on the same /dev/shm.
    static const bool resident_holes = holes_can_be_resident(dir);
    if (resident_holes)
        GTEST_SKIP() << "tmpfs on /dev/shm keeps files in huge pages (huge=always or "
                        "shmem_enabled=force), so a hole can read resident and the figures of "
                        "sparse files cannot be set";
}
