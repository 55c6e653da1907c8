// The text notation of times and dates in schedule blocks.  Each function
// works on a modifiable zero-terminated text, which it may cut by writing
// terminators into it, and stores two bytes: hour and minute, or month and
// day.
#pragma once

#include <cstdint>

// A time field of a departure line or of a "Times:" line.  Stores NoTime in
// destination[0]; when the text holds more than blanks and tabs, cuts it at
// its first '+' and '-' and reads it with parseTime.
void parseTimeField(char* text, std::uint8_t* destination);

// destination[0] := hour, destination[1] := minute.
void parseTime(char* text, std::uint8_t* destination);

// destination[0] := month, destination[1] := day.
void parseDate(char* text, std::uint8_t* destination);
