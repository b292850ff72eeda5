#include "private_mounts.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

const launcher as_root{};
const launcher as_nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
const launcher without_proc = with_tmpfs_over_proc();

launcher after_mounts(const std::string &mounts)
{
    return {"unshare",
            "--mount",
            "--propagation",
            "unchanged",
            "--",
            "sh",
            "-c",
            mounts + R"( && exec "$0" "$@")"};
}

launcher with_tmpfs_over_proc(const std::string &fill)
{
    return after_mounts("mount -t tmpfs cache-residency-test /proc" +
                        (fill.empty() ? "" : " && " + fill));
}

std::string compact_memory()
{
    std::ofstream("/proc/sys/vm/compact_memory") << 1 << std::endl;
    std::ifstream counters("/proc/vmstat");
    std::string said = "after the kernel compacted memory, /proc/vmstat says";
    for (std::string name, value; counters >> name >> value;)
        if (name == "thp_file_alloc" || name == "thp_file_fallback" || name == "compact_success" ||
            name == "compact_fail")
            said += " " + name + " " + value;
    return said;
}

namespace {

// Mounts made below `dir` must not reach the namespace the tests were
// started in, so the mount that holds it becomes private here.  That is
// the nearest folder up from it that is a mount point: in a chroot, "/"
// need not be one.  Returns the folder where that was refused, with errno
// set, or an empty path.
std::filesystem::path make_private_the_mount_holding(const std::string &dir)
{
    for (std::filesystem::path folder = std::filesystem::path(dir).parent_path();;
         folder = folder.parent_path()) {
        if (mount(nullptr, folder.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            return {};
        if (errno != EINVAL || folder == folder.root_path())
            return folder;
    }
}

}  // namespace

void private_mounts::SetUp()
{
    cache_residency::SetUp();
    if (HasFatalFailure())
        return;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount file systems and to run the program as others";
    // Mounts made here stay in this process and its children.  Only the
    // refusals of a place that cannot give them skip; any other failure
    // of the set-up fails.
    if (unshare(CLONE_NEWNS) != 0) {
        if (errno == EPERM)
            GTEST_SKIP() << "unshare(CLONE_NEWNS): " << std::strerror(errno)
                         << ": this place gives root no mount namespace of its own";
        FAIL() << "unshare(CLONE_NEWNS): " << std::strerror(errno);
    }
    const std::filesystem::path refused_at = make_private_the_mount_holding(dir);
    if (!refused_at.empty()) {
        const std::string call =
            "mount(" + refused_at.string() + ", MS_REC | MS_PRIVATE): " + std::strerror(errno);
        if (errno == EINVAL)
            GTEST_SKIP() << call << ": no folder above " << dir
                         << " is a mount point (a chroot without its own mounts)";
        FAIL() << call;
    }
    // What a run mounts over /proc stays in the run's own mount namespace.
    // Where /proc is no mount point, there is no mount to propagate.
    if (mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && errno != EINVAL)
        FAIL() << "mount(/proc, MS_REC | MS_PRIVATE): " << std::strerror(errno);
    // A tmpfs of its own runs the program's copy wherever /dev/shm is
    // mounted noexec.  Without huge pages its holes stay holes.
    ASSERT_EQ(mount("cache-residency-test", dir.c_str(), "tmpfs", 0, "mode=0755,huge=never"), 0)
        << std::strerror(errno);
    mounted = true;
    if (holes_can_be_resident(dir))
        GTEST_SKIP() << "tmpfs keeps files in huge pages (shmem_enabled=force), so a hole "
                        "can read resident";
    copy = dir + "/cache-residency";
    std::filesystem::copy_file(binary, copy);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    ASSERT_EQ(run_as(as_nobody, {}).status, 1) << "the program cannot run as user 65534";
}

void private_mounts::TearDown()
{
    if (mounted) {
        EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
    }
    cache_residency::TearDown();
}

void private_mounts::make_owned_file(const std::string &name, long written, uid_t owner,
                                     mode_t mode) const
{
    std::vector<long> pages;
    for (long k = 0; k < 4; k += 4 / written)
        pages.push_back(k);
    make_file(name, 4 * page, pages, mode);
    ASSERT_EQ(chown((dir + "/" + name).c_str(), owner, owner), 0);
}

void private_mounts::make_folder(const std::string &name) const
{
    ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0);
}

void private_mounts::mount_tmpfs(const std::string &name, const std::string &options) const
{
    make_folder(name);
    ASSERT_EQ(mount("cache-residency-test", (dir + "/" + name).c_str(), "tmpfs", 0,
                    ("mode=0755," + options).c_str()),
              0);
}

std::vector<std::string> private_mounts::command(const launcher &as,
                                                 const std::vector<std::string> &args) const
{
    std::vector<std::string> argv = as;
    argv.push_back(copy);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

program_result private_mounts::run_as(const launcher &as,
                                      const std::vector<std::string> &args) const
{
    const std::vector<std::string> argv = command(as, args);
    return run_program(argv.front(), argv, dir);
}

void private_mounts::expect_rows(const std::vector<row> &rows) const
{
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.as) + " " + testing::PrintToString(r.args));
        expect_result(run_as(r.as, r.args), r.out, r.err, r.status);
    }
}
