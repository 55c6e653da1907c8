#include "reading/text_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "database/stored_database.h"
#include "export/export.h"
#include "tests/test_support.h"

using namespace testing_support;

namespace {

// The first block of a text, which must be complete, as the tool's reader
// reads it (checked against its other forms and the plain reader).
ScheduleRecord blockOf(std::string_view text)
{
	const std::vector<ScheduleRecord> blocks = readBlocksChecked(text);
	EXPECT_FALSE(blocks.empty()) << text;
	return blocks.empty() ? ScheduleRecord{} : blocks.front();
}

// A source over a text file, with its buffer.
struct Source {
	explicit Source(std::string_view text, std::size_t bufferSize = 4096)
		: file(textFile(text)), buffer(bufferSize), text(textSource(fileno(file.get()), buffer))
	{
	}
	FilePointer file;
	std::vector<char> buffer;
	TextSource text;
};

std::string_view textAt(const ScheduleRecord& record, std::size_t offset)
{
	return {textFieldAt(record, offset), storedTextLength(textFieldAt(record, offset))};
}

// The working record the reader should give for a schedule: all zero but
// for what the schedule sets, notes in the staging area.
ScheduleRecord workingRecord(const TestSchedule& s)
{
	ScheduleRecord r{};
	r[LayoutOffset] = CurrentLayout;
	r[DefaultDaysOffset] = s.defaultDays;
	std::memcpy(r.data() + NameOffset, s.name.data(), s.name.size());
	std::memcpy(r.data() + FromOffset, s.from.data(), s.from.size());
	std::memcpy(r.data() + ToOffset, s.to.data(), s.to.size());
	r[StartMonthOffset] = s.startMonth;
	r[StartDayOffset] = s.startDay;
	r[EndMonthOffset] = s.endMonth;
	r[EndDayOffset] = s.endDay;
	r[StartHourOffset] = s.startHour;
	r[StartMinuteOffset] = s.startMinute;
	r[EndHourOffset] = s.endHour;
	r[EndMinuteOffset] = s.endMinute;
	r[ScheduleByte75Offset] = s.byte75;
	for (std::size_t i = 0; i < s.departures.size(); i++) {
		const TestDeparture& d = s.departures[i];
		std::uint8_t* slot = departureAt(r, i);
		slot[DepartHourField] = d.departHour;
		slot[DepartMinuteField] = d.departMinute;
		slot[ArriveHourField] = d.arriveHour;
		slot[ArriveMinuteField] = d.arriveMinute;
		writeBigEndian16(slot + NoteNumberField, d.note);
		slot[DaysField] = d.days;
		slot[DepartureByte7Field] = d.byte7;
	}
	for (std::size_t i = 0; i < s.notes.size(); i++)
		std::memcpy(noteAt(r, i), s.notes[i].data(), s.notes[i].size());
	const auto departures = static_cast<std::uint16_t>(s.departures.size());
	const auto notes = static_cast<std::uint16_t>(s.notes.size());
	writeBigEndian16(r.data() + DepartureCountOffset, departures);
	writeBigEndian16(r.data() + NoteCountOffset, notes);
	writeBigEndian16(r.data() + RecordSizeOffset,
	                 static_cast<std::uint16_t>(FixedPartSize + DepartureSize * departures +
	                                            NoteSize * notes));
	return r;
}

// A schedule as a text block with nothing in it reads: all dates, all times.
TestSchedule emptySchedule()
{
	TestSchedule s;
	s.name = "*No name";
	s.startDay = s.endDay = 0;
	return s;
}

void expectSameRecord(const ScheduleRecord& actual, const ScheduleRecord& expected,
                      std::string_view what)
{
	for (std::size_t i = 0; i < WorkingRecordSize; i++) {
		if (actual[i] != expected[i]) {
			ADD_FAILURE() << what << ": first difference at offset " << i << ": "
			              << int{actual[i]} << " instead of " << int{expected[i]};
			return;
		}
	}
}

constexpr std::uint8_t Weekdays = Monday | Tuesday | Wednesday | Thursday | Friday;

TEST(ReadScheduleBlock, ReadsAWholeBlockByteForByte)
{
	const char text[] =
		"Name: Morning\n"
		"From: Home\n"
		"To: Work\n"
		"Default Days: Mon; Tue; Wed; Thu; Fri\n"
		"Dates: 3/15 - 10/31\n"
		"Times: 06:00 - 09:00\n"
		"* Departs, Arrives, DOW, Note\n"
		"06:15, 06:45, Mon; Tue; Wed; Thu; Fri, Express\n"
		" , 07:30, Sat\n"
		"End\n"
		"\n";
	TestSchedule s;
	s.name = "Morning";
	s.from = "Home";
	s.to = "Work";
	s.defaultDays = Weekdays;
	s.startMonth = 3;
	s.startDay = 15;
	s.endMonth = 10;
	s.endDay = 31;
	s.startHour = 6;
	s.endHour = 9;
	s.departures = {{6, 15, 6, 45, 1, Weekdays, 0}, {NoTime, 0, 7, 30, 0, Saturday, 0}};
	s.notes = {"Express"};
	expectSameRecord(blockOf(text), workingRecord(s), "block");
}

TEST(ReadScheduleBlock, ASingleEndLineIsAnEmptySchedule)
{
	expectSameRecord(blockOf("End\n"), workingRecord(emptySchedule()), "End alone");
}

TEST(ReadScheduleBlock, ReadsBlocksInTurnAndReportsTheEndOfTheFile)
{
	Source source("Name: One\nEnd\n\nName: Two\n7:00\nEnd\nName: Three\n7:00, 8:00\n");
	ReusableRecord record;
	ASSERT_EQ(readScheduleBlock(source.text, record), 1);
	EXPECT_EQ(textAt(record.record, NameOffset), "One");
	ASSERT_EQ(readScheduleBlock(source.text, record), 1);
	EXPECT_EQ(textAt(record.record, NameOffset), "Two");
	EXPECT_EQ(departureCount(record.record), 1);
	// The last block has no End line.
	EXPECT_EQ(readScheduleBlock(source.text, record), 0);
	EXPECT_EQ(readScheduleBlock(source.text, record), 0);
	EXPECT_FALSE(source.text.failed);

	Source empty("");
	EXPECT_EQ(readScheduleBlock(empty.text, record), 0);
}

// However the record was used and rearranged for writing before, the same
// text gives the same bytes.
TEST(ReadScheduleBlock, TheSameTextAlwaysGivesTheSameRecord)
{
	const std::string big =
		"Name: A very long schedule name\nFrom: Somewhere far away\nTo: x\n"
		"Dates: 1/2 - 3/4\nTimes: 5:06 - 7:08\n"
		"9:00, 9:30, SUN, Note number one is long\n8:00, 8:30, MON, Second note\n"
		"7:00, 7:30, TUE, Third\nEnd\n";
	const std::string small = "Name: B\n, 6:00\n6:00,,,n\nDates: All\nTimes: 7:00\nEnd\n";

	const ScheduleRecord fresh = blockOf(small);
	ReusableRecord reused;
	Source source(big + small);
	ASSERT_EQ(readScheduleBlock(source.text, reused), 1);
	encodeScheduleRecord(reused);
	ASSERT_EQ(readScheduleBlock(source.text, reused), 1);
	expectSameRecord(reused.record, fresh, "after a written block");
}

struct TextCase {
	const char* text;
	const char* expected;
};

TEST(ReadScheduleBlock, NameFromAndToLines)
{
	const TextCase names[] = {
		{"Name: Plain\n", "Plain"},
		{"name: lower\n", "lower"},
		{"NAME: UPPER\n", "UPPER"},
		{"   Name: Indented\n", "Indented"},
		{"Name:NoBlank\n", "NoBlank"},
		{"Name:    Blanks skipped\n", "Blanks skipped"},
		{"Name:\tTab kept\n", "\tTab kept"},
		// A tab before the keyword is not skipped: the line is ignored.
		{"\tName: Tabbed\n", "*No name"},
		{"Name:\n", "*No name"},
		{"Name:    \n", "*No name"},
		{"Name: 1234567890123456789012345\n", "12345678901234567890"},
		{"Name: First\nName:\nName: Second\n", "Second"},
		{"Name: Longer name\nName: Short\n", "Short"},
		{"Names: x\n", "*No name"},
		{"Nam: x\n", "*No name"},
	};
	for (const TextCase& c : names) {
		const ScheduleRecord record = blockOf(std::string(c.text) + "End\n");
		ScheduleRecord expected{};
		std::memcpy(expected.data() + NameOffset, c.expected, std::strlen(c.expected));
		// The whole field: the text, then zero bytes to its end.
		EXPECT_EQ(std::memcmp(record.data() + NameOffset, expected.data() + NameOffset,
		                      TextFieldSize), 0)
			<< c.text;
	}

	const ScheduleRecord places = blockOf("from: Home\nTO: Work\nToday: x\nFromage: y\nEnd\n");
	EXPECT_EQ(textAt(places, FromOffset), "Home");
	EXPECT_EQ(textAt(places, ToOffset), "Work");
	const ScheduleRecord none = blockOf("From:\nTo:   \nEnd\n");
	EXPECT_EQ(textAt(none, FromOffset), "");
	EXPECT_EQ(textAt(none, ToOffset), "");
}

TEST(ReadScheduleBlock, DefaultDays)
{
	const struct {
		const char* text;
		std::uint8_t days;
	} cases[] = {
		{"Default Days: Mon; Tue; Wed; Thu; Fri\n", Weekdays},
		{"Default Days: Sun; Mon; Tue; Wed; Thu; Fri; Sat\n", 0x7F},
		{"default days: sat\n", Saturday},
		{"Defaults: Thursday\n", Thursday},
		{"DEFAULT DAYS: SATSUN\n", Saturday | Sunday},
		{"Default Days: weekdays\n", 0},
		{"Default Days:\n", 0},
		// Bits are only added.
		{"Default Days: Mon\nDefault Days: Fri\n", Monday | Friday},
		{"Default: Wed\n", Wednesday},
		{"Defa: Wed\n", 0},
	};
	for (const auto& c : cases)
		EXPECT_EQ(blockOf(std::string(c.text) + "End\n")[DefaultDaysOffset], c.days) << c.text;
}

struct WindowCase {
	const char* line;
	int start0, start1, end0, end1;
};

void expectWindows(const WindowCase* cases, std::size_t count, std::size_t startOffset,
                   std::size_t endOffset)
{
	for (std::size_t i = 0; i < count; i++) {
		const WindowCase& c = cases[i];
		const ScheduleRecord record = blockOf(std::string(c.line) + "\nEnd\n");
		EXPECT_EQ(record[startOffset], c.start0) << c.line;
		EXPECT_EQ(record[startOffset + 1], c.start1) << c.line;
		EXPECT_EQ(record[endOffset], c.end0) << c.line;
		EXPECT_EQ(record[endOffset + 1], c.end1) << c.line;
	}
}

TEST(ReadScheduleBlock, DatesLines)
{
	const WindowCase cases[] = {
		{"Dates: All", 0, 0, 0, 0},
		{"dates: all year", 0, 0, 0, 0},
		{"Dates: Fall term", 0, 0, 0, 0},
		{"Dates: 1/15 - 3/20", 1, 15, 3, 20},
		{"DATES:6.1-6.30", 6, 1, 6, 30},
		{"  Dates: 12/25", 12, 25, 0, 1},
		{"Dates:", 0, 1, 0, 1},
		// Cut at the first '-'.
		{"Dates: 1-15 - 3-20", 1, 1, 0, 3},
		{"Dates: 1/15 - 3-20", 1, 15, 3, 20},
		// The blanks around the dash are part of the dates.
		{"Dates: 0115 - 0320", 11, 5, 3, 20},
		{"Dates: 0115-0320", 1, 15, 3, 20},
		{"Dates: 3 - 5", 0, 3, 5, 1},
		{"Dates: 13/40 - 2/31", 0, 1, 2, 31},
		// ALL sets only the months; the days stay as the line before left them.
		{"Dates: 2/3 - 4/5\nDates: all", 0, 3, 0, 5},
		{"Dates: all\nDates: 2/3 - 4/5", 2, 3, 4, 5},
	};
	expectWindows(cases, std::size(cases), StartMonthOffset, EndMonthOffset);
}

TEST(ReadScheduleBlock, TimesLines)
{
	const WindowCase cases[] = {
		{"Times: All", NoTime, 0, NoTime, 0},
		{"times: small hours", NoTime, 0, NoTime, 0},
		{"Times: 6:00 - 9:00", 6, 0, 9, 0},
		{"Times: 6:00", 6, 0, NoTime, 0},
		{"Times:", NoTime, 0, NoTime, 0},
		{"Times: 7:15 - \t", 7, 15, NoTime, 0},
		{"Times: 630 - 900", 0, 0, 9, 0},
		{"Times: 630-900", 6, 30, 9, 0},
		{"Times: 6:00 pm - 11:30 pm", 18, 0, 23, 30},
		{"TIMES: 40000:00 - 99:99", 0, 0, 0, 0},
		{"Times: 5:06 - 7:08\nTimes: all", NoTime, 6, NoTime, 8},
	};
	expectWindows(cases, std::size(cases), StartHourOffset, EndHourOffset);
}

struct DepartureCase {
	const char* line;
	TestDeparture departure;
	const char* note;
};

TEST(ReadScheduleBlock, DepartureLines)
{
	const DepartureCase cases[] = {
		{",07:30,SAT", {NoTime, 0, 7, 30, 0, Saturday, 0}, ""},
		{"6:15, 6:45, mon tue wed, Express, platform 2",
		 {6, 15, 6, 45, 1, Monday | Tuesday | Wednesday, 0}, "Express, platform 2"},
		{"06:15, 06:45, Mon; Tue; Wed; Thu; Fri, Express", {6, 15, 6, 45, 1, Weekdays, 0}, "Express"},
		{" , 07:30, Sat", {NoTime, 0, 7, 30, 0, Saturday, 0}, ""},
		// No days field: no day, whatever the default days.
		{"6:15,6:45", {6, 15, 6, 45, 0, 0, 0}, ""},
		{"7:00", {7, 0, NoTime, 0, 0, 0, 0}, ""},
		{", , , ", {NoTime, 0, NoTime, 0, 0, 0, 0}, ""},
		{"630 , 700, MON", {0, 0, 7, 0, 0, Monday, 0}, ""},
		{"   6:30 pm, 7:00 pm, Thursday", {18, 30, 19, 0, 0, Thursday, 0}, ""},
		{"6:00, 7:00, weekdays", {6, 0, 7, 0, 0, 0, 0}, ""},
		{"6:00-6:05, 7:00+2, SUNSAT", {6, 0, 7, 0, 0, Sunday | Saturday, 0}, ""},
		{"6:00, 7:00, , note without days", {6, 0, 7, 0, 1, 0, 0}, "note without days"},
		{"6:00,,,    blanks before", {6, 0, NoTime, 0, 1, 0, 0}, "blanks before"},
		{"6:00,,,\tTab first", {6, 0, NoTime, 0, 1, 0, 0}, "\tTab first"},
		{"6:00,,,A note of twenty-five", {6, 0, NoTime, 0, 1, 0, 0}, "A note of twenty-fiv"},
		{"6:00,,,   ", {6, 0, NoTime, 0, 0, 0, 0}, ""},
	};
	for (const DepartureCase& c : cases) {
		TestSchedule s = emptySchedule();
		s.defaultDays = Friday;
		s.departures = {c.departure};
		if (c.note[0] != '\0')
			s.notes = {c.note};
		const ScheduleRecord record =
			blockOf(std::string("Default Days: Fri\n") + c.line + "\nEnd\n");
		expectSameRecord(record, workingRecord(s), c.line);
	}
}

TEST(ReadScheduleBlock, LinesThatAreNotDepartures)
{
	// A character above 127, a sign, a tab or a comment first: no departure.
	const ScheduleRecord record =
		blockOf("\xC3\x89 7:00, 8:00\n+7:00, 8:00\n\t7:00, 8:00\n*7:00, 8:00\n-7:00\nEnd\n");
	expectSameRecord(record, workingRecord(emptySchedule()), "no departures");
}

TEST(ReadScheduleBlock, EveryNotedDepartureHasANoteOfItsOwn)
{
	TestSchedule s = emptySchedule();
	s.departures = {{6, 0, NoTime, 0, 1, 0, 0}, {7, 0, NoTime, 0, 0, 0, 0},
	                {8, 0, NoTime, 0, 2, 0, 0}};
	s.notes = {"Same", "Same"};
	expectSameRecord(blockOf("6:00,,,Same\n7:00\n8:00,,,Same\nEnd\n"), workingRecord(s),
	                 "shared note text");
}

TEST(ReadScheduleBlock, DeparturesAreSortedAndKeepTheirNotes)
{
	TestSchedule s = emptySchedule();
	s.departures = {{6, 0, NoTime, 0, 2, 0, 0}, {6, 30, NoTime, 0, 0, 0, 0},
	                {7, 0, NoTime, 0, 1, 0, 0}, {NoTime, 0, 9, 0, 3, 0, 0}};
	s.notes = {"seven", "six", "none"};
	expectSameRecord(blockOf("07:00,,,seven\n06:00,,,six\n , 9:00,,none\n06:30\nEnd\n"),
	                 workingRecord(s), "sorted");
}

// Enough departures to leave any small-array shortcut of a sort behind:
// equal departure times, and departures without one, keep their line order.
TEST(ReadScheduleBlock, TheSortIsStable)
{
	std::string text;
	for (int line = 0; line < 300; line++) {
		if (line % 5 == 0)
			text += " , " + std::to_string(line % 24) + ":00,, " + std::to_string(line) + "\n";
		else
			text += std::to_string((300 - line) % 7) + ":00,,, " + std::to_string(line) + "\n";
	}
	const ScheduleRecord record = blockOf(text + "End\n");
	ASSERT_EQ(departureCount(record), 300);
	ASSERT_EQ(noteCount(record), 300);
	for (std::size_t i = 1; i < 300; i++) {
		const std::uint8_t* before = departureAt(record, i - 1);
		const std::uint8_t* after = departureAt(record, i);
		ASSERT_LE(before[DepartHourField], after[DepartHourField]) << i;
		if (before[DepartHourField] == after[DepartHourField]) {
			// The note numbers are the line order.
			EXPECT_LT(readBigEndian16(before + NoteNumberField),
			          readBigEndian16(after + NoteNumberField))
				<< i;
		}
	}
	// Notes stay attached: each note text is its line number, and each line
	// number fixes the departure's hour.
	for (std::size_t i = 0; i < 300; i++) {
		const std::uint8_t* departure = departureAt(record, i);
		const int line = std::stoi(noteAt(record, readBigEndian16(departure + NoteNumberField) - 1));
		const int hour = line % 5 == 0 ? NoTime : (300 - line) % 7;
		EXPECT_EQ(departure[DepartHourField], hour) << "line " << line;
	}
}

TEST(ReadScheduleBlock, The401stDepartureIsIgnored)
{
	std::string text;
	for (int line = 0; line < 401; line++)
		text += "6:00,,," + std::to_string(line) + "\n";
	const ScheduleRecord record = blockOf(text + "Name: After\nEnd\n");
	EXPECT_EQ(departureCount(record), MaxDepartures);
	EXPECT_EQ(noteCount(record), MaxNotes);
	EXPECT_EQ(recordSize(record), WorkingRecordSize);
	EXPECT_EQ(textAt(record, NameOffset), "After");
	EXPECT_STREQ(noteAt(record, MaxNotes - 1), "399");
	EXPECT_EQ(readBigEndian16(departureAt(record, MaxDepartures - 1) + NoteNumberField), 400);
}

TEST(ReadScheduleBlock, LongLinesAreReadInPieces)
{
	// 254 characters, then a departure on the same line.
	std::string comment = "* " + std::string(MaxLinePiece - 2, 'c');
	// A name line long enough to reach into a second piece that looks like
	// nothing.
	std::string longName = "Name: " + std::string(300, 'n');
	// A note running past the piece: the rest is a piece of its own.
	std::string longNote = "5:00,,," + std::string(260, 'x');
	// A piece that begins with End completes the block.
	std::string endPiece = "From: " + std::string(MaxLinePiece - 6, 'f') + "End of it\n";
	const ScheduleRecord record = blockOf(comment + "7:00, 8:00, MON, Cut\n" + longName + "\n" +
	                                      longNote + "\n" + endPiece + "To: never read\nEnd\n");
	TestSchedule s = emptySchedule();
	s.name = std::string(20, 'n');
	s.from = std::string(20, 'f');
	s.departures = {{5, 0, NoTime, 0, 2, 0, 0}, {7, 0, 8, 0, 1, Monday, 0}};
	s.notes = {"Cut", std::string(20, 'x')};
	expectSameRecord(record, workingRecord(s), "pieces");
}

TEST(ReadScheduleBlock, CarriageReturnsAndZeroBytesEndALine)
{
	using namespace std::string_literals;
	const std::string text =
		"Name: Home\r\n"
		"From: A\rfter the return\n"
		"To: B\0ehind the zero\n"s
		"\0Default Days: MON\n"s
		"7:00, 8:00, TUE, Note\r\n"
		"9:00, 9:30\0, WED, Hidden\n"s
		"End\r\n";
	TestSchedule s = emptySchedule();
	s.name = "Home";
	s.from = "A";
	s.to = "B";
	s.departures = {{7, 0, 8, 0, 1, Tuesday, 0}, {9, 0, 9, 30, 0, 0, 0}};
	s.notes = {"Note"};
	expectSameRecord(blockOf(text), workingRecord(s), "CR and zero");
}

// The End line as the reader judges it, its measure too.
TEST(ReadScheduleBlock, EndLines)
{
	using namespace std::string_literals;
	const struct {
		std::string piece;
		bool ends;
	} cases[] = {
		{"End\n", true},
		{"end", true},
		{"  end\n", true},
		{"Endpoint\n", true},
		{"END\r\n", true},
		{"eNd of block\n", true},
		{"\tEnd\n", false},
		{"*End\n", false},
		{"\0End\n"s, false},
		{"En\0d\n"s, false},
		{" \rEnd\n", false},
		{"En\n", false},
		{"Ending", true},
		{"1 End", false},
		{"", false},
	};
	for (const auto& c : cases)
		EXPECT_EQ(readBlocksChecked(c.piece).size(), c.ends ? 1u : 0u) << c.piece;
}

// The import's count pass measures the blocks before it reads them: both
// must find the same blocks in any text.
TEST(ReadScheduleBlock, TheMeasureFindsEveryBlock)
{
	using namespace std::string_literals;
	const std::string text = "Name: a\nEnd\n  end\n\tEnd\n*End\n"s + std::string(MaxLinePiece, 'z') +
	                         "End\n" + "\0End\n"s + "x\rEnd\nENDLESS\n" +
	                         std::string(MaxLinePiece - 1, 'y') + "\nEnd";
	EXPECT_EQ(readBlocksChecked(text).size(), 5u);
}

TEST(CompareDepartures, OrdersByHourThenMinuteWithNoTimeLast)
{
	const struct {
		std::uint8_t firstHour, firstMinute, secondHour, secondMinute;
		int expected;
	} cases[] = {
		{6, 0, 7, 0, -1},
		{7, 0, 6, 59, 1},
		{6, 30, 6, 31, -1},
		{6, 30, 6, 30, 0},
		{23, 59, NoTime, 0, -1},
		{NoTime, 0, 0, 0, 1},
		// The minute of an absent time means nothing.
		{NoTime, 7, NoTime, 0, 0},
		{26, 0, NoTime, 0, 1},
		{200, 0, 5, 0, 1},
	};
	for (const auto& c : cases) {
		const std::uint8_t first[DepartureSize] = {c.firstHour, c.firstMinute};
		const std::uint8_t second[DepartureSize] = {c.secondHour, c.secondMinute};
		EXPECT_EQ(compareDepartures(first, second), c.expected)
			<< int{c.firstHour} << ":" << int{c.firstMinute} << " vs " << int{c.secondHour} << ":"
			<< int{c.secondMinute};
		EXPECT_EQ(compareDepartures(second, first), -c.expected);
	}
}

// What a decoded schedule reads back as after its block has been written
// and read again: departures in departure-time order (line order among
// equals), one note slot per noted departure in line order, leading blanks
// of texts lost, an empty name read as "*No name", an end hour 25 of a time
// window read as 0, and the uninterpreted bytes zero.
ScheduleRecord expectedAfterRoundTrip(const ScheduleRecord& stored)
{
	const auto text = [&stored](std::size_t offset) {
		std::string_view t = textAt(stored, offset);
		t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
		return std::string(t);
	};
	TestSchedule s = emptySchedule();
	if (!text(NameOffset).empty())
		s.name = text(NameOffset);
	s.from = text(FromOffset);
	s.to = text(ToOffset);
	s.defaultDays = stored[DefaultDaysOffset];
	if (stored[StartMonthOffset] != 0) {
		s.startMonth = stored[StartMonthOffset];
		s.startDay = stored[StartDayOffset];
		s.endMonth = stored[EndMonthOffset];
		s.endDay = stored[EndDayOffset];
	}
	if (stored[StartHourOffset] != NoTime) {
		s.startHour = stored[StartHourOffset];
		s.startMinute = stored[StartMinuteOffset];
		s.endHour = stored[EndHourOffset] == NoTime ? 0 : stored[EndHourOffset];
		s.endMinute = stored[EndMinuteOffset];
	}
	for (std::size_t i = 0; i < departureCount(stored); i++) {
		const std::uint8_t* d = departureAt(stored, i);
		TestDeparture departure;
		departure.departHour = d[DepartHourField];
		departure.departMinute = d[DepartHourField] == NoTime ? 0 : d[DepartMinuteField];
		departure.arriveHour = d[ArriveHourField];
		departure.arriveMinute = d[ArriveHourField] == NoTime ? 0 : d[ArriveMinuteField];
		departure.days = d[DaysField];
		const std::uint16_t note = readBigEndian16(d + NoteNumberField);
		if (note != 0) {
			std::string_view noteText(noteAt(stored, note - 1), storedTextLength(noteAt(stored, note - 1)));
			noteText.remove_prefix(std::min(noteText.find_first_not_of(' '), noteText.size()));
			if (!noteText.empty()) {
				s.notes.emplace_back(noteText);
				departure.note = static_cast<std::uint16_t>(s.notes.size());
			}
		}
		s.departures.push_back(departure);
	}
	std::stable_sort(s.departures.begin(), s.departures.end(),
	                 [](const TestDeparture& a, const TestDeparture& b) {
		const std::uint8_t first[DepartureSize] = {a.departHour, a.departMinute};
		const std::uint8_t second[DepartureSize] = {b.departHour, b.departMinute};
		return compareDepartures(first, second) < 0;
	});
	return workingRecord(s);
}

TEST(RoundTrip, TheExportOfTheExampleDatabaseReadsBack)
{
	const std::filesystem::path directory = scratchDirectory();
	const std::string database = std::string(VELOTAB_SOURCE_DIR) + "/examples/TripsDB.pdb";
	const std::string text = (directory / "trips.txt").string();
	ASSERT_EQ(exportSchedules(database.c_str(), text.c_str()), 0);

	FilePointer stored(std::fopen(database.c_str(), "rb"), std::fclose);
	ASSERT_TRUE(stored);
	const std::vector<ScheduleRecord> blocks = readBlocksChecked(readFile(text));
	ScheduleDatabase opened;
	ASSERT_TRUE(openScheduleDatabase(stored.get(), database.c_str(), 0, InfoOffsets::Checked, opened));
	ScheduleRecord decoded;
	std::size_t live = 0;
	for (std::size_t i = 0; i < opened.index.count; i++) {
		const IndexEntry& entry = opened.index.entries[i];
		if (entryIsDeleted(entry))
			continue;
		ASSERT_TRUE(decodeScheduleRecord(stored.get(), entryRecordOffset(entry), opened.fileSize,
		                                 decoded));
		ASSERT_LT(live, blocks.size()) << "entry " << i;
		expectSameRecord(blocks[live++], expectedAfterRoundTrip(decoded), textAt(decoded, NameOffset));
	}
	EXPECT_GT(live, 1u);
	EXPECT_EQ(blocks.size(), live);
}

// The exceptions of the round trip, one schedule holding them all.
TEST(RoundTrip, AFormattedBlockReadsBackWithItsKnownLosses)
{
	TestSchedule s;
	s.name = "";
	s.from = "  Spaced";
	s.to = "Town";
	s.defaultDays = 0x7F;
	s.startMonth = 2;
	s.startDay = 3;
	s.endMonth = 0;
	s.endDay = 5;
	s.startHour = 7;
	s.startMinute = 15;
	s.endHour = NoTime;
	s.endMinute = 40;
	s.byte75 = 0x5A;
	s.departures = {{8, 0, 9, 0, 1, Monday, 0x11},     {6, 30, NoTime, 9, 1, 0, 0},
	                {NoTime, 3, NoTime, 4, 0, Saturday, 0}, {6, 30, 7, 0, 3, 0x7F, 0},
	                {5, 0, 5, 59, 4, Sunday, 0}};
	s.notes = {"Shared, with comma", "Unreferenced", "  lead", ""};
	const Bytes bytes = storedRecord(s);
	ScheduleRecord decoded;
	ASSERT_TRUE(decodeStoredRecord(
		{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, bytes.size(), decoded));

	std::vector<char> block(MaxBlockSize);
	const std::size_t length = formatScheduleBlock(decoded, block.data());
	const ScheduleRecord read = blockOf(std::string_view(block.data(), length));
	const ScheduleRecord expected = expectedAfterRoundTrip(decoded);
	expectSameRecord(read, expected, std::string_view(block.data(), length));
	// The transformation itself, spelled out for the losses that matter.
	EXPECT_EQ(textAt(expected, NameOffset), "*No name");
	EXPECT_EQ(expected[EndHourOffset], 0);
	EXPECT_EQ(noteCount(expected), 3);
}

// ---------------------------------------------------------------------------
// What the observed reading reports, for the checker.

using Reported = std::vector<std::pair<Finding, std::uint64_t>>;

void keepFinding(void* context, Finding finding, std::uint64_t line)
{
	static_cast<Reported*>(context)->emplace_back(finding, line);
}

// Every finding of a whole text, read block by block.
Reported findingsOf(std::string_view text)
{
	Source source(text, LineBufferSize);
	Reported reported;
	const TextObserver observer{keepFinding, &reported};
	ReusableRecord record;
	while (readScheduleBlock(source.text, record, &observer) == 1) {
	}
	return reported;
}

std::string findingName(Finding finding)
{
	switch (finding) {
	case Finding::IgnoredLine: return "IgnoredLine";
	case Finding::DepartureOverLimit: return "DepartureOverLimit";
	case Finding::NameCut: return "NameCut";
	case Finding::FromCut: return "FromCut";
	case Finding::ToCut: return "ToCut";
	case Finding::NoteCut: return "NoteCut";
	case Finding::LongLine: return "LongLine";
	case Finding::EndWithMore: return "EndWithMore";
	case Finding::TimeCleared: return "TimeCleared";
	case Finding::DateCleared: return "DateCleared";
	case Finding::BlockStart: return "BlockStart";
	}
	return "?";
}

std::string shown(const Reported& reported)
{
	std::string text;
	for (const auto& [finding, line] : reported)
		text += findingName(finding) + "@" + std::to_string(line) + " ";
	return text;
}

std::string departures(int count)
{
	std::string text;
	for (int i = 0; i < count; i++)
		text += "06:00, 07:00, Mon, n" + std::to_string(i) + "\n";
	return text;
}

TEST(Findings, EachRuleAtItsEdges)
{
	using namespace std::string_literals;
	using F = Finding;
	const std::string name20 = std::string(20, 'n');
	const struct {
		std::string text;
		Reported expected;
	} cases[] = {
		// Clean texts: keyword lines, comments, blank lines, the example.
		{"Name: Morning\n* comment\n\n   \n\t \r\n\0hidden\nEnd\n"s, {{F::BlockStart, 1}}},
		{"End\n", {}},
		// Ignored lines: anything that is no keyword, departure or comment.
		{"\tName: tab\nNmae: typo\n\xEF\xBB\xBFName: x\nName: y\nEnd\n",
		 {{F::IgnoredLine, 1}, {F::IgnoredLine, 2}, {F::IgnoredLine, 3}, {F::BlockStart, 4}}},
		{"\xEF\xBB\xBFName: marked\nEnd\n", {{F::BlockStart, 1}}},
		{"+7:00\n-\n\r\nx\rEnd\n", {{F::IgnoredLine, 1}, {F::IgnoredLine, 2}, {F::IgnoredLine, 4}}},
		// The 401st departure, and the one after it.
		{departures(402) + "End\n",
		 {{F::BlockStart, 1}, {F::DepartureOverLimit, 401}, {F::DepartureOverLimit, 402}}},
		// Values cut at 20 characters after their leading blanks.
		{"Name: " + name20 + "x\nFrom:   " + name20 + "\nTo:" + name20 + " \nName: " + name20 +
		     "\n6:00,,," + name20 + "+\n6:00,,,   " + name20 + "\nEnd\n",
		 {{F::BlockStart, 1}, {F::NameCut, 1}, {F::ToCut, 3}, {F::NoteCut, 5}}},
		{"From: " + name20 + "!\nName:\nEnd\n", {{F::BlockStart, 1}, {F::FromCut, 1}}},
		// Long lines: more than 254 bytes before the line feed.
		{"* " + std::string(252, 'c') + "\n" + "* " + std::string(252, 'c') + "\r\nEnd\n",
		 {{F::LongLine, 2}}},
		{"* " + std::string(253, 'c') + "\nEnd\n", {{F::LongLine, 1}, {F::IgnoredLine, 1}}},
		{"Name: " + std::string(600, 'n') + "\nEnd\n",
		 {{F::LongLine, 1}, {F::BlockStart, 1}, {F::NameCut, 1}, {F::IgnoredLine, 1},
		  {F::IgnoredLine, 1}}},
		{std::string(254, ' ') + "7:00\n" + std::string(254, ' ') + "   \t\nEnd",
		 {{F::LongLine, 1}, {F::BlockStart, 1}, {F::LongLine, 2}}},
		// End lines with more than End.
		{"Endpoint\nEnd \t\n  end\r\nEND of it\nEnd\0more\nend;\n"s,
		 {{F::EndWithMore, 1}, {F::EndWithMore, 4}, {F::EndWithMore, 6}}},
		// Times: each time whose number was out of range.
		{"Times: 25:00 - 26:61\nTimes: 630 - 900\nTimes: All 99:99\nTimes: abc - \nEnd\n",
		 {{F::BlockStart, 1}, {F::TimeCleared, 1}, {F::TimeCleared, 1}, {F::TimeCleared, 2}}},
		{"24:00, 99:99, Mon\n , 07:60\n7:00-99:99, +5\n7p, 12:00 am\nEnd\n",
		 {{F::BlockStart, 1}, {F::TimeCleared, 1}, {F::TimeCleared, 1}, {F::TimeCleared, 2}}},
		// Dates: each date; a month of 0 and a missing day are not cleared.
		{"Dates: 13/40 - 2/31\nDates: 02/13 - 00/05\nDates: 1/0 - 1/\nDates: Fall 13/13\nEnd\n",
		 {{F::BlockStart, 1}, {F::DateCleared, 1}, {F::DateCleared, 3}}},
		// Line numbers: CR LF, a mark, and blocks in turn; an unfinished block
		// still reports its start.
		{"\xEF\xBB\xBF\r\nName: x\r\nEnd\r\n\r\n* next\r\n6:00\r\nEnd\r\nDates: 1/1\n",
		 {{F::BlockStart, 2}, {F::BlockStart, 6}, {F::BlockStart, 8}}},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(shown(findingsOf(c.text)), shown(c.expected)) << c.text.substr(0, 120);
		// The observed reading reads the records the import reads.
		readBlocksChecked(c.text);
	}
}

// The export's text of the example database holds nothing to report but
// where its blocks start.
TEST(Findings, TheExportOfTheExampleHasNone)
{
	const std::string text = readFile(std::string(VELOTAB_SOURCE_DIR) + "/examples/trips.txt");
	const Reported reported = findingsOf(text);
	std::size_t starts = 0;
	for (const auto& [finding, line] : reported)
		starts += finding == Finding::BlockStart ? 1 : 0;
	EXPECT_EQ(starts, reported.size()) << shown(reported);
	EXPECT_EQ(starts, readBlocksChecked(text).size());
}

// The observer is told each piece once the reader is done with it: every
// byte of the text (a byte order mark at its start aside) in order, each
// piece with its line, after the findings of that piece.
TEST(Findings, EachPieceIsToldOnceReadAfterItsFindings)
{
	using namespace std::string_literals;
	struct Told {
		std::string events;  // "F@line" for a finding, "P@line" for a piece
		std::string pieces;
	};
	const auto keepPiece = [](void* context, const PieceTold& piece) {
		Told& told = *static_cast<Told*>(context);
		told.events += "P@" + std::to_string(piece.line) + " ";
		told.pieces += piece.piece;
	};
	const auto keepEvent = [](void* context, Finding finding, std::uint64_t line) {
		if (finding != Finding::BlockStart)
			static_cast<Told*>(context)->events += "F@" + std::to_string(line) + " ";
	};
	const struct {
		std::string text;
		std::string events;
	} cases[] = {
		{"Nmae: x\r\nEnd\r\n", "F@1 P@1 P@2 "},
		{"\xEF\xBB\xBFName: x\nEnd", "P@1 P@2 "},
		{"Name: a\0b\nx\rEnd\nEnd\n"s, "P@1 F@2 P@2 P@3 "},
		{"* " + std::string(300, 'c') + "\nEnd\n", "F@1 P@1 F@1 P@1 P@2 "},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.text.substr(0, 40));
		Source source(c.text, LineBufferSize);
		Told told;
		PieceTold room;
		const TextObserver observer{keepEvent, &told, keepPiece, &room};
		ReusableRecord record;
		while (readScheduleBlock(source.text, record, &observer) == 1) {
		}
		EXPECT_EQ(told.events, c.events);
		EXPECT_EQ(told.pieces, c.text.rfind("\xEF\xBB\xBF", 0) == 0 ? c.text.substr(3) : c.text);
		readBlocksChecked(c.text);
	}
}

// What the reader tells of each piece: its parts, each as the kind's
// letter and its bytes, in order; the words of a days field with the days
// they name.  Kinds: b blanks, c comment, k keyword, v value, x value cut,
// t time, d date, D days, , comma, - range dash, A all, i ignored line,
// o over the limit, e after End, z cut off, n line feed.
std::string toldParts(const PieceTold& piece)
{
	static constexpr char Letters[] = "bckvxtdD,-Aioezn";
	std::string parts;
	for (std::size_t i = 0; i < piece.partCount; i++) {
		const PartTold& part = piece.parts[i];
		parts += Letters[static_cast<std::size_t>(part.kind)];
		parts += "[" + std::string(piece.piece.substr(part.begin, part.end - part.begin)) + "]";
		if (part.kind == PartKind::Days)
			for (std::size_t w = part.firstWord; w < std::size_t{part.firstWord} + part.wordCount; w++)
				parts += "<" + std::to_string(piece.days.words[w].days) + ">";
	}
	return parts;
}

TEST(ReaderTells, EachPieceInPartsThatCoverIt)
{
	using namespace std::string_literals;
	const struct {
		std::string line;
		std::string parts;
	} cases[] = {
		{"  Name:  Morning\n", "b[  ]k[Name:]b[  ]v[Morning]n[\n]"},
		{"Name: " + std::string(22, 'a') + "\r\n", "k[Name:]b[ ]v[" + std::string(20, 'a') + "]x[aa]z[\r]n[\n]"},
		{"Name:\n", "k[Name:]n[\n]"},
		{"6:15, 6:45, Mon; Tue, Express, 2\n",
		 "t[6:15],[,]t[ 6:45],[,]D[ Mon; Tue]<32><16>,[,]b[ ]v[Express, 2]n[\n]"},
		{"6:15\n", "t[6:15]t[]D[]n[\n]"},
		{",,,\n", "t[],[,]t[],[,]D[],[,]n[\n]"},
		{"Default Days: Salmon-Fri\n", "k[Default Days:]D[ Salmon-Fri]<32><2>n[\n]"},
		{"Defaults: Mon\n", "k[Default]D[s: Mon]<0><32>n[\n]"},
		{"Dates: 1/15 - 3/20\n", "k[Dates:]d[ 1/15 ]-[-]d[ 3/20]n[\n]"},
		{"Dates: 1/15\n", "k[Dates:]d[ 1/15]d[]n[\n]"},
		{"Times: Fall term\n", "k[Times:]A[ Fall term]n[\n]"},
		{"End of it\n", "k[End]e[ of it]n[\n]"},
		{"end \t\n", "k[end]b[ \t]n[\n]"},
		{"* a comment\n", "c[* a comment]n[\n]"},
		{"\0 zero first\n"s, "c[\0 zero first]n[\n]"s},
		{"\r\n", "z[\r]n[\n]"},
		{"\n", "n[\n]"},
		{" \t \n", "b[ \t ]n[\n]"},
		{"\tName: x\n", "i[\tName: x]n[\n]"},
		{"Name: a\0b\n"s, "k[Name:]b[ ]v[a]z[\0b]n[\n]"s},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.line);
		Source source(c.line + "End\n");
		struct Kept {
			std::vector<std::string> parts;
		} kept;
		PieceTold room;
		const TextObserver observer{[](void*, Finding, std::uint64_t) {}, &kept,
		                            [](void* context, const PieceTold& piece) {
			                            static_cast<Kept*>(context)->parts.push_back(toldParts(piece));
		                            },
		                            &room};
		ReusableRecord record;
		readScheduleBlock(source.text, record, &observer);
		ASSERT_FALSE(kept.parts.empty());
		EXPECT_EQ(kept.parts.front(), c.parts);
	}
}

