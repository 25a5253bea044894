# What both of Debian's mingw-w64 cross compilers share; the toolchain file of each machine
# sets CMAKE_SYSTEM_PROCESSOR and VELLORAN_MINGW_PREFIX, then includes this. The win32
# threading variant: the program is single-threaded, and this one needs no threading library
# of its own.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_CXX_COMPILER ${VELLORAN_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${VELLORAN_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${VELLORAN_MINGW_PREFIX}-objdump)

# Headers and libraries from the cross compiler's tree only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VELLORAN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
