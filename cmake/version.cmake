# The version, written once: the latest entry of packaging/debian/changelog. Debian's tools
# take the source package's and every .deb's version from that line and nothing else, and
# its trailer already gives the time stamped into the packages (source_date_epoch.cmake);
# CMake reads the same line for the RPM and ZIP packages, the Windows program's version
# resource, the manual page and the release tarball's name. The part before the last hyphen
# is the program's version; after it comes the Debian revision.
#
# velloran_changelog_version CHANGELOG OUT_UPSTREAM [OUT_FULL]
function(velloran_changelog_version changelog upstream_out)
  file(STRINGS "${changelog}" head LIMIT_COUNT 1)
  if(NOT head MATCHES "^velloran \\(([0-9]+\\.[0-9]+\\.[0-9]+)(-[0-9A-Za-z.+~]+)?\\) ")
    message(FATAL_ERROR "${changelog}: the first line, \"${head}\", names no version "
                        "\"velloran (MAJOR.MINOR.PATCH[-REVISION])\"")
  endif()
  set(${upstream_out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} ${CMAKE_MATCH_1}${CMAKE_MATCH_2} PARENT_SCOPE)
  endif()
endfunction()

# With -P (the packaging checks and packaging/release): prints the program's version, then
# the change log's whole version.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velloran_changelog_version("${SOURCE_DIR}/packaging/debian/changelog" upstream full)
  message("${upstream} ${full}")
endif()
