/*
 * The least a program can do to answer the same question: the same system
 * calls in the same order as cache-residency on a regular file, and the
 * same summary line.  The floor that the tool's start-up is measured
 * against.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

/* Holds the file by a path-only descriptor, reopens it for reading through this process's fd
   folder in /proc, then maps it and counts the pages that mincore reports resident. A step that
   fails or a check that does not hold ends the run with 255, which time_runs takes for a failed
   command; a file that is not regular gives 1, and an empty one gives 0 with no summary.
   Descriptors and memory still held at a return go with the process. */
int main(int argc, char **argv)
{
    struct stat st;
    int path_fd = argc < 2 ? -1 : open(argv[1], O_PATH | O_CLOEXEC);
    if (path_fd == -1 || fcntl(path_fd, F_GETFD) != FD_CLOEXEC || fstat(path_fd, &st) == -1)
        return 255;
    if (!S_ISREG(st.st_mode))
        return 1;
    struct statfs fs;
    int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (proc == -1 || fstatfs(proc, &fs) == -1 || fs.f_type != 0x9fa0)
        return 255;
    struct open_how how = {.flags = O_PATH | O_DIRECTORY | O_CLOEXEC, .resolve = RESOLVE_NO_XDEV};
    int fd_folder = (int)syscall(SYS_openat2, proc, "self/fd", &how, sizeof how);
    /* proc is still open, so the kernel has to number the folder above it; this one comparison
       also catches the -1 of a failed call. */
    if (fd_folder <= proc || fcntl(fd_folder, F_GETFD) != FD_CLOEXEC ||
        fstatfs(fd_folder, &fs) == -1 || fs.f_type != 0x9fa0)
        return 255;
    close(proc);
    char number[16];
    snprintf(number, sizeof number, "%d", path_fd);
    /* The entry opened is named after path_fd's own number, so path_fd has to stay open until
       here. */
    int fd = openat(fd_folder, number, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NOATIME);
    if (fd == -1)
        return 255;
    close(fd_folder);
    struct stat opened;
    if (fstat(fd, &opened) == -1 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return 255;
    close(path_fd);
    long page_size = getpagesize();
    if (st.st_size == 0)
        return 0;
    if (st.st_blksize > page_size && (fstatfs(fd, &fs) == -1 || fs.f_type == 0x958458f6))
        return 255;
    /* With pages of 4096 bytes, a file of 10000 bytes has 2 whole pages and a remainder, so 3. */
    long pages = st.st_size / page_size + (st.st_size % page_size != 0);
    unsigned char *vector = calloc((size_t)pages, 1);
    void *map = mmap(NULL, (size_t)st.st_size, PROT_NONE, MAP_SHARED, fd, 0);
    if (vector == NULL || map == MAP_FAILED || mincore(map, (size_t)st.st_size, vector) == -1)
        return 255;
    /* The size once the kernel has answered. */
    struct stat answered;
    if (fstat(fd, &answered) == -1)
        return 255;
    long cached = 0;
    for (long k = 0; k < pages; ++k)
        cached += vector[k] & 1;
    if (cached == pages) {
        /* The page far past the end that tells a hidden answer. */
        off_t gib = (off_t)1 << 30;
        /* A file of 1.5 GiB gives (1 + 1 + 1) GiB = 3 GiB, one of exactly 1 GiB gives 2 GiB: at
           least 1 GiB past the end, and a multiple of the page size, as mmap requires. */
        off_t offset = (st.st_size / gib + (st.st_size % gib != 0) + 1) * gib;
        unsigned char far_entry;
        void *far_page = mmap(NULL, (size_t)page_size, PROT_NONE, MAP_SHARED, fd, offset);
        if (far_page == MAP_FAILED || mincore(far_page, (size_t)page_size, &far_entry) == -1)
            return 255;
        munmap(far_page, (size_t)page_size);
        if (far_entry & 1)
            return 255;
    }
    printf("pages in cache: %ld/%ld (%.1f%%)  [filesize=%.1fK, pagesize=%ldK]\n", cached, pages,
           (double)cached * 100.0 / (double)pages, (double)st.st_size * 0.0009765625,
           page_size / 1024);
    munmap(map, (size_t)st.st_size);
    return fflush(stdout) != 0 || ferror(stdout) || fclose(stdout) != 0 ? 255 : 0;
}
