# The Debian package, built by scripts/package with the prefix /usr (see
# Install.cmake for the layout). `cpack -G DEB` in that build folder makes
# ambe-bridge_<version>_<arch>.deb.
set(AMBE_PACKAGE_MAINTAINER "Seed ac1de37c maintainers <maintainers@users.noreply.c-seed-ac1de37c.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ambe-bridge)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${AMBE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bridge between UDP clients and an AMBE vocoder on a serial line")
# CPack puts the summary first; this is the long description after it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ambe-bridge is a small daemon that joins UDP clients on an IP network to an
AMBE vocoder device attached by a UART or a USB-serial adapter. Clients send
device packets inside UDP datagrams; the bridge frames them out of the byte
stream and writes each to the serial line, and sends every packet the device
returns, as one datagram, to the client that sent the most recent datagram.
.
The package holds the bridge, its service units (one for a single device and
a template for hosts with several), a device simulator on a pseudo-terminal
(ambe-sim) and a client that asks the device who it is (ambe-ping).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The configuration lives outside the prefix (/etc): install into a staging
# root with DESTDIR so that absolute destinations land in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

# dpkg keeps a conffile the user edited when the package is upgraded.
set(ambe_control "${CMAKE_BINARY_DIR}/debian")
file(WRITE "${ambe_control}/conffiles" "${AMBE_FULL_CONFDIR}/config.ini\n")
foreach(script postinst prerm postrm)
  configure_file("${CMAKE_SOURCE_DIR}/cmake/debian/${script}" "${ambe_control}/${script}" COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${ambe_control}/conffiles;${ambe_control}/postinst;${ambe_control}/prerm;${ambe_control}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
