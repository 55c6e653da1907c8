// The text notation of times and dates in schedule blocks.  Each function
// works on a modifiable zero-terminated text, which it may cut by writing
// terminators into it, and stores two bytes: hour and minute, or month and
// day.
//
// Each returns true when it cleared a number out of its range, that is when
// a number written in the text is not the one stored: an hour outside 0 to
// 23 or a minute outside 0 to 59 (stored as 0), a month outside 0 to 12
// (stored as 0; a month of 0 is stored as written), a day outside 1 to 31
// (stored as 1).  A missing number is not cleared: an empty text, a text
// without digits ("abc" reads 00:00), a number left out (the minute of
// "7", the day of "3") and a number without digits (the day of "1/", which
// reads 1) give false.
#pragma once

#include <cstdint>

// A decimal digit, as the notation and every reading of a text know one.
inline bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}

// What a reading of a time or a date decided, told to the checker: where
// each number came from, the separator found, the marker honoured or not,
// the numbers cleared or left to their defaults.  Offsets count from `base`,
// which the caller sets to the start of the text it reads from (the copy of
// its piece); every offset lies within the text given to the notation.
struct NumberTold {
	std::uint16_t begin = 0;        // the bytes given to the number
	std::uint16_t end = 0;
	std::uint16_t digitsBegin = 0;  // the sign and digits that gave its value,
	std::uint16_t digitsEnd = 0;    // after white space; empty: no digits (0)
	bool given = false;             // false: left to its default (no bytes at all)
	bool cleared = false;           // out of range, stored as 0 (a day as 1)
	std::int32_t value = 0;         // as written, held at INT32_MAX
};

struct NotationTold {
	const char* base = nullptr;
	bool time = false;              // a time, or else a date
	bool absent = false;            // a time field of blanks and tabs only: no time
	std::uint16_t begin = 0;        // the text read: for a time field after its
	std::uint16_t end = 0;          // blanks and tabs, up to its cut
	std::uint16_t cut = 0;          // a time field's first '+' or '-', which drops the
	bool wasCut = false;            // rest of the field; wasCut false: none
	std::uint16_t separator = 0;    // the separator's offset, when `separatorChar` is not 0
	char separatorChar = 0;         // ':' or '.' in a time, '/', '.' or '-' in a date
	NumberTold first, second;       // hour and minute, or month and day
	std::uint16_t markerBegin = 0;  // where a time's morning or afternoon letter is
	std::uint16_t markerEnd = 0;    // looked for (empty: not looked for)
	char marker = 0;                // 'p' or 'a' when one was found there (in any case)
	std::uint8_t stored[2] = {0, 0};
};

// A time field of a departure line or of a "Times:" line.  Stores NoTime in
// destination[0]; when the text holds more than blanks and tabs, cuts it at
// its first '+' and '-' and reads it with parseTime.
bool parseTimeField(char* text, std::uint8_t* destination, NotationTold* told);

// destination[0] := hour, destination[1] := minute.
bool parseTime(char* text, std::uint8_t* destination, NotationTold* told);

// destination[0] := month, destination[1] := day.
bool parseDate(char* text, std::uint8_t* destination, NotationTold* told);

// Two readings of a time field as the export writes it, told exactly as
// parseTimeField tells them, for the readings that find such a field
// without its general reading (`text` lies in the text `told->base`
// begins):
//   tellTwoDigitTime: "06:15" at `text` (two digits, a colon and two
//     digits) and nothing after it; true when a number was cleared.
//   tellNoTime: a field of blanks and tabs only, `text` where they end;
//     destination[0] := NoTime, destination[1] stays.
bool tellTwoDigitTime(const char* text, std::uint8_t* destination, NotationTold* told);
void tellNoTime(const char* text, std::uint8_t* destination, NotationTold* told);

// The same without telling anyone: the import's readings.
inline bool parseTimeField(char* text, std::uint8_t* destination)
{
	return parseTimeField(text, destination, nullptr);
}

inline bool parseTime(char* text, std::uint8_t* destination)
{
	return parseTime(text, destination, nullptr);
}

inline bool parseDate(char* text, std::uint8_t* destination)
{
	return parseDate(text, destination, nullptr);
}
