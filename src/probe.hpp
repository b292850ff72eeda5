#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

enum class probe_outcome { regular, empty, not_regular };

// Page figures are 64-bit so that a file of more than 2^31 - 1 pages is
// still counted right.
struct cache_stats {
    std::int64_t file_size = 0;
    std::int32_t page_size = 0;
    std::int64_t page_count = 0;
    std::int64_t cached_pages = 0;
    std::span<const unsigned char> residency;
    void *mapping = nullptr;
};

struct probe_result {
    probe_outcome outcome;
    cache_stats stats;
};

// Returns only with an outcome: a failed system call ends the process.
// A null file_name is reported as a failed open.
probe_result probe_residency(const char *file_name);

void release_mapping(const cache_stats &stats);

// Writes "label: <text for errno>" to standard error and exits with 255.
[[noreturn]] void exit_with_error(std::string_view label);

std::int64_t page_count_of(std::int64_t file_size, std::int32_t page_size);

// Only bit 0 of an entry says anything; the kernel reserves the others.
std::int64_t count_cached_pages(std::span<const unsigned char> residency);
