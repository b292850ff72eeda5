#pragma once

// The built program, run as a user runs it, on files on tmpfs whose
// residency the test decides: there a written page is resident and a hole
// is not, unless the tmpfs keeps files in huge pages.

#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "run_program.hpp"

extern const std::string binary;
extern const long page;

// Whether the program under test is a 32-bit build.
bool program_is_32_bit();

// The summary line for the figures given.
std::string summary(const std::string &figures);

// The figures of the summary of a file of `size` bytes in `pages` pages,
// `cached` of them resident, for the page size of this machine.
std::string figures(long cached, long pages, off_t size);

// The summary of a file of `pages` whole pages, `cached` of them resident.
std::string pages_summary(long cached, long pages);

// `count` cells of pages that are not resident.
std::string blank_cells(long count);

// The line of a failed call, in the words of the C library that the
// program was built with.
std::string failure(const std::string &label, int error);

void expect_result(const program_result &result, const std::string &out, const std::string &err,
                   int status);

// Each test has a folder of its own on /dev/shm, open to every user.
class cache_residency : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A file of `size` bytes of which only `written_pages` hold data; the
    // other pages are holes.
    void make_file(const std::string &name, off_t size, const std::vector<long> &written_pages,
                   mode_t mode = 0644) const;
    void make_resident_file(const std::string &name, long pages, mode_t mode = 0644) const;

    // The program with `args`, started in the test's folder.
    program_result run(const std::vector<std::string> &args,
                       output_target target = output_target::pipe) const;

    std::string dir;
};

// Tests of exact figures, for files whose holes are never resident.
class cache_figures : public cache_residency {
  protected:
    void SetUp() override;
};

// The size of the huge pages that tmpfs may keep files in.
off_t huge_page_size();

// Whether a hole of a sparse file in `dir` can read resident: tmpfs
// mounted with huge=always (or shmem_enabled=force) backs a few written
// bytes with a whole huge page.
bool holes_can_be_resident(const std::string &dir);
