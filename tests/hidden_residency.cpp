// The kernel keeps the page cache of a file secret from a process that
// neither owns the file nor may write to it, and then says that every
// page is resident.  Who owns a file and who may write to it change with
// user namespaces, capabilities, overlays and read-only mounts; in each
// the program must give the real answer or refuse, never a false "fully
// cached".

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "private_mounts.hpp"
#include "tracing.hpp"

namespace {

std::string refused()
{
    return failure("mincore", EPERM);
}

const launcher as_root_of_a_user_namespace{"unshare", "--user", "--map-root-user", "--"};
const launcher as_nobody_in_a_user_namespace{
    "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "unshare", "--user", "--"};
const launcher as_root_without_cap_fowner{"setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner",
                                          "--"};
const launcher as_root_without_cap_fowner_or_cap_dac_override{
    "setpriv", "--inh-caps=-fowner,-dac_override", "--bounding-set=-fowner,-dac_override", "--"};

using hidden_residency = private_mounts;

// Why user 65534 may make no user namespace here: the kernel's answer,
// and what on this machine makes it say so, or "" if it may.
std::string why_no_user_namespace()
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(255);
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return "the child that tries it did not end normally";
    const int error = WEXITSTATUS(status);
    if (error == 0)
        return "";
    std::string cause =
        "unshare(CLONE_NEWUSER) as user 65534: " + std::string(std::strerror(error));
    // In a chroot the root is a folder of a mount that lies outside it,
    // so that no mount of this process's view is at "/".
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    bool root_is_a_mount = false;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        root_is_a_mount = root_is_a_mount || mount_point == "/";
    }
    if (!root_is_a_mount)
        return cause + ": this process runs in a chroot (no mount is at /), where the kernel "
                       "refuses user namespaces";
    for (const std::string setting :
         {"/proc/sys/user/max_user_namespaces", "/proc/sys/kernel/unprivileged_userns_clone",
          "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"}) {
        const std::string value = read_file(setting);
        if (value == (setting.find("apparmor") != std::string::npos ? "1\n" : "0\n"))
            return cause + ": " + setting + " is " + value.substr(0, 1);
    }
    return cause;
}

TEST_F(hidden_residency, only_the_owner_or_a_writer_gets_the_answer)
{
    make_owned_file("root-owned", 4, 0, 0644);
    make_owned_file("root-owned-half", 2, 0, 0644);
    make_owned_file("nobody-owned-0444", 4, 65534, 0444);
    make_owned_file("nobody-owned", 4, 65534, 0644);
    make_owned_file("anyone-writes", 4, 0, 0666);
    expect_rows({
        {as_root, {"root-owned-half"}, pages_summary(2, 4), "", 0},
        {as_nobody, {"root-owned"}, "", refused(), 255},
        {as_nobody, {"-q", "root-owned"}, "", refused(), 255},
        {as_nobody, {"-v", "root-owned-half"}, "", refused(), 255},
        {as_nobody, {"nobody-owned-0444"}, pages_summary(4, 4), "", 0},
        {as_nobody, {"anyone-writes"}, pages_summary(4, 4), "", 0},
        // CAP_DAC_OVERRIDE lets root write to any file, CAP_FOWNER makes
        // it the owner of any file.
        {as_root_without_cap_fowner, {"nobody-owned"}, pages_summary(4, 4), "", 0},
        {as_root_without_cap_fowner_or_cap_dac_override, {"nobody-owned"}, "", refused(), 255},
    });
}

