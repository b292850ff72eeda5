# Sets source_date_epoch, the one date of the manual and the package, from
# the source alone, so that two builds of it are the same to the byte:
# SOURCE_DATE_EPOCH where it is set; else the last commit's date, where
# this folder is the top of a git work tree of its own; else, as in a
# release's tarball, the date of the latest entry of doc/changelog.  Never
# the build's clock, nor the commit of a repository that this folder only
# lies in.
function(changelog_epoch changelog result)
  file(STRINGS "${changelog}" signatures REGEX "^ -- ")
  list(GET signatures 0 latest)
  set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT latest MATCHES
      "  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "${changelog}: the latest entry has no date: ${latest}")
  endif()
  set(day ${CMAKE_MATCH_1})
  list(FIND month_names ${CMAKE_MATCH_2} month)
  math(EXPR month "${month} + 1")
  set(year ${CMAKE_MATCH_3})
  math(EXPR seconds "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  math(EXPR offset "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
  # Days since 1970-01-01 of a date of the Gregorian calendar, counted
  # in years that begin in March so that a leap day ends its year.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR days "${year} * 365 + ${year} / 4 - ${year} / 100 + ${year} / 400
    + (153 * ${month} + 2) / 5 + ${day} - 1 - 719468")
  math(EXPR epoch "${days} * 86400 + ${seconds} - ${offset}")
  set(${result} ${epoch} PARENT_SCOPE)
endfunction()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source_date_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  unset(source_date_epoch)
  execute_process(COMMAND git rev-parse --show-toplevel
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE work_tree OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_status ERROR_QUIET)
  if(git_status EQUAL 0)
    file(REAL_PATH "${work_tree}" work_tree)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_dir)
    if(work_tree STREQUAL source_dir)
      execute_process(COMMAND git log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT source_date_epoch MATCHES "^[0-9]+$")
    changelog_epoch(${PROJECT_SOURCE_DIR}/doc/changelog source_date_epoch)
  endif()
endif()
# string(TIMESTAMP) and cpack read it from the environment.
set(ENV{SOURCE_DATE_EPOCH} ${source_date_epoch})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog)
