#include "probe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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

// A sandbox may answer a call without making it (a seccomp filter that
// returns success for the calls it does not know): what comes back then
// is no answer, and the run ends as for a call the system does not have.
[[noreturn]] static void exit_unanswered(std::string_view label)
{
    errno = ENOSYS;
    exit_with_error(label);
}

// Every descriptor that this program opens is closed on exec, and none
// that it inherited is, having outlived the exec that started it.  A call
// answered without being made hands back the number of one inherited,
// such as standard input's, of one not open at all, or of one that the
// program holds already: none of them is the file asked for, nor the
// program's to use or close, so the run ends there.
static int new_descriptor(int fd, std::initializer_list<int> held)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC) == 0 || std::ranges::find(held, fd) != held.end())
        exit_unanswered("open");
    return fd;
}

// Opening a name for its path alone runs no open of what it names: a
// FIFO's writer waiting for a reader is not let go, a terminal is not
// made ours, a lease is not broken and nothing waits.  What is checked
// on that descriptor is then the file that is reported, whatever happens
// to the name meanwhile.
//
// Every open is openat, not open: musl's open sets the close-on-exec flag
// again itself, on whatever number it is handed back.
static int open_path(const char *file_name)
{
    const int fd = openat(AT_FDCWD, file_name, O_PATH | O_CLOEXEC);
    if (fd == -1)
        exit_with_error("open");
    return new_descriptor(fd, {});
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

// The record that statx fills, as the kernel lays it out; musl before
// 1.2.5 declares none.
struct statx_time {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    std::int32_t reserved;
};
struct statx_record {
    std::uint32_t mask;
    std::uint32_t block_size;
    std::uint64_t attributes;
    std::uint32_t links;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint16_t mode;
    std::uint16_t spare;
    std::uint64_t inode;
    std::uint64_t size;
    std::uint64_t blocks;
    std::uint64_t attributes_mask;
    statx_time times[4];
    std::uint32_t rdev_major;
    std::uint32_t rdev_minor;
    std::uint32_t dev_major;
    std::uint32_t dev_minor;
    std::uint64_t reserved[14];
};
static_assert(sizeof(statx_record) == 256);
constexpr unsigned statx_type = 0x1;
constexpr unsigned statx_inode = 0x100;
constexpr unsigned statx_size = 0x200;

// Where a sandbox refuses statx, as filters written before it came do,
// with ENOSYS or with EPERM.  The kernel checks a look with fstat as it
// checks one with statx, so that a refusal of its own comes back from
// fstat too.
static struct stat look_through_fstat(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) == -1)
        exit_with_error("fstat");
    if ((status.st_mode & S_IFMT) == 0)
        exit_unanswered("fstat");
    return status;
}

// What the kernel says of the file `fd` refers to: its type, device,
// inode, size and size of block.  Every file has a type, which a record
// left as it was by a call answered without being made lacks.  statx
// writes into this record; the C library's fstat may not (a 32-bit glibc
// and musl read the status into a record of their own), and a call
// answered without being made then hands back whatever that record held.
static struct stat look_at(int fd)
{
    statx_record record{};
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, statx_type | statx_inode | statx_size, &record) ==
        -1) {
        if (errno == ENOSYS || errno == EPERM)
            return look_through_fstat(fd);
        exit_with_error("fstat");
    }
    if ((record.mode & S_IFMT) == 0)
        exit_unanswered("fstat");
    struct stat status {};
    status.st_mode = record.mode;
    status.st_dev = makedev(record.dev_major, record.dev_minor);
    status.st_ino = record.inode;
    status.st_size = static_cast<off_t>(record.size);
    status.st_blksize = static_cast<blksize_t>(record.block_size);
    return status;
}

