#include "probe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

void exit_with_error(std::string_view label)
{
    const int error = errno;
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(label.size()), label.data(),
                 std::strerror(error));
    std::exit(-1);
}

// Rounding up by adding a page first would overflow for a file within a
// page of the largest size.
std::int64_t page_count_of(std::int64_t file_size, std::int32_t page_size)
{
    return file_size / page_size + (file_size % page_size != 0);
}

std::int64_t count_cached_pages(std::span<const unsigned char> residency)
{
    std::int64_t cached = 0;
    for (const unsigned char entry : residency)
        cached += entry & 1;
    return cached;
}

// Opening a name for its path alone runs no open of what it names: a
// FIFO's writer waiting for a reader is not let go, a terminal is not
// made ours, a lease is not broken and nothing waits.  What is checked
// on that descriptor is then the file that is reported, whatever happens
// to the name meanwhile.
static int open_path(const char *file_name)
{
    const int fd = open(file_name, O_PATH | O_CLOEXEC);
    if (fd == -1)
        exit_with_error("open");
    return fd;
}

// The magic numbers of file systems are those of <linux/magic.h>, which
// not every C library's headers come with.
constexpr std::uint32_t procfs_magic = 0x9fa0;         // PROC_SUPER_MAGIC
constexpr std::uint32_t hugetlbfs_magic = 0x958458f6;  // HUGETLBFS_MAGIC

// Whether `fd` is on the kernel's procfs.  One that cannot say what it
// is (a FUSE file system whose daemon has gone answers ENOTCONN) is no
// more the kernel's than one that says it is something else.
static bool on_procfs(int fd)
{
    struct statfs file_system {};
    return fstatfs(fd, &file_system) == 0 &&
           static_cast<std::uint32_t>(file_system.f_type) == procfs_magic;
}

// Mapping a file marks it accessed, and tools that pick files by their
// access time would take every file looked at for one in use.  The kernel
// lets only the owner and a holder of CAP_FOWNER ask it not to.
static int open_without_touching(int folder, const char *path, int flags)
{
    const int fd = openat(folder, path, flags | O_NOATIME);
    if (fd != -1 || errno != EPERM)
        return fd;
    return openat(folder, path, flags);
}

// Whether `fd` is the file that `checked` describes; if so, `checked`
// becomes what the opened descriptor says of it.
static bool is_the_checked_file(int fd, struct stat &checked)
{
    struct stat opened {};
    if (fstat(fd, &opened) == -1)
        exit_with_error("fstat");
    if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
        return false;
    checked = opened;
    return true;
}

// The kernel's struct open_how and RESOLVE_NO_XDEV, of <linux/openat2.h>,
// which not every C library's headers come with.
struct openat2_how {
    std::uint64_t flags;
    std::uint64_t mode;
    std::uint64_t resolve;
};
constexpr std::uint64_t resolve_no_xdev = 0x01;

// This process's fd folder in the kernel's own /proc, or -1.  Whatever is
// mounted at /proc must be procfs; and anything mounted inside it, even
// another process's folder of a genuine procfs bound over ours, would be
// the folder of that other process, whose links lead where it likes: the
// way from /proc to our folder must cross no mount.  Where the kernel
// cannot promise that (openat2 came with Linux 5.6, and a seccomp filter
// may answer ENOSYS for it), /proc is taken to be missing.
static int open_own_fd_folder()
{
    const int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proc == -1)
        return -1;
    long folder = -1;
    if (on_procfs(proc)) {
        openat2_how how{
            .flags = O_PATH | O_DIRECTORY | O_CLOEXEC, .mode = 0, .resolve = resolve_no_xdev};
        // glibc 2.31 has no SYS_ name for it; the kernel's headers have
        // this one.
        folder = syscall(__NR_openat2, proc, "self/fd", &how, sizeof how);
    }
    // A seccomp filter that fakes success for the calls it does not allow
    // answers with a number that the kernel never opened, such as that of
    // standard input, whose links would lead anywhere.  It is not ours to
    // close either: it may be standard output.
    if (folder != -1 && (folder == proc || !on_procfs(static_cast<int>(folder))))
        folder = -1;
    close(proc);
    return static_cast<int>(folder);
}

