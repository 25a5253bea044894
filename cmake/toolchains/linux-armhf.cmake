# Debian's cross compiler for Linux on 32-bit ARM, hard float.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VELLORAN_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
