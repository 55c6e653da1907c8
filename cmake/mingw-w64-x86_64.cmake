# Cross-building for 64-bit Windows on Debian with mingw-w64 (package
# g++-mingw-w64-x86-64-posix; scripts/install-packages windows), used by the
# windows preset:
#   cmake --preset windows
# The posix flavour of the compiler is the one whose C++ library has
# std::thread and friends complete; the programs are linked statically, so
# that velotab.exe needs no DLL of the compiler beside it.  Built programs
# run under Wine (cmake/wine-run), which is how ctest runs the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELOTAB_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELOTAB_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELOTAB_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VELOTAB_MINGW}-windres)

# Headers and libraries from the cross environment only, never the host's;
# programs (man, gzip) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VELOTAB_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The Wine prefix (Wine's own C: drive and registry) lives in the build
# tree, so that a build never touches the user's ~/.wine and a fresh build
# tree starts from a fresh prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR
	${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine-prefix)

# Making the prefix takes Wine some ten seconds, longer than ctest gives a
# test program to list its tests; so it is made here, once, when the build
# tree is configured (not in the scratch projects of CMake's compiler
# checks, which read this file too and run nothing).
get_property(VELOTAB_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT VELOTAB_IN_TRY_COMPILE)
	execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} RESULT_VARIABLE VELOTAB_WINE_STATUS)
	if(NOT VELOTAB_WINE_STATUS EQUAL 0)
		message(FATAL_ERROR "Wine cannot run the cross-built programs; see the message above")
	endif()
endif()
