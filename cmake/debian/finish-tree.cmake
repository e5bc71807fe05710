# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged tree before it is
# packed: the steps debhelper would take (dh_strip, dh_installman's
# compression, dh_installdocs, dh_installchangelogs).
set(tree "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(doc "${tree}${CPACK_AMBE_DOCDIR}")

# run COMMAND...: any failure stops the package.
function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Stripped with the target's strip, without the sections that only name the
# compiler.
file(GLOB programs "${tree}${CPACK_AMBE_BINDIR}/*")
foreach(program IN LISTS programs)
  run("${CPACK_AMBE_STRIP}" --remove-section=.comment --remove-section=.note "${program}")
endforeach()

# -n keeps the name and time of the source out, so that the same pages give
# the same bytes.
file(GLOB pages "${tree}${CPACK_AMBE_MANDIR}/man*/*")
list(FILTER pages EXCLUDE REGEX "\\.gz$")
foreach(page IN LISTS pages)
  run(gzip -9n "${page}")
endforeach()

file(COPY "${CPACK_AMBE_DEBIAN_DIR}/copyright" DESTINATION "${doc}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
run(gzip -9n -c "${CPACK_AMBE_DEBIAN_DIR}/changelog" OUTPUT_FILE "${doc}/changelog.Debian.gz")
file(CHMOD "${doc}/changelog.Debian.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
