# Builds the program against musl (Debian's musl-tools) rather than the
# system's glibc: g++ with musl's C headers, its start files and its
# static C library, and the header-only part of libstdc++.  A static
# program only, as musl-gcc.specs links no static PIE.
if(NOT CACHE_RESIDENCY_STATIC OR CACHE_RESIDENCY_SANITIZE)
  message(FATAL_ERROR "CACHE_RESIDENCY_LIBC=musl builds a static program only: "
    "-DCACHE_RESIDENCY_STATIC=ON, without the sanitizers")
endif()
# Debian keeps musl under the compiler's target triplet, with musl for gnu.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE target OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "-gnu[a-z]*$" "-musl" musl_target "${target}")
find_file(MUSL_GCC_SPECS musl-gcc.specs
  PATHS /usr/lib/${musl_target} /usr/lib/musl/lib /usr/local/musl/lib NO_DEFAULT_PATH)
if(NOT MUSL_GCC_SPECS)
  message(FATAL_ERROR "musl-gcc.specs was not found: install musl-tools")
endif()
# The specs put musl's headers in place of the system's, the C++
# library's among them: those come back, ahead of musl's.
set(cxx_headers ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
list(FILTER cxx_headers INCLUDE REGEX "/c\\+\\+/")
list(TRANSFORM cxx_headers PREPEND "SHELL:-isystem ")
set(program_compile_options -specs=${MUSL_GCC_SPECS} ${cxx_headers}
  "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/musl-cxx-shim.h")
set(program_link_options -specs=${MUSL_GCC_SPECS} -static)
