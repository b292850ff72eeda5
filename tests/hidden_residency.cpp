// The kernel keeps the page cache of a file secret from a process that
// neither owns the file nor may write to it, and then says that every
// page is resident.  Who owns a file and who may write to it change with
// user namespaces, capabilities, overlays and read-only mounts; in each
// the program must give the real answer or refuse, never a false "fully
// cached".  These tests mount file systems in a mount namespace of their
// own and run the program as other users, so they need root.

#include <filesystem>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "residency_fixture.hpp"

namespace {

const std::string refused = "mincore: Operation not permitted\n";

using launcher = std::vector<std::string>;
const launcher as_root{};
const launcher as_nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
const launcher as_root_of_a_user_namespace{"unshare", "--user", "--map-root-user", "--"};
const launcher as_nobody_in_a_user_namespace{
    "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "unshare", "--user", "--"};
const launcher as_root_without_cap_fowner{"setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner",
                                          "--"};
const launcher as_root_without_cap_fowner_or_cap_dac_override{
    "setpriv", "--inh-caps=-fowner,-dac_override", "--bounding-set=-fowner,-dac_override", "--"};

struct row {
    launcher as;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

class hidden_residency : public cache_residency {
  protected:
    void SetUp() override
    {
        cache_residency::SetUp();
        if (HasFatalFailure())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to mount file systems and to run the program as others";
        // Mounts made here stay in this process and its children, and a
        // tmpfs of its own runs the program's copy wherever /dev/shm is
        // mounted noexec.  Without huge pages its holes stay holes.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("cache-residency-test", dir.c_str(), "tmpfs", 0, "mode=0755,huge=never"),
                  0);
        mounted = true;
        if (holes_can_be_resident(dir))
            GTEST_SKIP() << "tmpfs keeps files in huge pages (shmem_enabled=force), so a hole "
                            "can read resident";
        copy = dir + "/cache-residency";
        std::filesystem::copy_file(binary, copy);
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        ASSERT_EQ(run_as(as_nobody, {}).status, 1) << "the program cannot run as user 65534";
    }

    void TearDown() override
    {
        if (mounted) {
            EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
        }
        cache_residency::TearDown();
    }

    // A file of four pages with its owner and mode: `written` (4 or 2) of
    // them, spread evenly, are resident, and the others are holes.
    void make_owned_file(const std::string &name, long written, uid_t owner, mode_t mode) const
    {
        std::vector<long> pages;
        for (long k = 0; k < 4; k += 4 / written)
            pages.push_back(k);
        make_file(name, 4 * page, pages, mode);
        ASSERT_EQ(chown((dir + "/" + name).c_str(), owner, owner), 0);
    }

    void make_folder(const std::string &name) const
    {
        ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0);
    }

    void mount_tmpfs(const std::string &name, const std::string &options) const
    {
        make_folder(name);
        ASSERT_EQ(mount("cache-residency-test", (dir + "/" + name).c_str(), "tmpfs", 0,
                        ("mode=0755," + options).c_str()),
                  0);
    }

    program_result run_as(const launcher &as, const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = as;
        argv.push_back(copy);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv.front(), argv, dir);
    }

    void expect_rows(const std::vector<row> &rows) const
    {
        for (const row &r : rows) {
            SCOPED_TRACE(testing::PrintToString(r.as) + " " + testing::PrintToString(r.args));
            expect_result(run_as(r.as, r.args), r.out, r.err, r.status);
        }
    }

    bool mounted = false;
    std::string copy;
};

TEST_F(hidden_residency, only_the_owner_or_a_writer_gets_the_answer)
{
    make_owned_file("root-owned", 4, 0, 0644);
    make_owned_file("root-owned-half", 2, 0, 0644);
    make_owned_file("nobody-owned-0444", 4, 65534, 0444);
    make_owned_file("nobody-owned", 4, 65534, 0644);
    make_owned_file("anyone-writes", 4, 0, 0666);
    expect_rows({
        {as_root, {"root-owned-half"}, pages_summary(2, 4), "", 0},
        {as_nobody, {"root-owned"}, "", refused, 255},
        {as_nobody, {"-q", "root-owned"}, "", refused, 255},
        {as_nobody, {"-v", "root-owned-half"}, "", refused, 255},
        {as_nobody, {"nobody-owned-0444"}, pages_summary(4, 4), "", 0},
        {as_nobody, {"anyone-writes"}, pages_summary(4, 4), "", 0},
        // CAP_DAC_OVERRIDE lets root write to any file, CAP_FOWNER makes
        // it the owner of any file.
        {as_root_without_cap_fowner, {"nobody-owned"}, pages_summary(4, 4), "", 0},
        {as_root_without_cap_fowner_or_cap_dac_override, {"nobody-owned"}, "", refused, 255},
    });
}

