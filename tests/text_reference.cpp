#include "tests/text_reference.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include <sys/types.h>

#include "reading/notation.h"

namespace {

std::string upperCase(std::string text)
{
	for (char& c : text)
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 'a' + 'A');
	return text;
}

// Stores a text's first 20 characters and zero bytes to the field's end.
void storeText(std::uint8_t* field, const std::string& text)
{
	std::memset(field, 0, TextFieldSize);
	std::memcpy(field, text.data(), std::min(text.size(), MaxTextLength));
}

std::string afterBlanks(const std::string& text)
{
	const std::size_t start = text.find_first_not_of(' ');
	return start == std::string::npos ? std::string() : text.substr(start);
}

// The days SUN to SAT named anywhere in a text, in any case.
std::uint8_t daysNamedIn(const std::string& text)
{
	const std::string upper = upperCase(text);
	const char* names[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
	std::uint8_t days = 0;
	for (int i = 0; i < 7; i++)
		if (upper.find(names[i]) != std::string::npos)
			days |= static_cast<std::uint8_t>(Sunday >> i);
	return days;
}

// The notation works on a modifiable zero-terminated text.
void parseWith(bool (*parse)(char*, std::uint8_t*), const std::string& text,
               std::uint8_t* destination)
{
	std::string copy = text;
	parse(copy.data(), destination);
}

// "Dates:" and "Times:".
void readWindow(const std::string& line, ScheduleRecord& record, std::size_t at,
                bool (*parse)(char*, std::uint8_t*), std::uint8_t all)
{
	if (upperCase(line.substr(6)).find("ALL") != std::string::npos) {
		record[at] = all;
		record[at + 2] = all;
		return;
	}
	const std::size_t dash = line.find('-');
	parseWith(parse, line.substr(6, dash == std::string::npos ? std::string::npos : dash - 6),
	          record.data() + at);
	parseWith(parse, dash == std::string::npos ? std::string() : line.substr(dash + 1),
	          record.data() + at + 2);
}

void readDeparture(const std::string& line, ScheduleRecord& record)
{
	std::string fields[4];
	std::size_t field = 0;
	for (const char c : line) {
		if (c == ',' && field < 3)
			field++;
		else
			fields[field] += c;
	}
	const std::uint16_t index = departureCount(record);
	std::uint8_t* departure = departureAt(record, index);
	parseWith(parseTimeField, fields[0], departure + DepartHourField);
	parseWith(parseTimeField, fields[1], departure + ArriveHourField);
	departure[DaysField] = daysNamedIn(fields[2]);
	departure[DepartureByte7Field] = 0;
	const std::string note = afterBlanks(fields[3]);
	std::uint16_t noteNumber = 0;
	if (!note.empty()) {
		storeText(reinterpret_cast<std::uint8_t*>(noteAt(record, noteCount(record))), note);
		noteNumber = static_cast<std::uint16_t>(noteCount(record) + 1);
		writeBigEndian16(record.data() + NoteCountOffset, noteNumber);
	}
	writeBigEndian16(departure + NoteNumberField, noteNumber);
	writeBigEndian16(record.data() + DepartureCountOffset, static_cast<std::uint16_t>(index + 1));
}

bool beginsWith(const std::string& upperLine, const char* keyword)
{
	return upperLine.compare(0, std::strlen(keyword), keyword) == 0;
}

// One piece; true at the End line.
bool readPiece(const char* piece, ScheduleRecord& record)
{
	if (piece[0] == '*' || piece[0] == '\0')
		return false;
	std::string line(piece, std::strcspn(piece, "\r\n"));
	line = afterBlanks(line);
	if (!line.empty() && ((line[0] >= '0' && line[0] <= '9') || line[0] == ',')) {
		if (departureCount(record) < MaxDepartures)
			readDeparture(line, record);
		return false;
	}
	const std::string upper = upperCase(line);
	if (beginsWith(upper, "NAME:") || beginsWith(upper, "FROM:") || beginsWith(upper, "TO:")) {
		const std::size_t keyword = upper[0] == 'T' ? 3 : 5;
		const std::size_t at = upper[0] == 'N' ? NameOffset : upper[0] == 'F' ? FromOffset : ToOffset;
		const std::string value = afterBlanks(line.substr(keyword));
		if (!value.empty())
			storeText(record.data() + at, value);
	} else if (beginsWith(upper, "DEFAU")) {
		record[DefaultDaysOffset] |= daysNamedIn(line);
	} else if (beginsWith(upper, "DATES:")) {
		readWindow(line, record, StartMonthOffset, parseDate, 0);
	} else if (beginsWith(upper, "TIMES:")) {
		readWindow(line, record, StartHourOffset, parseTimeField, NoTime);
	} else if (beginsWith(upper, "END")) {
		return true;
	}
	return false;
}

// Departure time order, unsigned; the minute of an absent time (hour 25)
// does not count; equal departures keep their order.
void sortDepartures(ScheduleRecord& record)
{
	struct Slot {
		std::uint8_t bytes[DepartureSize];
	};
	Slot* first = reinterpret_cast<Slot*>(departureAt(record, 0));
	std::stable_sort(first, first + departureCount(record), [](const Slot& a, const Slot& b) {
		const int aMinute = a.bytes[0] == NoTime ? 0 : a.bytes[1];
		const int bMinute = b.bytes[0] == NoTime ? 0 : b.bytes[1];
		return a.bytes[0] != b.bytes[0] ? a.bytes[0] < b.bytes[0] : aMinute < bMinute;
	});
}

} // namespace

