# Installing the program, its manual page, and the one capability it needs; packaging as a
# Debian package.
include(GNUInstallDirs)

install(TARGETS velloran RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/velloran.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(NOT WIN32)
  # Ordinary users run the program as they run the system's ping: the binary carries the raw
  # socket capability, never the setuid bit. Only root can grant it; a staged install (a
  # package being built) leaves it to the package's own post-install step.
  install(CODE "set(VELLORAN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
  install(CODE [[
    set(program "${CMAKE_INSTALL_PREFIX}/${VELLORAN_BINDIR}/velloran")
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      message(STATUS "Staged install: the package grants cap_net_raw when it is installed")
    else()
      execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      find_program(VELLORAN_SETCAP setcap PATHS /usr/sbin /sbin)
      if(uid STREQUAL "0" AND VELLORAN_SETCAP)
        execute_process(COMMAND ${VELLORAN_SETCAP} cap_net_raw+ep ${program}
                        RESULT_VARIABLE failed ERROR_VARIABLE why)
        if(failed)
          message(WARNING "Could not grant cap_net_raw to ${program} (${why}); "
                          "only root can run it")
        else()
          message(STATUS "Granted cap_net_raw+ep to ${program}: every user can run it")
        endif()
      else()
        message(STATUS "Installed ${program} without the raw-socket capability, so only root "
                       "can run it. To let every user run it, as root: "
                       "setcap cap_net_raw+ep ${program}")
      endif()
    endif()
  ]])
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velloran)
set(CPACK_PACKAGE_VENDOR "The Velloran project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "probes one Internet host with ICMP echo requests and times every answer")
set(CPACK_PACKAGE_CONTACT "The Velloran developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS libcap2-bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
