#include "probe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// Opening is not harmless for what is not a regular file: it lets a
// writer waiting on a FIFO go on (its data then lost), makes a terminal
// of /dev/ptmx, rewinds a tape.  So the name is looked at first, and only
// a regular file is opened.  A name that cannot be looked at is left to
// the open, which says why.
static bool known_not_regular(const char *file_name)
{
    struct stat status {};
    return stat(file_name, &status) == 0 && !S_ISREG(status.st_mode);
}

static int open_regular_file(const char *file_name)
{
    // Should the file have been swapped for a FIFO or a terminal since it
    // was looked at, these flags keep the open from waiting or from making
    // it ours.
    int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // The file is under a lease (a Samba oplock, an NFS delegation) that
    // its holder is being asked to give up; a non-blocking open is refused
    // until then, so wait for it as any reader does.
    if (fd == -1 && errno == EWOULDBLOCK)
        fd = open(file_name, O_RDONLY | O_NOCTTY);
    if (fd == -1)
        exit_with_error("open");
    return fd;
}

// The kernel keeps the page cache of a file secret from a process that
// neither owns the file nor may write to it, and reports every page of
// such a mapping resident instead.  Who owns the file and who may write
// to it are the kernel's to judge (a user namespace, an overlay's lower
// layer and a read-only mount each change the answer), so the kernel is
// asked: about one page of the same file so far past its end that it
// cannot be resident.  Being at least 1 GiB past the end, on a 1 GiB
// boundary, no large folio of the file and no growth during the run
// reaches it.  The whole file is mapped already, so its size is far
// below the largest offset and the sum cannot overflow.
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
    if (known_not_regular(file_name))
        return {.outcome = probe_outcome::not_regular, .stats = {}};
    const int fd = open_regular_file(file_name);

    struct stat status {};
    if (fstat(fd, &status) == -1)
        exit_with_error("fstat");
    if (!S_ISREG(status.st_mode))
        return {.outcome = probe_outcome::not_regular, .stats = {}};

    cache_stats stats;
    stats.file_size = status.st_size;
    stats.page_size = getpagesize();
    if (stats.file_size == 0)
        return {.outcome = probe_outcome::empty, .stats = stats};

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
