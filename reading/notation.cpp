#include "reading/notation.h"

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

// Reads the decimal number at the start of [begin, end) as the C library's
// conversion does: white space skipped, one optional sign, then digits up to
// the first non-digit; no digits give 0.  Unlike that conversion it never
// overflows: a magnitude beyond SaturatedValue is held at it.  It tells
// where its sign and digits lie and whether there were digits.
struct ReadNumber {
	std::int32_t value = 0;
	const char* digitsBegin = nullptr;
	const char* digitsEnd = nullptr;
	bool digits = false;
};

template <bool Telling>
[[gnu::always_inline]] inline ReadNumber readNumber(const char* begin, const char* end)
{
	ReadNumber number;
	const char* p = begin;
	while (p < end && isNumberSpace(*p))
		p++;
	if constexpr (Telling)
		number.digitsBegin = p;
	bool negative = false;
	if (p < end && (*p == '+' || *p == '-')) {
		negative = *p == '-';
		p++;
	}
	std::int32_t magnitude = 0;
	number.digits = p < end && isDigit(*p);
	for (; p < end && isDigit(*p); p++) {
		const std::int64_t grown = std::int64_t{magnitude} * 10 + (*p - '0');
		magnitude = grown > SaturatedValue ? SaturatedValue : static_cast<std::int32_t>(grown);
	}
	// A sign without digits gave nothing.
	if constexpr (Telling)
		number.digitsEnd = number.digits ? p : number.digitsBegin;
	number.value = negative ? -magnitude : magnitude;
	return number;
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
	ReadNumber first, second;
	const char* firstEnd = nullptr;    // the first number's bytes: from the text's start
	const char* secondBegin = nullptr; // the second's: up to the text's end
	bool secondWritten = false;
	const char* markerBegin = nullptr;
	const char* markerEnd = nullptr;
};

template <bool Telling>
[[gnu::always_inline]] inline NumberPair splitNumbers(const char* text, const char* end, const char* separator)
{
	NumberPair pair;
	if (separator != nullptr) {
		pair.firstEnd = separator;
		pair.secondBegin = separator + 1;
		pair.secondWritten = true;
		pair.markerBegin = separator + 1;
		pair.markerEnd = end;
	} else if (end - text >= 3) {
		pair.firstEnd = end - 2;
		pair.secondBegin = end - 2;
		pair.secondWritten = true;
		pair.markerBegin = end - 1;
		pair.markerEnd = end;
	} else {
		pair.firstEnd = end;
		pair.secondBegin = end;
		pair.markerBegin = pair.markerEnd = end;
	}
	pair.first = readNumber<Telling>(text, pair.firstEnd);
	if (pair.secondWritten)
		pair.second = readNumber<Telling>(pair.secondBegin, end);
	return pair;
}

std::uint16_t offsetIn(const NotationTold& told, const char* p)
{
	return static_cast<std::uint16_t>(p - told.base);
}

void tellNumber(const NotationTold& told, NumberTold& number, const char* begin, const char* end,
                const ReadNumber& read, bool given)
{
	number = NumberTold{};
	number.begin = offsetIn(told, begin);
	number.end = offsetIn(told, end);
	number.given = given;
	if (given) {
		number.digitsBegin = offsetIn(told, read.digitsBegin);
		number.digitsEnd = offsetIn(told, read.digitsEnd);
		number.value = read.value;
	} else {
		number.digitsBegin = number.digitsEnd = number.end;
	}
}

// What a reading of a non-empty text found, for the checker.
void tellPair(NotationTold* told, const char* text, const char* end, const char* separator,
              const NumberPair& pair)
{
	if (told == nullptr)
		return;
	told->begin = offsetIn(*told, text);
	told->end = offsetIn(*told, end);
	told->separatorChar = separator != nullptr ? *separator : '\0';
	told->separator = separator != nullptr ? offsetIn(*told, separator) : told->end;
	tellNumber(*told, told->first, text, pair.firstEnd, pair.first, true);
	tellNumber(*told, told->second, pair.secondBegin, end, pair.second, pair.secondWritten);
	told->markerBegin = offsetIn(*told, pair.markerBegin);
	told->markerEnd = offsetIn(*told, pair.markerEnd);
}

