# Run twice by the install, with cache_residency_step set: "before" its
# other rules, to note the folders that it installs into and makes, and
# "after" them, to give those 0755 whatever the umask of the one who
# installs, as install -d and Debian's dh_fixperms make them.  Into a
# DESTDIR, a tree staged for a package (cpack stages so, and makes the
# prefix there first), every folder below DESTDIR counts as made, so that
# the package's folders are the same under any umask; elsewhere folders
# that were there are left as they are.
if(cache_residency_step STREQUAL "before")
  set(stage "$ENV{DESTDIR}")
  string(REGEX REPLACE "/+$" "" stage "${stage}")
  set(cache_residency_new_directories "")
  foreach(destination IN LISTS cache_residency_destinations)
    set(folder "${stage}${CMAKE_INSTALL_PREFIX}/${destination}")
    while(NOT folder STREQUAL stage AND NOT folder STREQUAL "/"
        AND (stage OR NOT EXISTS "${folder}"))
      list(APPEND cache_residency_new_directories "${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES cache_residency_new_directories)
else()
  foreach(folder IN LISTS cache_residency_new_directories)
    # file(CHMOD) needs CMake 3.19.
    execute_process(COMMAND chmod 0755 "${folder}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "chmod 0755 ${folder} failed")
    endif()
  endforeach()
endif()
