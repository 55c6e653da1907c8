// The readings kept for speed, and what each saves, as the processor time
// (user and system) of `velotab -i` on bench/run's inputs a, b and c (65,535
// blocks of 10 departures, 2,000 of 400, 30,000 of 10), one processor
// (taskset), medians of 11 runs of each form alternating in one series:
//
//   - the reading in place of the export's own lines: every line read the
//     general way instead, the import takes 1.69 to 1.90 times as long;
//   - the count pass's measure: the whole reading of each block (in place)
//     instead, 1.10 to 1.17 times as long; its one pass eight bytes at a
//     time (boundsOf) against a pass byte by byte, 1.12 to 1.25 times, no
//     less than the whole reading it stands in for;
//   - for the checker, the same reading in place telling what the general
//     reading tells (tellExportedLine): see reading/text_reader.cpp for
//     what it saves.
//
// All follow the general reading's rules (reading/line_kinds.h,
// reading/text_reader.cpp) to the byte; the tests and the text fuzzer read
// every text every way and compare, the telling too.
#include "reading/fast_reading.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "reading/line_kinds.h"
#include "reading/text_reader.h"

namespace {

// ---------------------------------------------------------------------------
// Lines in the export's own form, read where they lie in the source's buffer.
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

// The day names the export writes, "Sun" to "Sat" in that case, found by a
// hash of their three letters without a chain of comparisons: day lists
// come in any mix, so the branches of a search would be guessed wrong all
// the time.  The three letters as one number, times DayNameFactor, give in
// their top three bits a slot of their own for each of the seven names.  A
// day list in another case is left to the general reading.  Against a
// search of the seven names in any case, the import of bench/run's case
// d8000 takes 3.6% fewer instructions (callgrind: 134.8 M against 139.8 M).
constexpr std::uint32_t DayNameFactor = 0xB337FF2D;

constexpr std::uint32_t wordOf(const char* letters)
{
	return std::uint32_t{static_cast<std::uint8_t>(letters[0])} |
	       std::uint32_t{static_cast<std::uint8_t>(letters[1])} << 8 |
	       std::uint32_t{static_cast<std::uint8_t>(letters[2])} << 16;
}

constexpr std::uint32_t daySlot(std::uint32_t word)
{
	return (word * DayNameFactor) >> 29;
}

struct ExportedDay {
	std::uint32_t word = 0;  // a slot without a name: its day 0 names no day
	std::uint8_t day = 0;
};

constexpr std::array<ExportedDay, 8> ExportedDays = [] {
	std::array<ExportedDay, 8> table{};
	for (const DayName& name : DayNames) {
		const char exported[3] = {name.letters[0], static_cast<char>(name.letters[1] - 'A' + 'a'),
		                          static_cast<char>(name.letters[2] - 'A' + 'a')};
		table[daySlot(wordOf(exported))] = {wordOf(exported), name.day};
	}
	return table;
}();

// Every name found in its own slot: the factor spreads them.
constexpr bool exportedDaysHaveSlots()
{
	for (const char* name : {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"})
		if (ExportedDays[daySlot(wordOf(name))].word != wordOf(name))
			return false;
	return true;
}
static_assert(exportedDaysHaveSlots());

// The day whose name the export writes at `p`, or 0.
std::uint8_t dayNamedAt(const char* p)
{
	const std::uint32_t word = wordOf(p);
	const ExportedDay& entry = ExportedDays[daySlot(word)];
	return entry.word == word ? entry.day : 0;
}

bool startsWith(const char* p, const char* end, std::string_view prefix)
{
	return static_cast<std::size_t>(end - p) >= prefix.size() &&
	       std::memcmp(p, prefix.data(), prefix.size()) == 0;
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
// `p` moved past its comma and `timeAt` where its blanks end.
bool takeExportedTime(const char*& p, const char* end, std::uint8_t* destination, const char*& timeAt)
{
	while (p < end && *p == ' ')
		p++;
	timeAt = p;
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

// A day list as the export writes it, a blank and then day names joined by
// "; " (in any case here), with `p` moved to the first byte after it.  Any
// other byte ends the list, and the line's end then decides whether the
// line is of the export's form.  With `told`, each name is told as a word
// of the list, at its offset from `piece`.
template <bool Telling>
std::uint8_t takeExportedDays(const char*& p, const char* end, const char* piece, DaysTold* told)
{
	std::uint8_t days = 0;
	if (p < end && *p == ' ')
		p++;
	while (end - p >= 3) {
		const std::uint8_t day = dayNamedAt(p);
		if (day == 0)
			break;
		days |= day;
		if constexpr (Telling) {
			const auto begin = static_cast<std::uint16_t>(p - piece);
			told->words[told->count++] = {begin, static_cast<std::uint16_t>(begin + 3), day};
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
// MaxTextLength characters kept in `value`.  Its length through the line
// feed, or 0 when no line feed comes before `end`.
std::size_t takeExportedValue(const char* piece, const char* p, const char* end, std::string_view& value)
{
	while (p < end && *p == ' ')
		p++;
	const auto* lineFeed =
		static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
	if (lineFeed == nullptr)
		return 0;
	std::size_t length = 0;
	const std::size_t room = std::min(static_cast<std::size_t>(lineFeed - p), MaxTextLength);
	while (length < room && p[length] != '\r' && p[length] != '\0')
		length++;
	value = {p, length};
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

// ---------------------------------------------------------------------------
// What such a line tells the checker: the parts, times and day words that
// the general reading tells of the same line (reading/text_reader.cpp), so
// that the checker needs no second reading of it.  Only a line whose
// general reading reports nothing but the start of its block is told here:
// one with a carriage return or a zero byte, a value cut at 20 bytes, a time
// cleared or a departure past the limit is left to the general reading, and
// so are the window lines.  The tests and the text fuzzer read every text
// with both tellings and compare what they tell, piece by piece.

// Appends a part, as the general reading's tellPart does: an empty one only
// for a time or days.  The parts told here never follow blanks with blanks.
void tellPart(PieceTold& told, PartKind kind, FieldKind field, const char* piece, const char* begin,
              const char* end)
{
	if (begin == end && kind != PartKind::Time && kind != PartKind::Days)
		return;
	PartTold& part = told.parts[told.partCount++];
	part = PartTold{};
	part.kind = kind;
	part.field = field;
	part.begin = static_cast<std::uint16_t>(begin - piece);
	part.end = static_cast<std::uint16_t>(end - piece);
}

// A time field of a departure line, [begin, comma), whose time (or its
// absence) is at `timeAt`, and its comma.  False when the notation clears
// a number of it, which the general reading reports.
bool tellDepartureTime(PieceTold& told, FieldKind field, const char* piece, const char* begin,
                       const char* timeAt, const char* comma)
{
	NotationTold& notation = told.notations[told.notationCount];
	notation = NotationTold{};
	notation.base = piece;
	std::uint8_t stored[2] = {0, 0};
	if (timeAt == comma)
		tellNoTime(timeAt, stored, &notation);
	else if (tellTwoDigitTime(timeAt, stored, &notation))
		return false;
	tellPart(told, PartKind::Time, field, piece, begin, comma);
	told.parts[told.partCount - 1].notation = static_cast<std::uint16_t>(told.notationCount++);
	tellPart(told, PartKind::Comma, FieldKind::None, piece, comma, comma + 1);
	return true;
}

// A value from `blanks` (the blanks before it) up to the line feed at
// `lineFeed`, as the general reading tells it, when all of it is stored:
// false when it holds a carriage return or a zero byte, or is cut.
bool tellWholeValue(PieceTold& told, FieldKind field, const char* piece, const char* blanks,
                    std::string_view value, const char* lineFeed)
{
	if (value.data() + value.size() != lineFeed)
		return false;
	tellPart(told, PartKind::Blanks, FieldKind::None, piece, blanks, value.data());
	tellPart(told, PartKind::Value, field, piece, value.data(), lineFeed);
	return true;
}

void tellLineFeed(PieceTold& told, const char* piece, const char* lineFeed)
{
	tellPart(told, PartKind::LineFeed, FieldKind::None, piece, lineFeed, lineFeed + 1);
}

// "06:15, 06:45, Mon; Tue, Express" and its kin, told to `told` when
// Telling (see above).
template <bool Telling>
std::size_t readExportedDeparture(const char* piece, const char* end, ScheduleRecord& record,
                                  PieceTold* told)
{
	const char* p = piece;
	std::uint8_t times[4] = {0, 0, 0, 0};
	const char* timeAt[2] = {piece, piece + 7};
	const char* comma[2] = {piece + 5, piece + 12};
	// Most lines begin with both times, as "06:15, 06:45,": read at once.
	if (end - p >= 13 && isTwoDigitTime(p) && p[5] == ',' && p[6] == ' ' &&
	    isTwoDigitTime(p + 7) && p[12] == ',') {
		readTwoDigitTime(p, times);
		readTwoDigitTime(p + 7, times + 2);
		p += 13;
	} else {
		if (!takeExportedTime(p, end, times, timeAt[0]))
			return 0;
		comma[0] = p - 1;
		if (!takeExportedTime(p, end, times + 2, timeAt[1]))
			return 0;
		comma[1] = p - 1;
	}
	const std::uint8_t days = takeExportedDays<Telling>(p, end, piece, Telling ? &told->days : nullptr);
	const char* const daysEnd = p;
	std::string_view note;
	std::size_t length = lineEndsAt(piece, p, end);
	if (length == 0) {
		if (p == end || *p != ',')
			return 0;
		length = takeExportedValue(piece, p + 1, end, note);
		if (length == 0)
			return 0;
	}
	if constexpr (Telling) {
		const char* const lineFeed = piece + length - 1;
		if (departureCount(record) >= MaxDepartures || (daysEnd != lineFeed && *daysEnd != ','))
			return 0;
		told->kind = LineKind::Departure;
		tellPart(*told, PartKind::Blanks, FieldKind::None, piece, piece, timeAt[0]);
		if (!tellDepartureTime(*told, FieldKind::Departs, piece, timeAt[0], timeAt[0], comma[0]) ||
		    !tellDepartureTime(*told, FieldKind::Arrives, piece, comma[0] + 1, timeAt[1], comma[1]))
			return 0;
		tellPart(*told, PartKind::Days, FieldKind::Days, piece, comma[1] + 1, daysEnd);
		told->parts[told->partCount - 1].wordCount = static_cast<std::uint16_t>(told->days.count);
		if (daysEnd != lineFeed) {
			tellPart(*told, PartKind::Comma, FieldKind::None, piece, daysEnd, daysEnd + 1);
			if (!tellWholeValue(*told, FieldKind::Note, piece, daysEnd + 1, note, lineFeed))
				return 0;
		}
		tellLineFeed(*told, piece, lineFeed);
	}
	// A departure past the limit is dropped with its note.
	if (departureCount(record) < MaxDepartures)
		addDeparture(record, times, days, note);
	return length;
}

// "Name: Morning", "From: Home", "To: Work": an empty value leaves the
// field as it was.
template <bool Telling>
std::size_t readExportedText(const char* piece, const char* end, std::size_t keywordLength,
                             std::uint8_t* field, PieceTold* told, LineKind kind, FieldKind fieldKind)
{
	std::string_view value;
	const std::size_t length = takeExportedValue(piece, piece + keywordLength, end, value);
	if constexpr (Telling) {
		told->kind = kind;
		tellPart(*told, PartKind::Keyword, FieldKind::None, piece, piece, piece + keywordLength);
		if (length == 0 ||
		    !tellWholeValue(*told, fieldKind, piece, piece + keywordLength, value, piece + length - 1))
			return 0;
		tellLineFeed(*told, piece, piece + length - 1);
	}
	if (length != 0 && !value.empty())
		storeText(field, value);
	return length;
}

// "Dates: All", "Dates: 02/13 - 03/26", "Times: All", "Times: 06:00 - 09:30":
// the forms whose general reading readWindowLine shortens too.
std::size_t readExportedWindow(const char* piece, const char* end, ScheduleRecord& record,
                               const WindowLine& line)
{
	const char* window = piece + WindowKeywordLength;
	if (startsWith(window, end, " All")) {
		const std::size_t length = lineEndsAt(piece, window + 4, end);
		if (length != 0) {
			record[line.startOffset] = line.all;
			record[line.endOffset] = line.all;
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
		line.parse(first, record.data() + line.startOffset, nullptr);
		line.parse(second, record.data() + line.endOffset, nullptr);
		return length;
	}
	return 0;
}

// ---------------------------------------------------------------------------
// The measure of the count pass: the general rules, applied in place to
// what decides a block's key and size.

// Name, from or to: a value after the keyword and its blanks, when there is one.
void takeKeyValue(const char* line, std::size_t length, std::size_t keywordLength, std::uint8_t* field)
{
	std::size_t start = keywordLength;
	while (start < length && line[start] == ' ')
		start++;
	if (start < length)
		storeText(field, {line + start, length - start});
}

// A piece as the measure sees it: how long it is (through its line feed,
// at most MaxLinePiece), its length once cut (up to its first carriage
// return, line feed or zero byte) and, for a departure line, where its note
// starts (after its third comma before the cut; the cut when it has fewer).
// Only blanks come before a departure line's first field, so its commas are
// the piece's.
struct PieceBounds {
	std::size_t length = 0;
	std::size_t cut = 0;
	std::size_t note = 0;
};

// The measure finds all three in one pass over the piece, eight bytes at a
// time: a pass byte by byte makes the import take 1.12 to 1.25 times as
// long (see the top of this file).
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

PieceBounds boundsOf(std::string_view piece)
{
	const std::size_t available = piece.size();
	PieceBounds bounds{available, available, 0};
	bool cutFound = false;
	int commas = 0;
	for (std::size_t i = 0; i < available; i += 8) {
		const std::uint64_t word = eightBytes(piece.data() + i, available - i);
		const std::uint64_t lineFeeds = bytesEqualTo(word, '\n');
		if (!cutFound) {
			const std::uint64_t stops = lineFeeds | bytesEqualTo(word, '\r') | bytesEqualTo(word, 0);
			std::uint64_t commaBits = bytesEqualTo(word, ',');
			// Only the commas before the first stop count.
			if (stops != 0)
				commaBits &= (stops & (~stops + 1)) - 1;
			for (; commaBits != 0 && commas < 3; commaBits &= commaBits - 1)
				if (++commas == 3)
					bounds.note = i + firstMarked(commaBits) + 1;
			if (stops != 0) {
				bounds.cut = i + firstMarked(stops);
				cutFound = true;
			}
		}
		if (lineFeeds != 0) {
			bounds.length = i + firstMarked(lineFeeds) + 1;
			break;
		}
	}
	if (commas < 3)
		bounds.note = bounds.cut;
	return bounds;
}

// Whether a departure's note holds anything besides blanks.
bool holdsNote(const char* piece, const PieceBounds& bounds)
{
	std::size_t i = bounds.note;
	while (i < bounds.cut && piece[i] == ' ')
		i++;
	return i < bounds.cut;
}

} // namespace

namespace {

// readExportedLine, and with Telling tellExportedLine.
template <bool Telling>
std::size_t readExported(std::string_view unread, ScheduleRecord& record, bool& ended, PieceTold* told)
{
	if (unread.empty())
		return 0;
	const char* piece = unread.data();
	const char* end = piece + unread.size();
	switch (piece[0]) {
	case '\n':
	case '\r':
		if constexpr (Telling) {
			// An empty line is told as a comment of no bytes.
			if (piece[0] != '\n')
				return 0;
			told->kind = LineKind::Comment;
			tellLineFeed(*told, piece, piece);
		}
		return lineEndsAt(piece, piece, end);
	case '*': {
		const std::size_t lineFeed = unread.find('\n');
		if (lineFeed == unread.npos)
			return 0;
		if constexpr (Telling) {
			told->kind = LineKind::Comment;
			tellPart(*told, PartKind::Comment, FieldKind::None, piece, piece, piece + lineFeed);
			tellLineFeed(*told, piece, piece + lineFeed);
		}
		return lineFeed + 1;
	}
	case ' ':
	case ',':
	case '0': case '1': case '2': case '3': case '4':
	case '5': case '6': case '7': case '8': case '9':
		return readExportedDeparture<Telling>(piece, end, record, told);
	case 'N':
		return startsWith(piece, end, "Name: ")
		           ? readExportedText<Telling>(piece, end, 5, record.data() + NameOffset, told,
		                                       LineKind::Name, FieldKind::Name)
		           : 0;
	case 'F':
		return startsWith(piece, end, "From: ")
		           ? readExportedText<Telling>(piece, end, 5, record.data() + FromOffset, told,
		                                       LineKind::From, FieldKind::From)
		           : 0;
	case 'T':
		if (startsWith(piece, end, "To: "))
			return readExportedText<Telling>(piece, end, 3, record.data() + ToOffset, told, LineKind::To,
			                                 FieldKind::To);
		if (!Telling && startsWith(piece, end, "Times:"))
			return readExportedWindow(piece, end, record, TimesLine);
		return 0;
	case 'D':
		if (!Telling && startsWith(piece, end, "Dates:"))
			return readExportedWindow(piece, end, record, DatesLine);
		if (startsWith(piece, end, "Default Days:")) {
			const char* p = piece + 13;
			const std::uint8_t days = takeExportedDays<Telling>(p, end, piece, Telling ? &told->days : nullptr);
			const std::size_t length = lineEndsAt(piece, p, end);
			if constexpr (Telling) {
				if (length == 0 || *p != '\n')
					return 0;
				told->kind = LineKind::DefaultDays;
				tellPart(*told, PartKind::Keyword, FieldKind::None, piece, piece, piece + 13);
				tellPart(*told, PartKind::Days, FieldKind::DefaultDays, piece, piece + 13, p);
				told->parts[1].wordCount = static_cast<std::uint16_t>(told->days.count);
				tellLineFeed(*told, piece, p);
			}
			if (length != 0)
				record[DefaultDaysOffset] |= days;
			return length;
		}
		return 0;
	case 'E':
		if (startsWith(piece, end, "End")) {
			const std::size_t length = lineEndsAt(piece, piece + 3, end);
			if constexpr (Telling) {
				if (length != 4)
					return 0;
				told->kind = LineKind::End;
				tellPart(*told, PartKind::Keyword, FieldKind::None, piece, piece, piece + 3);
				tellLineFeed(*told, piece, piece + 3);
			}
			ended = length != 0;
			return length;
		}
		return 0;
	default:
		return 0;
	}
}

} // namespace

std::size_t readExportedLine(std::string_view unread, ScheduleRecord& record, bool& ended)
{
	return readExported<false>(unread, record, ended, nullptr);
}

std::size_t tellExportedLine(std::string_view unread, ScheduleRecord& record, bool& ended, PieceTold& told)
{
	return readExported<true>(unread, record, ended, &told);
}

int measureScheduleBlock(TextSource& text, BlockMeasure& measure)
{
	measure = BlockMeasure{};
	storeText(measure.name.data(), DefaultName);
	std::size_t departures = 0;
	std::size_t notes = 0;
	while (true) {
		const std::string_view unread = unreadPiece(text);
		if (unread.empty())
			break;
		const char* piece = unread.data();
		const PieceBounds bounds = boundsOf(unread);
		passPiece(text, bounds.length);
		const LineClass lineClass = classifyLine(piece, bounds.cut);
		const char* line = piece + lineClass.start;
		const std::size_t lineLength = bounds.cut - lineClass.start;
		switch (lineClass.kind) {
		case LineKind::Departure:
			if (departures < MaxDepartures) {
				departures++;
				notes += holdsNote(piece, bounds) ? 1 : 0;
			}
			break;
		case LineKind::Name:
			takeKeyValue(line, lineLength, lineClass.keywordLength, measure.name.data());
			break;
		case LineKind::From:
			takeKeyValue(line, lineLength, lineClass.keywordLength, measure.from.data());
			break;
		case LineKind::To:
			takeKeyValue(line, lineLength, lineClass.keywordLength, measure.to.data());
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
