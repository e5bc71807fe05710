# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it builds the package.

# The revision comes from the changelog's first entry, which must be for
# the version being packaged: a package whose changelog stops at an older
# version misleads whoever reads it, so it is not built.
file(STRINGS "${CPACK_AMBE_DEBIAN_DIR}/changelog" ambe_entry LIMIT_COUNT 1)
string(REPLACE "." "\\." ambe_version "${CPACK_PACKAGE_VERSION}")
if(NOT ambe_entry MATCHES "^${CPACK_PACKAGE_NAME} \\(${ambe_version}-([0-9][A-Za-z0-9.+~]*)\\) ")
  message(FATAL_ERROR "${CPACK_AMBE_DEBIAN_DIR}/changelog: the first entry, '${ambe_entry}', "
    "is not for version ${CPACK_PACKAGE_VERSION}: add an entry for it above")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE "${CMAKE_MATCH_1}")

# dpkg-shlibdeps, which cpack runs, looks up the libraries of the package's
# architecture (in its multiarch folders) rather than the build machine's.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
