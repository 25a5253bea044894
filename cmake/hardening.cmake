# Hardening of every program the build makes, as the system's own tools are built: at least
# what Debian's dpkg-buildflags gives with hardening=+all, and what each processor offers on
# top. tests/hardening/ reads each shipped program back for it.
#
# The options go to velloran_options, which everything of ours links.
add_library(velloran_hardening INTERFACE)

if(WIN32)
  # A stack protector, with a guard of the program's own (platform/win32/stack_guard.cpp):
  # libssp's would import from ADVAPI32. Terminal Server runs the program as it is, without
  # the compatibility shims of programs that say nothing; the program ships without symbols
  # or the C runtime's debugging information.
  target_compile_options(velloran_hardening INTERFACE -fstack-protector-strong)
  target_link_options(velloran_hardening INTERFACE -Wl,--tsaware -s)
  return()
endif()

# An option of ours goes in only where the compiler takes it for this build's processor. GCC
# only warns of some it cannot give there, and goes on without them (the stack protector on
# Alpha and HP PA-RISC, stack clash protection where the stack grows upward): a check asks for
# a small program with and without the option, and an option that makes the compiler say
# anything more than it says without it is refused. Without -Werror, so that a warning of the
# distribution's own flags is not taken for the option's. The distribution's flags
# (CMAKE_CXX_FLAGS, from dpkg-buildflags' CXXFLAGS and LDFLAGS) are taken as given: where they
# already name the option, or another form of it (FAMILY, a regular expression), ours is not
# added, as it would come after theirs and override it.
include(CheckCXXSourceCompiles)
set(velloran_probe_source ${PROJECT_BINARY_DIR}/CMakeFiles/hardening/probe.cpp)
file(WRITE ${velloran_probe_source} "int main(int count, char** words) {
  char b[256] = {};
  b[count & 255] = words[0][0];
  return b[(count * 7) & 255];
}
")
# The answers are kept for the compiler and the flags they were given with.
string(MD5 velloran_probe_flags
  "${CMAKE_CXX_COMPILER};${CMAKE_CXX_FLAGS};${CMAKE_EXE_LINKER_FLAGS};${CMAKE_BUILD_TYPE}")

# Builds the small program with OPTION (KIND: COMPILE, compiled only, as a build for another
# processor need not have its C library to link with; or LINK); sets PREFIX_built, and
# PREFIX_said to the compiler's and linker's diagnostics, one a list item.
function(velloran_probe prefix kind option)
  set(arguments SOURCES ${velloran_probe_source})
  if(kind STREQUAL "LINK")
    list(APPEND arguments LINK_OPTIONS ${option})
  else()
    list(APPEND arguments COMPILE_DEFINITIONS ${option})
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  endif()
  try_compile(velloran_probe_built ${arguments} OUTPUT_VARIABLE output)
  string(REPLACE ";" "," output "${output}")
  string(REGEX MATCHALL "[^\n]*([Ww]arning|[Ee]rror): [^\n]*" said "${output}")
  set(${prefix}_built ${velloran_probe_built} PARENT_SCOPE)
  set(${prefix}_said "${said}" PARENT_SCOPE)
endfunction()

# Adds OPTION to velloran_hardening (KIND: COMPILE or LINK) where the compiler takes it without
# a word, unless the distribution's flags name it, or another form of it (FAMILY), already.
function(velloran_harden kind option family)
  if(kind STREQUAL "LINK")
    set(given "${CMAKE_EXE_LINKER_FLAGS}")
  else()
    set(given "${CMAKE_CXX_FLAGS}")
  endif()
  if(" ${given} " MATCHES " (${family}) ")
    message(STATUS "Hardening ${option}: the flags in use give ${CMAKE_MATCH_1}")
    return()
  endif()
  string(MAKE_C_IDENTIFIER "VELLORAN_HARDENING_${kind}_${option}" cached)
  if(NOT "${${cached}}" MATCHES "^${velloran_probe_flags}:")
    set(baseline VELLORAN_HARDENING_${kind}_BASELINE)
    if(NOT "${${baseline}}" MATCHES "^${velloran_probe_flags}:")
      velloran_probe(without ${kind} "")
      list(LENGTH without_said count)
      set(${baseline} "${velloran_probe_flags}:${without_built}:${count}" CACHE INTERNAL "")
    endif()
    string(REPLACE ":" ";" without "${${baseline}}")
    list(GET without 1 without_built)
    list(GET without 2 without_count)
    velloran_probe(with ${kind} "${option}")
    list(LENGTH with_said with_count)
    if(with_built AND without_built AND with_count EQUAL without_count)
      set(taken ON)
      message(STATUS "Hardening ${option}: taken")
    else()
      set(taken OFF)
      list(JOIN with_said " / " said)
      message(STATUS "Hardening ${option}: refused for ${CMAKE_SYSTEM_PROCESSOR}: ${said}")
    endif()
    set(${cached} "${velloran_probe_flags}:${taken}" CACHE INTERNAL "")
  endif()
  if("${${cached}}" MATCHES ":ON$")
    if(kind STREQUAL "LINK")
      target_link_options(velloran_hardening INTERFACE ${option})
    else()
      target_compile_options(velloran_hardening INTERFACE ${option})
    endif()
  endif()