// Opens for reading, through the kernel's own /proc, the file that
// `path_fd` refers to, or returns -1 where there is no such /proc.
// Reopened so, it is the same inode and cannot have become a FIFO, and a
// blocking open is safe: a file under a lease (a Samba oplock, an NFS
// delegation) is reported once its holder lets go, as any reader waits
// for it.  That the kernel opened the checked file is checked all the
// same, as it costs nothing: the look at the opened file is needed anyway.
static int reopen_through_proc(int path_fd, struct stat &checked)
{
    const int fd_folder = open_own_fd_folder();
    if (fd_folder == -1)
        return -1;
    // A descriptor has at most ten digits.
    char number[16];
    static_cast<void>(std::snprintf(number, sizeof number, "%d", path_fd));
    const int fd = open_without_touching(fd_folder, number, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        exit_with_error("open");
    close(fd_folder);
    if (!is_the_checked_file(fd, checked)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Only a regular file can have a lease, and the open that meets one
// answers EWOULDBLOCK once it has asked the holder to let go.  The open is
// tried again after short pauses, never waiting in it, so that a name
// swapped for a FIFO meanwhile is not waited on either.  The kernel
// breaks a lease itself after fs.lease-break-time (45 s by default), at
// the next open that meets it; one held through all 6,000 tries (a
// minute of pauses, and the opens' own time besides) ends the run with
// the open's EWOULDBLOCK.
static int open_by_name_without_waiting(const char *file_name)
{
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    constexpr timespec pause{.tv_sec = 0, .tv_nsec = 10'000'000};
    constexpr int tries = 6'000;
    for (int tried = 1;; ++tried) {
        const int fd = open_without_touching(AT_FDCWD, file_name, flags);
        if (fd != -1 || errno != EWOULDBLOCK || tried == tries)
            return fd;
        nanosleep(&pause, nullptr);
    }
}

// Without the kernel's /proc (a chroot, a sandbox) the name is opened
// again, so that the open neither waits nor takes a terminal should it
// now lead elsewhere, and what it opened must be what was checked.
static int reopen_by_name(const char *file_name, struct stat &checked)
{
    const int fd = open_by_name_without_waiting(file_name);
    if (fd == -1)
        exit_with_error("open");
    if (!is_the_checked_file(fd, checked)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens for reading the very file that `path_fd` refers to and `checked`
// describes, or returns -1 when the name no longer leads to it.
static int reopen_checked_file(int path_fd, const char *file_name, struct stat &checked)
{
    const int fd = reopen_through_proc(path_fd, checked);
    return fd != -1 ? fd : reopen_by_name(file_name, checked);
}

// On hugetlbfs mincore tells whether this process has the file's huge
// pages mapped, not whether the file holds them, and mapping one reserves
// a huge page until the file is deleted: no answer there can be true.
// Its block size is its huge page, where most file systems give a page or
// less, so only those few pay for the question.
static bool on_hugetlbfs(int fd, const struct stat &status, std::int32_t page_size)
{
    if (status.st_blksize <= page_size)
        return false;
    struct statfs file_system {};
    if (fstatfs(fd, &file_system) == -1)
        exit_with_error("fstatfs");
    return static_cast<std::uint32_t>(file_system.f_type) == hugetlbfs_magic;
}

// The kernel keeps the page cache of a file secret from a process that
// neither owns the file nor may write to it, and reports every page of
// such a mapping resident instead.  Who owns the file and who may write
// to it are the kernel's to judge (a user namespace, an overlay's lower
// layer and a read-only mount each change the answer), so the kernel is
// asked: about one page of the same file so far past its end that it
// cannot be resident.  Being at least 1 GiB past the end, on a 1 GiB
// boundary, no large folio of the file reaches it.  A process that may
// write to the file can still write there and truncate the file again
// while this one runs, and the page then reads resident: a true answer
// is refused then, but no false one given, and only a writer can cause
// it.  The whole file is mapped already, so its size is far below the
// largest offset and the sum cannot overflow.
static bool residency_is_hidden(int fd, const cache_stats &stats)
{
    constexpr std::int64_t gib = std::int64_t{1} << 30;
    const off_t offset = (stats.file_size / gib + (stats.file_size % gib != 0) + 1) * gib;
    const auto length = static_cast<std::size_t>(stats.page_size);
    void *const far_page = mmap(nullptr, length, PROT_NONE, MAP_SHARED, fd, offset);
    if (far_page == MAP_FAILED)
        exit_with_error("mmap");
    unsigned char entry = 0;
    if (mincore(far_page, length, &entry) == -1)
        exit_with_error("mincore");
    munmap(far_page, length);
    return (entry & 1) != 0;
}

probe_result probe_residency(const char *file_name)
{
    // An option given alone leaves no name; open would fail on it with
    // EFAULT, but passing it a null path is undefined.
    if (file_name == nullptr) {
        errno = EFAULT;
        exit_with_error("open");
    }
    // The path descriptor is closed once it has served, so that the
    // process holds what it always held: one descriptor of the file.
    const int path_fd = open_path(file_name);
    struct stat status {};
    if (fstat(path_fd, &status) == -1)
        exit_with_error("fstat");
    const int fd = S_ISREG(status.st_mode) ? reopen_checked_file(path_fd, file_name, status) : -1;
    close(path_fd);
    if (fd == -1)
        return {.outcome = probe_outcome::not_regular, .stats = {}};

    cache_stats stats;
    stats.file_size = status.st_size;
    stats.page_size = getpagesize();
    if (stats.file_size == 0)
        return {.outcome = probe_outcome::empty, .stats = stats};
    if (on_hugetlbfs(fd, status, stats.page_size)) {
        errno = EOPNOTSUPP;
        exit_with_error("mincore");
    }

    stats.page_count = page_count_of(stats.file_size, stats.page_size);
    // Where the address type is 32 bits wide, a vector or a mapping that
    // does not fit it cannot be had, and a length cut down to fit would
    // ask about only a part of the file.
    if (!std::in_range<std::size_t>(stats.page_count)) {
        errno = ENOMEM;
        exit_with_error("calloc");
    }
    const auto vector_size = static_cast<std::size_t>(stats.page_count);
    auto *residency = static_cast<unsigned char *>(std::calloc(vector_size, 1));
    if (residency == nullptr)
        exit_with_error("calloc");

    if (!std::in_range<std::size_t>(stats.file_size)) {
        errno = EOVERFLOW;
        exit_with_error("mmap");
    }
    const auto length = static_cast<std::size_t>(stats.file_size);
    stats.mapping = mmap(nullptr, length, PROT_NONE, MAP_SHARED, fd, 0);
    if (stats.mapping == MAP_FAILED)
        exit_with_error("mmap");
    if (mincore(stats.mapping, length, residency) == -1)
        exit_with_error("mincore");

    stats.residency = {residency, vector_size};
    stats.cached_pages = count_cached_pages(stats.residency);
    // A page that reads not resident is a real answer; only an answer of
    // all pages resident may be the kernel's cover.
    if (stats.cached_pages == stats.page_count && residency_is_hidden(fd, stats)) {
        errno = EPERM;
        exit_with_error("mincore");
    }
    return {.outcome = probe_outcome::regular, .stats = stats};
}

void release_mapping(const cache_stats &stats)
{
    munmap(stats.mapping, static_cast<std::size_t>(stats.file_size));
}
