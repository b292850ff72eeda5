#include "report.hpp"

#include <algorithm>
#include <cinttypes>
#include <span>

constexpr double kib_per_byte = 0.0009765625;  // 2^-10, exact in a double

void print_summary(std::FILE *out, probe_outcome outcome, const cache_stats &stats)
{
    // An empty file has no page to divide by.
    const double share = outcome == probe_outcome::empty
                             ? 0.0
                             : static_cast<double>(stats.cached_pages) * 100.0 /
                                   static_cast<double>(stats.page_count);
    std::fprintf(
        out, "pages in cache: %" PRId64 "/%" PRId64 " (%.1f%%)  [filesize=%.1fK, pagesize=%dK]\n",
        stats.cached_pages, stats.page_count, share,
        static_cast<double>(stats.file_size) * kib_per_byte, stats.page_size / 1024);
}

namespace {

constexpr std::int64_t pages_per_row = 32;
constexpr int label_width = 6;
// The widest label (a 64-bit index), ": |", two bytes a cell, a line break.
constexpr std::size_t max_row_length = 20 + 3 + 2 * pages_per_row + 1;

// Right-aligned in label_width columns, as "%6d" would write it; wider
// numbers take more columns.
char *put_label(char *out, std::int64_t first_page)
{
    char digits[20];
    char *start = std::end(digits);
    auto value = static_cast<std::uint64_t>(first_page);
    do {
        *--start = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const auto length = static_cast<int>(std::end(digits) - start);
    for (int pad = length; pad < label_width; ++pad)
        *out++ = ' ';
    return std::copy(start, std::end(digits), out);
}

// Returns the length of the row written into out.
std::size_t put_row(char *out, std::int64_t first_page, std::span<const unsigned char> cells)
{
    char *const row = out;
    out = put_label(out, first_page);
    *out++ = ':';
    *out++ = ' ';
    *out++ = '|';
    for (const unsigned char entry : cells) {
        *out++ = (entry & 1) != 0 ? 'x' : ' ';
        *out++ = '|';
    }
    *out++ = '\n';
    return static_cast<std::size_t>(out - row);
}

}  // namespace

// A map has a row for every 32 pages, millions of rows for a large file:
// rows are built in a buffer and written a buffer at a time.  The buffer
// is static, not on the stack, so that the map is drawn under as small a
// stack limit as the summary is.  The rows are cut from the vector by
// pointer: subspan would check its bounds, which the loop keeps, through
// a call into the C++ runtime under _GLIBCXX_ASSERTIONS.
void print_cache_map(std::FILE *out, const cache_stats &stats)
{
    std::fputs("\ncache map:\n", out);
    static char buffer[256 * 1024];
    std::size_t used = 0;
    for (std::int64_t first = 0; first < stats.page_count; first += pages_per_row) {
        const auto cells = std::min(pages_per_row, stats.page_count - first);
        used += put_row(buffer + used, first,
                        {stats.residency.data() + first, static_cast<std::size_t>(cells)});
        if (sizeof buffer - used < max_row_length || first + cells == stats.page_count) {
            // Once the stream has failed, the rest of the map is lost too;
            // the failure is reported when standard output is closed.
            if (std::fwrite(buffer, 1, used, out) != used)
                return;
            used = 0;
        }
    }
}
