#pragma once

#include <cstdio>

#include "probe.hpp"

void print_summary(std::FILE *out, probe_outcome outcome, const cache_stats &stats);

// One cell a page, 32 to a row, each row labelled with its first page.
void print_cache_map(std::FILE *out, const cache_stats &stats);
