#include "import/text_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "database/file_calls.h"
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
//
// The reading has three forms, which give the same results on every text:
// the general reading of a piece, written to the rules above; a reading in
// place of the lines that have exactly the export's own form (most lines of
// most texts), which the import uses where it can; and the measure of the
// import's count pass, which follows the same rules for the few things it
// keeps (name, from, to, how many departures and notes).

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

// Editors on some systems begin a text file with these three bytes.
constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t ByteOrderMarkLength = sizeof ByteOrderMark - 1;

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

// The keyword the `length` characters at `text` begin with, or null.
const Keyword* keywordAt(const char* text, std::size_t length)
{
	for (const Keyword& keyword : Keywords) {
		if (length < keyword.compared)
			continue;
		std::size_t i = 0;
		while (i < keyword.compared && upperAscii(text[i]) == keyword.upperCase[i])
			i++;
		if (i == keyword.compared)
			return &keyword;
	}
	return nullptr;
}

// What a cut piece is, where its line begins after the leading blanks, and
// how many characters its keyword takes.
struct LineClass {
	LineKind kind = LineKind::Other;
	std::size_t start = 0;
	std::size_t keywordLength = 0;
};

// `length` is the piece's length once cut: up to its first carriage
// return, line feed or zero byte.
LineClass classifyLine(const char* piece, std::size_t length)
{
	LineClass line;
	if (piece[0] == '*' || piece[0] == '\0') {
		line.kind = LineKind::Comment;
		return line;
	}
	while (line.start < length && piece[line.start] == ' ')
		line.start++;
	const char* text = piece + line.start;
	if (line.start < length && (isDigit(*text) || *text == ',')) {
		line.kind = LineKind::Departure;
		return line;
	}
	if (const Keyword* keyword = keywordAt(text, length - line.start)) {
		line.kind = keyword->kind;
		line.keywordLength = keyword->compared;
	}
	return line;
}

// ---------------------------------------------------------------------------
// The source: the text's pieces, read through the caller's buffer.

// Fills the buffer behind its unread bytes as far as the file goes.  At the
// start of the file a byte order mark is passed over.
void refillTextSource(TextSource& text)
{
	const bool atFileStart = text.bufferPosition == 0 && text.end == 0;
	const std::size_t unread = text.end - text.start;
	std::memmove(text.buffer, text.buffer + text.start, unread);
	text.bufferPosition += text.start;
	text.start = 0;
	text.end = unread;
	while (text.end < text.size && !text.ended) {
		const std::size_t wanted = text.size - text.end;
		const ssize_t got = fileCalls.pread(text.descriptor, text.buffer + text.end, wanted,
		                            static_cast<off_t>(text.bufferPosition + text.end));
		if (got > 0) {
			text.end += static_cast<std::size_t>(got);
		} else if (got == 0 || errno != EINTR) {
			text.ended = true;
			text.failed = got != 0;
		}
	}
	if (atFileStart && text.end >= ByteOrderMarkLength &&
	    std::memcmp(text.buffer, ByteOrderMark, ByteOrderMarkLength) == 0)
		text.start = ByteOrderMarkLength;
}

// Keeps at least a piece and the byte after it in the buffer, as far as the
// file goes.
void keepPieceInBuffer(TextSource& text)
{
	if (text.end - text.start < LineBufferSize && !text.ended)
		refillTextSource(text);
}

// Moves the source past a piece of `length` bytes at its start, counting
// the line it ends.
void passPiece(TextSource& text, std::size_t length)
{
	const bool endsLine = text.buffer[text.start + length - 1] == '\n';
	text.start += length;
	text.midLine = !endsLine;
	if (endsLine)
		text.line++;
}

// The next piece (at most MaxLinePiece bytes, up to and with the first line
// feed), in place in the buffer, where it stays until the next piece is
// taken.  False at the end of the file.
bool takePiece(TextSource& text, const char*& piece, std::size_t& length)
{
	keepPieceInBuffer(text);
	const std::size_t available = std::min(text.end - text.start, MaxLinePiece);
	if (available == 0)
		return false;
	piece = text.buffer + text.start;
	const void* lineFeed = std::memchr(piece, '\n', available);
	length = lineFeed ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - piece) + 1
	                  : available;
	passPiece(text, length);
	return true;
}

