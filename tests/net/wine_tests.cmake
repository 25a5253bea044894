# The Windows builds under Wine, in namespaces, against the same peers and with the same
# expected output as the Linux build.
find_program(VELLORAN_WINE wine)
find_program(VELLORAN_WINESERVER wineserver)
# Debian keeps Wine's 64-bit loader out of PATH, and its `wine` starts the 32-bit loader
# first, even for a 64-bit program: a machine that runs no 32-bit code runs the 64-bit program
# only through the 64-bit loader itself.
find_program(VELLORAN_WINE64 wine64 PATHS /usr/lib/wine /usr/lib/wine64 /opt/wine-stable/bin)

# velloran_wine_tests(BITS EXE TARGET_HOST): every Wine end-to-end case against EXE, the 32-
# or 64-bit program whose built-in host is TARGET_HOST, as the tests wine<BITS>.*. Each set has
# a Wine prefix of its own, and each case namespaces of its own, so that both sets may run at
# once.
function(velloran_wine_tests bits exe target)
  set(name wine${bits})
  set(environment VELLORAN_WINE_EXE=${exe})
  set(loader ${VELLORAN_WINE})
  # The 64-bit loader by its own name, which then also starts Wine's further programs; the
  # 32-bit set runs as `wine` runs anything.
  if(bits EQUAL 64 AND VELLORAN_WINE64)
    set(loader ${VELLORAN_WINE64})
    list(APPEND environment VELLORAN_WINE_LOADER=${loader})
  endif()
  if(NOT loader OR NOT VELLORAN_WINESERVER)
    message(WARNING "Wine is not installed: the tests of ${exe} under Wine are left out")
    return()
  endif()
  # A machine may run no 32-bit code at all (its kernel built or booted without the 32-bit
  # emulation, or a hypervisor that has none): Wine's 32-bit loader starts there only under
  # the user-mode emulation that scripts/emulation registers. Where it does not start
  # either way, the cases are still listed, as not run, so that the gap shows in every report.
  execute_process(COMMAND ${loader} --version RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_VARIABLE why)
  set(runs TRUE)
  if(NOT status EQUAL 0)
    string(STRIP "${why}" why)
    message(WARNING "Wine's ${bits}-bit loader does not start on this machine (${why}): the "
                    "${name}.* tests of ${exe} are disabled (scripts/emulation sets up "
                    "the emulation of 32-bit code where the kernel runs none)")
    set(runs FALSE)
  endif()

  # A Wine prefix made once, in a namespace of its own, and copied by every run: making one
  # takes seconds, which would also count against the timing bounds of the runs.
  set(template ${CMAKE_CURRENT_BINARY_DIR}/${name}-template)
  set(wine_run ${PROJECT_SOURCE_DIR}/tests/net/wine_run.sh)
  list(APPEND environment VELLORAN_WINE_TEMPLATE=${template})
  add_test(NAME ${name}.prefix COMMAND ${PROJECT_SOURCE_DIR}/tests/net/in_netns.sh ${wine_run}
           --make-template ${template})
  add_test(NAME ${name}.prefix.remove COMMAND ${CMAKE_COMMAND} -E rm -rf ${template})
  set_tests_properties(${name}.prefix PROPERTIES FIXTURES_SETUP ${name}_prefix TIMEOUT 120)
  set_tests_properties(${name}.prefix.remove PROPERTIES FIXTURES_CLEANUP ${name}_prefix)

  # wine_run.sh stands for the program: it runs the .exe that the environment names. Not the
  # flood cases: Windows has no filter that keeps foreign datagrams out of a raw socket's queue
  # (bench/README.md, "Windows under Wine: the receive buffer"). Not the local host as target:
  # under load Wine's raw socket now and then loses an answer on the loopback, in both builds,
  # which real Windows is not known to do; the engine's part is tested on Linux and the fake.
  # Not the cases of what only the Linux layer does (PID namespaces, stops, closed descriptors,
  # arrival stamps).
  set(cases ${name}.startup)
  add_test(NAME ${name}.startup COMMAND ${PROJECT_SOURCE_DIR}/tests/net/wine_startup_test.sh
           ${wine_run} ${target})
  foreach(case answering silent scenarios lossy foreign-traffic two-runs big-foreign damaged)
    add_test(NAME ${name}.probe.${case} COMMAND ${PROJECT_SOURCE_DIR}/tests/net/probe_test.sh
             ${case} ${wine_run} $<TARGET_FILE:test_host> ${target})
    list(APPEND cases ${name}.probe.${case})
  endforeach()
  # The processor the program's thread keeps to, with Wine reporting versions before Vista.
  # Its two Wine runs start together, so it waits for the two cases with bounds on their run
  # time: Wine starting up in several prefixes at once takes seconds that count against them.
  add_test(NAME ${name}.counter-affinity
           COMMAND ${PROJECT_SOURCE_DIR}/tests/net/wine_affinity_test.sh ${wine_run} ${target})
  set_tests_properties(${name}.counter-affinity PROPERTIES
    DEPENDS "${name}.probe.answering;${name}.probe.silent")
  list(APPEND cases ${name}.counter-affinity)
  set_tests_properties(${cases} PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED ${name}_prefix)
  # Runs of a set side by side, and beside every other test: Wine starting up takes seconds
  # (under emulation, on a loaded machine, more), and no bound of a run counts them: each
  # starts from the program's own first line.
  set_tests_properties(${name}.prefix ${name}.prefix.remove ${cases} PROPERTIES
    LABELS wine ENVIRONMENT "${environment}")
  if(NOT runs)
    set_tests_properties(${name}.prefix ${name}.prefix.remove ${cases} PROPERTIES DISABLED TRUE)
  endif()
endfunction()
