#include "import/text_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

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
	// No two keywords share their first two letters, so at most one can
	// match; their first letters pick the ones to try.
	const char first = upperAscii(*text);
	if (first != 'N' && first != 'F' && first != 'T' && first != 'D' && first != 'E')
		return line;
	for (const Keyword& keyword : Keywords) {
		if (keyword.upperCase[0] == first && startsWithKeyword(text, keyword)) {
			line.kind = keyword.kind;
			line.keywordLength = keyword.compared;
			return line;
		}
	}
	return line;
}

// The upper-case form of every ASCII letter; zero for every other byte.
constexpr std::array<char, 256> LetterTable = [] {
	std::array<char, 256> table{};
	for (int c = 'A'; c <= 'Z'; c++) {
		table[static_cast<std::size_t>(c)] = static_cast<char>(c);
		table[static_cast<std::size_t>(c - 'A' + 'a')] = static_cast<char>(c);
	}
	return table;
}();

char upperLetter(char c)
{
	return LetterTable[static_cast<std::uint8_t>(c)];
}

constexpr std::uint32_t threeLetters(char a, char b, char c)
{
	return std::uint32_t{static_cast<std::uint8_t>(a)} << 16 |
	       std::uint32_t{static_cast<std::uint8_t>(b)} << 8 | static_cast<std::uint8_t>(c);
}

// The day whose name three upper-case letters spell, or 0.
std::uint8_t dayNamed(std::uint32_t letters)
{
	switch (letters) {
	case threeLetters('S', 'U', 'N'):
		return Sunday;
	case threeLetters('M', 'O', 'N'):
		return Monday;
	case threeLetters('T', 'U', 'E'):
		return Tuesday;
	case threeLetters('W', 'E', 'D'):
		return Wednesday;
	case threeLetters('T', 'H', 'U'):
		return Thursday;
	case threeLetters('F', 'R', 'I'):
		return Friday;
	case threeLetters('S', 'A', 'T'):
		return Saturday;
	default:
		return 0;
	}
}

// The day names the export writes, "Sun" to "Sat" in that case, found by a
// hash of their three letters without a chain of comparisons: day lists
// come in any mix, so the branches of a search would be guessed wrong all
// the time.  The three letters, as one number, times ExportedDayFactor give
// in their top three bits a slot of their own for each of the seven names.
constexpr std::uint32_t ExportedDayFactor = 0xB337FF2D;

constexpr std::uint32_t wordOf(char a, char b, char c)
{
	return std::uint32_t{static_cast<std::uint8_t>(a)} |
	       std::uint32_t{static_cast<std::uint8_t>(b)} << 8 |
	       std::uint32_t{static_cast<std::uint8_t>(c)} << 16;
}

constexpr std::uint32_t exportedDaySlot(std::uint32_t word)
{
	return (word * ExportedDayFactor) >> 29;
}

struct ExportedDay {
	std::uint32_t word = 0;  // a slot without a name: its day 0 names no day
	std::uint8_t day = 0;
};

constexpr std::array<ExportedDay, 8> ExportedDays = [] {
	const ExportedDay names[] = {
		{wordOf('S', 'u', 'n'), Sunday},   {wordOf('M', 'o', 'n'), Monday},
		{wordOf('T', 'u', 'e'), Tuesday},  {wordOf('W', 'e', 'd'), Wednesday},
		{wordOf('T', 'h', 'u'), Thursday}, {wordOf('F', 'r', 'i'), Friday},
		{wordOf('S', 'a', 't'), Saturday},
	};
	std::array<ExportedDay, 8> table{};
	for (const ExportedDay& name : names)
		table[exportedDaySlot(name.word)] = name;
	return table;
}();

// Every name found in its own slot: the factor spreads them.
constexpr bool exportedDaysHaveSlots()
{
	for (const char* name : {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}) {
		const std::uint32_t word = wordOf(name[0], name[1], name[2]);
		if (ExportedDays[exportedDaySlot(word)].word != word)
			return false;
	}
	return true;
}
static_assert(exportedDaysHaveSlots());

// The day whose name the export writes at `text` ("Sun" to "Sat", in that
// case), or 0.
std::uint8_t exportedDayNamed(const char* text)
{
	const std::uint32_t word = wordOf(text[0], text[1], text[2]);
	const ExportedDay& entry = ExportedDays[exportedDaySlot(word)];
	return entry.word == word ? entry.day : 0;
}

