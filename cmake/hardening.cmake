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

# Position-independent executables, the compiler's default or not: ASLR moves the program
# too. The libraries of ours are compiled for an executable as well (-fPIE, not -fPIC, which
# would let every global function be interposed, and so keep it from being inlined).
target_compile_options(velloran_hardening INTERFACE -fPIE)
target_link_options(velloran_hardening INTERFACE -pie)

# Canaries in every function with an array or an address taken, and probes of every page a
# large or variable frame spans, so that the stack cannot be grown over a neighbouring
# mapping; format strings checked. Full RELRO: relocations done at start-up, then read-only.
target_compile_options(velloran_hardening INTERFACE
  -fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
target_link_options(velloran_hardening INTERFACE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)

# Each object's compiler options recorded in the program (GCC's .GCC.command.line, which the
# packages' stripping keeps and nothing loads; no paths, only the options), so that what
# leaves no other trace, stack clash protection above all, can be read from the program.
target_compile_options(velloran_hardening INTERFACE $<$<CXX_COMPILER_ID:GNU>:-frecord-gcc-switches>)

# Control-flow protection where the processor has it: indirect-branch targets marked
# (endbr64) and return addresses shadowed on x86; return addresses signed (PAC) and branch
# targets marked (BTI) on 64-bit ARM. Debian's cross compilers for 32-bit ARM and IBM Z have
# neither (they refuse both options).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  target_compile_options(velloran_hardening INTERFACE -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  target_compile_options(velloran_hardening INTERFACE -mbranch-protection=standard)
endif()

# The C library's checked variants of the calls whose buffer sizes the compiler knows. A level
# that the flags in use give already (a distribution's CPPFLAGS, or a compiler that defines
# it itself when optimising, as Ubuntu's does with 3) stays as it is; where none is given, 2.
# They need optimisation (glibc warns otherwise, and the warnings are errors here), whatever
# the build type calls it: what decides is whether the flags optimise. The sanitizers
# replace the same calls, so their builds go without.
if(NOT VELLORAN_SANITIZE AND NOT VELLORAN_FUZZ)
  include(CheckCXXSourceCompiles)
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
