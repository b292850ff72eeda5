/*
 * Checks the page arithmetic and the printed text of the probe and report code without needing
 * real files of the sizes involved. The printing tests fill a cache_stats by hand, let written_by
 * catch the output in memory and compare it whole, so that even a change in spacing or rounding
 * fails them.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe.hpp"
#include "report.hpp"

namespace {

// The kernel reserves the higher bits of a vector entry; only bit 0 says
// that the page is resident.
TEST(count_cached_pages, counts_bit_zero_alone)
{
    // Bit 0 is set in 0x01, 0xff, 0x03 and 0x81, which makes four; the other entries have higher
    // bits or none.
    const std::vector<unsigned char> residency{0x01, 0xfe, 0xff, 0x80, 0x03, 0x00, 0x02, 0x81};
    EXPECT_EQ(count_cached_pages(residency), 4);
}

// What `print` writes to its stream.
template <typename Print> std::string written_by(Print print)
{
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    print(out);
    // Closing brings text and size up to date, so they are read only afterwards; the buffer
    // outlives the stream and has to be freed here.
    std::fclose(out);
    std::string written(text, size);
    std::free(text);
    return written;
}

std::string summary_of(probe_outcome outcome, const cache_stats &stats)
{
    return written_by([&](std::FILE *out) { print_summary(out, outcome, stats); });
}

TEST(page_count_of, covers_every_file_size)
{
    struct row {
        std::int64_t file_size;
        std::int32_t page_size;
        std::int64_t page_count;
    };
    // 2^43 bytes in pages of 2^12 make 2^31 pages, one more than a signed 32-bit count can hold.
    constexpr std::int64_t eight_tib = std::int64_t{1} << 43;
    const std::vector<row> rows{
        {1, 4096, 1},
        {4096, 4096, 1},
        {4097, 4096, 2},
        {eight_tib, 4096, std::int64_t{1} << 31},
        {eight_tib + 1, 4096, (std::int64_t{1} << 31) + 1},
        // Within a page of the largest size, where adding a page first
        // would overflow.
        {INT64_MAX, 4096, std::int64_t{1} << 51},
        {INT64_MAX, 65536, std::int64_t{1} << 47},
    };
    for (const row &r : rows)
        EXPECT_EQ(page_count_of(r.file_size, r.page_size), r.page_count) << r.file_size;
}

TEST(print_summary, figures_beyond_two_to_the_31_pages)
{
    // The byte beyond 2^33 KiB adds a page but vanishes in the rounded file size, and the one
    // uncached page still rounds to 100.0%.
    cache_stats stats;
    stats.file_size = (std::int64_t{1} << 43) + 1;
    stats.page_size = 4096;
    stats.page_count = (std::int64_t{1} << 31) + 1;
    stats.cached_pages = std::int64_t{1} << 31;
    EXPECT_EQ(summary_of(probe_outcome::regular, stats),
              "pages in cache: 2147483648/2147483649 (100.0%)  "
              "[filesize=8589934592.0K, pagesize=4K]\n");
    stats.cached_pages = 1;
    EXPECT_EQ(summary_of(probe_outcome::regular, stats),
              "pages in cache: 1/2147483649 (0.0%)  [filesize=8589934592.0K, pagesize=4K]\n");
}

TEST(print_summary, shows_large_pages_in_whole_kib)
{
    // With no pages at all, the share has to print as 0.0%, not as the result of zero divided by
    // zero.
    cache_stats stats;
    stats.page_size = 65536;
    EXPECT_EQ(summary_of(probe_outcome::empty, stats),
              "pages in cache: 0/0 (0.0%)  [filesize=0.0K, pagesize=64K]\n");
}

TEST(print_cache_map, draws_only_bit_zero)
{
    const std::vector<unsigned char> residency{0x01, 0xfe, 0x80, 0x03, 0x02};
    cache_stats stats;
    stats.page_count = static_cast<std::int64_t>(residency.size());
    stats.residency = residency;
    EXPECT_EQ(written_by([&](std::FILE *out) { print_cache_map(out, stats); }),
              "\ncache map:\n     0: |x| | |x| |\n");
}

}  // namespace
