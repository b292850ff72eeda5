/*
 * A bare answer: open, fstat, map and one mincore, and the summary line;
 * none of the checks that keep the tool from touching what it looks at,
 * nor the question whether the kernel hides the answer.  What those cost
 * is the tool's time over this one's.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct stat st;
    int fd = argc < 2 ? -1 : open(argv[1], O_RDONLY);
    if (fd == -1 || fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return 255;
    long page_size = getpagesize();
    long pages = st.st_size / page_size + (st.st_size % page_size != 0);
    unsigned char *vector = calloc((size_t)pages, 1);
    void *map = mmap(NULL, (size_t)st.st_size, PROT_NONE, MAP_SHARED, fd, 0);
    if (vector == NULL || map == MAP_FAILED || mincore(map, (size_t)st.st_size, vector) == -1)
        return 255;
    long cached = 0;
    for (long k = 0; k < pages; ++k)
        cached += vector[k] & 1;
    printf("pages in cache: %ld/%ld (%.1f%%)  [filesize=%.1fK, pagesize=%ldK]\n", cached, pages,
           (double)cached * 100.0 / (double)pages, (double)st.st_size * 0.0009765625,
           page_size / 1024);
    return fflush(stdout) != 0 ? 255 : 0;
}
