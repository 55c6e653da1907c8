// The general reading of a schedule text, written to the format's rules
// (see reading/line_kinds.h), with what it tells the checker; the sorting
// and finishing of a block; and the choice, line by line, between this
// reading and the reading in place of the export's own lines.
#include "reading/text_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "reading/line_kinds.h"
#include "reading/notation.h"

namespace {

// ---------------------------------------------------------------------------
// What the checker is told (see Finding and PieceTold).  The import reads
// without an observer; each report is then one test of a null pointer.

struct Observation {
	const TextObserver* observer = nullptr;
	std::uint64_t line = 0;      // of the piece being read
	bool blockStarted = false;   // BlockStart has been reported
	PieceTold* told = nullptr;   // the piece being read, when pieces are told
	const char* base = nullptr;  // the copy of the piece that the reading reads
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

PieceTold* toldOf(Observation* observation)
{
	return observation != nullptr ? observation->told : nullptr;
}

std::uint16_t offsetOf(const Observation* observation, const char* p)
{
	return static_cast<std::uint16_t>(p - observation->base);
}

// Tells the part [begin, end) of the piece; an empty one only when it is a
// time, a date or days (a field left out is still read, from an empty text).
PartTold* tellPart(Observation* observation, PartKind kind, FieldKind field, const char* begin,
                   const char* end)
{
	PieceTold* told = toldOf(observation);
	const bool read = kind == PartKind::Time || kind == PartKind::Date || kind == PartKind::Days;
	if (told == nullptr || (begin == end && !read) || told->partCount == MaxPartsTold)
		return nullptr;
	// Blanks that follow blanks are one part: a line of blanks and tabs.
	if (kind == PartKind::Blanks && told->partCount > 0 &&
	    told->parts[told->partCount - 1].kind == PartKind::Blanks &&
	    told->parts[told->partCount - 1].end == offsetOf(observation, begin)) {
		told->parts[told->partCount - 1].end = offsetOf(observation, end);
		return &told->parts[told->partCount - 1];
	}
	PartTold& part = told->parts[told->partCount++];
	part = PartTold{};
	part.kind = kind;
	part.field = field;
	part.begin = offsetOf(observation, begin);
	part.end = offsetOf(observation, end);
	return &part;
}

// Room for the notation's reading of a field, or null.
NotationTold* notationRoom(Observation* observation)
{
	PieceTold* told = toldOf(observation);
	if (told == nullptr || told->notationCount == MaxNotationsTold)
		return nullptr;
	NotationTold& notation = told->notations[told->notationCount];
	notation = NotationTold{};
	notation.base = observation->base;
	return &notation;
}

// Tells a field the notation has read into `notation`.
void tellNotation(Observation* observation, PartKind kind, FieldKind field, const char* begin,
                  const char* end, NotationTold* notation)
{
	if (notation == nullptr)
		return;
	if (PartTold* part = tellPart(observation, kind, field, begin, end))
		part->notation = static_cast<std::uint16_t>(observation->told->notationCount++);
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

// The days named in a field, told with its words when pieces are told.
// The words are those of [from, end); `toldFrom` is where the field's part
// begins, so that a word the keyword ends inside is told from there.
std::uint8_t readDays(const char* from, const char* end, const char* toldFrom,
                      Observation* observation, FieldKind field)
{
	PieceTold* told = toldOf(observation);
	if (told == nullptr)
		return daysNamedIn(from, static_cast<std::size_t>(end - from));
	const std::size_t firstWord = told->days.count;
	const std::uint8_t days = daysNamedIn(from, static_cast<std::size_t>(end - from), &told->days,
	                                      static_cast<std::size_t>(toldFrom - from));
	// The words' offsets from the field's start, made offsets in the piece.
	for (std::size_t i = firstWord; i < told->days.count; i++) {
		told->days.words[i].begin = static_cast<std::uint16_t>(told->days.words[i].begin + offsetOf(observation, from));
		told->days.words[i].end = static_cast<std::uint16_t>(told->days.words[i].end + offsetOf(observation, from));
	}
	if (PartTold* part = tellPart(observation, PartKind::Days, field, toldFrom, end)) {
		part->firstWord = static_cast<std::uint16_t>(firstWord);
		part->wordCount = static_cast<std::uint16_t>(told->days.count - firstWord);
	}
	return days;
}

const char* skipBlanks(const char* text)
{
	while (*text == ' ')
		text++;
	return text;
}

// A value of a name, from or to field, or a note, from its first byte to
// the cut: its first 20 bytes are stored, the rest is told as cut (and
// reported as `cut`).
void tellValue(const char* value, const char* end, Observation* observation, Finding cut,
               FieldKind field)
{
	if (observation == nullptr || value == end)
		return;
	const std::size_t length = static_cast<std::size_t>(end - value);
	if (length > MaxTextLength)
		report(observation, cut);
	const char* kept = value + std::min(length, MaxTextLength);
	tellPart(observation, PartKind::Value, field, value, kept);
	tellPart(observation, PartKind::ValueCut, field, kept, end);
}

// "Name:", "From:" and "To:": an empty value leaves the field as it was.
void readTextLine(const char* line, const char* end, const LineClass& lineClass, std::uint8_t* field,
                  Observation* observation, Finding cut, FieldKind kind)
{
	const char* keywordEnd = line + lineClass.keywordLength;
	const char* value = skipBlanks(keywordEnd);
	tellPart(observation, PartKind::Keyword, FieldKind::None, line, keywordEnd);
	tellPart(observation, PartKind::Blanks, FieldKind::None, keywordEnd, value);
	if (*value != '\0') {
		tellValue(value, end, observation, cut, kind);
		storeText(field, value);
	}
}

// "Dates:" and "Times:": ALL anywhere after the keyword leaves the start
// month or hour saying "all" (the end too); otherwise the line is cut at its
// first '-' and each side is read as it stands, blanks and all.  Without a
// '-' the end is read from an empty text, the one at the line's end.
void readWindowLine(char* line, char* end, ScheduleRecord& record, const WindowLine& window,
                    Observation* observation, Finding cleared, bool dates)
{
	char* value = line + WindowKeywordLength;
	tellPart(observation, PartKind::Keyword, FieldKind::None, line, value);
	char upper[LineBufferSize];
	std::size_t length = 0;
	for (const char* p = value; *p != '\0'; p++)
		upper[length++] = upperAscii(*p);
	upper[length] = '\0';
	if (const char* all = std::strstr(upper, "ALL")) {
		record[window.startOffset] = window.all;
		record[window.endOffset] = window.all;
		if (PartTold* part = tellPart(observation, PartKind::AllWindow, FieldKind::None, value, end))
			part->allAt = static_cast<std::uint16_t>(offsetOf(observation, value) + (all - upper));
		return;
	}
	char* endText = end;
	char* dash = std::strchr(value, '-');
	if (dash != nullptr) {
		*dash = '\0';
		endText = dash + 1;
	}
	const PartKind kind = dates ? PartKind::Date : PartKind::Time;
	NotationTold* start = notationRoom(observation);
	if (window.parse(value, record.data() + window.startOffset, start))
		report(observation, cleared);
	tellNotation(observation, kind, dates ? FieldKind::StartDate : FieldKind::StartTime, value,
	             dash != nullptr ? dash : end, start);
	if (dash != nullptr)
		tellPart(observation, PartKind::RangeDash, FieldKind::None, dash, dash + 1);
	NotationTold* finish = notationRoom(observation);
	if (window.parse(endText, record.data() + window.endOffset, finish))
		report(observation, cleared);
	tellNotation(observation, kind, dates ? FieldKind::EndDate : FieldKind::EndTime, endText, end,
	             finish);
}

// Splits a departure line at its first three commas into departs, arrives,
// days and note; fields whose comma is missing point at `noField`, the empty
// text at the line's end, and the note keeps any further commas.  The
// number of commas found.
std::size_t splitDepartureLine(char* line, char* noField, std::array<char*, 4>& fields)
{
	fields = {line, noField, noField, noField};
	std::size_t next = 1;
	for (char* p = line; *p != '\0' && next < fields.size(); p++) {
		if (*p == ',') {
			*p = '\0';
			fields[next++] = p + 1;
		}
	}
	return next - 1;
}

// The end of a departure line's field: its comma, or the line's end.
const char* fieldEnd(const std::array<char*, 4>& fields, std::size_t commas, std::size_t field,
                     const char* end)
{
	return field < commas ? fields[field + 1] - 1 : end;
}

// A time field of a departure line, and its comma.
void readDepartureTime(const std::array<char*, 4>& fields, std::size_t commas, std::size_t field,
                       const char* end, std::uint8_t* time, Observation* observation)
{
	NotationTold* told = notationRoom(observation);
	const char* begin = fields[field];
	const char* finish = fieldEnd(fields, commas, field, end);
	if (parseTimeField(fields[field], time, told))
		report(observation, Finding::TimeCleared);
	tellNotation(observation, PartKind::Time, field == 0 ? FieldKind::Departs : FieldKind::Arrives,
	             begin, finish, told);
	if (field < commas)
		tellPart(observation, PartKind::Comma, FieldKind::None, finish, finish + 1);
}

// Adds a departure; the caller has checked that there is room for it.
void readDepartureLine(char* line, char* end, ScheduleRecord& record, Observation* observation)
{
	std::array<char*, 4> fields;
	const std::size_t commas = splitDepartureLine(line, end, fields);
	std::uint8_t times[4] = {0, 0, 0, 0};
	readDepartureTime(fields, commas, 0, end, times, observation);
	readDepartureTime(fields, commas, 1, end, times + 2, observation);
	const char* daysEnd = fieldEnd(fields, commas, 2, end);
	const std::uint8_t days = readDays(fields[2], daysEnd, fields[2], observation, FieldKind::Days);
	if (commas > 2)
		tellPart(observation, PartKind::Comma, FieldKind::None, daysEnd, daysEnd + 1);
	const char* note = skipBlanks(fields[3]);
	tellPart(observation, PartKind::Blanks, FieldKind::None, fields[3], note);
	tellValue(note, end, observation, Finding::NoteCut, FieldKind::Note);
	addDeparture(record, times, days, note);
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
// `end` is where the cut left the piece's text.
bool readLine(char* piece, char* end, ScheduleRecord& record, Observation* observation)
{
	const LineClass lineClass = classifyLine(piece, static_cast<std::size_t>(end - piece));
	char* line = piece + lineClass.start;
	if (PieceTold* told = toldOf(observation))
		told->kind = lineClass.kind;
	if (lineClass.kind != LineKind::Comment)
		tellPart(observation, PartKind::Blanks, FieldKind::None, piece, line);
	switch (lineClass.kind) {
	case LineKind::Comment:
		return false;
	case LineKind::Other:
		if (observation != nullptr && holdsMoreThanBlanks(piece)) {
			report(observation, Finding::IgnoredLine);
			tellPart(observation, PartKind::IgnoredLine, FieldKind::None, line, end);
		} else {
			tellPart(observation, PartKind::Blanks, FieldKind::None, line, end);
		}
		return false;
	case LineKind::Departure:
		// Departures past the limit are dropped with their notes.
		if (departureCount(record) >= MaxDepartures) {
			report(observation, Finding::DepartureOverLimit);
			tellPart(observation, PartKind::OverLimit, FieldKind::None, line, end);
			return false;
		}
		noteBlockLine(observation);
		readDepartureLine(line, end, record, observation);
		return false;
	case LineKind::End: {
		const char* rest = line + lineClass.keywordLength;
		tellPart(observation, PartKind::Keyword, FieldKind::None, line, rest);
		if (observation != nullptr && holdsMoreThanBlanks(rest)) {
			report(observation, Finding::EndWithMore);
			tellPart(observation, PartKind::AfterEnd, FieldKind::None, rest, end);
		} else {
			tellPart(observation, PartKind::Blanks, FieldKind::None, rest, end);
		}
		return true;
	}
	default:
		break;
	}
	noteBlockLine(observation);
	switch (lineClass.kind) {
	case LineKind::Name:
		readTextLine(line, end, lineClass, record.data() + NameOffset, observation, Finding::NameCut,
		             FieldKind::Name);
		break;
	case LineKind::From:
		readTextLine(line, end, lineClass, record.data() + FromOffset, observation, Finding::FromCut,
		             FieldKind::From);
		break;
	case LineKind::To:
		readTextLine(line, end, lineClass, record.data() + ToOffset, observation, Finding::ToCut,
		             FieldKind::To);
		break;
	case LineKind::DefaultDays: {
		// The days are those named anywhere in the line; its keyword names none.
		const char* value =
		    line + (observation != nullptr ? spelledKeywordLength(line, static_cast<std::size_t>(end - line))
		                                   : lineClass.keywordLength);
		tellPart(observation, PartKind::Keyword, FieldKind::None, line, value);
		record[DefaultDaysOffset] |= readDays(line, end, value, observation, FieldKind::DefaultDays);
		break;
	}
	case LineKind::Dates:
		readWindowLine(line, end, record, DatesLine, observation, Finding::DateCleared, true);
		break;
	case LineKind::Times:
		readWindowLine(line, end, record, TimesLine, observation, Finding::TimeCleared, false);
		break;
	default:
		break;
	}
	return false;
}

// The parts of a piece that follow its text (which ends at `cut`): what a
// carriage return or a zero byte cut off, and the line feed.  A comment is
// skipped before it is cut, so it is told whole; a piece whose first byte
// is a carriage return or its line feed is an empty line.
void tellPieceEnd(Observation* observation, std::string_view piece, std::size_t cut)
{
	const char* base = observation->base;
	const std::size_t lineFeed = piece.back() == '\n' ? piece.size() - 1 : piece.size();
	if (observation->told->kind == LineKind::Comment) {
		const bool comment = piece[0] == '*' || piece[0] == '\0';
		tellPart(observation, comment ? PartKind::Comment : PartKind::Cut, FieldKind::None, base,
		         base + lineFeed);
	} else {
		tellPart(observation, PartKind::Cut, FieldKind::None, base + cut, base + lineFeed);
	}
	tellPart(observation, PartKind::LineFeed, FieldKind::None, base + lineFeed, base + piece.size());
}

// A piece's telling starts with no parts, readings or day words.
void clearTold(PieceTold& told)
{
	told.partCount = 0;
	told.notationCount = 0;
	told.days.count = 0;
}

// The general reading of the source's next piece.  False at its end.
bool readGeneralPiece(TextSource& text, ScheduleRecord& record, Observation* observation,
                      bool& ended)
{
	const bool lineStart = !text.midLine;
	const std::uint64_t lineNumber = text.line;
	const std::string_view piece = takePiece(text);
	if (piece.empty())
		return false;
	char line[LineBufferSize];
	if (observation != nullptr) {
		observation->line = lineNumber;
		observation->base = line;
		if (beginsLongLine(text, piece, lineStart))
			report(observation, Finding::LongLine);
		if (PieceTold* told = observation->told) {
			told->piece = piece;
			told->line = lineNumber;
			told->lineStart = lineStart;
			told->exportForm = false;
			clearTold(*told);
		}
	}
	std::memcpy(line, piece.data(), piece.size());
	line[piece.size()] = '\0';
	cutPiece(line, piece.size());
	char* end = line + std::strlen(line);
	ended = readLine(line, end, record, observation);
	// The piece still lies in the source's buffer, which only the next
	// piece moves.
	if (observation != nullptr && observation->told != nullptr) {
		tellPieceEnd(observation, piece, static_cast<std::size_t>(end - line));
		observation->observer->pieceRead(observation->observer->context, *observation->told);
	}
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

// The source's next piece when it is a line of the export's own form that
// tellExportedLine reads and tells in place, with what the general reading
// would report of it: the start of its block.  False, nothing read, for
// any other piece.
bool tellPieceInPlace(TextSource& text, ScheduleRecord& record, Observation& observation, bool& ended)
{
	PieceTold& told = *observation.told;
	clearTold(told);
	const std::string_view unread = unreadPiece(text);
	const std::size_t length = tellExportedLine(unread, record, ended, told);
	if (length == 0)
		return false;
	told.piece = unread.substr(0, length);
	told.exportForm = true;
	told.line = text.line;
	told.lineStart = !text.midLine;
	passPiece(text, length);
	observation.line = told.line;
	if (told.kind != LineKind::Comment && told.kind != LineKind::End)
		noteBlockLine(&observation);
	observation.observer->pieceRead(observation.observer->context, told);
	return true;
}

// Reads a block's lines from a source into an all-zero record.  Without an
// observer each line of the export's own form is read in place, any other
// the general way.  With one, every line is read the general way, which
// gives the same record and sees everything worth reporting; but when
// pieces are told, the lines of the export's own form that tell nothing
// more than their parts are read and told in place, as the general reading
// tells them.  Reading those the general way, the check of bench/run's
// case d8000 took 34.6% more instructions (callgrind: 343.0 M against
// 254.9 M) and that of case a 36.2% more (2,706.4 M against 1,986.6 M),
// before the rules spared such lines (check/line_rules.cpp).
int readSourceBlock(TextSource& text, ScheduleRecord& record, Observation* observation)
{
	resetFields(record);
	const bool inPlace =
	    observation != nullptr && observation->told != nullptr && !observation->observer->generalOnly;
	while (true) {
		bool ended = false;
		if (observation == nullptr) {
			const std::size_t length = readExportedLine(unreadPiece(text), record, ended);
			if (length != 0) {
				passPiece(text, length);
				if (ended)
					return finishBlock(record, true);
				continue;
			}
		} else if (inPlace && tellPieceInPlace(text, record, *observation, ended)) {
			if (ended)
				return finishBlock(record, true);
			continue;
		}
		if (!readGeneralPiece(text, record, observation, ended))
			break;
		if (ended)
			return finishBlock(record, true);
	}
	return finishBlock(record, false);
}

} // namespace

int readScheduleBlock(TextSource& text, ReusableRecord& reusable)
{
	return readScheduleBlock(text, reusable, nullptr);
}

int readScheduleBlock(TextSource& text, ReusableRecord& reusable, const TextObserver* observer)
{
	clearReusableRecord(reusable);
	Observation observation;
	observation.observer = observer;
	if (observer != nullptr && observer->pieceRead != nullptr)
		observation.told = observer->told;
	const int result =
	    readSourceBlock(text, reusable.record, observer != nullptr ? &observation : nullptr);
	// The lines write the fixed part, the departures and the notes.
	reusable.frontUsed = DeparturesOffset + DepartureSize * departureCount(reusable.record);
	reusable.stagingUsed = NoteSize * noteCount(reusable.record);
	return result;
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