bool readLinePiece(std::FILE* text, char (&line)[LineBufferSize])
{
	if (ftello(text) == 0) {
		char mark[3];
		if (std::fread(mark, 1, 3, text) != 3 || std::memcmp(mark, "\xEF\xBB\xBF", 3) != 0)
			std::rewind(text);
	}
	return std::fgets(line, static_cast<int>(LineBufferSize), text) != nullptr;
}

bool isEndLine(const char* piece)
{
	if (piece[0] == '*' || piece[0] == '\0')
		return false;
	const std::string line = afterBlanks(std::string(piece, std::strcspn(piece, "\r\n")));
	return beginsWith(upperCase(line), "END");
}

int readScheduleBlock(std::FILE* text, ScheduleRecord& record)
{
	record.fill(0);
	record[LayoutOffset] = CurrentLayout;
	storeText(record.data() + NameOffset, std::string("*No name"));
	record[StartHourOffset] = NoTime;
	record[EndHourOffset] = NoTime;
	char line[LineBufferSize];
	while (readLinePiece(text, line)) {
		if (readPiece(line, record)) {
			sortDepartures(record);
			writeBigEndian16(record.data() + RecordSizeOffset,
			                 static_cast<std::uint16_t>(FixedPartSize +
			                                            DepartureSize * departureCount(record) +
			                                            NoteSize * noteCount(record)));
			return 1;
		}
	}
	sortDepartures(record);
	return 0;
}

const char* toldPieceProblem(const PieceTold& told)
{
	std::size_t covered = 0;
	for (std::size_t i = 0; i < told.partCount; i++) {
		const PartTold& part = told.parts[i];
		if (part.begin != covered)
			return "a part told does not begin where the last one ended";
		if (part.end < part.begin || part.end > told.piece.size())
			return "a part told ends before it begins or after its piece";
		if (part.begin == part.end && part.kind != PartKind::Time && part.kind != PartKind::Date &&
		    part.kind != PartKind::Days)
			return "an empty part told that is no time, date or days";
		if (part.kind == PartKind::Time || part.kind == PartKind::Date) {
			if (part.notation >= told.notationCount)
				return "a time or date told without its reading";
			const NotationTold& reading = told.notations[part.notation];
			if (reading.begin < part.begin || reading.end > part.end || reading.begin > reading.end ||
			    reading.first.begin < reading.begin || reading.second.end > reading.end ||
			    reading.first.digitsEnd > reading.first.end || reading.second.digitsEnd > reading.second.end)
				return "a time or date read outside its part";
		}
		if (part.kind == PartKind::Days) {
			if (std::size_t{part.firstWord} + part.wordCount > told.days.count)
				return "a days field told without its words";
			for (std::size_t w = part.firstWord; w < std::size_t{part.firstWord} + part.wordCount; w++)
				if (told.days.words[w].begin < part.begin || told.days.words[w].end > part.end)
					return "a word of a days field outside its field";
		}
		covered = part.end;
	}
	return covered == told.piece.size() ? nullptr : "the parts told leave the piece's end uncovered";
}

namespace {

void appendNumbers(std::string& out, std::initializer_list<long long> numbers)
{
	for (const long long number : numbers)
		out += std::to_string(number) + ' ';
}

void appendNumber(std::string& out, const NumberTold& number)
{
	appendNumbers(out, {number.begin, number.end, number.digitsBegin, number.digitsEnd, number.given,
	                    number.cleared, number.value});
}

} // namespace

std::string tellingOf(const PieceTold& told)
{
	std::string out = "line " + std::to_string(told.line) + (told.lineStart ? "" : " (rest)") + " kind " +
	                  std::to_string(static_cast<int>(told.kind)) + " '" + std::string(told.piece) + "' parts ";
	for (std::size_t i = 0; i < told.partCount; i++) {
		const PartTold& part = told.parts[i];
		out += '[';
		appendNumbers(out, {static_cast<int>(part.kind), static_cast<int>(part.field), part.begin, part.end,
		                    part.notation, part.allAt, part.firstWord, part.wordCount});
		out += ']';
	}
	out += " readings ";
	for (std::size_t i = 0; i < told.notationCount; i++) {
		const NotationTold& reading = told.notations[i];
		out += '[';
		appendNumbers(out, {reading.time, reading.absent, reading.begin, reading.end, reading.cut,
		                    reading.wasCut, reading.separator, reading.separatorChar});
		appendNumber(out, reading.first);
		appendNumber(out, reading.second);
		appendNumbers(out, {reading.markerBegin, reading.markerEnd, reading.marker, reading.stored[0],
		                    reading.stored[1]});
		out += ']';
	}
	out += " words ";
	for (std::size_t i = 0; i < told.days.count; i++)
		appendNumbers(out, {told.days.words[i].begin, told.days.words[i].end, told.days.words[i].days});
	return out;
}
