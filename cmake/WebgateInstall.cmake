# Installation layout and the Debian package. The configuration's built-in paths name
# /usr/share/webgated and /etc/webgated_calvexa, so the prefix defaults to /usr: data
# installed under another prefix is only found when the configuration names it.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

set(WEBGATED_DATA_DIR "${CMAKE_INSTALL_DATADIR}/webgated")
set(WEBGATED_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/webgated_calvexa")
set(WEBGATED_CONFIG_FILE "${WEBGATED_CONFIG_DIR}/clvx.ini")
set(WEBGATED_LIBEXEC_FULL_DIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/webgated")
set(WEBGATED_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of systemd units, relative to the prefix")
set(WEBGATED_USER "calvexa-gatefront" CACHE STRING
    "System user and group the service runs as (user_name in the configuration)")
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${PROJECT_BINARY_DIR}/packaging)

if(TARGET webgated)
  install(TARGETS webgated RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
if(TARGET gatecheck)
  install(TARGETS gatecheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(DIRECTORY ${packaging}/captcha/ DESTINATION ${WEBGATED_DATA_DIR}/captcha
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY ${packaging}/translations/ DESTINATION ${WEBGATED_DATA_DIR}/translations
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# It holds secrets once set: readable by root and (from postinst) the daemon's group only.
install(FILES ${packaging}/webgated.ini DESTINATION ${WEBGATED_CONFIG_DIR} RENAME clvx.ini
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
configure_file(${packaging}/webgated.logrotate.in ${generated}/webgated.logrotate @ONLY)
install(FILES ${generated}/webgated.logrotate
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME webgated)
install(PROGRAMS ${packaging}/webgated-wait-socket DESTINATION ${WEBGATED_LIBEXEC_FULL_DIR})

configure_file(${packaging}/webgated.service.in ${generated}/webgated.service @ONLY)
install(FILES ${generated}/webgated.service DESTINATION ${WEBGATED_SYSTEMD_UNIT_DIR})

# Manual pages go compressed, as Debian installs them; -n keeps the archive reproducible.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(manuals)
foreach(page webgated.8 gatecheck.1)
  string(REGEX REPLACE ".*\\." "" section ${page})
  add_custom_command(
    OUTPUT ${generated}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}/man
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${packaging}/man/${page} > ${generated}/man/${page}.gz
    DEPENDS ${packaging}/man/${page}
    VERBATIM)
  list(APPEND manuals ${generated}/man/${page}.gz)
  install(FILES ${generated}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(webgated_manuals ALL DEPENDS ${manuals})

# Maintainer scripts: create the service's user and directories, clean up on purge.
foreach(script postinst prerm postrm)
  configure_file(${packaging}/debian/${script}.in ${generated}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${generated}/debian/conffiles
     "${WEBGATED_CONFIG_FILE}\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/webgated\n")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "webgated")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "webgated maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screens web server requests against kernel ipsets")
set(CPACK_PACKAGE_DESCRIPTION
    "webgated answers a web server module over a Unix socket, once per request: pass, deny, \
splash challenge, captcha or redirect, decided from kernel ipsets, firewall country sets, \
a whitelisted-domains file and a proxy list. gatecheck asks it about one address.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate, ipset")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${generated}/debian/postinst ${generated}/debian/prerm ${generated}/debian/postrm
    ${generated}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
