cmake_minimum_required(VERSION 3.25)
# Fails unless EXE is a PE file of FORMAT that Windows SUBSYSTEM (a version) loads and whose
# every import is a function that the list IMPORTS allows from that library. Windows looks a
# library up without regard to case, a function by its exact name; a program that asks a
# library for a function the system's copy does not export is refused before it starts
# ("entry point not found"), so each line of the list is a promise about the oldest Windows.
#
# The list: one import a line, "LIBRARY FUNCTION" ("KERNEL32.dll Sleep"); "#" starts a comment.
# Imports by ordinal are refused: the list names functions only.
#
# Usage: cmake -DEXE=... -DOBJDUMP=... -DFORMAT=pei-i386 -DSUBSYSTEM=5.1 -DIMPORTS=list.txt
#        -P check_imports.cmake
#   With -DDUMP=FILE the check reads the output of `objdump -p` from FILE rather than running
#   OBJDUMP on EXE (EXE then only names the program in the messages).
if(DEFINED DUMP)
  file(READ "${DUMP}" dump)
else()
  execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${EXE}")
  endif()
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

# The allowed imports, as "library function" with the library in lower case.
file(STRINGS "${IMPORTS}" lines)
set(allowed)
set(libraries)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([^ \t]+)[ \t]+([A-Za-z_][A-Za-z0-9_@]*)$")
    message(FATAL_ERROR "${IMPORTS}: cannot read the line \"${line}\"")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" library)
  list(APPEND allowed "${library} ${CMAKE_MATCH_2}")
  list(APPEND libraries "${library}")
endforeach()

# objdump lists each library's imports under its "DLL Name:" line, one a line: a tab, the
# entry's address, a tab, the hint, the name ("<none>" for an import by ordinal).
# Only the import section, whose lines all start with blanks: nothing after it is read.
string(REGEX MATCH "The Import Tables[^\n]*\n(([ \t][^\n]*)?\n)*" section "${dump}")
string(REPLACE ";" "\\;" section "${section}")
string(REPLACE "\n" ";" dump_lines "${section}")
set(library "")
set(count 0)
set(refused)
foreach(line IN LISTS dump_lines)
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" library)
    string(TOLOWER "${library}" lower)
    if(NOT lower IN_LIST libraries)
      list(APPEND refused "${library} (the list names no function of it)")
    endif()
  elseif(library STREQUAL "")
    continue()
  elseif(line MATCHES "^\t[0-9a-fA-F]+\t +([0-9]+) +([^ \t]+)")
    math(EXPR count "${count} + 1")
    set(function ${CMAKE_MATCH_2})
    if(function STREQUAL "<none>")
      list(APPEND refused "ordinal ${CMAKE_MATCH_1} of ${library} (imports by ordinal are refused)")
    elseif(NOT "${lower} ${function}" IN_LIST allowed)
      list(APPEND refused "${function} from ${library}")
    endif()
  elseif(NOT line MATCHES "^\t(vma:|$)|^[ \t]*$")
    # The table's own row for the next library, or its closing row of zeros.
    set(library "")
  endif()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "${EXE}: no imports found")
endif()
if(refused)
  list(JOIN refused "\n  " refused)
  message(FATAL_ERROR "${EXE} imports what ${IMPORTS} does not allow:\n  ${refused}\n"
                      "Each import must exist in the system libraries of the oldest Windows the "
                      "program is for; add a line to the list only after checking that.")
endif()