// The same piece copied into `line`, zero-terminated.
bool nextPiece(TextSource& text, char (&line)[LineBufferSize], std::size_t& length)
{
	const char* piece = nullptr;
	if (!takePiece(text, piece, length))
		return false;
	std::memcpy(line, piece, length);
	line[length] = '\0';
	return true;
}

// True when a piece just taken is the first of a line longer than a piece:
// it fills a piece without a line feed, and the line goes on with more than
// its line feed.
bool beginsLongLine(const TextSource& text, const char* piece, std::size_t length, bool lineStart)
{
	return lineStart && length == MaxLinePiece && piece[length - 1] != '\n' &&
	       text.start < text.end && text.buffer[text.start] != '\n';
}

// ---------------------------------------------------------------------------
// What the checker is told (see Finding).  The import reads without an
// observer; each report is then one test of a null pointer.

struct Observation {
	const TextObserver* observer = nullptr;
	std::uint64_t line = 0;      // of the piece being read
	bool blockStarted = false;   // BlockStart has been reported
};

void report(Observation* observation, Finding finding)
{
	if (observation != nullptr)
		observation->observer->report(observation->observer->context, finding, observation->line);
}

// At a keyword line (End aside) or a departure line.
void noteBlockLine(Observation* observation)
{
	if (observation != nullptr && !observation->blockStarted) {
		observation->blockStarted = true;
		report(observation, Finding::BlockStart);
	}
}

bool holdsMoreThanBlanks(const char* text)
{
	for (; *text != '\0'; text++)
		if (*text != ' ' && *text != '\t')
			return true;
	return false;
}

// ---------------------------------------------------------------------------
// The general reading of a piece, to the rules.

// The days named anywhere in an upper-cased text.
std::uint8_t daysNamedIn(const char* upper)
{
	constexpr struct {
		const char* name;
		std::uint8_t day;
	} Days[] = {
		{"SUN", Sunday},   {"MON", Monday}, {"TUE", Tuesday},  {"WED", Wednesday},
		{"THU", Thursday}, {"FRI", Friday}, {"SAT", Saturday},
	};
	std::uint8_t days = 0;
	for (const auto& day : Days)
		if (std::strstr(upper, day.name) != nullptr)
			days |= day.day;
	return days;
}

