# The one time that a build writes into what it ships (the Windows program's header, the
# archives' and packages' file times and headers), so that a rebuild of the same source gives
# the same bytes from any folder at any time: SOURCE_DATE_EPOCH (as reproducible builds
# define it) when the environment gives one when configuring; else the time of the last
# commit; else, where there is no git (an unpacked source archive), the time of the change
# log's latest entry. Sets VELLORAN_SOURCE_DATE_EPOCH, and hands it to CPack, which runs as a
# process of its own and reads the variable from its environment.
#
# With -P (tests/packaging/test_source_date_epoch.py): cmake -DSOURCE_DIR=... -P source_date_epoch.cmake
# prints the time and where it came from, as configuring would take it.

# velloran_changelog_epoch CHANGELOG OUT: the time of the latest entry of a Debian change log,
# from its trailer line (" -- Name <address>  Tue, 15 Dec 2026 12:00:00 +0000"), in seconds
# since 1970 (UTC).
function(velloran_changelog_epoch changelog out)
  file(STRINGS "${changelog}" trailers REGEX "^ -- ")
  if(NOT trailers)
    message(FATAL_ERROR "${changelog}: no entry's trailer line (\" -- Name <address>  date\")")
  endif()
  list(GET trailers 0 trailer)
  set(date_pattern "^ -- .*>  [A-Z][a-z][a-z], +([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
  if(NOT trailer MATCHES "${date_pattern}")
    message(FATAL_ERROR "${changelog}: cannot read the date of \"${trailer}\"")
  endif()
  # Each field without leading zeros, which would read as octal.
  foreach(part RANGE 1 9)
    set(field${part} "${CMAKE_MATCH_${part}}")
  endforeach()
  foreach(part 1 3 4 5 6 8 9)
    string(REGEX REPLACE "^0+([0-9])" "\\1" field${part} "${field${part}}")
  endforeach()
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months "${field2}" month)
  if(month LESS 0)
    message(FATAL_ERROR "${changelog}: no month \"${field2}\" in \"${trailer}\"")
  endif()
  math(EXPR month "${month} + 1")
  # The zone's offset undone: a time east of UTC is that much later than UTC.
  if(field7 STREQUAL "+")
    set(undo -)
  else()
    set(undo +)
  endif()
  # Days since 1970-01-01 of a date in the proleptic Gregorian calendar, counted from a year
  # that starts in March, so that the leap day comes last.
  set(year ${field3})
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ((${month} + 9) % 12) + 2) / 5 + ${field1} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR epoch "${days} * 86400 + ${field4} * 3600 + ${field5} * 60 + ${field6} ${undo} (${field8} * 3600 + ${field9} * 60)")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

# velloran_source_date_epoch SOURCE_DIR OUT_EPOCH OUT_ORIGIN [OUT_WATCHED]: the time, where it
# came from, and the files of git whose change means another last commit.
function(velloran_source_date_epoch source epoch_out origin_out)
  set(watched)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a number of seconds")
    endif()
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    set(origin "SOURCE_DATE_EPOCH from the environment")
  else()
    find_program(VELLORAN_GIT git)
    set(epoch "")
    if(VELLORAN_GIT AND EXISTS "${source}/.git")
      execute_process(COMMAND "${VELLORAN_GIT}" -C "${source}" log -1 --format=%ct
                      OUTPUT_VARIABLE epoch ERROR_VARIABLE git_said RESULT_VARIABLE failed
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(failed OR NOT epoch MATCHES "^[0-9]+$")
        string(STRIP "${git_said}" git_said)
        message(WARNING "git could not give the last commit's time (${git_said}); the change "
                        "log's latest entry stamps the build instead")
        set(epoch "")
      else()
        execute_process(COMMAND "${VELLORAN_GIT}" -C "${source}" log -1 --format=%h
                        OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(origin "the last commit, ${commit}")
        # The files that change with every commit and checkout: configuring again then.
        execute_process(COMMAND "${VELLORAN_GIT}" -C "${source}" rev-parse --path-format=absolute
                                --git-path HEAD --git-path logs/HEAD
                        OUTPUT_VARIABLE git_files OUTPUT_STRIP_TRAILING_WHITESPACE)
        string(REPLACE "\n" ";" git_files "${git_files}")
        foreach(file IN LISTS git_files)
          if(EXISTS "${file}")
            list(APPEND watched "${file}")
          endif()
        endforeach()
      endif()
    endif()
    if(epoch STREQUAL "")
      velloran_changelog_epoch("${source}/packaging/debian/changelog" epoch)
      set(origin "the latest entry of packaging/debian/changelog")
      list(APPEND watched "${source}/packaging/debian/changelog")
    endif()
  endif()
  set(${epoch_out} ${epoch} PARENT_SCOPE)
  set(${origin_out} "${origin}" PARENT_SCOPE)
  if(ARGC GREATER 3)
    set(${ARGV3} "${watched}" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  velloran_source_date_epoch("${SOURCE_DIR}" epoch origin)
  message("${epoch} (${origin})")
  return()
endif()

velloran_source_date_epoch("${PROJECT_SOURCE_DIR}" VELLORAN_SOURCE_DATE_EPOCH origin watched)
message(STATUS "Time stamped into the packages: ${VELLORAN_SOURCE_DATE_EPOCH} (${origin})")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${watched})
# Rewritten only when the time changes: what is stamped with it depends on this file.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/source_date_epoch.txt
     CONTENT "${VELLORAN_SOURCE_DATE_EPOCH}\n")
# CPack reads this before it packs; a time that its own environment gives wins.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT [[
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} @VELLORAN_SOURCE_DATE_EPOCH@)
endif()
]] @ONLY)