// In a user namespace, a file whose owner is not mapped there belongs to
// nobody of it, and no capability held in the namespace reaches it.
TEST_F(hidden_residency, a_user_namespace_owns_only_the_files_of_its_mapped_users)
{
    const std::string refusal = why_no_user_namespace();
    if (!refusal.empty())
        GTEST_SKIP() << refusal;
    make_owned_file("root-owned", 4, 0, 0644);
    make_owned_file("root-owned-half", 2, 0, 0644);
    make_owned_file("user-owned", 4, 1000, 0644);
    make_owned_file("user-owned-half", 2, 1000, 0644);
    expect_rows({
        {as_root_of_a_user_namespace, {"root-owned"}, pages_summary(4, 4), "", 0},
        {as_root_of_a_user_namespace, {"user-owned"}, "", refused(), 255},
        {as_root_of_a_user_namespace, {"-q", "user-owned-half"}, "", refused(), 255},
        {as_nobody_in_a_user_namespace, {"root-owned"}, "", refused(), 255},
        {as_nobody_in_a_user_namespace, {"root-owned-half"}, "", refused(), 255},
    });
}

// Where the kernel hides the answer, the page far past the end reads
// resident: a query of it answered without being made (as a seccomp
// filter may answer a call) must not pass for the kernel's word that the
// answer is real.
TEST_F(hidden_residency, an_unmade_query_of_the_far_page_is_no_answer)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_owned_file("root-owned-half", 2, 0, 0644);
    launcher faking = as_nobody;
    const std::vector<std::string> traced =
        strace_command({"-o", "/dev/null", "-e", "inject=mincore:retval=0:when=2"});
    faking.insert(faking.end(), traced.begin(), traced.end());
    expect_rows({
        {faking, {"root-owned-half"}, "", failure("mincore", ENOSYS), 255},
        {faking, {"-q", "root-owned-half"}, "", failure("mincore", ENOSYS), 255},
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
        {as_nobody, {"merged/anyone-writes"}, "", refused(), 255},
        {as_nobody, {"merged/anyone-writes-half"}, "", refused(), 255},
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
    // Written anew, the file asks for a huge page again.
    const auto bytes_held = [&] {
        make_owned_file("huge/root-owned", 4, 0, 0644);
        struct stat status {};
        EXPECT_EQ(stat((dir + "/huge/root-owned").c_str(), &status), 0);
        return status.st_blocks * 512;
    };
    if (bytes_held() < huge_page_size()) {
        // On a busy machine, free pages may lie in no piece of a huge page.
        const std::string compacted = compact_memory();
        const off_t held = bytes_held();
        if (held < huge_page_size())
            GTEST_SKIP() << "tmpfs gave the file no huge page (" << held
                         << " bytes held, huge pages of " << huge_page_size() << "), " << compacted;
    }
    expect_rows({{as_root,
                  {"-v", "huge/root-owned"},
                  pages_summary(4, 4) + "\ncache map:\n     0: |x|x|x|x|\n",
                  "",
                  0}});
}

// A writer can put a page far past the end while the program runs, and
// the page where it asks whether it may know then reads resident: it
// refuses with its own error, its owner too, whom no earlier refusal of a
// call has left EPERM.
TEST_F(cache_residency, a_page_written_far_past_the_end_meanwhile_makes_the_refusal)
{
    if (!strace_works(dir))
        GTEST_SKIP() << "strace is missing or cannot trace here";
    make_resident_file("data", 2);
    const std::string path = dir + "/data";
    const std::vector<std::string> argv =
        strace_command({"-o", "trace", "-P", path, "-e",
                        "inject=/^mmap2?$:delay_exit=300000:when=1", binary, path});
    const started_program started = start_program(argv.front(), argv, dir);
    const bool was_held = wait_until_held(dir, call_of("mmap|mmap2"));
    if (was_held) {
        const int fd = open(path.c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, "x", 1, off_t{2} << 30), 1) << std::strerror(errno);
        close(fd);
    }
    const program_result result = finish_program(started);
    EXPECT_TRUE(was_held) << "the program was never held after its mapping of the file";
    expect_result(result, "", refused(), 255);
}

TEST_F(hidden_residency, a_fifo_that_may_not_be_opened_is_still_not_a_regular_file)
{
    ASSERT_EQ(mkfifo((dir + "/private-fifo").c_str(), 0600), 0);
    expect_rows(
        {{as_nobody, {"private-fifo"}, "", "private-fifo: S_ISREG: not a regular file", 1}});
}

}  // namespace
