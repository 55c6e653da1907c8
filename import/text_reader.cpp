#include "import/text_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "import/notation.h"

// A schedule block is a run of lines closed by a line beginning with End:
//
//   Name: Morning                      keyword lines, any case, in any order
//   From: Home
//   To: Work
//   Default Days: Mon; Tue; Wed; Thu; Fri
//   Dates: All                         or  Dates: 1/15 - 3/20
//   Times: 06:00 - 09:00               or  Times: All
//   * Departs, Arrives, DOW, Note      '*' first: a comment
//   06:15, 06:45, Mon; Tue, Express    departs, arrives, days, note
//    , 07:30, Sat                      a blank time field: no time
//   End
//
// Lines are handled in pieces of at most MaxLinePiece characters, each piece
// on its own; a piece is cut at its first carriage return or line feed, and a
// zero byte ends it too.  Leading blanks (not tabs) are skipped.

namespace {

enum class LineKind { Comment, Departure, Name, From, To, DefaultDays, Dates, Times, End, Other };

struct Keyword {
	const char* upperCase;
	std::size_t compared;  // leading characters that must match
	LineKind kind;
};

// Tried in this order; the first that matches decides.  "Default Days:" is
// known by its first five letters alone.
constexpr Keyword Keywords[] = {
	{"NAME:", 5, LineKind::Name},
	{"FROM:", 5, LineKind::From},
	{"TO:", 3, LineKind::To},
	{"DEFAU", 5, LineKind::DefaultDays},
	{"DATES:", 6, LineKind::Dates},
	{"TIMES:", 6, LineKind::Times},
	{"END", 3, LineKind::End},
};

// "Dates:" and "Times:" are both this long.
constexpr std::size_t WindowKeywordLength = 6;

struct DayName {
	const char* upperCase;
	std::uint8_t bit;
};

constexpr DayName DayNames[] = {
	{"SUN", Sunday}, {"MON", Monday}, {"TUE", Tuesday}, {"WED", Wednesday},
	{"THU", Thursday}, {"FRI", Friday}, {"SAT", Saturday},
};

constexpr char DefaultName[] = "*No name";

char upperAscii(char c)
{
	return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}

// An upper-cased copy of a text of at most MaxLinePiece characters.
void upperCopy(const char* text, char (&copy)[LineBufferSize])
{
	std::size_t i = 0;
	for (; i < MaxLinePiece && text[i] != '\0'; i++)
		copy[i] = upperAscii(text[i]);
	copy[i] = '\0';
}

bool startsWithKeyword(const char* line, const Keyword& keyword)
{
	for (std::size_t i = 0; i < keyword.compared; i++)
		if (upperAscii(line[i]) != keyword.upperCase[i])
			return false;
	return true;
}

// What a piece is, judged from its start, where its line begins after the
// leading blanks, and how many characters its keyword takes.  No keyword
// holds a carriage return or a line feed, so the judgement is the same before
// and after the piece is cut at them.
struct LineClass {
	LineKind kind = LineKind::Other;
	std::size_t start = 0;
	std::size_t keywordLength = 0;
};

LineClass classifyLine(const char* piece)
{
	LineClass line;
	if (piece[0] == '*' || piece[0] == '\0') {
		line.kind = LineKind::Comment;
		return line;
	}
	while (piece[line.start] == ' ')
		line.start++;
	const char* text = piece + line.start;
	if (isDigit(*text) || *text == ',') {
		line.kind = LineKind::Departure;
		return line;
	}
	for (const Keyword& keyword : Keywords) {
		if (startsWithKeyword(text, keyword)) {
			line.kind = keyword.kind;
			line.keywordLength = keyword.compared;
			return line;
		}
	}
	return line;
}

// The days named anywhere in an upper-cased text.
std::uint8_t daysNamedIn(const char* upperCase)
{
	std::uint8_t days = 0;
	for (const DayName& day : DayNames)
		if (std::strstr(upperCase, day.upperCase) != nullptr)
			days |= day.bit;
	return days;
}

// Stores the first MaxTextLength characters of a text in a 21-byte field or
// note slot and fills the rest of it with zero bytes, so that the same text
// always leaves the same bytes behind.
void storeText(std::uint8_t* field, const char* text)
{
	std::size_t length = 0;
	while (length < MaxTextLength && text[length] != '\0')
		length++;
	std::memcpy(field, text, length);
	std::memset(field + length, 0, TextFieldSize - length);
}

const char* skipBlanks(const char* text)
{
	while (*text == ' ')
		text++;
	return text;
}

// "Name:", "From:" and "To:": an empty value leaves the field as it was.
void readTextLine(const char* line, std::size_t keywordLength, std::uint8_t* field)
{
	const char* value = skipBlanks(line + keywordLength);
	if (*value != '\0')
		storeText(field, value);
}

// "Dates:" and "Times:": ALL anywhere after the keyword leaves the start
// month or hour saying "all" (the end too); otherwise the line is cut at its
// first '-' and each side is read as it stands, blanks and all.  Without a
// '-' the end is read from an empty text.
using WindowParser = void (*)(char*, std::uint8_t*);

void readWindowLine(char* line, ScheduleRecord& record, WindowParser parse,
                    std::size_t startOffset, std::size_t endOffset, std::uint8_t all)
{
	char upper[LineBufferSize];
	upperCopy(line, upper);
	if (std::strstr(upper + WindowKeywordLength, "ALL") != nullptr) {
		record[startOffset] = all;
		record[endOffset] = all;
		return;
	}
	char noEnd[] = "";
	char* endText = noEnd;
	if (char* dash = std::strchr(line, '-')) {
		*dash = '\0';
		endText = dash + 1;
	}
	parse(line + WindowKeywordLength, record.data() + startOffset);
	parse(endText, record.data() + endOffset);
}

// Splits a departure line at its first three commas into departs, arrives,
// days and note; fields whose comma is missing point at `noField`, an empty
// text, and the note keeps any further commas.
void splitDepartureLine(char* line, char* noField, std::array<char*, 4>& fields)
{
	fields = {line, noField, noField, noField};
	for (std::size_t i = 1; i < fields.size(); i++) {
		char* comma = std::strchr(fields[i - 1], ',');
		if (comma == nullptr)
			return;
		*comma = '\0';
		fields[i] = comma + 1;
	}
}

// Adds a departure; the caller has checked that there is room for it.
// Every noted departure takes a note slot of its own.
void readDepartureLine(char* line, ScheduleRecord& record)
{
	const std::uint16_t index = departureCount(record);
	std::uint8_t* departure = departureAt(record, index);
	char noField[] = "";
	std::array<char*, 4> fields;
	splitDepartureLine(line, noField, fields);

	parseTimeField(fields[0], departure + DepartHourField);
	parseTimeField(fields[1], departure + ArriveHourField);
	char upperDays[LineBufferSize];
	upperCopy(fields[2], upperDays);
	departure[DaysField] = daysNamedIn(upperDays);
	departure[DepartureByte7Field] = 0;

	const char* note = skipBlanks(fields[3]);
	std::uint16_t noteNumber = 0;
	if (*note != '\0') {
		const std::uint16_t slot = noteCount(record);
		storeText(reinterpret_cast<std::uint8_t*>(noteAt(record, slot)), note);
		noteNumber = static_cast<std::uint16_t>(slot + 1);
		writeBigEndian16(record.data() + NoteCountOffset, noteNumber);
	}
	writeBigEndian16(departure + NoteNumberField, noteNumber);
	writeBigEndian16(record.data() + DepartureCountOffset, static_cast<std::uint16_t>(index + 1));
}

// Every block starts from an all-zero record, so that the bytes no line
// writes (unused slots, the minute of an absent time) are the same whatever
// the record held before.
void resetRecord(ScheduleRecord& record)
{
	record.fill(0);
	record[LayoutOffset] = CurrentLayout;
	storeText(record.data() + NameOffset, DefaultName);
	record[StartHourOffset] = NoTime;
	record[EndHourOffset] = NoTime;
}

// Puts the departures in departure-time order, keeping the line order of
// departures that compare equal.  Sorting positions with the position as the
// last key makes an unstable sort stable without a heap buffer.
void sortDepartures(ScheduleRecord& record)
{
	const std::size_t count = departureCount(record);
	bool ordered = true;
	for (std::size_t i = 1; i < count && ordered; i++)
		ordered = compareDepartures(departureAt(record, i - 1), departureAt(record, i)) <= 0;
	if (ordered)
		return;

	std::array<std::uint16_t, MaxDepartures> order;
	std::iota(order.begin(), order.begin() + count, std::uint16_t{0});
	std::sort(order.begin(), order.begin() + count, [&record](std::uint16_t a, std::uint16_t b) {
		const int comparison = compareDepartures(departureAt(record, a), departureAt(record, b));
		return comparison != 0 ? comparison < 0 : a < b;
	});
	std::array<std::uint8_t, MaxDepartures * DepartureSize> sorted;
	for (std::size_t i = 0; i < count; i++)
		std::memcpy(sorted.data() + i * DepartureSize, departureAt(record, order[i]), DepartureSize);
	std::memcpy(departureAt(record, 0), sorted.data(), count * DepartureSize);
}

void completeRecord(ScheduleRecord& record)
{
	const std::size_t size = FixedPartSize + DepartureSize * departureCount(record) +
	                         NoteSize * noteCount(record);
	writeBigEndian16(record.data() + RecordSizeOffset, static_cast<std::uint16_t>(size));
}

// Applies one piece to the record.  True when it is the End line.
bool readLine(char* piece, ScheduleRecord& record)
{
	piece[std::strcspn(piece, "\r\n")] = '\0';
	const LineClass lineClass = classifyLine(piece);
	char* line = piece + lineClass.start;
	switch (lineClass.kind) {
	case LineKind::Departure:
		// Departures past the limit are dropped with their notes.
		if (departureCount(record) < MaxDepartures)
			readDepartureLine(line, record);
		return false;
	case LineKind::Name:
		readTextLine(line, lineClass.keywordLength, record.data() + NameOffset);
		return false;
	case LineKind::From:
		readTextLine(line, lineClass.keywordLength, record.data() + FromOffset);
		return false;
	case LineKind::To:
		readTextLine(line, lineClass.keywordLength, record.data() + ToOffset);
		return false;
	case LineKind::DefaultDays: {
		char upper[LineBufferSize];
		upperCopy(line, upper);
		record[DefaultDaysOffset] |= daysNamedIn(upper);
		return false;
	}
	case LineKind::Dates:
		readWindowLine(line, record, parseDate, StartMonthOffset, EndMonthOffset, 0);
		return false;
	case LineKind::Times:
		readWindowLine(line, record, parseTimeField, StartHourOffset, EndHourOffset, NoTime);
		return false;
	case LineKind::End:
		return true;
	case LineKind::Comment:
	case LineKind::Other:
		return false;
	}
	return false;
}

} // namespace

bool readLinePiece(std::FILE* text, char (&line)[LineBufferSize])
{
	return std::fgets(line, static_cast<int>(LineBufferSize), text) != nullptr;
}

bool isEndLine(const char* piece)
{
	return classifyLine(piece).kind == LineKind::End;
}

int readScheduleBlock(std::FILE* text, ScheduleRecord& record)
{
	resetRecord(record);
	char line[LineBufferSize];
	while (readLinePiece(text, line)) {
		if (readLine(line, record)) {
			sortDepartures(record);
			completeRecord(record);
			return 1;
		}
	}
	sortDepartures(record);
	return 0;
}

int compareDepartures(const std::uint8_t* first, const std::uint8_t* second)
{
	const std::uint8_t firstHour = first[DepartHourField];
	const std::uint8_t secondHour = second[DepartHourField];
	if (firstHour != secondHour)
		return firstHour < secondHour ? -1 : 1;
	// The minute of an absent time means nothing: such departures are equal.
	if (firstHour == NoTime)
		return 0;
	const std::uint8_t firstMinute = first[DepartMinuteField];
	const std::uint8_t secondMinute = second[DepartMinuteField];
	if (firstMinute != secondMinute)
		return firstMinute < secondMinute ? -1 : 1;
	return 0;
}
