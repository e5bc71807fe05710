# Install layout, for `cmake --install` (or `ninja install`) and for the
# Debian package, which is built with the prefix /usr:
#
#   BINDIR                      ambe-bridge, ambe-sim, ambe-ping
#   MANDIR/man8, MANDIR/man1    the manual pages
#   DOCDIR/examples             config.ini, the sample configuration
#   SYSCONFDIR/ambe-bridge      config.ini, the configuration the service reads
#   AMBE_SYSTEMD_UNITDIR        ambe-bridge.service, ambe-bridge@.service
#
# With the prefix /usr, SYSCONFDIR is /etc and the units go to
# /lib/systemd/system, beside the distribution's own. With any other prefix
# both stay under it (/usr/local/etc, /usr/local/lib/systemd/system; systemd
# searches the latter too). The units name the installed program and
# configuration by their full paths, so they are generated here.
include(GNUInstallDirs)

set(AMBE_SYSTEMD_UNITDIR "" CACHE STRING
  "Where the systemd units are installed (empty: /lib/systemd/system for the prefix /usr, else lib/systemd/system under the prefix)")
if(AMBE_SYSTEMD_UNITDIR)
  set(ambe_unitdir "${AMBE_SYSTEMD_UNITDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ambe_unitdir "/lib/systemd/system")
else()
  set(ambe_unitdir "lib/systemd/system")
endif()
if(IS_ABSOLUTE "${ambe_unitdir}")
  set(AMBE_FULL_UNITDIR "${ambe_unitdir}")
else()
  set(AMBE_FULL_UNITDIR "${CMAKE_INSTALL_PREFIX}/${ambe_unitdir}")
endif()
set(AMBE_FULL_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ambe-bridge")
set(AMBE_FULL_BRIDGE "${CMAKE_INSTALL_FULL_BINDIR}/ambe-bridge")

# Generated files: the units with the installed paths, the manual pages
# with the project's version. Both units come from one source, so that their
# hardening cannot drift apart; the template's instance name picks the
# configuration file.
set(ambe_generated "${CMAKE_BINARY_DIR}/install")
set(AMBE_UNIT_NAME ambe-bridge.service)
set(AMBE_UNIT_DESCRIPTION "AMBE vocoder bridge")
set(AMBE_UNIT_CONFIG config.ini)
configure_file("${CMAKE_SOURCE_DIR}/systemd/ambe-bridge.service.in" "${ambe_generated}/${AMBE_UNIT_NAME}" @ONLY)
set(AMBE_UNIT_NAME ambe-bridge@.service)
set(AMBE_UNIT_DESCRIPTION "AMBE vocoder bridge (%i)")
set(AMBE_UNIT_CONFIG %i.ini)
configure_file("${CMAKE_SOURCE_DIR}/systemd/ambe-bridge.service.in" "${ambe_generated}/${AMBE_UNIT_NAME}" @ONLY)
foreach(page ambe-bridge.8 ambe-sim.1 ambe-ping.1)
  configure_file("${CMAKE_SOURCE_DIR}/man/${page}.in" "${ambe_generated}/${page}" @ONLY)
endforeach()

install(TARGETS ambe-bridge ambe-sim ambe-ping RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${ambe_generated}/ambe-bridge.8" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${ambe_generated}/ambe-sim.1" "${ambe_generated}/ambe-ping.1"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CMAKE_SOURCE_DIR}/config.ini" DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
install(FILES "${ambe_generated}/ambe-bridge.service" "${ambe_generated}/ambe-bridge@.service"
  DESTINATION "${ambe_unitdir}")

# The configuration the service reads is the user's once it is there: a
# second install must not overwrite the serial port and UDP port they set.
# (The package gets the same from dpkg, which keeps an edited conffile.)
install(CODE "
  set(ambe_conf \"\$ENV{DESTDIR}${AMBE_FULL_CONFDIR}/config.ini\")
  if(EXISTS \"\${ambe_conf}\")
    message(STATUS \"Keeping: \${ambe_conf}\")
  else()
    file(INSTALL DESTINATION \"${AMBE_FULL_CONFDIR}\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES \"${CMAKE_SOURCE_DIR}/config.ini\")
  endif()
")
