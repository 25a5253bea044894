# The Windows build: the oldest Windows the program is meant for is XP, so the system headers
# declare nothing newer; everything but the system's own libraries is linked in, and every
# build checks what the program imports. The program carries a version resource and a
# manifest, and `cpack -G ZIP` packs it with its README.txt and licence.
target_compile_definitions(velloran_options INTERFACE
  _WIN32_WINNT=0x0501 WINVER=0x0501 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(velloran_options INTERFACE -static -static-libgcc -static-libstdc++)
# The program throws nothing: without exception tables its cleanups need no personality
# routine, and so none of the C++ library's exception support, whose newer builds import
# functions that XP lacks. The array allocations are the program's own for the same reason
# (platform/heap.cpp, which the program links on every platform).
target_compile_options(velloran_options INTERFACE -fno-exceptions)
target_link_libraries(velloran_platform PUBLIC ws2_32)
# The stack protector's guard and failure routine: an object of the program, not of a
# library, so that they are linked before the linker could look in libssp for them.
target_sources(velloran PRIVATE ${PROJECT_SOURCE_DIR}/platform/win32/stack_guard.cpp)
# A test program with the same guard and seeding, which writes the guard it started with
# (tests/hardening/test_windows.py runs it under Wine). Built with the program, never packed;
# its map says where the guard's built-in value lies in the file.
add_executable(stack_guard_seed ${PROJECT_SOURCE_DIR}/tests/windows/stack_guard_seed.cpp
               ${PROJECT_SOURCE_DIR}/platform/win32/stack_guard.cpp)
target_link_libraries(stack_guard_seed PRIVATE velloran_options)
target_link_options(stack_guard_seed PRIVATE
                    "LINKER:-Map=${PROJECT_BINARY_DIR}/stack_guard_seed.map")
set_property(TARGET stack_guard_seed APPEND PROPERTY ADDITIONAL_CLEAN_FILES
             ${PROJECT_BINARY_DIR}/stack_guard_seed.map)
# The program ships without symbols: the linker's map beside it says where everything went,
# for whoever reads the program (tests/harness/pe.py finds the guard's checks by it).
target_link_options(velloran PRIVATE "LINKER:-Map=${PROJECT_BINARY_DIR}/velloran.map")
set_property(TARGET velloran APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${PROJECT_BINARY_DIR}/velloran.map)
# The linker writes the link's time into the header (and the checksum over it) unless
# SOURCE_DATE_EPOCH gives one: it is given, the source's (cmake/source_date_epoch.cmake), and
# another time links the program again.
set_property(TARGET velloran PROPERTY CXX_LINKER_LAUNCHER
             ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VELLORAN_SOURCE_DATE_EPOCH})
set_property(TARGET velloran APPEND PROPERTY LINK_DEPENDS
             ${PROJECT_BINARY_DIR}/source_date_epoch.txt)

# XP is Windows 5.1; its 64-bit edition, 5.2. Each loads no program that asks for more. The
# file format, the oldest Windows, the import list and the Python that the import check runs
# on are kept in the cache, where the tests read them (tests/harness/pe.py).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VELLORAN_PE_FORMAT pei-i386)
  set(VELLORAN_PE_SUBSYSTEM 5.1)
  set(VELLORAN_IMPORTS ${PROJECT_SOURCE_DIR}/cmake/windows-imports-i686.txt)
  set(VELLORAN_WINDOWS_EDITION "32-bit Windows")
  set(CPACK_SYSTEM_NAME win32)
else()
  set(VELLORAN_PE_FORMAT pei-x86-64)
  set(VELLORAN_PE_SUBSYSTEM 5.2)
  set(VELLORAN_IMPORTS ${PROJECT_SOURCE_DIR}/cmake/windows-imports-x86_64.txt)
  set(VELLORAN_WINDOWS_EDITION "64-bit Windows")
  set(CPACK_SYSTEM_NAME win64)
endif()
foreach(fact IN ITEMS VELLORAN_PE_FORMAT VELLORAN_PE_SUBSYSTEM VELLORAN_IMPORTS)
  set(${fact} ${${fact}} CACHE INTERNAL "the Windows build's ${fact}, for the tests")
endforeach()
include(${PROJECT_SOURCE_DIR}/cmake/check_imports.cmake)
velloran_check_imports(velloran FORMAT ${VELLORAN_PE_FORMAT} SUBSYSTEM ${VELLORAN_PE_SUBSYSTEM}
                       IMPORTS ${VELLORAN_IMPORTS})

# The version resource and the manifest. Compiled with windres by a command of our own
# rather than as CMake's RC language, which would hand windres the compiler's warning flags.
set(windows_dir ${PROJECT_SOURCE_DIR}/packaging/windows)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE VELLORAN_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
set(VELLORAN_MANIFEST ${windows_dir}/velloran.manifest)
configure_file(${windows_dir}/velloran.rc.in ${PROJECT_BINARY_DIR}/velloran.rc @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/velloran_rc.o
  COMMAND ${CMAKE_RC_COMPILER} --output-format=coff --input=${PROJECT_BINARY_DIR}/velloran.rc
          --output=${PROJECT_BINARY_DIR}/velloran_rc.o
  DEPENDS ${PROJECT_BINARY_DIR}/velloran.rc ${VELLORAN_MANIFEST}
  VERBATIM)
set_source_files_properties(${PROJECT_BINARY_DIR}/velloran_rc.o PROPERTIES
  EXTERNAL_OBJECT TRUE GENERATED TRUE)
target_sources(velloran PRIVATE ${PROJECT_BINARY_DIR}/velloran_rc.o)

# The archive: the program, its README.txt and the licence, side by side in one folder. Both
# texts with CR LF line ends, which every Windows editor shows as lines (XP's Notepad shows
# nothing else as lines).
configure_file(${windows_dir}/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
               NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE @ONLY
               NEWLINE_STYLE CRLF)
install(TARGETS velloran RUNTIME DESTINATION .)
install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME velloran)
set(CPACK_PACKAGE_VENDOR "The Velloran developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "probes one Internet host with ICMP echo requests and times every answer")
set(CPACK_PACKAGE_FILE_NAME velloran-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
include(CPack)
