# Debian's cross compilers for Linux on another processor (g++-TRIPLET), with that
# processor's C library under /usr/TRIPLET. VELLORAN_PROCESSOR (a preset's cache variable)
# names the processor: its row of scripts/processors gives the triplet and the Debian
# architecture. The tests run here under QEMU's user-mode emulation, named on their command
# line (qemu-PROCESSOR, with that C library as its prefix).
#
# CMake reads this file again for every small program it builds (try_compile), in a project
# of its own that sees only the variables of CMAKE_TRY_COMPILE_PLATFORM_VARIABLES.
include(${CMAKE_CURRENT_LIST_DIR}/../processors.cmake)
if(NOT VELLORAN_PROCESSOR)
  message(FATAL_ERROR "cmake/toolchains/linux-cross.cmake builds for the processor that "
    "VELLORAN_PROCESSOR names (a name of scripts/processors): use a linux-* preset")
endif()
velloran_processor_row(name "${VELLORAN_PROCESSOR}" velloran_cross)
if(NOT velloran_cross_FOUND OR velloran_cross_triplet STREQUAL "-")
  message(FATAL_ERROR "scripts/processors has no row for ${VELLORAN_PROCESSOR} with the "
    "triplet of a cross compiler")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${VELLORAN_PROCESSOR})
set(VELLORAN_CROSS_TRIPLET ${velloran_cross_triplet})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELLORAN_PROCESSOR)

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
# architecture (its row), with its other flags turned off: the build's own type
# and cmake/hardening.cmake give those. Asked once; the tests' small programs (try_compile)
# are handed the answer.
if(NOT DEFINED VELLORAN_ABI_FLAGS)
  set(processor_debian ${velloran_cross_debian})
  if(processor_debian STREQUAL "-")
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