// The days named anywhere in a text, in any case: every place where three
// letters spell SUN, MON, TUE, WED, THU, FRI or SAT.  A name is made of
// letters only, so each run of letters is searched on its own and the
// separators between them are passed over.
std::uint8_t daysNamedIn(const char* text)
{
	std::uint8_t days = 0;
	// The last three letters of the current run, and how many there are.
	std::uint32_t letters = 0;
	std::size_t run = 0;
	for (const char* p = text; *p != '\0'; p++) {
		const char letter = upperLetter(*p);
		if (letter == '\0') {
			run = 0;
			continue;
		}
		letters = (letters << 8 | static_cast<std::uint8_t>(letter)) & 0xFFFFFF;
		if (++run >= 3)
			days |= dayNamed(letters);
	}
	return days;
}

// The same for a day list as the export writes it, an optional blank and
// then words of three letters joined by "; ", such as " Mon; Tue; Wed": no
// three letters in a row cross a separator, so the days are those its words
// name.  Any other text is searched letter by letter.
std::uint8_t daysOfField(const char* text)
{
	const char* p = text[0] == ' ' ? text + 1 : text;
	std::uint8_t days = 0;
	while (true) {
		const char a = upperLetter(p[0]);
		const char b = a != '\0' ? upperLetter(p[1]) : '\0';
		const char c = b != '\0' ? upperLetter(p[2]) : '\0';
		if (c == '\0')
			return daysNamedIn(text);
		days |= dayNamed(threeLetters(a, b, c));
		if (p[3] == '\0')
			return days;
		if (p[3] != ';' || p[4] != ' ')
			return daysNamedIn(text);
		p += 5;
	}
}

// The days a "Default Days:" line names anywhere in it.  After the export's
// own keyword, which names no day and ends in a colon that no name crosses,
// the rest is the day list.
std::uint8_t daysOfDefaultDaysLine(const char* line)
{
	constexpr char Keyword[] = "Default Days:";
	constexpr std::size_t KeywordLength = sizeof Keyword - 1;
	if (std::strncmp(line, Keyword, KeywordLength) == 0)
		return daysOfField(line + KeywordLength);
	return daysNamedIn(line);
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
	// The export's two forms first: " All", and two pairs of two digits
	// around " - ", which holds no ALL and no '-' before its own.
	const char* window = line + WindowKeywordLength;
	if (std::strcmp(window, " All") == 0) {
		record[startOffset] = all;
		record[endOffset] = all;
		return;
	}
	if (window[0] == ' ' && isDigit(window[1]) && isDigit(window[2]) && isDigit(window[4]) &&
	    isDigit(window[5]) && std::strncmp(window + 6, " - ", 3) == 0 && isDigit(window[9]) &&
	    isDigit(window[10]) && isDigit(window[12]) && isDigit(window[13]) && window[14] == '\0' &&
	    window[3] == window[11] && (window[3] == '/' || window[3] == ':')) {
		line[WindowKeywordLength + 7] = '\0';
		parse(line + WindowKeywordLength, record.data() + startOffset);
		parse(line + WindowKeywordLength + 8, record.data() + endOffset);
		return;
	}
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
	std::size_t next = 1;
	for (char* p = line; *p != '\0' && next < fields.size(); p++) {
		if (*p == ',') {
			*p = '\0';
			fields[next++] = p + 1;
		}
	}
}

// The end of a time field in the form the export writes, blanks and then
// nothing or two digits, a colon and two digits: the first byte after it.
// No comma can come before that byte.
const char* exportedTimeEnd(const char* p)
{
	while (*p == ' ')
		p++;
	if (isDigit(p[0]) && isDigit(p[1]) && p[2] == ':' && isDigit(p[3]) && isDigit(p[4]))
		p += 5;
	return p;
}

// The end of a day list in the form the export writes, an optional blank
// and words of three letters joined by "; ", with the days its words name:
// no three letters in a row cross a separator, so those are the days the
// list names anywhere.  No comma can come before the end.
const char* exportedDayListEnd(const char* p, std::uint8_t& days)
{
	days = 0;
	if (*p == ' ')
		p++;
	while (upperLetter(p[0]) != '\0' && upperLetter(p[1]) != '\0' && upperLetter(p[2]) != '\0') {
		days |= dayNamed(threeLetters(upperLetter(p[0]), upperLetter(p[1]), upperLetter(p[2])));
		p += 3;
		if (p[0] != ';' || p[1] != ' ')
			break;
		p += 2;
	}
	return p;
}

