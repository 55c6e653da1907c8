# Installation on Windows, and the zip made of it (`cpack` in the build
# tree): velotab.exe, velotab-check.exe, the README and the two manual pages
# rendered as plain text, side by side in one folder, as a Windows user
# unpacks and runs them.  The pages are rendered on the build machine by
# man-db's man, as an 80-column terminal shows them in plain ASCII (the
# console's code page shows nothing else reliably); a redirected man
# already leaves out the overstrikes of bold and underlined text.
install(TARGETS velotab velotab-check RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)

find_program(VELOTAB_MAN man REQUIRED)

foreach(page IN ITEMS velotab velotab-check)
	set(text "${PROJECT_BINARY_DIR}/${page}.txt")
	add_custom_command(OUTPUT "${text}"
		COMMAND ${CMAKE_COMMAND} -DMAN=${VELOTAB_MAN}
			-DPAGE=${PROJECT_SOURCE_DIR}/docs/${page}.1 -DTEXT=${text}
			-P ${PROJECT_SOURCE_DIR}/cmake/render-manual-page.cmake
		DEPENDS "${PROJECT_SOURCE_DIR}/docs/${page}.1"
			"${PROJECT_SOURCE_DIR}/cmake/render-manual-page.cmake"
		COMMENT "Rendering docs/${page}.1 as text"
		VERBATIM)
	list(APPEND velotab_page_texts "${text}")
endforeach()
add_custom_target(velotab_manual_texts ALL DEPENDS ${velotab_page_texts})
install(FILES ${velotab_page_texts} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "velotab-${PROJECT_VERSION}-windows-x86_64")
