# The Debian package, built by scripts/package with the prefix /usr (see
# Install.cmake for the layout). `cpack -G DEB` in that build folder makes
# ambe-bridge_<version>-<revision>_<arch>.deb, for the architecture that
# the compiler builds for: a build with one of the toolchain files in
# cmake/toolchains/ makes an arm64 or armhf package.
#
# cmake/debian/ holds what goes into the package beside the install tree:
# the maintainer scripts, the copyright file and the changelog, whose first
# entry gives the package's revision.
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

# Debian's architecture name for the compiler's target: the packages of a
# cross build are for the target, as are their library dependencies.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE ambe_target OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND dpkg-architecture -t "${ambe_target}" -qDEB_HOST_ARCH
  OUTPUT_VARIABLE ambe_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE ambe_rc)
if(ambe_rc EQUAL 0 AND ambe_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${ambe_deb_arch}")
endif()

# At packaging time: cmake/debian/cpack-options.cmake takes the revision
# from the changelog and points dpkg-shlibdeps at the target's libraries;
# cmake/debian/finish-tree.cmake strips the programs, compresses the manual
# pages and adds the copyright file and the changelog to the staged tree.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_SOURCE_DIR}/cmake/debian/cpack-options.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/debian/finish-tree.cmake")
set(CPACK_AMBE_DEBIAN_DIR "${CMAKE_SOURCE_DIR}/cmake/debian")
set(CPACK_AMBE_STRIP "${CMAKE_STRIP}")
set(CPACK_AMBE_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(CPACK_AMBE_MANDIR "${CMAKE_INSTALL_FULL_MANDIR}")
set(CPACK_AMBE_DOCDIR "${CMAKE_INSTALL_FULL_DOCDIR}")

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
