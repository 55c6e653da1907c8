// The rules of the checker's own look at each line, and their messages.
#include "check/line_rules.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "import/line_kinds.h"
#include "import/notation.h"
#include "import/text_source.h"

namespace {

// ---------------------------------------------------------------------------
// The messages.  Each literal is listed in the manual page, velotab-check(1).

// The reader's findings, where the cause is not plain.
const char* ignoredMessage()
{
	return "line ignored: not a keyword, a departure or a comment";
}

const char* overLimitMessage()
{
	return "departure ignored: a schedule holds at most 400 departures";
}

const char* longLineMessage()
{
	return "line longer than 254 characters: read in pieces";
}

const char* endWithMoreMessage()
{
	return "line taken as End: it begins with the letters End";
}

// A value of plain ASCII cut at 20 bytes: its characters are its bytes.
const char* asciiCutMessage(TextField field)
{
	switch (field) {
	case TextField::Name:
		return "name cut to its first 20 characters";
	case TextField::From:
		return "from cut to its first 20 characters";
	case TextField::To:
		return "to cut to its first 20 characters";
	case TextField::Note:
		return "note cut to its first 20 characters";
	}
	return "";
}

// An ignored line whose cause is plain.
constexpr char IgnoredTabMessage[] = "line ignored: it begins with a tab, and only blanks may come first";
constexpr char IgnoredNoBreakSpaceMessage[] = "line ignored: it begins with a no-break space, not a blank";
constexpr char IgnoredByteMessage[] = "line ignored: it begins with the byte %s, outside ASCII";
constexpr char IgnoredNoKeywordMessage[] = "line ignored: '%s' is no keyword";

// Values.
constexpr char ValueTabMessage[] = "%s begins with a tab, which is kept as part of it";
constexpr char TrailingBlankMessage[] = "%s '%s' ends in blanks or tabs, which make it another schedule";
constexpr char SecondNameMessage[] = "second Name line: '%s' replaces '%s'; End line missing?";
constexpr char CutBytesMessage[] = "%s cut to its first 20 bytes: '%s' is kept";
constexpr char CutSplitMessage[] = "%s cut to its first 20 bytes, inside a character: '%s' is kept";

// Times and dates: the field, the text as written and what it is read as.
constexpr char TimeMarkerMessage[] = "%s '%s' read as %s: am or pm counts only after a colon";
constexpr char TimeLettersMessage[] = "%s '%s' read as %s: write a time as 6:30 or 6:30 pm";
constexpr char TimeBlanksMessage[] = "%s '%s' read as %s: without a colon its last two are the minute";
constexpr char DateLettersMessage[] = "%s '%s' read as %s: write a date as month/day, as in 3/20";
constexpr char DateBlanksMessage[] = "%s '%s' read as %s: without a slash its last two are the day";
constexpr char DateNoDigitsMessage[] = "%s '%s' read as %s: its %s has no digits";
constexpr char OutOfRangeMessage[] = "%s '%s' out of range: read as %s";
constexpr char AllInsideWordMessage[] = "line read as all %s: 'all' is found inside '%s'";
constexpr char AllDatesStartMessage[] = "line read as all dates: its start date '%s' reads as month 0";
constexpr char AllTimesStartMessage[] = "line read as all times: it has no start time";

// Days.
constexpr char DaysNoneMessage[] = "%s '%s' name no day: none of Sun to Sat is in them";
constexpr char DaysMissingMessage[] = "departure without days: it runs on no day, not on the default days";
constexpr char DaysRangeMessage[] = "%s '%s' set only %s: a range names just its two ends";

// Departure lines and whole texts.
constexpr char NoCommaMessage[] = "no comma in a departure line: all of it is its departure time, %s";
constexpr char CarriageReturnInLineMessage[] = "carriage return inside the line: what follows it is ignored";
constexpr char Utf16Message[] = "text is UTF-16 (%s): save it as UTF-8, which the import reads";
constexpr char CarriageReturnsMessage[] = "lines end in a carriage return alone: save the text with line feeds";

// ---------------------------------------------------------------------------
// Small readings

bool isBlank(char c)
{
	return c == ' ' || c == '\t';
}

bool isLetter(char c)
{
	const char upper = upperAscii(c);
	return upper >= 'A' && upper <= 'Z';
}

bool outsideAscii(char c)
{
	return static_cast<unsigned char>(c) >= 0x80;
}

const char* skipSpaces(const char* text)
{
	while (*text == ' ')
		text++;
	return text;
}

const char* skipBlanksAndTabs(const char* text)
{
	while (isBlank(*text))
		text++;
	return text;
}

bool holdsMoreThanBlanks(const char* text)
{
	return *skipBlanksAndTabs(text) != '\0';
}

// Whether what follows a carriage return on its line holds anything but
// blanks, tabs and more carriage returns.
bool holdsMoreThanLineEnd(std::string_view rest)
{
	return rest.find_first_not_of(" \t\r") != rest.npos;
}

bool holdsDigit(const char* text)
{
	for (; *text != '\0'; text++)
		if (isDigit(*text))
			return true;
	return false;
}

bool holdsLetter(const char* begin, const char* end)
{
	return std::any_of(begin, end, isLetter);
}

bool holdsOutsideAscii(const char* text)
{
	for (; *text != '\0'; text++)
		if (outsideAscii(*text))
			return true;
	return false;
}

// The length of a text once the blanks and tabs at its end are taken off.
std::size_t trimmedLength(const char* text)
{
	std::size_t length = std::strlen(text);
	while (length > 0 && isBlank(text[length - 1]))
		length--;
	return length;
}

// Whether the number at the start of a text has digits, as the notation
// reads a number: white space skipped, then one optional sign.
bool numberHasDigits(const char* text)
{
	while (*text == ' ' || *text == '\t' || *text == '\v' || *text == '\f')
		text++;
	if (*text == '+' || *text == '-')
		text++;
	return isDigit(*text);
}

// A copy of a text of at most MaxLinePiece bytes.
using LineCopy = std::array<char, LineBufferSize>;

void copyText(LineCopy& copy, const char* text)
{
	const std::size_t length = std::min(std::strlen(text), MaxLinePiece);
	std::memcpy(copy.data(), text, length);
	copy[length] = '\0';
}

// A value as quoted in a message: at most 40 bytes, "..." marking the rest.
struct Quoted {
	char text[48];
};

Quoted quoted(const char* value)
{
	Quoted out{};
	const std::size_t length = std::strlen(value);
	if (length <= 40) {
		std::memcpy(out.text, value, length);
	} else {
		std::memcpy(out.text, value, 37);
		std::memcpy(out.text + 37, "...", 3);
	}
	return out;
}

// The first 20 bytes of a value, as the field keeps them.
struct Kept {
	char text[TextFieldSize];
};

Kept keptOf(const char* value)
{
	Kept kept{};
	std::memcpy(kept.text, value, std::min(std::strlen(value), MaxTextLength));
	return kept;
}

// The words for a field in the messages, in the order of TextField.
constexpr const char* FieldNames[] = {"name", "from", "to", "note"};

const char* fieldName(TextField field)
{
	return FieldNames[static_cast<std::size_t>(field)];
}

// ---------------------------------------------------------------------------
// Values: name, from, to and note

// Whether the first 20 bytes of a text end inside a UTF-8 character: a lead
// byte among their last four whose sequence runs past them.
bool cutSplitsCharacter(const char* value)
{
	const std::size_t kept = MaxTextLength;
	for (std::size_t back = 1; back <= 4 && back <= kept; back++) {
		const auto c = static_cast<unsigned char>(value[kept - back]);
		if (c < 0x80)
			return false;
		if (c >= 0xC0) {
			const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
			return length > back;
		}
	}
	return false;
}

// A value the reader has cut at 20 bytes.
void addCutWarning(WarningList& list, std::uint64_t line, TextField field, const char* value)
{
	if (!holdsOutsideAscii(value)) {
		addWarning(list, line, false, "%s", asciiCutMessage(field));
		return;
	}
	const Kept kept = keptOf(value);
	addWarning(list, line, false, cutSplitsCharacter(value) ? CutSplitMessage : CutBytesMessage,
	           fieldName(field), kept.text);
}

// The rules of a value after its keyword or the note's comma, blanks
// skipped as the reader skips them.
void lookAtValue(WarningList& list, std::uint64_t line, TextField field, const char* value, bool cut)
{
	if (*value == '\t')
		addWarning(list, line, false, ValueTabMessage, fieldName(field));
	if (cut)
		addCutWarning(list, line, field, value);
}

// Name, From and To lines.
void lookAtTextLine(const TextLook& text, BlockLook& block, const char* line, const LineClass& lineClass,
                    std::uint64_t number, WarningList& list)
{
	const TextField field = lineClass.kind == LineKind::Name   ? TextField::Name
	                        : lineClass.kind == LineKind::From ? TextField::From
	                                                           : TextField::To;
	const char* value = skipSpaces(line + lineClass.keywordLength);
	if (*value == '\0')
		return;  // an empty value changes nothing
	lookAtValue(list, number, field, value, text.cut);
	const Kept kept = keptOf(value);
	const auto index = static_cast<std::size_t>(field);
	if (field == TextField::Name) {
		if (block.nameSet && std::strcmp(block.name, kept.text) != 0)
			addWarning(list, number, false, SecondNameMessage, kept.text, block.name);
		block.nameSet = true;
		std::memcpy(block.name, kept.text, sizeof kept.text);
	}
	block.fieldLine[index] = number;
	std::memcpy(block.fieldText[index], kept.text, sizeof kept.text);
}

// ---------------------------------------------------------------------------
// Times and dates

struct Shown {
	char text[32];
};

// A time as stored: hour and minute.
Shown shownTime(const std::uint8_t* time)
{
	Shown shown{};
	std::snprintf(shown.text, sizeof shown.text, "%02u:%02u", unsigned{time[0]}, unsigned{time[1]});
	return shown;
}

// A date as stored: "3/20", or for month 0 what it means: all dates for a
// start date, no end date for an end date.
Shown shownDate(const std::uint8_t* date, bool start)
{
	Shown shown{};
	if (date[0] == 0)
		std::snprintf(shown.text, sizeof shown.text, "month 0 (%s)", start ? "all dates" : "no end date");
	else
		std::snprintf(shown.text, sizeof shown.text, "%u/%u", unsigned{date[0]}, unsigned{date[1]});
	return shown;
}

// The length of a morning or afternoon marker that ends the first `length`
// bytes of a time text: am, pm, a.m., p.m., a or p in any case,
// after a digit or a blank.  0 when there is none.
std::size_t markerLength(const char* text, std::size_t length)
{
	static constexpr const char* Markers[] = {"A.M.", "P.M.", "AM", "PM", "A", "P"};
	for (const char* marker : Markers) {
		const std::size_t size = std::strlen(marker);
		if (size >= length)
			continue;
		bool same = true;
		for (std::size_t i = 0; i < size && same; i++)
			same = upperAscii(text[length - size + i]) == marker[i];
		const char before = text[length - size - 1];
		if (same && (isDigit(before) || isBlank(before)))
			return size;
	}
	return 0;
}

// Whether the notation honours a marker in a time text: one of a, A, p, P
// in what follows its separator or, without one, in the last character of a
// text of three or more.
bool markerHonoured(const char* text)
{
	const char* separator = std::strchr(text, ':');
	if (separator == nullptr)
		separator = std::strchr(text, '.');
	const std::size_t length = std::strlen(text);
	const char* tail = separator != nullptr ? separator + 1 : length >= 3 ? text + length - 1 : text + length;
	for (; *tail != '\0'; tail++)
		if (upperAscii(*tail) == 'A' || upperAscii(*tail) == 'P')
			return true;
	return false;
}

// Without a separator, a time or date of three characters or more ends in
// its second number's two characters, blanks and all.
bool lastTwoNotDigits(const char* text, const char* separators)
{
	const std::size_t length = std::strlen(text);
	return std::strpbrk(text, separators) == nullptr && length >= 3 &&
	       !(isDigit(text[length - 2]) && isDigit(text[length - 1]));
}

// A time field of a departure line or of a Times line, given as the reader
// gives it to the notation.  At most one finding, the most telling.
void lookAtTime(WarningList& list, std::uint64_t line, const char* field, const char* written)
{
	LineCopy copy;
	copyText(copy, written);
	std::uint8_t time[2] = {0, 0};
	const bool cleared = parseTimeField(copy.data(), time);
	if (time[0] == NoTime)
		return;  // no time: a blank field, or one that begins with '+' or '-'
	// What the notation read: the field from its first non-blank up to its
	// first '+' or '-'.
	LineCopy text;
	copyText(text, skipBlanksAndTabs(written));
	text[std::strcspn(text.data(), "+-")] = '\0';
	const std::size_t length = trimmedLength(text.data());
	const std::size_t marker = markerLength(text.data(), length);
	const Quoted shownText = quoted(text.data());
	const Shown read = shownTime(time);
	if (marker != 0 && !markerHonoured(text.data()))
		addWarning(list, line, false, TimeMarkerMessage, field, shownText.text, read.text);
	else if (holdsLetter(text.data(), text.data() + length - marker) || !holdsDigit(text.data()))
		addWarning(list, line, false, TimeLettersMessage, field, shownText.text, read.text);
	else if (lastTwoNotDigits(text.data(), ":."))
		addWarning(list, line, false, TimeBlanksMessage, field, shownText.text, read.text);
	else if (cleared)
		addWarning(list, line, false, OutOfRangeMessage, field, shownText.text, read.text);
}

// A date of a Dates line, as the reader gives it to the notation (blanks
// and all).  At most one finding.
void lookAtDate(WarningList& list, std::uint64_t line, bool start, const char* written)
{
	const char* field = start ? "start date" : "end date";
	if (*written == '\0')
		return;  // no end date, as meant
	LineCopy copy;
	copyText(copy, written);
	std::uint8_t date[2] = {0, 0};
	const bool cleared = parseDate(copy.data(), date);
	const Quoted shownText = quoted(skipBlanksAndTabs(written));
	const Shown read = shownDate(date, start);
	// The separator as the notation finds it: the first '/', or else the
	// first '.', or else the first '-'.
	const char* separator = std::strchr(written, '/');
	if (separator == nullptr)
		separator = std::strchr(written, '.');
	if (separator == nullptr)
		separator = std::strchr(written, '-');
	if (separator != nullptr && !numberHasDigits(separator + 1))
		// "5/" or "3/x20": a day without digits reads 0, and becomes 1.
		addWarning(list, line, false, DateNoDigitsMessage, field, shownText.text, read.text, "day");
	else if (separator != nullptr && !numberHasDigits(written))
		addWarning(list, line, false, DateNoDigitsMessage, field, shownText.text, read.text, "month");
	else if (holdsLetter(written, written + std::strlen(written)))
		addWarning(list, line, false, DateLettersMessage, field, shownText.text, read.text);
	else if (lastTwoNotDigits(written, "/.-"))
		addWarning(list, line, false, DateBlanksMessage, field, shownText.text, read.text);
	else if (cleared)
		addWarning(list, line, false, OutOfRangeMessage, field, shownText.text, read.text);
}

// The word of an upper-cased text around its byte `at`: letters on both
// sides.
struct Word {
	std::size_t begin;
	std::size_t end;
};

Word wordAround(const char* text, std::size_t at, std::size_t length)
{
	Word word{at, at + length};
	while (word.begin > 0 && isLetter(text[word.begin - 1]))
		word.begin--;
	while (isLetter(text[word.end]))
		word.end++;
	return word;
}

// Dates and Times lines.  The reader reads ALL found anywhere after the
// keyword as all dates or times, and a start month of 0 (or a start time
// left blank) means the same.
void lookAtWindowLine(WarningList& list, std::uint64_t line, const char* text, bool dates)
{
	const char* what = dates ? "dates" : "times";
	LineCopy upper;
	copyText(upper, text);
	for (char& c : upper)
		c = upperAscii(c);
	const char* after = upper.data() + WindowKeywordLength;
	const char* firstAll = std::strstr(after, "ALL");
	if (firstAll != nullptr) {
		for (const char* all = firstAll; all != nullptr; all = std::strstr(all + 1, "ALL")) {
			const Word word = wordAround(upper.data(), static_cast<std::size_t>(all - upper.data()), 3);
			if (word.end - word.begin == 3)
				return;  // All as a word of its own
		}
		const Word word = wordAround(upper.data(), static_cast<std::size_t>(firstAll - upper.data()), 3);
		char inside[48] = {};
		std::snprintf(inside, sizeof inside, "%.*s", static_cast<int>(std::min<std::size_t>(word.end - word.begin, 40)),
		              text + word.begin);
		addWarning(list, line, false, AllInsideWordMessage, what, inside);
		return;
	}
	if (!holdsMoreThanBlanks(text + WindowKeywordLength))
		return;
	// The two sides of the first '-', as the reader cuts the line.
	LineCopy copy;
	copyText(copy, text);
	char noEnd[] = "";
	char* start = copy.data() + WindowKeywordLength;
	char* end = noEnd;
	if (char* dash = std::strchr(start, '-')) {
		*dash = '\0';
		end = dash + 1;
	}
	if (dates) {
		LineCopy startCopy;
		copyText(startCopy, start);
		std::uint8_t date[2] = {0, 0};
		const bool cleared = parseDate(startCopy.data(), date);
		// A month out of range is told as such, with what it means.
		if (date[0] == 0 && !cleared) {
			const Quoted shown = quoted(skipBlanksAndTabs(start));
			addWarning(list, line, false, AllDatesStartMessage, shown.text);
			return;
		}
		lookAtDate(list, line, true, start);
		lookAtDate(list, line, false, end);
	} else {
		if (!holdsMoreThanBlanks(start)) {
			addWarning(list, line, false, "%s", AllTimesStartMessage);
			return;
		}
		lookAtTime(list, line, "start time", start);
		lookAtTime(list, line, "end time", end);
	}
}

// ---------------------------------------------------------------------------
// Days

// "Mon; Fri": the days of a day mask, as an export writes them.
Shown shownDays(std::uint8_t days)
{
	static constexpr const char* Names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	Shown shown{};
	std::size_t used = 0;
	for (std::size_t i = 0; i < 7; i++) {
		if ((days & DayNames[i].day) == 0)
			continue;
		const int wrote = std::snprintf(shown.text + used, sizeof shown.text - used, "%s%s",
		                                used == 0 ? "" : "; ", Names[i]);
		used += static_cast<std::size_t>(std::max(wrote, 0));
	}
	return shown;
}

// The day name at the start of an upper-cased text, or null.
const DayName* dayNameAt(const char* upper)
{
	for (const DayName& name : DayNames)
		if (std::strncmp(upper, name.letters, 3) == 0)
			return &name;
	return nullptr;
}

// Whether an upper-cased text names a range of days, as Mon-Fri,
// Monday - Friday or Mon to Fri do (two day names, each with the rest of
// its word, with only a dash or a word of range between them), that leaves
// out a day between its ends: Sat-Sun loses nothing.
bool namesRangeWithGap(const char* upper, std::uint8_t days)
{
	static constexpr const char* RangeWords[] = {"-", "\xE2\x80\x93", "TO", "THRU", "THROUGH", "TILL", "UNTIL"};
	for (const char* p = upper; *p != '\0'; p++) {
		const DayName* first = dayNameAt(p);
		if (first == nullptr || (p > upper && isLetter(p[-1])))
			continue;
		const char* q = p + 3;
		while (isLetter(*q))
			q++;
		q = skipBlanksAndTabs(q);
		for (const char* word : RangeWords) {
			const std::size_t size = std::strlen(word);
			if (std::strncmp(q, word, size) != 0 || (isLetter(word[0]) && isLetter(q[size])))
				continue;
			const DayName* last = dayNameAt(skipBlanksAndTabs(q + size));
			if (last == nullptr)
				continue;
			// The days after the first up to the last, in the order of the
			// week, Saturday followed by Sunday.
			const auto index = [](const DayName* name) { return static_cast<std::size_t>(name - DayNames); };
			for (std::size_t day = (index(first) + 1) % 7; day != index(last); day = (day + 1) % 7)
				if ((days & DayNames[day].day) == 0)
					return true;
		}
	}
	return false;
}

// A days field of a departure line or the value of a Default Days line.
void lookAtDays(WarningList& list, std::uint64_t line, const char* field, const char* value)
{
	LineCopy upper;
	copyText(upper, value);
	for (char& c : upper)
		c = upperAscii(c);
	const std::uint8_t days = daysNamedIn(upper.data());
	LineCopy shown;
	copyText(shown, skipBlanksAndTabs(value));
	for (std::size_t end = std::strlen(shown.data()); end > 0 && isBlank(shown[end - 1]); end--)
		shown[end - 1] = '\0';
	const Quoted text = quoted(shown.data());
	if (days == 0)
		addWarning(list, line, false, DaysNoneMessage, field, text.text);
	else if (namesRangeWithGap(upper.data(), days))
		addWarning(list, line, false, DaysRangeMessage, field, text.text, shownDays(days).text);
}

// ---------------------------------------------------------------------------
// Departure lines

// Whether a departure line without a comma holds more than a time: more
// than one word, a morning or afternoon marker at its end aside.
bool holdsMoreThanTime(const char* line)
{
	const char* text = skipBlanksAndTabs(line);
	std::size_t length = trimmedLength(text);
	length -= markerLength(text, length);
	while (length > 0 && isBlank(text[length - 1]))
		length--;
	return std::find_if(text, text + length, isBlank) != text + length;
}

// Splits a copy of a departure line at its first three commas, as the
// reader does; fields whose comma is missing are null.
std::array<char*, 4> departureFields(char* line)
{
	std::array<char*, 4> fields = {line, nullptr, nullptr, nullptr};
	std::size_t next = 1;
	for (char* p = line; *p != '\0' && next < fields.size(); p++) {
		if (*p == ',') {
			*p = '\0';
			fields[next++] = p + 1;
		}
	}
	return fields;
}

void lookAtDeparture(const TextLook& text, const char* line, std::uint64_t number, WarningList& list)
{
	if (text.overLimit) {
		addWarning(list, number, false, "%s", overLimitMessage());
		return;
	}
	LineCopy copy;
	copyText(copy, line);
	const std::array<char*, 4> fields = departureFields(copy.data());
	if (fields[1] == nullptr && holdsMoreThanTime(fields[0])) {
		LineCopy time;
		copyText(time, fields[0]);
		std::uint8_t read[2] = {0, 0};
		parseTimeField(time.data(), read);
		addWarning(list, number, false, NoCommaMessage, shownTime(read).text);
		return;
	}
	lookAtTime(list, number, "departure time", fields[0]);
	if (fields[1] != nullptr)
		lookAtTime(list, number, "arrival time", fields[1]);
	if (fields[2] == nullptr || !holdsMoreThanBlanks(fields[2]))
		addWarning(list, number, false, "%s", DaysMissingMessage);
	else
		lookAtDays(list, number, "days", fields[2]);
	if (fields[3] != nullptr) {
		// The note, which keeps any further commas, from the line itself.
		const char* note = skipSpaces(line + (fields[3] - copy.data()));
		if (*note != '\0')
			lookAtValue(list, number, TextField::Note, note, text.cut);
	}
}

// ---------------------------------------------------------------------------
// Ignored lines and whole texts

void lookAtIgnoredLine(const char* line, bool lineStart, std::uint64_t number, WarningList& list)
{
	const char* text = skipSpaces(line);
	const auto first = static_cast<unsigned char>(*text);
	char word[48] = {};
	const std::size_t wordLength = std::strcspn(text, " \t");
	if (!lineStart) {
		addWarning(list, number, false, "%s", ignoredMessage());
	} else if (first == '\t') {
		addWarning(list, number, false, "%s", IgnoredTabMessage);
	} else if (first == 0xA0 || (first == 0xC2 && static_cast<unsigned char>(text[1]) == 0xA0)) {
		addWarning(list, number, false, "%s", IgnoredNoBreakSpaceMessage);
	} else if (first >= 0x80) {
		char byte[8];
		std::snprintf(byte, sizeof byte, "0x%02X", unsigned{first});
		addWarning(list, number, false, IgnoredByteMessage, byte);
	} else if (wordLength >= 2 && text[wordLength - 1] == ':' && wordLength < sizeof word) {
		std::memcpy(word, text, wordLength);
		addWarning(list, number, false, IgnoredNoKeywordMessage, word);
	} else {
		addWarning(list, number, false, "%s", ignoredMessage());
	}
}

// A text that is not one of bytes in lines ending with a line feed, told by
// its first piece: UTF-16 (its byte order mark, or zero bytes in every
// other place), or lines ending in a carriage return alone.  True when it is
// one of them, its warning added.
bool lookAtEncoding(std::string_view piece, WarningList& list)
{
	const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(piece[i]); };
	const char* order = nullptr;
	if (piece.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE)
		order = "little-endian";
	else if (piece.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF)
		order = "big-endian";
	const std::size_t sample = std::min<std::size_t>(piece.size() - (piece.back() == '\n' ? 1 : 0), 16);
	if (order == nullptr && sample >= 4) {
		bool little = true;
		bool big = true;
		for (std::size_t i = 0; i < sample; i++) {
			const bool zero = byte(i) == 0;
			little = little && zero == (i % 2 == 1);
			big = big && zero == (i % 2 == 0);
		}
		order = little ? "little-endian" : big ? "big-endian" : nullptr;
	}
	if (order != nullptr) {
		addWarning(list, 1, false, Utf16Message, order);
		return true;
	}
	const std::size_t carriageReturn = piece.find('\r');
	if (piece.find('\n') == piece.npos && carriageReturn != piece.npos &&
	    carriageReturn + 1 < piece.size()) {
		addWarning(list, 1, false, "%s", CarriageReturnsMessage);
		return true;
	}
	return false;
}