// Splits a line in the export's own form, such as
// "06:15, 06:45, Mon; Tue, Express" or " ,  , Sat", where its fields end
// (at the first three commas, or the end of the line for the days), and
// reads its days on the way.  False, with the line untouched, for any other
// form.
bool splitExportedLine(char* line, char* noField, std::array<char*, 4>& fields,
                       std::uint8_t& days)
{
	char* departsEnd = const_cast<char*>(exportedTimeEnd(line));
	if (*departsEnd != ',')
		return false;
	char* arrivesEnd = const_cast<char*>(exportedTimeEnd(departsEnd + 1));
	if (*arrivesEnd != ',')
		return false;
	char* daysEnd = const_cast<char*>(exportedDayListEnd(arrivesEnd + 1, days));
	if (*daysEnd != ',' && *daysEnd != '\0')
		return false;
	fields = {line, departsEnd + 1, arrivesEnd + 1, noField};
	*departsEnd = '\0';
	*arrivesEnd = '\0';
	if (*daysEnd == ',') {
		*daysEnd = '\0';
		fields[3] = daysEnd + 1;
	}
	return true;
}

// Adds a departure; the caller has checked that there is room for it.
// Every noted departure takes a note slot of its own.
void readDepartureLine(char* line, ScheduleRecord& record)
{
	const std::uint16_t index = departureCount(record);
	std::uint8_t* departure = departureAt(record, index);
	char noField[] = "";
	std::array<char*, 4> fields;
	std::uint8_t days = 0;
	if (!splitExportedLine(line, noField, fields, days)) {
		splitDepartureLine(line, noField, fields);
		days = daysOfField(fields[2]);
	}

	parseTimeField(fields[0], departure + DepartHourField);
	parseTimeField(fields[1], departure + ArriveHourField);
	departure[DaysField] = days;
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

// The fields a block has before its lines, on an all-zero record.  Every
// block starts from one, so that the bytes no line writes (unused slots, the
// minute of an absent time) are the same whatever the record held before.
void resetFields(ScheduleRecord& record)
{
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

// Cuts a piece of `length` bytes at its first carriage return and at its
// line feed, which can only be its last byte.  A zero byte among them ends
// its text anyway, so whatever follows one does not matter.
void cutPiece(char* piece, std::size_t length)
{
	if (length > 0 && piece[length - 1] == '\n')
		piece[--length] = '\0';
	if (void* carriageReturn = std::memchr(piece, '\r', length))
		*static_cast<char*>(carriageReturn) = '\0';
}

// Applies one cut piece to the record.  True when it is the End line.
bool readLine(char* piece, ScheduleRecord& record)
{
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
	case LineKind::DefaultDays:
		record[DefaultDaysOffset] |= daysOfDefaultDaysLine(line);
		return false;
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

// The next piece and the number of bytes read into it.
bool nextPiece(std::FILE* text, char (&line)[LineBufferSize], std::size_t& length)
{
	if (std::fgets(line, static_cast<int>(LineBufferSize), text) == nullptr)
		return false;
	length = std::strlen(line);
	return true;
}

// Fills the buffer behind its unread bytes as far as the file goes.
void refillTextSource(TextSource& text)
{
	const std::size_t unread = text.end - text.start;
	std::memmove(text.buffer, text.buffer + text.start, unread);
	text.bufferPosition += text.start;
	text.start = 0;
	text.end = unread;
	while (text.end < text.size && !text.ended) {
		const std::size_t wanted = text.size - text.end;
		if (text.descriptor >= 0) {
			const ssize_t got = ::pread(text.descriptor, text.buffer + text.end, wanted,
			                            static_cast<off_t>(text.bufferPosition + text.end));
			if (got > 0) {
				text.end += static_cast<std::size_t>(got);
			} else if (got == 0 || errno != EINTR) {
				text.ended = true;
				text.failed = got != 0;
			}
			continue;
		}
		const std::size_t got = std::fread(text.buffer + text.end, 1, wanted, text.file);
		text.end += got;
		if (got < wanted) {
			text.ended = true;
			text.failed = std::ferror(text.file) != 0;
		}
	}
}

// The same piece as fgets would read (at most MaxLinePiece bytes, up to and
// with the first line feed), in place in the buffer, where it stays until
// the next piece is taken.
bool takePiece(TextSource& text, const char*& piece, std::size_t& length)
{
	if (text.end - text.start < MaxLinePiece && !text.ended)
		refillTextSource(text);
	const std::size_t available = std::min(text.end - text.start, MaxLinePiece);
	if (available == 0)
		return false;
	piece = text.buffer + text.start;
	const void* lineFeed = std::memchr(piece, '\n', available);
	length = lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - piece) + 1
	                  : available;
	text.start += length;
	return true;
}

bool nextPiece(TextSource& text, char (&line)[LineBufferSize], std::size_t& length)
{
	const char* piece = nullptr;
	if (!takePiece(text, piece, length))
		return false;
	std::memcpy(line, piece, length);
	line[length] = '\0';
	return true;
}

// ---------------------------------------------------------------------------
// Lines in the export's own form, read where they lie in a source's buffer.
//
// Most texts are exports, edited or not, and most of their lines have
// exactly the form the export writes.  Such a line is read here in one pass
// over its bytes, without copying, cutting or classifying it, and gives the
// record exactly what the general reading gives it.  Any other line, and any
// line with a carriage return or a zero byte or without a line feed within a
// piece, is left to the general reading: these functions then change
// nothing.  `end` is where the piece would end at the latest.

// Two digits, a colon and two digits at `p`.
bool isTwoDigitTime(const char* p)
{
	return isDigit(p[0]) && isDigit(p[1]) && p[2] == ':' && isDigit(p[3]) && isDigit(p[4]);
}

// Such a time as parseTimeField reads it: an hour past 23 or a minute past
// 59 is 0.
void readTwoDigitTime(const char* p, std::uint8_t* destination)
{
	const int hours = (p[0] - '0') * 10 + (p[1] - '0');
	const int minutes = (p[3] - '0') * 10 + (p[4] - '0');
	destination[0] = static_cast<std::uint8_t>(hours > 23 ? 0 : hours);
	destination[1] = static_cast<std::uint8_t>(minutes > 59 ? 0 : minutes);
}

// Blanks, then nothing or two digits, a colon and two digits, then a comma:
// a time field as the export writes it, read as the notation reads it, with
// `p` moved past its comma.
bool takeExportedTime(const char*& p, const char* end, std::uint8_t* destination)
{
	while (p < end && *p == ' ')
		p++;
	// No time: hour 25, the minute byte as it was.
	std::uint8_t time[2] = {NoTime, destination[1]};
	if (end - p >= 5 && isTwoDigitTime(p)) {
		readTwoDigitTime(p, time);
		p += 5;
	}
	if (p == end || *p != ',')
		return false;
	p++;
	destination[0] = time[0];
	destination[1] = time[1];
	return true;
}

// A day list as the export writes it (see exportedDayListEnd), with `p`
// moved to the first byte after it.
std::uint8_t takeExportedDays(const char*& p, const char* end)
{
	std::uint8_t days = 0;
	if (p < end && *p == ' ')
		p++;
	// The names before the last, each with its "; ", in one test each.
	for (std::uint8_t day; end - p >= 5 && (day = exportedDayNamed(p)) != 0 && p[3] == ';' &&
	                       p[4] == ' ';
	     p += 5)
		days |= day;
	while (end - p >= 3) {
		const std::uint8_t day = exportedDayNamed(p);
		if (day != 0) {
			days |= day;
		} else if (upperLetter(p[0]) != '\0' && upperLetter(p[1]) != '\0' &&
		           upperLetter(p[2]) != '\0') {
			days |= dayNamed(threeLetters(upperLetter(p[0]), upperLetter(p[1]), upperLetter(p[2])));
		} else {
			break;
		}
		p += 3;
		if (end - p < 2 || p[0] != ';' || p[1] != ' ')
			break;
		p += 2;
	}
	return days;
}

// The rest of a line up to its line feed, as a value: leading blanks
// skipped, at most MaxTextLength characters kept in `value` (zero-filled to
// TextFieldSize).  Its length through the line feed, or 0 when a carriage
// return or a zero byte comes first or no line feed comes before `end`.
std::size_t takeExportedValue(const char* piece, const char* p, const char* end,
                              char (&value)[TextFieldSize])
{
	while (p < end && *p == ' ')
		p++;
	const auto* lineFeed =
		static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
	if (lineFeed == nullptr)
		return 0;
	const auto length = static_cast<std::size_t>(lineFeed - p);
	if (std::memchr(p, '\r', length) != nullptr || std::memchr(p, '\0', length) != nullptr)
		return 0;
	std::memset(value, 0, TextFieldSize);
	std::memcpy(value, p, std::min(length, MaxTextLength));
	return static_cast<std::size_t>(lineFeed - piece) + 1;
}

// The length of a line through its line feed when the line is made of the
// bytes from `p` on and nothing else: 0 when it goes on.
std::size_t lineEndsAt(const char* piece, const char* p, const char* end)
{
	return p < end && *p == '\n' ? static_cast<std::size_t>(p - piece) + 1 : 0;
}

// "06:15, 06:45, Mon; Tue, Express" and its kin.
std::size_t readExportedDeparture(const char* piece, const char* end, ScheduleRecord& record)
{
	const char* p = piece;
	std::uint8_t times[4] = {0, 0, 0, 0};
	// Most lines begin with both times, as "06:15, 06:45,": read at once.
	if (end - p >= 13 && isTwoDigitTime(p) && p[5] == ',' && p[6] == ' ' &&
	    isTwoDigitTime(p + 7) && p[12] == ',') {
		readTwoDigitTime(p, times);
		readTwoDigitTime(p + 7, times + 2);
		p += 13;
	} else if (!takeExportedTime(p, end, times) || !takeExportedTime(p, end, times + 2)) {
		return 0;
	}
	const std::uint8_t days = takeExportedDays(p, end);
	char note[TextFieldSize] = {};
	std::size_t length = lineEndsAt(piece, p, end);
	if (length == 0) {
		if (p == end || *p != ',')
			return 0;
		length = takeExportedValue(piece, p + 1, end, note);
		if (length == 0)
			return 0;
	}
	// A departure past the limit is dropped with its note.
	const std::uint16_t index = departureCount(record);
	if (index >= MaxDepartures)
		return length;
	std::uint8_t* departure = departureAt(record, index);
	departure[DepartHourField] = times[0];
	departure[DepartMinuteField] = times[1];
	departure[ArriveHourField] = times[2];
	departure[ArriveMinuteField] = times[3];
	departure[DaysField] = days;
	departure[DepartureByte7Field] = 0;
	std::uint16_t noteNumber = 0;
	if (note[0] != '\0') {
		const std::uint16_t slot = noteCount(record);
		std::memcpy(noteAt(record, slot), note, TextFieldSize);
		noteNumber = static_cast<std::uint16_t>(slot + 1);
		writeBigEndian16(record.data() + NoteCountOffset, noteNumber);
	}
	writeBigEndian16(departure + NoteNumberField, noteNumber);
	writeBigEndian16(record.data() + DepartureCountOffset, static_cast<std::uint16_t>(index + 1));
	return length;
}

bool startsWith(const char* p, const char* end, std::string_view prefix)
{
	return static_cast<std::size_t>(end - p) >= prefix.size() &&
	       std::memcmp(p, prefix.data(), prefix.size()) == 0;
}

// "Name: Morning", "From: Home", "To: Work".
std::size_t readExportedText(const char* piece, const char* end, std::size_t keywordLength,
                             std::uint8_t* field)
{
	char value[TextFieldSize];
	const std::size_t length = takeExportedValue(piece, piece + keywordLength, end, value);
	if (length != 0 && value[0] != '\0')
		std::memcpy(field, value, TextFieldSize);
	return length;
}

// "Dates: All", "Dates: 02/13 - 03/26", "Times: All", "Times: 06:00 - 09:30":
// the forms whose general reading readWindowLine shortens too.
std::size_t readExportedWindow(const char* piece, const char* end, ScheduleRecord& record,
                               WindowParser parse, std::size_t startOffset, std::size_t endOffset,
                               std::uint8_t all)
{
	const char* window = piece + WindowKeywordLength;
	if (startsWith(window, end, " All\n")) {
		record[startOffset] = all;
		record[endOffset] = all;
		return WindowKeywordLength + 5;
	}
	if (end - window >= 15 && window[0] == ' ' && isDigit(window[1]) && isDigit(window[2]) &&
	    isDigit(window[4]) && isDigit(window[5]) && std::memcmp(window + 6, " - ", 3) == 0 &&
	    isDigit(window[9]) && isDigit(window[10]) && isDigit(window[12]) && isDigit(window[13]) &&
	    window[14] == '\n' && window[3] == window[11] && (window[3] == '/' || window[3] == ':')) {
		char first[8] = {};
		char second[7] = {};
		std::memcpy(first, window, 7);
		std::memcpy(second, window + 8, 6);
		parse(first, record.data() + startOffset);
		parse(second, record.data() + endOffset);
		return WindowKeywordLength + 15;
	}
	return 0;
}

// Reads the piece at `piece` if it is a line of the export's own form:
// its length through the line feed, or 0 when it is to be read the general
// way.  Sets `ended` at an End line.
std::size_t readExportedLine(const char* piece, const char* end, ScheduleRecord& record, bool& ended)
{
	switch (piece[0]) {
	case '\n':
		return 1;
	case '*': {
		const void* lineFeed = std::memchr(piece, '\n', static_cast<std::size_t>(end - piece));
		return lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - piece) + 1 : 0;
	}
	case ' ':
	case ',':
	case '0': case '1': case '2': case '3': case '4':
	case '5': case '6': case '7': case '8': case '9':
		return readExportedDeparture(piece, end, record);
	case 'N':
		return startsWith(piece, end, "Name: ") ? readExportedText(piece, end, 5, record.data() + NameOffset) : 0;
	case 'F':
		return startsWith(piece, end, "From: ") ? readExportedText(piece, end, 5, record.data() + FromOffset) : 0;
	case 'T':
		if (startsWith(piece, end, "To: "))
			return readExportedText(piece, end, 3, record.data() + ToOffset);
		if (startsWith(piece, end, "Times:"))
			return readExportedWindow(piece, end, record, parseTimeField, StartHourOffset,
			                          EndHourOffset, NoTime);
		return 0;
	case 'D':
		if (startsWith(piece, end, "Dates:"))
			return readExportedWindow(piece, end, record, parseDate, StartMonthOffset,
			                          EndMonthOffset, 0);
		if (startsWith(piece, end, "Default Days:")) {
			const char* p = piece + 13;
			const std::uint8_t days = takeExportedDays(p, end);
			const std::size_t length = lineEndsAt(piece, p, end);
			if (length != 0)
				record[DefaultDaysOffset] |= days;
			return length;
		}
		return 0;
	case 'E':
		if (startsWith(piece, end, "End\n")) {
			ended = true;
			return 4;
		}
		return 0;
	default:
		return 0;
	}
}

// The general reading of one piece of a source.  False at its end.
bool readGeneralPiece(TextSource& text, ScheduleRecord& record, bool& ended)
{
	char line[LineBufferSize];
	std::size_t length = 0;
	if (!nextPiece(text, line, length))
		return false;
	cutPiece(line, length);
	ended = readLine(line, record);
	return true;
}

// The end of a block's reading: its departures in order and, when an End
// line completed it, its record size.  1 for a completed block, 0 when the
// file ended first.
int finishBlock(ScheduleRecord& record, bool ended)
{
	sortDepartures(record);
	if (!ended)
		return 0;
	completeRecord(record);
	return 1;
}

// Reads a block's lines from a stream into an all-zero record.
int readStreamBlock(std::FILE* text, ScheduleRecord& record)
{
	resetFields(record);
	char line[LineBufferSize];
	std::size_t length = 0;
	while (nextPiece(text, line, length)) {
		cutPiece(line, length);
		if (readLine(line, record))
			return finishBlock(record, true);
	}
	return finishBlock(record, false);
}

} // namespace