// The text read was empty: both numbers left to their defaults.
void tellEmpty(NotationTold* told, const char* text)
{
	if (told == nullptr)
		return;
	told->begin = told->end = told->separator = offsetIn(*told, text);
	tellNumber(*told, told->first, text, text, {}, false);
	tellNumber(*told, told->second, text, text, {}, false);
	told->markerBegin = told->markerEnd = told->end;
}

void tellStored(NotationTold* told, const std::uint8_t* destination)
{
	if (told != nullptr) {
		told->stored[0] = destination[0];
		told->stored[1] = destination[1];
	}
}

// The three readings, each in two forms from one text: telling the checker
// what it decided, and not, for the import.  The import's form tests no
// pointer and keeps no offsets, and the two small readings above are
// inlined into it.  The import of bench/run's case d8000 took 131.3 M
// instructions (callgrind) before the readings told anything; with one form
// for both 132.5 M, with two forms 132.2 M, with the small readings inlined
// as well 130.9 M.
template <bool Telling>
bool readTime(char* text, std::uint8_t* destination, NotationTold* told)
{
	std::int32_t hour = NoTime;
	std::int32_t minute = 0;
	bool cleared = false;
	if constexpr (Telling) {
		told->time = true;
		told->absent = false;
		told->marker = 0;
		told->wasCut = false;
	}
	if (*text != '\0') {
		// The first ':', or else the first '.'.
		const char* separator = std::strchr(text, ':');
		if (separator == nullptr)
			separator = std::strchr(text, '.');
		const char* end = text + std::strlen(text);
		const NumberPair pair = splitNumbers<Telling>(text, end, separator);
		if constexpr (Telling)
			tellPair(told, text, end, separator, pair);
		hour = pair.first.value;
		if (pair.secondWritten)
			minute = pair.second.value;
		if (hour < 0 || hour > 23) {
			hour = 0;
			cleared = true;
			if constexpr (Telling)
				told->first.cleared = true;
		}
		if (minute < 0 || minute > 59) {
			minute = 0;
			cleared = true;
			if constexpr (Telling)
				told->second.cleared = true;
		}
		// An afternoon letter moves a morning hour on by twelve; a morning
		// letter makes twelve o'clock midnight.
		char marker = '\0';
		if (containsEither(pair.markerBegin, pair.markerEnd, 'p', 'P')) {
			marker = 'p';
			if (hour < 12)
				hour += 12;
		} else if (containsEither(pair.markerBegin, pair.markerEnd, 'a', 'A')) {
			marker = 'a';
			if (hour == 12)
				hour = 0;
		}
		if constexpr (Telling)
			told->marker = marker;
	} else if constexpr (Telling) {
		tellEmpty(told, text);
	}
	destination[0] = static_cast<std::uint8_t>(hour);
	destination[1] = static_cast<std::uint8_t>(minute);
	if constexpr (Telling) {
		tellStored(told, destination);
		told->cut = told->end;
	}
	return cleared;
}

template <bool Telling>
bool readTimeField(char* text, std::uint8_t* destination, NotationTold* told)
{
	destination[0] = NoTime;
	while (*text == ' ' || *text == '\t')
		text++;
	if constexpr (Telling) {
		if (isDigit(text[0]) && isDigit(text[1]) && text[2] == ':' && isDigit(text[3]) && isDigit(text[4]) &&
		    text[5] == '\0')
			return tellTwoDigitTime(text, destination, told);
	}
	if (*text == '\0') {
		if constexpr (Telling)
			tellNoTime(text, destination, told);
		return false;
	}
	// A time range or an offset written in the field keeps only its start:
	// the text is cut at its first '+' and at its first '-', that is at
	// whichever comes first.
	char* p = text;
	while (*p != '\0' && *p != '+' && *p != '-')
		p++;
	const bool wasCut = *p != '\0';
	*p = '\0';
	const bool cleared = readTime<Telling>(text, destination, told);
	if constexpr (Telling) {
		told->cut = offsetIn(*told, p);
		told->wasCut = wasCut;
	}
	return cleared;
}