void clearPieceFindings(TextLook& text)
{
	text.ignored = text.overLimit = text.cut = text.endWithMore = text.longLine = false;
}

} // namespace

void addWarning(WarningList& list, std::uint64_t line, bool note, const char* format, ...)
{
	if (!makeRoom(list.warnings, list.count, list.capacity)) {
		list.outOfRoom = true;
		return;
	}
	Warning& warning = list.warnings[list.count++];
	warning.line = line;
	warning.note = note;
	std::va_list arguments;
	va_start(arguments, format);
	std::vsnprintf(warning.text, sizeof warning.text, format, arguments);
	va_end(arguments);
}

void noteReaderFinding(TextLook& text, Finding finding)
{
	switch (finding) {
	case Finding::IgnoredLine:
		text.ignored = true;
		break;
	case Finding::DepartureOverLimit:
		text.overLimit = true;
		break;
	case Finding::NameCut:
	case Finding::FromCut:
	case Finding::ToCut:
	case Finding::NoteCut:
		text.cut = true;
		break;
	case Finding::LongLine:
		text.longLine = true;
		break;
	case Finding::EndWithMore:
		text.endWithMore = true;
		break;
	case Finding::TimeCleared:
	case Finding::DateCleared:
		// The look at the line finds these itself, with the field and the
		// value read, through the same notation.
	case Finding::BlockStart:
		break;
	}
}