bool readLinePiece(std::FILE* text, char (&line)[LineBufferSize])
{
	return std::fgets(line, static_cast<int>(LineBufferSize), text) != nullptr;
}

bool readLinePiece(TextSource& text, char (&line)[LineBufferSize])
{
	std::size_t length = 0;
	return nextPiece(text, line, length);
}

bool isEndLine(const char* piece)
{
	return classifyLine(piece).kind == LineKind::End;
}

int readScheduleBlock(std::FILE* text, ScheduleRecord& record)
{
	record.fill(0);
	return readStreamBlock(text, record);
}

namespace {

// Reads a block's lines from a source into an all-zero record, each in the
// export's own form where it can, the general way where not.
int readSourceBlock(TextSource& text, ScheduleRecord& record)
{
	resetFields(record);
	while (true) {
		if (text.end - text.start < MaxLinePiece && !text.ended)
			refillTextSource(text);
		if (text.start == text.end)
			break;
		const char* piece = text.buffer + text.start;
		const char* end = piece + std::min(text.end - text.start, MaxLinePiece);
		bool ended = false;
		const std::size_t length = readExportedLine(piece, end, record, ended);
		if (length != 0)
			text.start += length;
		else if (!readGeneralPiece(text, record, ended))
			break;
		if (ended)
			return finishBlock(record, true);
	}
	return finishBlock(record, false);
}

} // namespace

