cmake_minimum_required(VERSION 3.25)
# Fails unless EXE is a PE file of FORMAT that Windows SUBSYSTEM (a version) loads and that
# imports from no library outside ALLOWED (a comma-separated list, compared without regard to
# case, as Windows does).
# Usage: cmake -DEXE=... -DOBJDUMP=... -DFORMAT=pei-i386 -DSUBSYSTEM=5.1 -DALLOWED=A.dll,B.dll
#        -P check_imports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${EXE}")
endif()
if(NOT dump MATCHES "file format ${FORMAT}\n")
  string(REGEX MATCH "file format [^\n]*" found "${dump}")
  message(FATAL_ERROR "${EXE}: want file format ${FORMAT}, got ${found}")
endif()

string(REGEX MATCH "MajorSubsystemVersion[ \t]+([0-9]+)" _ "${dump}")
set(major ${CMAKE_MATCH_1})
string(REGEX MATCH "MinorSubsystemVersion[ \t]+([0-9]+)" _ "${dump}")
set(minor ${CMAKE_MATCH_1})
if(major STREQUAL "" OR minor STREQUAL "" OR "${major}.${minor}" VERSION_GREATER SUBSYSTEM)
  message(FATAL_ERROR "${EXE}: wants Windows ${major}.${minor}; ${SUBSYSTEM} must load it")
endif()

string(TOLOWER "${ALLOWED}" allowed)
string(REPLACE "," ";" allowed "${allowed}")
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "${EXE}: no imports found")
endif()
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" library "${line}")
  string(STRIP "${library}" library)
  string(TOLOWER "${library}" lower)
  if(NOT lower IN_LIST allowed)
    message(FATAL_ERROR "${EXE} imports ${library}; only ${ALLOWED} are allowed")
  endif()
endforeach()
