#pragma once

// Tests that mount file systems in a mount namespace of their own and run
// the program as other users: they need root.

#include <string>
#include <vector>

#include <sys/types.h>

#include "residency_fixture.hpp"

// What a run is started through: setpriv, unshare and the like.
using launcher = std::vector<std::string>;
extern const launcher as_root;
extern const launcher as_nobody;
// In a mount namespace of its own, once the commands for sh `mounts` have
// succeeded there.
launcher after_mounts(const std::string &mounts);
// With /proc hidden under a tmpfs, in a mount namespace of its own, where
// `fill` (commands for sh) may put in it what it likes.
launcher with_tmpfs_over_proc(const std::string &fill = "");
extern const launcher without_proc;

// Asks the kernel to compact memory, so that a huge page can be had where
// free pages were scattered, and returns what it then says of the huge
// pages that files asked for.
std::string compact_memory();

struct row {
    launcher as;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

class private_mounts : public cache_residency {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A file of four pages with its owner and mode: `written` (4 or 2) of
    // them, spread evenly, are resident, and the others are holes.
    void make_owned_file(const std::string &name, long written, uid_t owner, mode_t mode) const;
    void make_folder(const std::string &name) const;
    void mount_tmpfs(const std::string &name, const std::string &options) const;

    // The argument vector that runs the program's copy with `args`.
    std::vector<std::string> command(const launcher &as,
                                     const std::vector<std::string> &args) const;
    program_result run_as(const launcher &as, const std::vector<std::string> &args) const;
    void expect_rows(const std::vector<row> &rows) const;

    bool mounted = false;
    // The program, copied to a tmpfs that every user may run it from.
    std::string copy;
};
