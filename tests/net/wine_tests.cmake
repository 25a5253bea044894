# The Windows build under Wine, in namespaces, against the same peers and with the same expected
# output as the Linux build. Needs a 64-bit velloran.exe (the mingw-x86_64 preset builds one)
# named by VELLORAN_WINDOWS_EXE, and Wine.
set(VELLORAN_WINDOWS_EXE "" CACHE FILEPATH "A 64-bit Windows velloran.exe to test under Wine")
if(NOT VELLORAN_WINDOWS_EXE)
  return()
endif()
find_program(VELLORAN_WINE wine)
find_program(VELLORAN_WINESERVER wineserver)
if(NOT VELLORAN_WINE OR NOT VELLORAN_WINESERVER)
  message(WARNING "Wine is not installed: the tests of ${VELLORAN_WINDOWS_EXE} are left out")
  return()
endif()

# The name built into the Windows program, from its own build where there is one.
get_filename_component(windows_build ${VELLORAN_WINDOWS_EXE} DIRECTORY)
set(windows_target ${VELLORAN_TARGET_HOST})
if(EXISTS ${windows_build}/CMakeCache.txt)
  load_cache(${windows_build} READ_WITH_PREFIX windows_ VELLORAN_TARGET_HOST)
  set(windows_target ${windows_VELLORAN_TARGET_HOST})
endif()

# A Wine prefix made once, in a namespace of its own, and copied by every run: making one takes
# seconds, which would also count against the timing bounds of the runs.
set(wine_template ${CMAKE_CURRENT_BINARY_DIR}/wine-template)
set(wine_run ${CMAKE_CURRENT_SOURCE_DIR}/net/wine_run.sh)
add_test(NAME wine.prefix COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/net/in_netns.sh ${wine_run}
         --make-template ${wine_template})
add_test(NAME wine.prefix.remove COMMAND ${CMAKE_COMMAND} -E rm -rf ${wine_template})
set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine_prefix LABELS wine TIMEOUT 120)
set_tests_properties(wine.prefix.remove PROPERTIES FIXTURES_CLEANUP wine_prefix LABELS wine)

# wine_run.sh stands for the program: it runs the .exe that the environment names. Not the
# flood case: Windows has no filter that keeps foreign datagrams out of a raw socket's queue.
set(wine_tests wine.startup)
add_test(NAME wine.startup COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/net/wine_startup_test.sh
         ${wine_run} ${windows_target})
foreach(case answering silent scenarios lossy foreign-traffic two-runs)
  add_test(NAME wine.probe.${case} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/net/probe_test.sh ${case}
           ${wine_run} $<TARGET_FILE:test_host> ${windows_target})
  list(APPEND wine_tests wine.probe.${case})
endforeach()
set_tests_properties(${wine_tests} PROPERTIES
  LABELS wine TIMEOUT 120 FIXTURES_REQUIRED wine_prefix
  ENVIRONMENT "VELLORAN_WINE_EXE=${VELLORAN_WINDOWS_EXE};VELLORAN_WINE_TEMPLATE=${wine_template}")