template <bool Telling>
bool readDate(char* text, std::uint8_t* destination, NotationTold* told)
{
	std::int32_t month = 0;
	std::int32_t day = 1;
	bool cleared = false;
	if constexpr (Telling) {
		told->time = false;
		told->absent = false;
		told->marker = 0;
		told->wasCut = false;
	}
	if (*text != '\0') {
		const char* separator = std::strchr(text, '/');
		if (separator == nullptr)
			separator = std::strchr(text, '.');
		if (separator == nullptr)
			separator = std::strchr(text, '-');
		const char* end = text + std::strlen(text);
		const NumberPair pair = splitNumbers<Telling>(text, end, separator);
		if constexpr (Telling) {
			tellPair(told, text, end, separator, pair);
			told->markerBegin = told->markerEnd = told->end;  // a date has no marker
		}
		month = pair.first.value;
		if (pair.secondWritten)
			day = pair.second.value;
		// A month of 0 is kept as written (an end month of 0 is how a window
		// without an end is written); any other month out of range is not.
		if (month < 1 || month > 12) {
			cleared = month != 0;
			month = 0;
			if constexpr (Telling)
				told->first.cleared = cleared;
		}
		// A day without digits reads 0 and becomes 1 without being cleared.
		if (day < 1 || day > 31) {
			const bool dayCleared = pair.second.digits;
			cleared = cleared || dayCleared;
			day = 1;
			if constexpr (Telling)
				told->second.cleared = dayCleared;
		}
	} else if constexpr (Telling) {
		tellEmpty(told, text);
	}
	destination[0] = static_cast<std::uint8_t>(month);
	destination[1] = static_cast<std::uint8_t>(day);
	if constexpr (Telling) {
		tellStored(told, destination);
		told->cut = told->end;
	}
	return cleared;
}

} // namespace

// "06:15" and nothing after it: two digits, a colon and two digits, as the
// export writes a time.  Read and told exactly as readTime reads and tells
// it (the notation's tests compare the two on each of the 10,000 such
// texts), without its searches and its general numbers: reading every such
// time through readTime, the check of bench/run's case d8000 took 15.2%
// more instructions (callgrind: 411.6 M against 357.2 M).
bool tellTwoDigitTime(const char* text, std::uint8_t* destination, NotationTold* told)
{
	const std::uint16_t at = offsetIn(*told, text);
	const auto number = [&](std::uint16_t begin, std::int32_t limit) {
		NumberTold read;
		read.begin = read.digitsBegin = begin;
		read.end = read.digitsEnd = static_cast<std::uint16_t>(begin + 2);
		read.given = true;
		read.value = (text[begin - at] - '0') * 10 + (text[begin - at + 1] - '0');
		read.cleared = read.value > limit;
		return read;
	};
	told->time = true;
	told->absent = false;
	told->wasCut = false;
	told->marker = 0;
	told->begin = at;
	told->end = told->cut = static_cast<std::uint16_t>(at + 5);
	told->separator = static_cast<std::uint16_t>(at + 2);
	told->separatorChar = ':';
	told->first = number(at, 23);
	told->second = number(static_cast<std::uint16_t>(at + 3), 59);
	told->markerBegin = told->second.begin;
	told->markerEnd = told->end;
	destination[0] = static_cast<std::uint8_t>(told->first.cleared ? 0 : told->first.value);
	destination[1] = static_cast<std::uint8_t>(told->second.cleared ? 0 : told->second.value);
	tellStored(told, destination);
	return told->first.cleared || told->second.cleared;
}

void tellNoTime(const char* text, std::uint8_t* destination, NotationTold* told)
{
	destination[0] = NoTime;
	told->time = true;
	told->absent = true;
	told->wasCut = false;
	tellEmpty(told, text);
	told->cut = told->end;
	told->stored[0] = NoTime;
	told->stored[1] = destination[1];
}

bool parseTimeField(char* text, std::uint8_t* destination, NotationTold* told)
{
	return told != nullptr ? readTimeField<true>(text, destination, told)
	                       : readTimeField<false>(text, destination, nullptr);
}

bool parseTime(char* text, std::uint8_t* destination, NotationTold* told)
{
	return told != nullptr ? readTime<true>(text, destination, told) : readTime<false>(text, destination, nullptr);
}

bool parseDate(char* text, std::uint8_t* destination, NotationTold* told)
{
	return told != nullptr ? readDate<true>(text, destination, told) : readDate<false>(text, destination, nullptr);
}
