// The checker's look at the notation's fields (times, dates, the Dates and
// Times lines, days), as the rules of each line call it: every finding is
// added to the list of warnings at the line given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/line_rules.h"

// A time, a date or days as a message shows them.
struct Shown {
	char text[32];
};

// A time as stored: hour and minute.
Shown shownTime(const std::uint8_t* time);

// The length of a morning or afternoon marker that ends the first `length`
// bytes of a time text: am, pm, a.m., p.m., a or p in any case,
// after a digit or a blank.  0 when there is none.
std::size_t markerLength(const char* text, std::size_t length);

// A time field of a departure line or of a Times line, given as the reader
// gives it to the notation.  At most one finding, the most telling.
void lookAtTime(WarningList& list, std::uint64_t line, const char* field, const char* written);

// Dates and Times lines.  The reader reads ALL found anywhere after the
// keyword as all dates or times, and a start month of 0 (or a start time
// left blank) means the same.
void lookAtWindowLine(WarningList& list, std::uint64_t line, const char* text, bool dates);

// A days field of a departure line or the value of a Default Days line.
void lookAtDays(WarningList& list, std::uint64_t line, const char* field, const char* value);
