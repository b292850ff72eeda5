# Run by cpack on the staged files before it packs them: the directories
# were made under the umask of the one who builds, and the package gets
# 0755 whatever that was, as Debian's dh_fixperms makes them.  The files
# have their modes from the install rules already.
file(GLOB_RECURSE directories LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER directories EXCLUDE REGEX "^$")
foreach(entry IN LISTS directories)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
