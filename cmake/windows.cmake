# The Windows build: the oldest Windows the program is meant for is XP, so the system headers
# declare nothing newer; everything but the system's own libraries is linked in, and every
# build checks what the program imports.
target_compile_definitions(velloran_options INTERFACE
  _WIN32_WINNT=0x0501 WINVER=0x0501 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(velloran_options INTERFACE -static -static-libgcc -static-libstdc++)
target_link_libraries(velloran_platform PUBLIC ws2_32)

# XP is Windows 5.1; its 64-bit edition, 5.2. Each loads no program that asks for more.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VELLORAN_PE_FORMAT pei-i386)
  set(VELLORAN_PE_SUBSYSTEM 5.1)
else()
  set(VELLORAN_PE_FORMAT pei-x86-64)
  set(VELLORAN_PE_SUBSYSTEM 5.2)
endif()
add_custom_command(TARGET velloran POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:velloran> -DOBJDUMP=${CMAKE_OBJDUMP}
          -DFORMAT=${VELLORAN_PE_FORMAT} -DSUBSYSTEM=${VELLORAN_PE_SUBSYSTEM}
          -DALLOWED=KERNEL32.dll,msvcrt.dll,WS2_32.dll
          -P ${PROJECT_SOURCE_DIR}/cmake/check_imports.cmake
  VERBATIM)
