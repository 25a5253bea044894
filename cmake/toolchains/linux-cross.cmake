# Debian's cross compilers for Linux on another processor (g++-TRIPLET), with that
# processor's C library under /usr/TRIPLET. The including file names the processor and the
# triplet. The programs, the tests among them, run here under QEMU's user-mode emulation,
# which scripts/emulation registers with the kernel: they are started by their paths, as on
# their own processor.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VELLORAN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELLORAN_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VELLORAN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
