# Installation on Linux and the other POSIX systems, and the Debian package
# made of it (`cpack -G DEB` in the build tree).  The package is laid out as
# Debian's policy asks, so that lintian finds nothing to report: manual pages
# and the changelog compressed with `gzip -9n` (no name, no time stamp, so
# that the same source gives the same bytes), a copyright file, stripped
# programs; CPack adds the md5sums and the file permissions.
install(TARGETS velotab velotab-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

find_program(VELOTAB_GZIP gzip REQUIRED)

# A gzip -9n copy of a source file, made in the build tree; its path is
# returned in OUTPUT.  gzip compresses a copy in place rather than writing
# to a redirection, which would not survive the quoting of a build path
# with blanks.
function(velotab_compressed SOURCE OUTPUT)
	get_filename_component(name "${SOURCE}" NAME)
	set(copy "${PROJECT_BINARY_DIR}/compressed/${name}")
	add_custom_command(OUTPUT "${copy}.gz"
		COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/${SOURCE}" "${copy}"
		COMMAND ${VELOTAB_GZIP} -9nf "${copy}"
		DEPENDS "${PROJECT_SOURCE_DIR}/${SOURCE}"
		COMMENT "Compressing ${SOURCE}"
		VERBATIM)
	set(${OUTPUT} "${copy}.gz" PARENT_SCOPE)
endfunction()

velotab_compressed(docs/velotab.1 velotab_page)
velotab_compressed(docs/velotab-check.1 velotab_check_page)
velotab_compressed(packaging/changelog velotab_changelog)
add_custom_target(velotab_compressed_docs ALL
	DEPENDS ${velotab_page} ${velotab_check_page} ${velotab_changelog})

install(FILES ${velotab_page} ${velotab_check_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${velotab_changelog} packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary is the package's synopsis line; this is the long text.
set(CPACK_PACKAGE_DESCRIPTION
	"Velotab exports the trip schedules of a handheld organizer's schedule
database (a PDB file copied from the device) to an editable text file,
and imports text back into the database, replacing schedules of the same
name, from and to, and keeping the previous database as a backup.
velotab-check tells beforehand what an import would make of a text: the
lines it would ignore or cut, the schedules it would lose, and what would
become of the stored schedules.")
# The tool links only the C and C++ runtime libraries.  dpkg-shlibdeps
# (package dpkg-dev) works out their exact versions; without it they are
# named by hand.
find_program(VELOTAB_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELOTAB_DPKG_SHLIBDEPS)
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
	set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
