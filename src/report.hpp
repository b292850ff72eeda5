#pragma once

#include <cstdio>

#include "probe.hpp"

void print_summary(std::FILE *out, probe_outcome outcome, const cache_stats &stats);