// Past the 400th departure a line is told as ignored, all of it.
TEST(ReaderTells, ADepartureOverTheLimitAsIgnored)
{
	std::string text = "Name: A\n";
	for (int i = 0; i < 401; i++)
		text += "6:15, 6:45, Mon\n";
	Source many(text + "End\n");
	std::string last;
	PieceTold room;
	const TextObserver observer{[](void*, Finding, std::uint64_t) {}, &last,
	                            [](void* context, const PieceTold& piece) {
		                            if (piece.kind == LineKind::Departure)
			                            *static_cast<std::string*>(context) = toldParts(piece);
	                            },
	                            &room};
	ReusableRecord record;
	ASSERT_EQ(readScheduleBlock(many.text, record, &observer), 1);
	EXPECT_EQ(last, "o[6:15, 6:45, Mon]n[\n]");
}


// What a reading tells an observer of a whole text, finding by finding and
// piece by piece, as lines of text: read in place where it can, or with
// every line read the general way.
std::vector<std::string> tellingsOf(const std::string& text, bool generalOnly)
{
	Source source(text, 1000);
	std::vector<std::string> told;
	auto room = std::make_unique<PieceTold>();
	TextObserver observer{[](void* context, Finding finding, std::uint64_t line) {
		                      static_cast<std::vector<std::string>*>(context)->push_back(
		                          "finding " + std::to_string(static_cast<int>(finding)) + " at " +
		                          std::to_string(line));
	                      },
	                      &told,
	                      [](void* context, const PieceTold& piece) {
		                      static_cast<std::vector<std::string>*>(context)->push_back(tellingOf(piece));
	                      },
	                      room.get()};
	observer.generalOnly = generalOnly;
	auto record = std::make_unique<ReusableRecord>();
	while (true) {
		const int result = readScheduleBlock(source.text, *record, &observer);
		told.push_back("block " + std::to_string(result) + " " +
		               std::string(reinterpret_cast<const char*>(record->record.data()), recordSize(record->record)));
		if (result != 1)
			break;
	}
	return told;
}

