# Renders the manual page PAGE as plain text into TEXT:
#   cmake -DMAN=/usr/bin/man -DPAGE=docs/velotab.1 -DTEXT=velotab.txt -P render-manual-page.cmake
# In the C locale and 80 columns wide, as the manual page test reads it.
# Any backspace or escape left in the output (a man told to keep its
# formatting) fails the rendering rather than reach the package.
set(ENV{LC_ALL} C)
set(ENV{MANWIDTH} 80)
unset(ENV{MAN_KEEP_FORMATTING})
execute_process(COMMAND "${MAN}" -l "${PAGE}"
	OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
	message(FATAL_ERROR "man -l ${PAGE} failed (${status}): ${errors}")
endif()
string(ASCII 8 backspace)
string(ASCII 27 escape)
string(FIND "${text}" "${backspace}" at_backspace)
string(FIND "${text}" "${escape}" at_escape)
if(NOT at_backspace EQUAL -1 OR NOT at_escape EQUAL -1)
	message(FATAL_ERROR "man -l ${PAGE} left terminal formatting in its output")
endif()
file(WRITE "${TEXT}" "${text}")
