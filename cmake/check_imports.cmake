# The import check, after every link of the Windows program: cmake/check_imports.py reads
# velloran.exe with pefile and fails the build unless it is a PE file of FORMAT that Windows
# SUBSYSTEM (a version) loads and whose every import is a function that the list IMPORTS
# allows from that library. Windows looks a library up without regard to case, a function by
# its exact name; a program that asks a library for a function the system's copy does not
# export is refused before it starts ("entry point not found"), so each line of the list is a
# promise about the oldest Windows.
#
# The list: one import a line, "LIBRARY FUNCTION" ("KERNEL32.dll Sleep"); "#" starts a comment.
# Imports by ordinal are refused: the list names functions only.
#
# Usage: velloran_check_imports(TARGET FORMAT pei-i386 SUBSYSTEM 5.1 IMPORTS list.txt)

# Debian's own interpreter first, with Debian's pefile: the python3 first on a developer's
# PATH may be a version manager's shim.
find_program(VELLORAN_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
set(VELLORAN_CHECK_IMPORTS ${CMAKE_CURRENT_LIST_DIR}/check_imports.py)
execute_process(COMMAND ${VELLORAN_PYTHON3} ${VELLORAN_CHECK_IMPORTS} --help
                OUTPUT_QUIET ERROR_VARIABLE check_error RESULT_VARIABLE check_status)
if(NOT check_status EQUAL 0)
  message(FATAL_ERROR "The Windows build checks what its program imports, and cannot:\n"
                      "${check_error}")
endif()

function(velloran_check_imports target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FORMAT;SUBSYSTEM;IMPORTS" "")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${VELLORAN_PYTHON3} ${VELLORAN_CHECK_IMPORTS} --format ${arg_FORMAT}
            --subsystem ${arg_SUBSYSTEM} --imports ${arg_IMPORTS} $<TARGET_FILE:${target}>
    VERBATIM)
  # A new import list, or a new check, changes what the check allows: link again, and check
  # again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_IMPORTS}
               ${VELLORAN_CHECK_IMPORTS} ${PROJECT_SOURCE_DIR}/tests/harness/pe.py)
endfunction()