void lookAtPiece(TextLook& look, BlockLook& block, std::string_view piece, std::uint64_t line,
                 WarningList& list)
{
	const bool lineStart = !look.midLine;
	look.midLine = piece.back() != '\n';
	if (!look.started) {
		look.started = true;
		look.silenced = lookAtEncoding(piece, list);
	}
	if (look.silenced) {
		clearPieceFindings(look);
		return;
	}
	if (look.longLine && !look.longLineWarned) {
		look.longLineWarned = true;
		addWarning(list, line, false, "%s", longLineMessage());
	}
	// The piece as the reader read it: cut at its carriage return, line
	// feed or zero byte.
	LineCopy cut{};
	std::memcpy(cut.data(), piece.data(), piece.size());
	const std::size_t lineEnd = std::min(piece.find('\n'), piece.size());
	const std::size_t carriageReturn = piece.substr(0, lineEnd).find('\r');
	if (carriageReturn != piece.npos) {
		cut[carriageReturn] = '\0';
		const std::string_view rest = piece.substr(carriageReturn + 1, lineEnd - carriageReturn - 1);
		if (holdsMoreThanLineEnd(rest) && std::strlen(cut.data()) == carriageReturn)
			addWarning(list, line, false, "%s", CarriageReturnInLineMessage);
	}
	cut[std::min(lineEnd, MaxLinePiece)] = '\0';
	const LineClass lineClass = classifyLine(cut.data(), std::strlen(cut.data()));
	const char* text = cut.data() + lineClass.start;
	switch (lineClass.kind) {
	case LineKind::Comment:
		break;
	case LineKind::Other:
		if (look.ignored)
			lookAtIgnoredLine(cut.data(), lineStart, line, list);
		break;
	case LineKind::Departure:
		lookAtDeparture(look, text, line, list);
		break;
	case LineKind::Name:
	case LineKind::From:
	case LineKind::To:
		lookAtTextLine(look, block, text, lineClass, line, list);
		break;
	case LineKind::DefaultDays: {
		const char* colon = std::strchr(text, ':');
		lookAtDays(list, line, "default days", colon != nullptr ? colon + 1 : text + lineClass.keywordLength);
		break;
	}
	case LineKind::Dates:
		lookAtWindowLine(list, line, text, true);
		break;
	case LineKind::Times:
		lookAtWindowLine(list, line, text, false);
		break;
	case LineKind::End:
		if (look.endWithMore)
			addWarning(list, line, false, "%s", endWithMoreMessage());
		break;
	}
	clearPieceFindings(look);
}

bool endsWithBlank(const char* stored)
{
	const std::size_t length = storedTextLength(stored);
	return length > 0 && isBlank(stored[length - 1]);
}

void addTrailingBlankWarning(WarningList& list, const BlockLook& block, std::size_t field)
{
	addWarning(list, block.fieldLine[field], false, TrailingBlankMessage, FieldNames[field],
	           block.fieldText[field]);
}

void describeSchedule(char* out, std::size_t size, const char* name, const char* from, const char* to)
{
	const int wrote = std::snprintf(out, size, "'%.20s'", name);
	std::size_t used = static_cast<std::size_t>(std::max(wrote, 0));
	if (*from != '\0' && used < size) {
		used += static_cast<std::size_t>(std::max(std::snprintf(out + used, size - used, " from '%.20s'", from), 0));
	}
	if (*to != '\0' && used < size)
		std::snprintf(out + used, size - used, " to '%.20s'", to);
}