// Lines of the export's own form and near it, at random: the reading in
// place tells the checker of the ones it takes exactly what the general
// reading tells, findings and all, and leaves the others to it.
TEST(ReaderTells, LinesInTheExportsFormInPlaceAsTheGeneralWay)
{
	using namespace std::string_literals;
	// The export's forms come up most often.
	const std::vector<std::string> times = {"06:15", "06:15", "06:15", "23:59", "00:00", " ", " ", "",
	                                        "  ", " 06:15", "6:15", "24:00", "07:60", "0615", "06:15 "};
	const std::vector<std::string> commas = {", ", ", ", ", ", ", ", ",", " ,", ",  "};
	const std::vector<std::string> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "sun", "MON", "Thx"};
	const std::vector<std::string> joins = {"; ", "; ", "; ", ";", ", ", " "};
	const std::vector<std::string> notes = {
		"", "", ", Express", ",", ", ", ",  Book ahead", ", " + std::string(20, 'n'), ", " + std::string(21, 'n'),
		", a\rb", ", x\0y"s, ", Tue, Wed", ", Express,", "Mon"};
	const std::vector<std::string> ends = {"\n", "\n", "\n", "\n", "\n", "\n", "\r\n", "\r", " \n"};
	const std::vector<std::string> others = {
		"Name: Morning", "Name: " + std::string(25, 'a'), "Name: ", "Name:  Two blanks ", "From: Home", "To: Work",
		"To:Work", "Default Days: Sun; Mon; Fri", "Default Days: ", "Default Days:", "Default Days: Mon;",
		"Default Days: Mon, Tue", "End", "End ", "* comment", "*", "", "Dates: All", "Times: 06:00 - 09:00",
		"Dates: 02/13 - 03/26", "NAME: Upper", "name: lower", "Name: a\0b"s};
	std::mt19937 random(20240304);
	const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
	std::string text;
	std::vector<std::string> lines;
	for (int i = 0; i < 3000; i++) {
		std::string line;
		if (random() % 3 == 0) {
			line = pick(others);
		} else {
			line = pick(times) + pick(commas) + pick(times) + pick(commas);
			const unsigned count = random() % 4;
			for (unsigned d = 0; d < count; d++)
				line += (d == 0 ? (random() % 4 == 0 ? "" : " ") : pick(joins)) + pick(days);
			line += pick(notes);
		}
		line += pick(ends);
		lines.push_back(line);
		text += line;
		// Now and then a block of more departures than a record holds.
		if (i == 1500)
			for (int d = 0; d < 405; d++)
				text += "06:15, 06:45, Mon, Note\n";
	}
	const std::vector<std::string> inPlace = tellingsOf(text, false);
	const std::vector<std::string> general = tellingsOf(text, true);
	ASSERT_EQ(inPlace.size(), general.size());
	for (std::size_t i = 0; i < inPlace.size(); i++)
		ASSERT_EQ(inPlace[i], general[i]) << "at " << i;
	// Both ways were taken, for many lines each.
	std::size_t taken = 0;
	for (const std::string& line : lines) {
		ScheduleRecord record{};
		bool ended = false;
		auto told = std::make_unique<PieceTold>();
		taken += tellExportedLine(line, record, ended, *told) != 0 ? 1 : 0;
	}
	EXPECT_GT(taken, lines.size() / 8);
	EXPECT_LT(taken, lines.size() * 7 / 8);
}

} // namespace
