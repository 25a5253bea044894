# Installing the program, its manual page, its licence, and the one capability it needs;
# packaging as an RPM package. The Debian package is built by Debian's own tools from
# packaging/debian (dpkg-buildpackage), which install through this file too.
include(GNUInstallDirs)

# The licence (as share/doc/velloran/copyright) and the change log beside it. A Debian build
# leaves both to debhelper, which installs debian/copyright and the change log under
# Debian's names.
option(VELLORAN_PACKAGE_DOCS "Install the licence and the change log" ON)

install(TARGETS velloran RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/velloran.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  # Debian ships manual pages and change logs compressed to the full, without the name and
  # time that gzip would otherwise keep, so that a rebuild gives the same bytes; man reads
  # them as they are. The program's target depends on them, so that building only the
  # program, as the README does, still leaves everything that the install copies.
  find_program(VELLORAN_GZIP gzip REQUIRED)
  set(VELLORAN_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  # The manual page's heading names the version (cmake/version.cmake).
  configure_file(${PROJECT_SOURCE_DIR}/docs/velloran.1 ${VELLORAN_DOCS_DIR}/velloran.1 @ONLY)
  foreach(source ${VELLORAN_DOCS_DIR}/velloran.1 ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
    cmake_path(GET source FILENAME name)
    add_custom_command(OUTPUT ${VELLORAN_DOCS_DIR}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLORAN_DOCS_DIR}
      COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${VELLORAN_GZIP}
              ${source} ${VELLORAN_DOCS_DIR}/${name}.gz
      DEPENDS ${source}
      COMMENT "Compressing ${name}"
      VERBATIM)
  endforeach()
  add_custom_target(velloran_docs DEPENDS ${VELLORAN_DOCS_DIR}/velloran.1.gz
                                          ${VELLORAN_DOCS_DIR}/changelog.gz)
  add_dependencies(velloran velloran_docs)

  install(FILES ${VELLORAN_DOCS_DIR}/velloran.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(VELLORAN_PACKAGE_DOCS)
    # Distributions want the licence under this name; a plain install keeps it there too.
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
            RENAME copyright)
    install(FILES ${VELLORAN_DOCS_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()

  # Ordinary users run the program as they run the system's ping: the binary carries the raw
  # socket capability, never the setuid bit. It is permitted only, not effective: the kernel
  # refuses to start a file whose effective bit is set wherever the capability is missing
  # from the bounding set (a container without NET_RAW), while the program, which raises it
  # itself for the one call that needs it, starts there and ends after the banner. Only root
  # can grant it; a staged install (a package being built) leaves it to the package's own
  # post-install step.
  install(CODE "set(VELLORAN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
  install(CODE [[
    set(program "${CMAKE_INSTALL_PREFIX}/${VELLORAN_BINDIR}/velloran")
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      message(STATUS "Staged install: the package grants cap_net_raw when it is installed")
    else()
      execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      find_program(VELLORAN_SETCAP setcap PATHS /usr/sbin /sbin)
      if(uid STREQUAL "0" AND VELLORAN_SETCAP)
        execute_process(COMMAND ${VELLORAN_SETCAP} cap_net_raw+p ${program}
                        RESULT_VARIABLE failed ERROR_VARIABLE why)
        if(failed)
          message(WARNING "Could not grant cap_net_raw to ${program} (${why}); "
                          "only root can run it")
        else()
          message(STATUS "Granted cap_net_raw+p to ${program}: every user can run it")
        endif()
      else()
        message(STATUS "Installed ${program} without the raw-socket capability, so only root "
                       "can run it, and users whose group net.ipv4.ping_group_range names. "
                       "To let every user run it, as root: setcap cap_net_raw+p ${program}")
      endif()
    endif()
  ]])
endif()

# What every package says about itself.
set(CPACK_PACKAGE_NAME velloran)
set(CPACK_PACKAGE_VENDOR "The Velloran project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "probes one Internet host with ICMP echo requests and times every answer")
set(CPACK_PACKAGE_CONTACT "The Velloran developers <velloran@example.org>")

# The RPM package (cpack, or cpack -G RPM), for Fedora, RHEL and SUSE: the same files under
# /usr, the capability granted by rpm itself as it installs the file (%caps), so that it
# needs no post-install step and no setcap; it depends on the C library alone.
if(NOT WIN32)
  set(CPACK_GENERATOR RPM)
  # The built-in host as this build has it (VELLORAN_TARGET_HOST).
  string(CONFIGURE [[
Each run of Velloran sends ten ICMP echo requests over a raw IPv4 socket to
the host built into the program, @VELLORAN_TARGET_HOST@ (the build setting
VELLORAN_TARGET_HOST), and writes a line for each probe: the address that
answered, the size and time-to-live of the answer, and its round trip in
milliseconds, or the socket layer's error code when the probe failed.

It takes no arguments and reads no files or settings. The package grants the
program the CAP_NET_RAW capability, permitted only, so that every user can run
it; the program raises the capability just to open its socket and then gives
up every capability it holds. It is never given the set-user-ID bit.
]] velloran_description @ONLY)
  # Packages ship programs without their symbol tables; the build tree keeps them.
  set(CPACK_STRIP_FILES ON)

  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_SUMMARY
      "Probes one Internet host with ICMP echo requests and times every answer")
  set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${velloran_description}")
  # RPM's name of the processor, from its row of scripts/processors (armv7hl for arm).
  include(${CMAKE_CURRENT_LIST_DIR}/processors.cmake)
  velloran_processor_row(name "${CMAKE_SYSTEM_PROCESSOR}" velloran_rpm)
  if(velloran_rpm_FOUND AND NOT velloran_rpm_rpm STREQUAL "-")
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${velloran_rpm_rpm})
  else()
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_RPM_USER_FILELIST "%caps(cap_net_raw=p) /usr/bin/velloran")
  # The directories that every system owns already.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
      /usr/share/man /usr/share/man/man1 /usr/share/doc)
  # Every packed file with the same time, whenever the build made it.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_times.cmake)
  # The program is stripped by the packaging already, with the tools of its processor. The
  # build time and the files' times are SOURCE_DATE_EPOCH's (cmake/source_date_epoch.cmake),
  # and no build machine's name is recorded: a rebuild gives the same bytes.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define debug_package %{nil}
%define __strip /bin/true
%define packager ${CPACK_PACKAGE_CONTACT}
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible")
endif()
include(CPack)
