/*
 * The least a program can do to answer the same question: the same system
 * calls in the same order as cache-residency on a regular file, and the
 * same summary line.  The floor that the tool's start-up is measured
 * against.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    int fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd == -1 || fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return 255;
    long page_size = getpagesize();
    long pages = (st.st_size + page_size - 1) / page_size;
    unsigned char *vector = calloc((size_t)pages, 1);
    void *map = mmap(NULL, (size_t)st.st_size, PROT_NONE, MAP_SHARED, fd, 0);
    if (vector == NULL || map == MAP_FAILED || mincore(map, (size_t)st.st_size, vector) == -1)
        return 255;
    long cached = 0;
    for (long k = 0; k < pages; ++k)
        cached += vector[k] & 1;
    if (cached == pages && geteuid() != st.st_uid)
        return 255;
    printf("pages in cache: %ld/%ld (%.1f%%)  [filesize=%.1fK, pagesize=%ldK]\n", cached, pages,
           (double)cached * 100.0 / (double)pages, (double)st.st_size * 0.0009765625,
           page_size / 1024);
    munmap(map, (size_t)st.st_size);
    return fflush(stdout) != 0 || ferror(stdout) ? 255 : 0;
}
