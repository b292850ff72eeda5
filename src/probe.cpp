#include "probe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

void exit_with_error(std::string_view label)
{
    const int error = errno;
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(label.size()), label.data(),
                 std::strerror(error));
    std::exit(-1);
}

std::int64_t page_count_of(std::int64_t file_size, std::int32_t page_size)
{
    return (file_size + page_size - 1) / page_size;
}

std::int64_t count_cached_pages(std::span<const unsigned char> residency)
{
    std::int64_t cached = 0;
    for (const unsigned char entry : residency)
        cached += entry & 1;
    return cached;
}

static bool has_effective_cap_fowner()
{
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) == -1)
        exit_with_error("capget");
    return (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// Since Linux 5.2, mincore keeps the page cache of a file secret from a
// process that neither owns the file (or holds CAP_FOWNER) nor may write
// to it, and marks every page resident instead.  Any page that reads not
// resident is therefore a real answer; only an all-resident answer needs
// this check.  A failed access check is a "may not write" answer.
static bool residency_is_hidden(int fd, const struct stat &status)
{
    if (geteuid() == status.st_uid)
        return false;
    if (faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return false;
    return !has_effective_cap_fowner();
}

probe_result probe_residency(const char *file_name)
{
    // An option given alone leaves no name; open would fail on it with
    // EFAULT, but passing it a null path is undefined.
    if (file_name == nullptr) {
        errno = EFAULT;
        exit_with_error("open");
    }
    // O_NONBLOCK keeps a FIFO from waiting for a writer, O_NOCTTY keeps a
    // terminal from becoming ours; a regular file is opened as ever.
    const int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd == -1)
        exit_with_error("open");

    struct stat status {};
    if (fstat(fd, &status) == -1)
        exit_with_error("fstat");
    if ((status.st_mode & S_IFMT) != S_IFREG)
        return {.outcome = probe_outcome::not_regular, .stats = {}};

    cache_stats stats;
    stats.file_size = status.st_size;
    stats.page_size = getpagesize();
    if (stats.file_size == 0)
        return {.outcome = probe_outcome::empty, .stats = stats};

    stats.page_count = page_count_of(stats.file_size, stats.page_size);
    const auto vector_size = static_cast<std::size_t>(stats.page_count);
    auto *residency = static_cast<unsigned char *>(std::calloc(vector_size, 1));
    if (residency == nullptr)
        exit_with_error("calloc");

    const auto length = static_cast<std::size_t>(stats.file_size);
    stats.mapping = mmap(nullptr, length, PROT_NONE, MAP_SHARED, fd, 0);
    if (stats.mapping == MAP_FAILED)
        exit_with_error("mmap");
    if (mincore(stats.mapping, length, residency) == -1)
        exit_with_error("mincore");

    stats.residency = {residency, vector_size};
    stats.cached_pages = count_cached_pages(stats.residency);
    if (stats.cached_pages == stats.page_count && residency_is_hidden(fd, status)) {
        errno = EPERM;
        exit_with_error("mincore");
    }
    return {.outcome = probe_outcome::regular, .stats = stats};
}

void release_mapping(const cache_stats &stats)
{
    munmap(stats.mapping, static_cast<std::size_t>(stats.file_size));
}
