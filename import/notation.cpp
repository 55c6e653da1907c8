#include "import/notation.h"

#include <cstdint>
#include <cstring>

#include "database/schedule_record.h"

namespace {

// Where a number's magnitude stops growing.  Every range a time or a date
// is judged against lies far below it, so a saturated value is out of range
// exactly as its true value would be, and no arithmetic can overflow.
constexpr std::int32_t SaturatedValue = INT32_MAX;

bool isNumberSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}

// Reads the decimal number at the start of [begin, end) as the C library's
// conversion does: white space skipped, one optional sign, then digits up to
// the first non-digit; no digits give 0.  Unlike that conversion it never
// overflows: a magnitude beyond SaturatedValue is held at it.
std::int32_t readNumber(const char* begin, const char* end)
{
	const char* p = begin;
	while (p < end && isNumberSpace(*p))
		p++;
	bool negative = false;
	if (p < end && (*p == '+' || *p == '-')) {
		negative = *p == '-';
		p++;
	}
	std::int32_t magnitude = 0;
	for (; p < end && isDigit(*p); p++) {
		const std::int64_t grown = std::int64_t{magnitude} * 10 + (*p - '0');
		magnitude = grown > SaturatedValue ? SaturatedValue : static_cast<std::int32_t>(grown);
	}
	return negative ? -magnitude : magnitude;
}

bool containsEither(const char* begin, const char* end, char lower, char upper)
{
	for (const char* p = begin; p < end; p++)
		if (*p == lower || *p == upper)
			return true;
	return false;
}

// The two numbers of a time or a date, read from a non-empty text.  With a
// separator they stand on its two sides; without one a text of three or more
// characters ends in the second number's two characters (counted as they
// stand, blanks included) and a shorter text holds the first number alone.
// `marker` is the part of the text that may carry a morning or afternoon
// letter: what follows the separator, or the last character of a longer
// text; it is empty for a text of one or two characters.
struct NumberPair {
	std::int32_t first = 0;
	std::int32_t second = 0;
	bool secondWritten = false;
	const char* markerBegin = nullptr;
	const char* markerEnd = nullptr;
};

NumberPair splitNumbers(const char* text, const char* end, const char* separator)
{
	NumberPair pair;
	if (separator != nullptr) {
		pair.first = readNumber(text, separator);
		pair.second = readNumber(separator + 1, end);
		pair.secondWritten = true;
		pair.markerBegin = separator + 1;
		pair.markerEnd = end;
	} else if (end - text >= 3) {
		pair.second = readNumber(end - 2, end);
		pair.first = readNumber(text, end - 2);
		pair.secondWritten = true;
		pair.markerBegin = end - 1;
		pair.markerEnd = end;
	} else {
		pair.first = readNumber(text, end);
		pair.markerBegin = pair.markerEnd = end;
	}
	return pair;
}

} // namespace

void parseTimeField(char* text, std::uint8_t* destination)
{
	destination[0] = NoTime;
	while (*text == ' ' || *text == '\t')
		text++;
	if (*text == '\0')
		return;
	// The form the export writes, two digits, a colon and two digits, read
	// directly: parseTime gives it the same bytes.
	if (isDigit(text[0]) && isDigit(text[1]) && text[2] == ':' && isDigit(text[3]) &&
	    isDigit(text[4]) && text[5] == '\0') {
		const int hour = (text[0] - '0') * 10 + (text[1] - '0');
		const int minute = (text[3] - '0') * 10 + (text[4] - '0');
		destination[0] = static_cast<std::uint8_t>(hour > 23 ? 0 : hour);
		destination[1] = static_cast<std::uint8_t>(minute > 59 ? 0 : minute);
		return;
	}
	// A time range or an offset written in the field keeps only its start:
	// the text is cut at its first '+' and at its first '-', that is at
	// whichever comes first.
	char* p = text;
	while (*p != '\0' && *p != '+' && *p != '-')
		p++;
	*p = '\0';
	parseTime(text, destination);
}

void parseTime(char* text, std::uint8_t* destination)
{
	std::int32_t hour = NoTime;
	std::int32_t minute = 0;
	if (*text != '\0') {
		// The first ':', or else the first '.', found in the same pass
		// that finds the end.
		const char* colon = nullptr;
		const char* dot = nullptr;
		const char* end = text;
		for (; *end != '\0'; end++) {
			if (*end == ':' && colon == nullptr)
				colon = end;
			else if (*end == '.' && dot == nullptr)
				dot = end;
		}
		const NumberPair pair = splitNumbers(text, end, colon != nullptr ? colon : dot);
		hour = pair.first;
		if (pair.secondWritten)
			minute = pair.second;
		if (hour < 0 || hour > 23)
			hour = 0;
		if (minute < 0 || minute > 59)
			minute = 0;
		// An afternoon letter moves a morning hour on by twelve; a morning
		// letter makes twelve o'clock midnight.
		if (containsEither(pair.markerBegin, pair.markerEnd, 'p', 'P')) {
			if (hour < 12)
				hour += 12;
		} else if (containsEither(pair.markerBegin, pair.markerEnd, 'a', 'A')) {
			if (hour == 12)
				hour = 0;
		}
	}
	destination[0] = static_cast<std::uint8_t>(hour);
	destination[1] = static_cast<std::uint8_t>(minute);
}

void parseDate(char* text, std::uint8_t* destination)
{
	std::int32_t month = 0;
	std::int32_t day = 1;
	if (*text != '\0') {
		const char* separator = std::strchr(text, '/');
		if (separator == nullptr)
			separator = std::strchr(text, '.');
		if (separator == nullptr)
			separator = std::strchr(text, '-');
		const NumberPair pair = splitNumbers(text, text + std::strlen(text), separator);
		month = pair.first;
		if (pair.secondWritten)
			day = pair.second;
		if (month < 1 || month > 12)
			month = 0;
		if (day < 1 || day > 31)
			day = 1;
	}
	destination[0] = static_cast<std::uint8_t>(month);
	destination[1] = static_cast<std::uint8_t>(day);
}
