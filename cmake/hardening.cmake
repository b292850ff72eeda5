# The hardening that distributions build with, for what the build's own
# flags (a packager's CXXFLAGS and LDFLAGS, or the build type's) leave
# out: a packager's choice, such as a higher fortification level, stands.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
set(chosen_compile_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
set(chosen_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${build_type}}")

if(NOT chosen_compile_flags MATCHES "-f(no-)?stack-protector")
  add_compile_options(-fstack-protector-strong)
endif()

# Fortified functions would hide the faults that AddressSanitizer is
# there to find.  Some compilers (Ubuntu's) fortify of themselves, and a
# second definition would be one of another level.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-O2")
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("
#ifndef _FORTIFY_SOURCE
#error not fortified
#endif
int main() { return 0; }" CACHE_RESIDENCY_COMPILER_FORTIFIES)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
if(chosen_compile_flags MATCHES "_FORTIFY_SOURCE")
  message(STATUS "Fortified functions: as the build's flags choose")
elseif(CACHE_RESIDENCY_SANITIZE)
  message(STATUS "Fortified functions: none, for the sanitizers")
elseif(CACHE_RESIDENCY_COMPILER_FORTIFIES)
  message(STATUS "Fortified functions: as the compiler chooses by itself")
else()
  message(STATUS "Fortified functions: _FORTIFY_SOURCE=2 added, as the compiler does not fortify by itself")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()

if(NOT chosen_link_flags MATCHES "relro")
  add_link_options(-Wl,-z,relro)
endif()
if(NOT chosen_link_flags MATCHES "-z,now|-znow")
  add_link_options(-Wl,-z,now)
endif()
