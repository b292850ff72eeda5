/*
 * What libstdc++'s headers, configured for glibc, expect of the C
 * library, for a build of the program against musl's C headers instead.
 * The program uses only the header-only part of the C++ library (no
 * streams, no exceptions), so names alone are enough:
 * - bits/os_defines.h asks __GLIBC_PREREQ which glibc it is on; musl
 *   offers nothing that it would then use;
 * - bits/c++locale.h names glibc's __locale_t, which musl calls locale_t.
 */
#define __GLIBC_PREREQ(major, minor) 0
typedef struct __locale_struct *__locale_t;
