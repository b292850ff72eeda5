#include "report.hpp"

#include <cinttypes>

void print_summary(std::FILE *out, probe_outcome outcome, const cache_stats &stats)
{
    // An empty file has no page to divide by.
    const double share = outcome == probe_outcome::empty
                             ? 0.0
                             : static_cast<double>(stats.cached_pages) * 100.0 /
                                   static_cast<double>(stats.page_count);
    std::fprintf(out,
                 "pages in cache: %" PRId64 "/%" PRId64 " (%.1f%%)  [filesize=%.1fK, pagesize=%dK]\n",
                 stats.cached_pages, stats.page_count, share,
                 static_cast<double>(stats.file_size) * 0.0009765625, stats.page_size / 1024);
}
