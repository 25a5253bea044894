# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the files it has staged, before it packs them:
# every file and folder gets the one time of the build, SOURCE_DATE_EPOCH, which the
# project's CPack configuration sets. rpm only lowers a later time to it
# (%clamp_mtime_to_source_date_epoch), so a file that the build made before the last commit,
# in a build folder older than the commit, would keep its own time, and a rebuild elsewhere,
# with every file new, would not.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "package_times.cmake: SOURCE_DATE_EPOCH is not set")
endif()
# The staging folder, and nothing but it.
if(NOT CPACK_TEMPORARY_INSTALL_DIRECTORY MATCHES "/_CPack_Packages/" OR
   NOT IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  message(FATAL_ERROR "package_times.cmake: no staging folder of CPack's "
                      "(\"${CPACK_TEMPORARY_INSTALL_DIRECTORY}\")")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
if(staged)
  execute_process(COMMAND touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} ${staged}
                  RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "package_times.cmake: touch failed: ${why}")
  endif()
endif()