// In a user namespace, a file whose owner is not mapped there belongs to
// nobody of it, and no capability held in the namespace reaches it.
TEST_F(hidden_residency, a_user_namespace_owns_only_the_files_of_its_mapped_users)
{
    launcher may_unshare = as_nobody_in_a_user_namespace;
    may_unshare.push_back("true");
    if (run_program(may_unshare.front(), may_unshare, dir).status != 0)
        GTEST_SKIP() << "the kernel lets no unprivileged user make a user namespace";
    make_owned_file("root-owned", 4, 0, 0644);
    make_owned_file("root-owned-half", 2, 0, 0644);
    make_owned_file("user-owned", 4, 1000, 0644);
    make_owned_file("user-owned-half", 2, 1000, 0644);
    expect_rows({
        {as_root_of_a_user_namespace, {"root-owned"}, pages_summary(4, 4), "", 0},
        {as_root_of_a_user_namespace, {"user-owned"}, "", refused, 255},
        {as_root_of_a_user_namespace, {"-q", "user-owned-half"}, "", refused, 255},
        {as_nobody_in_a_user_namespace, {"root-owned"}, "", refused, 255},
        {as_nobody_in_a_user_namespace, {"root-owned-half"}, "", refused, 255},
    });
}

// An overlay maps the file of its lower layer, and the kernel judges
// that file: on a read-only layer nobody may write to it.
TEST_F(hidden_residency, an_overlay_is_judged_by_its_read_only_lower_layer)
{
    mount_tmpfs("lower", "huge=never");
    make_owned_file("lower/anyone-writes", 4, 0, 0666);
    make_owned_file("lower/anyone-writes-half", 2, 0, 0666);
    ASSERT_EQ(mount(nullptr, (dir + "/lower").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
              0);
    mount_tmpfs("upper", "huge=never");
    make_folder("upper/data");
    make_folder("upper/work");
    make_folder("merged");
    const std::string options =
        "lowerdir=" + dir + "/lower,upperdir=" + dir + "/upper/data,workdir=" + dir + "/upper/work";
    ASSERT_EQ(mount("overlay", (dir + "/merged").c_str(), "overlay", 0, options.c_str()), 0);
    expect_rows({
        {as_root, {"merged/anyone-writes-half"}, pages_summary(2, 4), "", 0},
        {as_nobody, {"merged/anyone-writes"}, "", refused, 255},
        {as_nobody, {"merged/anyone-writes-half"}, "", refused, 255},
    });
}

// A read-only bind mount keeps the file of a writable file system, which
// the kernel lets anyone with the right to write see.
TEST_F(hidden_residency, a_read_only_bind_mount_keeps_the_right_to_write)
{
    make_owned_file("anyone-writes", 4, 0, 0666);
    make_folder("read-only");
    const std::string view = dir + "/read-only";
    ASSERT_EQ(mount(dir.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    expect_rows({{as_nobody, {"read-only/anyone-writes"}, pages_summary(4, 4), "", 0}});
}

// Each page of such a file may be part of a huge page, but the probe far
// past its end is not.
TEST_F(hidden_residency, a_tmpfs_of_huge_pages_gives_the_real_answer)
{
    if (access("/sys/kernel/mm/transparent_hugepage", F_OK) != 0)
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    mount_tmpfs("huge", "huge=always");
    make_owned_file("huge/root-owned", 4, 0, 0644);
    expect_rows({{as_root,
                  {"-v", "huge/root-owned"},
                  pages_summary(4, 4) + "\ncache map:\n     0: |x|x|x|x|\n",
                  "",
                  0}});
}

TEST_F(hidden_residency, a_fifo_that_may_not_be_opened_is_still_not_a_regular_file)
{
    ASSERT_EQ(mkfifo((dir + "/private-fifo").c_str(), 0600), 0);
    expect_rows(
        {{as_nobody, {"private-fifo"}, "", "private-fifo: S_ISREG: not a regular file", 1}});
}

}  // namespace
