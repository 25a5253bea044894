# Debian's cross compilers for Linux on another processor (g++-TRIPLET), with that
# processor's C library under /usr/TRIPLET. The including file names the processor and the
# triplet. The tests run here under QEMU's user-mode emulation, named on their command line
# (qemu-PROCESSOR, with that C library as its prefix).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VELLORAN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELLORAN_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VELLORAN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# An emulator given on the command line (an empty one: started by their paths) stays.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VELLORAN_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
  if(NOT VELLORAN_QEMU)
    # Left to the check that the tests run here to say what is missing.
    set(VELLORAN_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLORAN_QEMU} -L /usr/${VELLORAN_CROSS_TRIPLET})
endif()

# The ABI of the C library's interfaces that the release's own packages for this processor
# use: on Debian 13, a 64-bit time_t and file offsets for 32-bit ARM, on Debian 12 the
# library's defaults. The release's dpkg-buildflags says which, for the processor's Debian
# architecture (scripts/processors), with its other flags turned off: the build's own type
# and cmake/hardening.cmake give those. Asked once; the tests' small programs (try_compile)
# are handed the answer.
if(NOT DEFINED VELLORAN_ABI_FLAGS)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../../scripts/processors processor_lines)
  set(processor_columns "")
  set(processor_header "")
  set(processor_debian "")
  foreach(line IN LISTS processor_lines)
    string(REGEX MATCHALL "[^ \t]+" words "${line}")
    if(words STREQUAL "")
      continue()
    endif()
    list(GET words 0 first)
    if(first MATCHES "^#")
      # The last comment line before the rows names the columns.
      string(REGEX REPLACE "^#+" "" line "${line}")
      string(REGEX MATCHALL "[^ \t]+" processor_header "${line}")
      continue()
    endif()
    if(processor_columns STREQUAL "")
      set(processor_columns ${processor_header})
    endif()
    if(first STREQUAL CMAKE_SYSTEM_PROCESSOR)
      list(FIND processor_columns debian column)
      if(column GREATER_EQUAL 0)
        list(GET words ${column} processor_debian)
      endif()
    endif()
  endforeach()
  if(processor_debian STREQUAL "" OR processor_debian STREQUAL "-")
    message(FATAL_ERROR "scripts/processors gives no Debian architecture for "
      "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  find_program(VELLORAN_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT VELLORAN_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (dpkg-dev) is needed to tell the C library's ABI of "
      "the ${processor_debian} packages; or configure with -DVELLORAN_ABI_FLAGS=...")
  endif()
  # Only the ABI area writes to CPPFLAGS once hardening (the fortified calls) and
  # reproducibility (-Wdate-time) are off; a caller's own additions to CPPFLAGS are left out.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${processor_debian}
            "DEB_BUILD_MAINT_OPTIONS=hardening=-all reproducible=-all"
            --unset=DEB_CPPFLAGS_SET --unset=DEB_CPPFLAGS_APPEND --unset=DEB_CPPFLAGS_PREPEND
            --unset=DEB_CPPFLAGS_STRIP --unset=DEB_CPPFLAGS_MAINT_SET
            --unset=DEB_CPPFLAGS_MAINT_APPEND --unset=DEB_CPPFLAGS_MAINT_PREPEND
            --unset=DEB_CPPFLAGS_MAINT_STRIP
            ${VELLORAN_DPKG_BUILDFLAGS} --get CPPFLAGS
    RESULT_VARIABLE abi_status OUTPUT_VARIABLE abi_flags ERROR_VARIABLE abi_errors
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT abi_status EQUAL 0 OR NOT abi_errors STREQUAL "")
    message(FATAL_ERROR "dpkg-buildflags --get CPPFLAGS for ${processor_debian} ended with "
      "${abi_status}: ${abi_errors}")
  endif()
  set(VELLORAN_ABI_FLAGS "${abi_flags}" CACHE STRING
      "The C library's ABI flags of the release's ${processor_debian} packages")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELLORAN_ABI_FLAGS)
set(CMAKE_C_FLAGS_INIT "${VELLORAN_ABI_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VELLORAN_ABI_FLAGS}")