// The days a text names anywhere in it, in any case.
std::uint8_t daysOf(const char* text)
{
	char upper[LineBufferSize];
	upperCopy(text, upper);
	return daysNamedIn(upper);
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

// A value of a name, from or to field, or a note: `cut` is reported when
// it is longer than a field holds.
void storeValue(std::uint8_t* field, const char* value, Observation* observation, Finding cut)
{
	if (observation != nullptr && std::strlen(value) > MaxTextLength)
		report(observation, cut);
	storeText(field, value);
}

// "Name:", "From:" and "To:": an empty value leaves the field as it was.
void readTextLine(const char* line, std::size_t keywordLength, std::uint8_t* field,
                  Observation* observation, Finding cut)
{
	const char* value = skipBlanks(line + keywordLength);
	if (*value != '\0')
		storeValue(field, value, observation, cut);
}

// "Dates:" and "Times:": ALL anywhere after the keyword leaves the start
// month or hour saying "all" (the end too); otherwise the line is cut at its
// first '-' and each side is read as it stands, blanks and all.  Without a
// '-' the end is read from an empty text.
using WindowParser = bool (*)(char*, std::uint8_t*);

void readWindowLine(char* line, ScheduleRecord& record, WindowParser parse,
                    std::size_t startOffset, std::size_t endOffset, std::uint8_t all,
                    Observation* observation, Finding cleared)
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
	if (parse(line + WindowKeywordLength, record.data() + startOffset))
		report(observation, cleared);
	if (parse(endText, record.data() + endOffset))
		report(observation, cleared);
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

// Adds a departure; the caller has checked that there is room for it.
// Every noted departure takes a note slot of its own.
void readDepartureLine(char* line, ScheduleRecord& record, Observation* observation)
{
	const std::uint16_t index = departureCount(record);
	std::uint8_t* departure = departureAt(record, index);
	char noField[] = "";
	std::array<char*, 4> fields;
	splitDepartureLine(line, noField, fields);
	if (parseTimeField(fields[0], departure + DepartHourField))
		report(observation, Finding::TimeCleared);
	if (parseTimeField(fields[1], departure + ArriveHourField))
		report(observation, Finding::TimeCleared);
	departure[DaysField] = daysOf(fields[2]);
	departure[DepartureByte7Field] = 0;

	const char* note = skipBlanks(fields[3]);
	std::uint16_t noteNumber = 0;
	if (*note != '\0') {
		const std::uint16_t slot = noteCount(record);
		storeValue(reinterpret_cast<std::uint8_t*>(noteAt(record, slot)), note, observation,
		           Finding::NoteCut);
		noteNumber = static_cast<std::uint16_t>(slot + 1);
		writeBigEndian16(record.data() + NoteCountOffset, noteNumber);
	}
	writeBigEndian16(departure + NoteNumberField, noteNumber);
	writeBigEndian16(record.data() + DepartureCountOffset, static_cast<std::uint16_t>(index + 1));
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
bool readLine(char* piece, ScheduleRecord& record, Observation* observation)
{
	const LineClass lineClass = classifyLine(piece, std::strlen(piece));
	char* line = piece + lineClass.start;
	switch (lineClass.kind) {
	case LineKind::Comment:
		return false;
	case LineKind::Other:
		if (observation != nullptr && holdsMoreThanBlanks(piece))
			report(observation, Finding::IgnoredLine);
		return false;
	case LineKind::Departure:
		// Departures past the limit are dropped with their notes.
		if (departureCount(record) >= MaxDepartures) {
			report(observation, Finding::DepartureOverLimit);
			return false;
		}
		noteBlockLine(observation);
		readDepartureLine(line, record, observation);
		return false;
	case LineKind::End:
		if (observation != nullptr && holdsMoreThanBlanks(line + lineClass.keywordLength))
			report(observation, Finding::EndWithMore);
		return true;
	default:
		break;
	}
	noteBlockLine(observation);
	switch (lineClass.kind) {
	case LineKind::Name:
		readTextLine(line, lineClass.keywordLength, record.data() + NameOffset, observation,
		             Finding::NameCut);
		break;
	case LineKind::From:
		readTextLine(line, lineClass.keywordLength, record.data() + FromOffset, observation,
		             Finding::FromCut);
		break;
	case LineKind::To:
		readTextLine(line, lineClass.keywordLength, record.data() + ToOffset, observation,
		             Finding::ToCut);
		break;
	case LineKind::DefaultDays:
		record[DefaultDaysOffset] |= daysOf(line);
		break;
	case LineKind::Dates:
		readWindowLine(line, record, parseDate, StartMonthOffset, EndMonthOffset, 0, observation,
		               Finding::DateCleared);
		break;
	case LineKind::Times:
		readWindowLine(line, record, parseTimeField, StartHourOffset, EndHourOffset, NoTime,
		               observation, Finding::TimeCleared);
		break;
	default:
		break;
	}
	return false;
}

// The general reading of the source's next piece.  False at its end.
bool readGeneralPiece(TextSource& text, ScheduleRecord& record, Observation* observation,
                      bool& ended)
{
	const bool lineStart = !text.midLine;
	const std::uint64_t lineNumber = text.line;
	char line[LineBufferSize];
	std::size_t length = 0;
	if (!nextPiece(text, line, length))
		return false;
	if (observation != nullptr) {
		observation->line = lineNumber;
		if (beginsLongLine(text, line, length, lineStart))
			report(observation, Finding::LongLine);
	}
	cutPiece(line, length);
	ended = readLine(line, record, observation);
	return true;
}

// ---------------------------------------------------------------------------
// The end of a block's reading.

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

std::uint16_t blockRecordSize(std::size_t departures, std::size_t notes)
{
	return static_cast<std::uint16_t>(FixedPartSize + DepartureSize * departures + NoteSize * notes);
}

// Its departures in order and, when an End line completed it, its record
// size.  1 for a completed block, 0 when the file ended first.
int finishBlock(ScheduleRecord& record, bool ended)
{
	sortDepartures(record);
	if (!ended)
		return 0;
	writeBigEndian16(record.data() + RecordSizeOffset,
	                 blockRecordSize(departureCount(record), noteCount(record)));
	return 1;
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

// ---------------------------------------------------------------------------
// Lines in the export's own form, read where they lie in a source's buffer.
//
// Most texts are exports, edited or not, and most of their lines have
// exactly the form the export writes.  Such a line is read here in one pass
// over its bytes, without copying, cutting or classifying it, and gives the
// record exactly what the general reading gives it.  A line may end in a
// carriage return and a line feed; a value (name, from, to, note) ends at
// its first carriage return or zero byte, as the general reading cuts it.
// Any other line, and any line without its line feed within a piece, is
// left to the general reading: these functions then change nothing.  `end`
// is where the piece would end at the latest.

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
// skipped, up to its first carriage return or zero byte, at most
// MaxTextLength characters kept in `value` (zero-filled to TextFieldSize).
// Its length through the line feed, or 0 when no line feed comes before
// `end`.
std::size_t takeExportedValue(const char* piece, const char* p, const char* end,
                              char (&value)[TextFieldSize])
{
	while (p < end && *p == ' ')
		p++;
	const auto* lineFeed =
		static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
	if (lineFeed == nullptr)
		return 0;
	// The value ends at the line's first carriage return or zero byte, as
	// a cut line does.
	std::size_t length = 0;
	const std::size_t room = std::min(static_cast<std::size_t>(lineFeed - p), MaxTextLength);
	while (length < room && p[length] != '\r' && p[length] != '\0')
		length++;
	std::memset(value, 0, TextFieldSize);
	std::memcpy(value, p, length);
	return static_cast<std::size_t>(lineFeed - piece) + 1;
}

// The length of a line through its line feed when the line ends at `p`,
// with a line feed or a carriage return and a line feed: 0 when it goes on.
std::size_t lineEndsAt(const char* piece, const char* p, const char* end)
{
	if (p < end && *p == '\r')
		p++;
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
	if (startsWith(window, end, " All")) {
		const std::size_t length = lineEndsAt(piece, window + 4, end);
		if (length != 0) {
			record[startOffset] = all;
			record[endOffset] = all;
		}
		return length;
	}
	if (end - window >= 14 && window[0] == ' ' && isDigit(window[1]) && isDigit(window[2]) &&
	    isDigit(window[4]) && isDigit(window[5]) && std::memcmp(window + 6, " - ", 3) == 0 &&
	    isDigit(window[9]) && isDigit(window[10]) && isDigit(window[12]) && isDigit(window[13]) &&
	    window[3] == window[11] && (window[3] == '/' || window[3] == ':')) {
		const std::size_t length = lineEndsAt(piece, window + 14, end);
		if (length == 0)
			return 0;
		char first[8] = {};
		char second[7] = {};
		std::memcpy(first, window, 7);
		std::memcpy(second, window + 8, 6);
		parse(first, record.data() + startOffset);
		parse(second, record.data() + endOffset);
		return length;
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
	case '\r':
		return lineEndsAt(piece, piece, end);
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
		if (startsWith(piece, end, "End")) {
			const std::size_t length = lineEndsAt(piece, piece + 3, end);
			ended = length != 0;
			return length;
		}
		return 0;
	default:
		return 0;
	}
}

// Reads a block's lines from a source into an all-zero record.  Without an
// observer each line of the export's own form is read in place, any other
// the general way; with one, every line is read the general way, which
// gives the same record and sees everything worth reporting.
int readSourceBlock(TextSource& text, ScheduleRecord& record, Observation* observation)
{
	resetFields(record);
	while (true) {
		bool ended = false;
		if (observation == nullptr) {
			keepPieceInBuffer(text);
			if (text.start == text.end)
				break;
			const char* piece = text.buffer + text.start;
			const char* end = piece + std::min(text.end - text.start, MaxLinePiece);
			const std::size_t length = readExportedLine(piece, end, record, ended);
			if (length != 0) {
				passPiece(text, length);
				if (ended)
					return finishBlock(record, true);
				continue;
			}
		}
		if (!readGeneralPiece(text, record, observation, ended))
			break;
		if (ended)
			return finishBlock(record, true);
	}
	return finishBlock(record, false);
}

// ---------------------------------------------------------------------------
// The measure of the count pass: the general rules, applied in place to
// what decides a block's key and size.

// A value as storeText stores it, from the `length` characters at `value`.
void measureText(std::uint8_t* field, const char* value, std::size_t length)
{
	length = std::min(length, MaxTextLength);
	std::memcpy(field, value, length);
	std::memset(field + length, 0, TextFieldSize - length);
}

// Name, from or to: a value after the keyword and its blanks, when there is one.
void measureTextLine(const char* line, std::size_t length, std::size_t keywordLength,
                     std::uint8_t* field)
{
	std::size_t start = keywordLength;
	while (start < length && line[start] == ' ')
		start++;
	if (start < length)
		measureText(field, line + start, length - start);
}

// A piece as the measure sees it: how long it is (through its line feed,
// at most MaxLinePiece), its length once cut (up to its first carriage
// return, line feed or zero byte) and, for a departure line, where its note
// starts (after its third comma before the cut; the cut when it has fewer).
// Only blanks come before a departure line's first field, so its commas are
// the piece's.
struct MeasuredPiece {
	std::size_t length = 0;
	std::size_t cut = 0;
	std::size_t note = 0;
};

// The measure finds all three in one pass over the piece, eight bytes at a
// time: a library search per line for each (the line feed, the cut, three
// commas) took 1.7 times as long on a large text, longer than the full
// reading of its lines in place.
constexpr std::uint64_t EveryByte = 0x0101010101010101;
constexpr std::uint64_t LowBits = 0x7F7F7F7F7F7F7F7F;

// Up to eight bytes of the text as one number, the first in its lowest
// byte; bytes past `count` are taken as 0xFF, which is nothing the measure
// looks for.
std::uint64_t eightBytes(const char* p, std::size_t count)
{
	unsigned char bytes[8];
	if (count >= 8) {
		std::memcpy(bytes, p, 8);
	} else {
		std::memset(bytes, 0xFF, 8);
		std::memcpy(bytes, p, count);
	}
	if constexpr (std::endian::native == std::endian::little) {
		std::uint64_t word;
		std::memcpy(&word, bytes, 8);
		return word;
	}
	std::uint64_t word = 0;
	for (std::size_t i = 8; i-- > 0;)
		word = word << 8 | bytes[i];
	return word;
}

// The high bit of every byte of `word` that is `byte`, and of no other (no
// carry crosses from one byte to the next).
std::uint64_t bytesEqualTo(std::uint64_t word, std::uint8_t byte)
{
	const std::uint64_t x = word ^ (EveryByte * byte);
	return ~(((x & LowBits) + LowBits) | x | LowBits);
}

// The position within its word of a byte a mask of bytesEqualTo marks.
std::size_t firstMarked(std::uint64_t mask)
{
	return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

MeasuredPiece measurePiece(const char* piece, std::size_t available)
{
	MeasuredPiece measured{available, available, 0};
	bool cutFound = false;
	int commas = 0;
	for (std::size_t i = 0; i < available; i += 8) {
		const std::uint64_t word = eightBytes(piece + i, available - i);
		const std::uint64_t lineFeeds = bytesEqualTo(word, '\n');
		if (!cutFound) {
			const std::uint64_t stops = lineFeeds | bytesEqualTo(word, '\r') | bytesEqualTo(word, 0);
			std::uint64_t commaBits = bytesEqualTo(word, ',');
			// Only the commas before the first stop count.
			if (stops != 0)
				commaBits &= (stops & (~stops + 1)) - 1;
			for (; commaBits != 0 && commas < 3; commaBits &= commaBits - 1)
				if (++commas == 3)
					measured.note = i + firstMarked(commaBits) + 1;
			if (stops != 0) {
				measured.cut = i + firstMarked(stops);
				cutFound = true;
			}
		}
		if (lineFeeds != 0) {
			measured.length = i + firstMarked(lineFeeds) + 1;
			break;
		}
	}
	if (commas < 3)
		measured.note = measured.cut;
	return measured;
}

// Whether a departure's note holds anything besides blanks.
bool holdsNote(const char* piece, const MeasuredPiece& measured)
{
	std::size_t i = measured.note;
	while (i < measured.cut && piece[i] == ' ')
		i++;
	return i < measured.cut;
}

} // namespace

FileHandle openScheduleText(const char* path)
{
	FileHandle text = openForReading(path);
	if (!text) {
		std::printf("Error: Unable to open %s\n", path);
		return nullptr;
	}
	const int descriptor = ::fileno(text.get());
	if (holdsScheduleDatabase(descriptor)) {
		std::printf("Error: %s is a schedule database, not a text file\n", path);
		return nullptr;
	}
	struct stat status;
	if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
		std::printf("Error: %s is not a regular file\n", path);
		return nullptr;
	}
	return text;
}

TextSource textSource(int descriptor, std::span<char> buffer)
{
	TextSource text;
	text.descriptor = descriptor;
	text.buffer = buffer.data();
	text.size = buffer.size();
	return text;
}

std::uint64_t textSourceLine(const TextSource& text)
{
	return text.line;
}

std::uint64_t textSourceLastLine(const TextSource& text)
{
	// The last piece moved the line on when it ended its line.
	return text.midLine ? text.line : text.line - 1;
}

int readScheduleBlock(TextSource& text, ReusableRecord& reusable)
{
	return readScheduleBlock(text, reusable, nullptr);
}

int readScheduleBlock(TextSource& text, ReusableRecord& reusable, const TextObserver* observer)
{
	clearReusableRecord(reusable);
	Observation observation;
	observation.observer = observer;
	const int result =
	    readSourceBlock(text, reusable.record, observer != nullptr ? &observation : nullptr);
	// The lines write the fixed part, the departures and the notes.
	reusable.frontUsed = DeparturesOffset + DepartureSize * departureCount(reusable.record);
	reusable.stagingUsed = NoteSize * noteCount(reusable.record);
	return result;
}

int measureScheduleBlock(TextSource& text, BlockMeasure& measure)
{
	measure = BlockMeasure{};
	measureText(measure.name.data(), DefaultName, sizeof DefaultName - 1);
	std::size_t departures = 0;
	std::size_t notes = 0;
	while (true) {
		keepPieceInBuffer(text);
		const std::size_t available = std::min(text.end - text.start, MaxLinePiece);
		if (available == 0)
			break;
		const char* piece = text.buffer + text.start;
		const MeasuredPiece measured = measurePiece(piece, available);
		passPiece(text, measured.length);
		const LineClass lineClass = classifyLine(piece, measured.cut);
		const char* line = piece + lineClass.start;
		const std::size_t lineLength = measured.cut - lineClass.start;
		switch (lineClass.kind) {
		case LineKind::Departure:
			if (departures < MaxDepartures) {
				departures++;
				notes += holdsNote(piece, measured) ? 1 : 0;
			}
			break;
		case LineKind::Name:
			measureTextLine(line, lineLength, lineClass.keywordLength, measure.name.data());
			break;
		case LineKind::From:
			measureTextLine(line, lineLength, lineClass.keywordLength, measure.from.data());
			break;
		case LineKind::To:
			measureTextLine(line, lineLength, lineClass.keywordLength, measure.to.data());
			break;
		case LineKind::End:
			measure.size = blockRecordSize(departures, notes);
			return 1;
		default:
			break;
		}
	}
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