endfunction()

# Position-independent executables, the compiler's default or not: ASLR moves the program
# too. The libraries of ours are compiled for an executable as well (-fPIE, not -fPIC, which
# would let every global function be interposed, and so keep it from being inlined).
velloran_harden(COMPILE -fPIE "-f(no-)?(PIE|pie|PIC|pic)")
velloran_harden(LINK -pie "-(no-)?pie|-static-pie")

# Canaries in every function with an array or an address taken, and probes of every page a
# large or variable frame spans, so that the stack cannot be grown over a neighbouring
# mapping; format strings checked. Full RELRO: relocations done at start-up, then read-only.
velloran_harden(COMPILE -fstack-protector-strong "-f(no-)?stack-protector(-all|-strong|-explicit)?")
velloran_harden(COMPILE -fstack-clash-protection "-f(no-)?stack-clash-protection")
target_compile_options(velloran_hardening INTERFACE -Wformat -Werror=format-security)
velloran_harden(LINK -Wl,-z,relro "-Wl,-z,(no)?relro")
velloran_harden(LINK -Wl,-z,now "-Wl,-z,(now|lazy)")
velloran_harden(LINK -Wl,-z,noexecstack "-Wl,-z,(no)?execstack")

# Each object's compiler options recorded in the program (GCC's .GCC.command.line, which the
# packages' stripping keeps and nothing loads; no paths, only the options), so that what
# leaves no other trace, stack clash protection above all, can be read from the program.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  velloran_harden(COMPILE -frecord-gcc-switches "-f(no-)?record-gcc-switches")
endif()

# Control-flow protection where the processor has it, as its row of scripts/processors names
# it (control-flow): indirect-branch targets marked (endbr64) and return addresses shadowed on
# x86; return addresses signed (PAC) and branch targets marked (BTI) on 64-bit ARM. Every
# other form of the same option (-fno-cf-protection, -mbranch-protection=none, ...) counts as
# given.
include(${CMAKE_CURRENT_LIST_DIR}/processors.cmake)
velloran_processor_row(name "${CMAKE_SYSTEM_PROCESSOR}" velloran_processor)
if(velloran_processor_FOUND AND NOT velloran_processor_control_flow STREQUAL "-")
  string(REGEX REPLACE "^-([fm])([a-z-]+).*$" "-\\1(no-)?\\2(=[a-z+-]+)?" family
         "${velloran_processor_control_flow}")
  velloran_harden(COMPILE ${velloran_processor_control_flow} "${family}")
endif()

# The C library's checked variants of the calls whose buffer sizes the compiler knows. A level
# that the flags in use give already (a distribution's CPPFLAGS, or a compiler that defines
# it itself when optimising, as Ubuntu's does with 3) stays as it is; where none is given, 2.
# They need optimisation (glibc warns otherwise, and the warnings are errors here), whatever
# the build type calls it: what decides is whether the flags optimise. The sanitizers
# replace the same calls, so their builds go without.
if(NOT VELLORAN_SANITIZE AND NOT VELLORAN_FUZZ)
  # The checks compile with the flags of this build's type (a single-configuration build);
  # their results are kept under its name.
  set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
  check_cxx_source_compiles("#ifndef __OPTIMIZE__\n#error\n#endif\nint main() {}"
                            VELLORAN_FLAGS_OPTIMISE_${CMAKE_BUILD_TYPE})
  check_cxx_source_compiles("#ifndef _FORTIFY_SOURCE\n#error\n#endif\nint main() {}"
                            VELLORAN_FLAGS_FORTIFY_${CMAKE_BUILD_TYPE})
  unset(CMAKE_TRY_COMPILE_CONFIGURATION)
  if(VELLORAN_FLAGS_OPTIMISE_${CMAKE_BUILD_TYPE} AND NOT VELLORAN_FLAGS_FORTIFY_${CMAKE_BUILD_TYPE})
    target_compile_definitions(velloran_hardening INTERFACE _FORTIFY_SOURCE=2)
  endif()
endif()