int readScheduleBlock(TextSource& text, ReusableRecord& reusable)
{
	clearReusableRecord(reusable);
	const int result = readSourceBlock(text, reusable.record);
	// The lines write the fixed part, the departures and the notes.
	reusable.frontUsed = DeparturesOffset + DepartureSize * departureCount(reusable.record);
	reusable.stagingUsed = NoteSize * noteCount(reusable.record);
	return result;
}

namespace {

// Moves the source past its next line feed; false when the file ends first.
bool skipPastLineFeed(TextSource& text)
{
	const char* piece = nullptr;
	std::size_t length = 0;
	while (takePiece(text, piece, length))
		if (piece[length - 1] == '\n')
			return true;
	return false;
}

// Moves the source past its next End piece; false when the file ends first.
bool skipPastEndPiece(TextSource& text)
{
	char line[LineBufferSize];
	std::size_t length = 0;
	while (nextPiece(text, line, length)) {
		// Cut as the reader cuts every piece it reads the general way.
		cutPiece(line, length);
		if (isEndLine(line))
			return true;
	}
	return false;
}

} // namespace

std::size_t planTextParts(TextSource& source, std::uint64_t size, std::span<std::uint64_t> starts)
{
	if (starts.empty())
		return 0;
	const std::uint64_t count = starts.size();
	starts[0] = 0;
	std::size_t planned = 1;
	for (std::uint64_t w = 1; w < count; w++) {
		// w/count of the size, without overflow.
		const std::uint64_t share = size / count * w + size % count * w / count;
		// Position 0 starts a line; any other share starts after a line feed.
		seekTextSource(source, share == 0 ? 0 : share - 1);
		if ((share != 0 && !skipPastLineFeed(source)) || !skipPastEndPiece(source))
			break;
		// A block longer than a share can bring two shares to one start.
		if (textSourcePosition(source) > starts[planned - 1])
			starts[planned++] = textSourcePosition(source);
	}
	return planned;
}

