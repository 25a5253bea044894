# The built-in target, checked when the build is configured. The address conversion reads a
# dotted literal of one to four numbers, each decimal, hexadecimal after "0x", and octal when
# it starts with a zero: 198.51.100.010 is 198.51.100.8, and the program would probe that
# while its host line shows what was built in. Such a target is refused; every other text is
# taken as it stands, a literal as an address and anything else as a host name.
#
# Also a script: cmake -DVELLORAN_TARGET_HOST=... -P cmake/target_host.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(velloran_check_target_host host)
  string(REPLACE "." ";" parts "${host}")
  list(LENGTH parts count)
  if(count GREATER 4)
    return()
  endif()
  set(zero_led "")
  foreach(part IN LISTS parts)
    if(NOT part MATCHES "^(0[xX][0-9a-fA-F]*|[0-9]+)$")
      return()  # a host name
    endif()
    if(zero_led STREQUAL "" AND part MATCHES "^0[0-9]+$")
      set(zero_led "${part}")
    endif()
  endforeach()
  if(NOT zero_led STREQUAL "")
    message(FATAL_ERROR
      "VELLORAN_TARGET_HOST \"${host}\": the number \"${zero_led}\" starts with a zero, and "
      "the address conversion reads such a number as octal (010 is 8, 08 is refused), so the "
      "program would not probe the address that its host line shows. Write the numbers "
      "without leading zeros.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velloran_check_target_host("${VELLORAN_TARGET_HOST}")
endif()