static bool is_same_file(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether `fd` is the file that `checked` describes; if so, `checked`
// becomes what the opened descriptor says of it.
static bool is_the_checked_file(int fd, struct stat &checked)
{
    const struct stat opened = look_at(fd);
    if (!is_same_file(opened, checked))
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

// This process's fd folder, found from `proc` without crossing a mount,
// or -1 where the kernel will not.
static int open_fd_folder_below(int proc, int path_fd)
{
    openat2_how how{
        .flags = O_PATH | O_DIRECTORY | O_CLOEXEC, .mode = 0, .resolve = resolve_no_xdev};
    // glibc 2.31 has no SYS_ name for it; the kernel's headers have this
    // one.
    const long folder = syscall(__NR_openat2, proc, "self/fd", &how, sizeof how);
    if (folder == -1)
        return -1;
    if (!std::in_range<int>(folder))
        exit_unanswered("open");
    return new_descriptor(static_cast<int>(folder), {path_fd, proc});
}

// This process's fd folder in the kernel's own /proc, or -1.  Whatever is
// mounted at /proc must be procfs; and anything mounted inside it, even
// another process's folder of a genuine procfs bound over ours, would be
// the folder of that other process, whose links lead where it likes: the
// way from /proc to our folder must cross no mount.  Where the kernel
// cannot promise that (openat2 came with Linux 5.6, and a seccomp filter
// may answer ENOSYS for it), /proc is taken to be missing.
static int open_own_fd_folder(int path_fd)
{
    const int proc = openat(AT_FDCWD, "/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proc == -1)
        return -1;
    new_descriptor(proc, {path_fd});
    const int folder = on_procfs(proc) ? open_fd_folder_below(proc, path_fd) : -1;
    close(proc);
    if (folder != -1 && !on_procfs(folder)) {
        close(folder);
        return -1;
    }
    return folder;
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
    const int fd_folder = open_own_fd_folder(path_fd);
    if (fd_folder == -1)
        return -1;
    // A descriptor has at most ten digits.
    char number[16];
    static_cast<void>(std::snprintf(number, sizeof number, "%d", path_fd));
    const int fd = open_without_touching(fd_folder, number, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        exit_with_error("open");
    new_descriptor(fd, {path_fd, fd_folder});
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
static int reopen_by_name(int path_fd, const char *file_name, struct stat &checked)
{
    const int fd = open_by_name_without_waiting(file_name);
    if (fd == -1)
        exit_with_error("open");
    new_descriptor(fd, {path_fd});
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
    return fd != -1 ? fd : reopen_by_name(path_fd, file_name, checked);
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
    // Every file system has a size of block; a call answered without being
    // made leaves none.
    if (file_system.f_bsize == 0)
        exit_unanswered("fstatfs");
    return static_cast<std::uint32_t>(file_system.f_type) == hugetlbfs_magic;
}

// The whole of a mapping serves only as the address range that mincore
// asks about.  No mapping made without an address hint is at 0, where a
// call answered without being made puts it.
static void *map_without_access(std::size_t length, int fd, off_t offset)
{
    void *const mapping = mmap(nullptr, length, PROT_NONE, MAP_SHARED, fd, offset);
    if (mapping == MAP_FAILED)
        exit_with_error("mmap");
    if (mapping == nullptr)
        exit_unanswered("mmap");
    return mapping;
}

// Where the kernel answers, it writes every entry of `vector`, 0 or 1: a
// value it never writes, left in the last, is no answer.  The last entry
// is reached by pointer: back() would check that there is one through a
// call into the C++ runtime under _GLIBCXX_ASSERTIONS.
static void query_residency(void *start, std::size_t length, std::span<unsigned char> vector)
{
    constexpr unsigned char never_written = 0xfe;
    unsigned char &last = vector.data()[vector.size() - 1];
    last = never_written;
    if (mincore(start, length, vector.data()) == -1)
        exit_with_error("mincore");
    if (last == never_written)
        exit_unanswered("mincore");
}

// The kernel offers no look at a file's size and its pages at one
// instant, only a look at the size before the query and one after it.  A
// file cut short in between (a log rotated by copying and truncating it)
// may have been written again by then, so that the pages that the query
// found were never those of a file of either size: the query is made
// again, at the size that the file now has, as a rotation is rare and
// brief.  A file that grew or kept its size is reported at the size first
// read, the pages past it not asked about.
static void query_until_not_cut_short(int fd, const struct stat &checked, cache_stats &stats,
                                      unsigned char *residency)
{
    constexpr int queries = 3;
    for (int asked = 1;; ++asked) {
        const auto length = static_cast<std::size_t>(stats.file_size);
        stats.mapping = map_without_access(length, fd, 0);
        query_residency(stats.mapping, length,
                        {residency, static_cast<std::size_t>(stats.page_count)});
        const struct stat answered = look_at(fd);
        if (!is_same_file(answered, checked))
            exit_unanswered("fstat");
        if (answered.st_size >= stats.file_size)
            return;
        munmap(stats.mapping, length);
        stats.mapping = nullptr;
        stats.file_size = answered.st_size;
        stats.page_count = page_count_of(stats.file_size, stats.page_size);
        if (stats.file_size == 0)
            return;
        if (asked == queries) {
            errno = EAGAIN;
            exit_with_error("mincore");
        }
    }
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
    void *const far_page = map_without_access(length, fd, offset);
    unsigned char entry = 0;
    query_residency(far_page, length, {&entry, 1});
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
    struct stat status = look_at(path_fd);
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

    // Where the address type is 32 bits wide, a mapping of a file that
    // does not fit it cannot be had, and a length cut down to fit would
    // ask about only a part of the file.  Its vector, a byte a page, would
    // fit, so that is found out before any is allocated.
    if (!std::in_range<std::size_t>(stats.file_size)) {
        errno = EOVERFLOW;
        exit_with_error("mmap");
    }
    stats.page_count = page_count_of(stats.file_size, stats.page_size);
    const auto vector_size = static_cast<std::size_t>(stats.page_count);
    auto *residency = static_cast<unsigned char *>(std::calloc(vector_size, 1));
    if (residency == nullptr)
        exit_with_error("calloc");

    // A query made again is of a smaller file, whose vector fits in this.
    query_until_not_cut_short(fd, status, stats, residency);
    if (stats.file_size == 0)
        return {.outcome = probe_outcome::empty, .stats = stats};
    stats.residency = {residency, static_cast<std::size_t>(stats.page_count)};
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