TextSource textSource(int descriptor, std::span<char> buffer, std::uint64_t position)
{
	TextSource text;
	text.descriptor = descriptor;
	text.buffer = buffer.data();
	text.size = buffer.size();
	text.bufferPosition = position;
	return text;
}

TextSource textSource(std::FILE* file, std::span<char> buffer)
{
	TextSource text;
	text.file = file;
	text.buffer = buffer.data();
	text.size = buffer.size();
	const off_t position = ftello(file);
	text.bufferPosition = position > 0 ? static_cast<std::uint64_t>(position) : 0;
	return text;
}

bool rewindTextSource(TextSource& text)
{
	return seekTextSource(text, 0);
}

std::uint64_t textSourcePosition(const TextSource& text)
{
	return text.bufferPosition + text.start;
}

bool seekTextSource(TextSource& text, std::uint64_t position)
{
	text.start = text.end = 0;
	text.bufferPosition = position;
	text.ended = text.failed = false;
	if (text.descriptor >= 0)
		return true;
	return fseeko(text.file, static_cast<off_t>(position), SEEK_SET) == 0;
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

TextSource textSource(int descriptor, std::span<char> buffer)
{
	return textSource(descriptor, buffer, 0);
}

int measureScheduleBlock(TextSource& text, BlockMeasure& measure)
{
	ReusableRecord record;
	const int result = readScheduleBlock(text, record);
	std::memcpy(measure.name.data(), record.record.data() + NameOffset, TextFieldSize);
	std::memcpy(measure.from.data(), record.record.data() + FromOffset, TextFieldSize);
	std::memcpy(measure.to.data(), record.record.data() + ToOffset, TextFieldSize);
	measure.size = static_cast<std::uint16_t>(encodeScheduleRecord(record));
	return result;
}
