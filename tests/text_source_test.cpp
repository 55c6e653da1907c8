// The buffered text source against the stream it stands in for: the same
// pieces as fgets, the same records as the stream reader, through a stream
// or by position, whatever the text and wherever the buffer's refills fall;
// a text read in parts against one reader; and the day lists and times that
// the reader takes by shortcut against the general rule.
#include "import/text_reader.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "import/notation.h"
#include "tests/test_support.h"

using namespace testing_support;

namespace {

// Buffers just larger than a piece make the refills fall everywhere.
constexpr std::size_t BufferSizes[] = {MaxLinePiece + 1, MaxLinePiece + 37, 4096};

TEST(TextSource, GivesTheSamePiecesAsTheStream)
{
	std::mt19937 random(1);
	for (int round = 0; round < 300; round++) {
		const std::string text = randomScheduleText(random);
		for (const std::size_t size : BufferSizes) {
			FilePointer streamFile = textFile(text);
			FilePointer sourceFile = textFile(text);
			std::vector<char> buffer(size);
			TextSource source = textSource(sourceFile.get(), buffer);
			char expected[LineBufferSize];
			char actual[LineBufferSize];
			for (int piece = 0;; piece++) {
				const bool more = readLinePiece(streamFile.get(), expected);
				ASSERT_EQ(readLinePiece(source, actual), more) << round << " piece " << piece;
				if (!more)
					break;
				// fgets writes the piece and a terminator; compare the piece
				// through its line feed or its limit, zero bytes included.
				const std::size_t length = std::strlen(expected);
				ASSERT_EQ(std::string(actual, std::strlen(actual)), std::string(expected, length))
					<< round << " piece " << piece;
			}
			EXPECT_FALSE(source.failed);
		}
	}
}

// Through a stream or by position, the source reads what the stream reader
// reads.
TEST(TextSource, ReadsTheSameRecordsAsTheStreamThroughAStreamOrByPosition)
{
	std::mt19937 random(2);
	for (int round = 0; round < 300; round++) {
		const std::string text = randomScheduleText(random);
		for (const std::size_t size : BufferSizes) {
			FilePointer streamFile = textFile(text);
			FilePointer sourceFile = textFile(text);
			FilePointer positionedFile = textFile(text);
			std::vector<char> buffer(size);
			std::vector<char> positionedBuffer(size);
			TextSource source = textSource(sourceFile.get(), buffer);
			TextSource positioned = textSource(fileno(positionedFile.get()), positionedBuffer, 0);
			ScheduleRecord expected;
			expected.fill(0x5A);
			ReusableRecord actual;
			ReusableRecord byPosition;
			for (int block = 0;; block++) {
				const int result = readScheduleBlock(streamFile.get(), expected);
				ASSERT_EQ(readScheduleBlock(source, actual), result) << round << " block " << block;
				ASSERT_EQ(readScheduleBlock(positioned, byPosition), result) << round << " block " << block;
				if (result == 0)
					break;
				ASSERT_TRUE(actual.record == expected) << round << " block " << block;
				ASSERT_TRUE(byPosition.record == expected) << round << " block " << block;
				// Encoding moves the notes; the next block must not see them.
				encodeScheduleRecord(actual);
			}
			EXPECT_FALSE(source.failed);
			EXPECT_FALSE(positioned.failed);
		}
	}
}

// The encoded blocks of a text and the position after each, as one reader
// from the start reads them.
struct ReadBlocks {
	std::vector<std::string> records;
	std::vector<std::uint64_t> ends;
};

ReadBlocks blocksFrom(TextSource& source, std::uint64_t end)
{
	ReadBlocks blocks;
	ReusableRecord record;
	while (textSourcePosition(source) < end && readScheduleBlock(source, record) == 1) {
		const std::size_t size = encodeScheduleRecord(record);
		blocks.records.emplace_back(reinterpret_cast<const char*>(record.record.data()), size);
		blocks.ends.push_back(textSourcePosition(source));
	}
	return blocks;
}

// Readers started where planTextParts starts the parts, each reading up to
// the next part's start, read exactly the blocks that one reader from the
// start of the file reads, each part ending where the next one starts.
TEST(TextSource, PartsReadTheBlocksOfTheWholeText)
{
	std::mt19937 random(5);
	const std::string example = readFile(std::string(VELOTAB_SOURCE_DIR) + "/examples/trips.txt");
	for (int round = 0; round < 60; round++) {
		// Random texts between whole blocks, so that most shares have a
		// block start after them; one round without them.
		std::string text;
		for (int i = 0; i < 12; i++)
			text += (round % 20 == 0 ? "" : randomScheduleText(random)) + example;
		FilePointer file = textFile(text);
		std::vector<char> buffer(MaxLinePiece + 37);
		TextSource whole = textSource(fileno(file.get()), buffer, 0);
		const ReadBlocks expected = blocksFrom(whole, UINT64_MAX);
		for (const std::size_t wanted : {1, 2, 3, 7, 16}) {
			std::vector<std::uint64_t> starts(wanted);
			TextSource planner = textSource(fileno(file.get()), buffer, 0);
			const std::size_t parts = planTextParts(planner, text.size(), starts);
			ASSERT_GE(parts, 1u);
			ASSERT_EQ(starts[0], 0u);
			ReadBlocks read;
			for (std::size_t p = 0; p < parts; p++) {
				const std::uint64_t end = p + 1 < parts ? starts[p + 1] : UINT64_MAX;
				ASSERT_LT(starts[p], end) << round << " part " << p;
				TextSource source = textSource(fileno(file.get()), buffer, starts[p]);
				const ReadBlocks part = blocksFrom(source, end);
				if (end != UINT64_MAX) {
					ASSERT_EQ(textSourcePosition(source), end) << round << " part " << p << " of " << parts;
				}
				read.records.insert(read.records.end(), part.records.begin(), part.records.end());
				read.ends.insert(read.ends.end(), part.ends.begin(), part.ends.end());
			}
			ASSERT_EQ(read.ends, expected.ends) << round << " in " << wanted << " parts";
			ASSERT_TRUE(read.records == expected.records) << round << " in " << wanted << " parts";
			// A text of a hundred blocks and more gives every share a part.
			if (round % 20 == 0) {
				EXPECT_EQ(parts, wanted) << round;
			}
		}
	}
}

// Shares without a block start of their own get no part: a text that is
// one block, or none, is one part; blocks at the very end make two.
TEST(TextSource, PartsNeedABlockStartAfterTheirShare)
{
	const struct {
		std::string text;
		std::size_t parts;
	} cases[] = {
		{"Name: Unfinished\n" + std::string(5000, '*') + "\n", 1},
		{std::string(3000, 'x') + "End\n", 1},
		{"Name: One\nEnd\n" + std::string(4000, '\n'), 1},
		{std::string(4000, '\n') + "Name: One\nEnd\nName: Two\nEnd\n", 2},
		{"", 1},
	};
	for (const auto& [text, parts] : cases) {
		FilePointer file = textFile(text);
		std::vector<char> buffer(4096);
		TextSource source = textSource(fileno(file.get()), buffer, 0);
		std::vector<std::uint64_t> starts(4);
		EXPECT_EQ(planTextParts(source, text.size(), starts), parts) << text.substr(0, 40);
		EXPECT_FALSE(source.failed);
	}
}

// More departures than a record holds, in the export's form: the 401st and
// later are dropped with their notes, as by the stream.
TEST(TextSource, DeparturesPastTheLimitAreDroppedAsByTheStream)
{
	std::string text = "Name: Full\n";
	for (int i = 0; i < 420; i++)
		text += "06:" + std::to_string(10 + i % 50) + ", 07:00, Mon, Note " + std::to_string(i) + "\n";
	text += "End\nName: Next\n06:00, 07:00, Tue, After\nEnd\n";
	FilePointer streamFile = textFile(text);
	FilePointer sourceFile = textFile(text);
	std::vector<char> buffer(4096);
	TextSource source = textSource(sourceFile.get(), buffer);
	ScheduleRecord expected;
	ReusableRecord actual;
	for (int block = 0; block < 2; block++) {
		ASSERT_EQ(readScheduleBlock(streamFile.get(), expected), 1);
		ASSERT_EQ(readScheduleBlock(source, actual), 1);
		EXPECT_TRUE(actual.record == expected) << "block " << block;
	}
	EXPECT_EQ(departureCount(expected), 1u);
}

TEST(TextSource, RewindStartsAgainFromTheTop)
{
	const std::string text = "Name: One\nEnd\nName: Two\nEnd\n";
	FilePointer file = textFile(text);
	std::vector<char> buffer(MaxLinePiece + 1);
	TextSource source = textSource(file.get(), buffer);
	ReusableRecord record;
	ASSERT_EQ(readScheduleBlock(source, record), 1);
	ASSERT_EQ(readScheduleBlock(source, record), 1);
	EXPECT_STREQ(textFieldAt(record.record, NameOffset), "Two");
	ASSERT_EQ(readScheduleBlock(source, record), 0);
	ASSERT_TRUE(rewindTextSource(source));
	ASSERT_EQ(readScheduleBlock(source, record), 1);
	EXPECT_STREQ(textFieldAt(record.record, NameOffset), "One");
}

// The days a departure's days field sets, by the rule: upper-case the field,
// then each of the seven names found anywhere in it.
std::uint8_t daysByRule(std::string field)
{
	for (char& c : field)
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 'a' + 'A');
	constexpr std::pair<const char*, std::uint8_t> names[] = {
		{"SUN", Sunday},   {"MON", Monday}, {"TUE", Tuesday},  {"WED", Wednesday},
		{"THU", Thursday}, {"FRI", Friday}, {"SAT", Saturday},
	};
	std::uint8_t days = 0;
	for (const auto& [name, bit] : names)
		if (field.find(name) != std::string::npos)
			days |= bit;
	return days;
}

TEST(TextSource, DayListsFollowTheRuleInEveryForm)
{
	const char* fields[] = {
		" Sun; Mon; Tue; Wed; Thu; Fri; Sat", " Mon; Tue; Wed; Thu; Fri", " Sat", "", " ", "Sun",
		" sun; MON; tUe", " Sun;Mon", " Sun; Mon;", " Sun; Mon; ", "  Sun; Mon", " SunMon",
		" Sunday; Monday", " Thursday", " weekdays", " Sat; Sun", " Xsun; Mon", " Su; nMon",
		" Fri; Xyz; Wed", " Wed;  Thu", " THU; FRI; SATURDAY", " S; U; N", " Mon; Tu", " Mon; T",
		" TUESUN", "wed\tfri", " Sun;Wedx", " Sun; Wedx", " Mon; Tue; Wed; Thu; Fri; Sat; Sun; Mon",
	};
	for (const char* field : fields) {
		const std::string text = std::string("08:00, 09:00,") + field + "\nEnd\n";
		FilePointer file = textFile(text);
		std::vector<char> buffer(4096);
		TextSource source = textSource(file.get(), buffer);
		ReusableRecord record;
		ASSERT_EQ(readScheduleBlock(source, record), 1) << field;
		EXPECT_EQ(departureAt(record.record, 0)[DaysField], daysByRule(field)) << '"' << field << '"';

		const std::string line = std::string("Default Days:") + field;
		file = textFile("Default Days:" + std::string(field) + "\nEnd\n");
		source = textSource(file.get(), buffer);
		ASSERT_EQ(readScheduleBlock(source, record), 1) << line;
		EXPECT_EQ(record.record[DefaultDaysOffset], daysByRule(line)) << '"' << line << '"';
	}
}

// Times in the export's form, two digits, a colon and two digits, with the
// clamps of the general rule.
TEST(TextSource, TwoDigitTimesKeepTheirClamps)
{
	struct Case {
		const char* text;
		std::uint8_t hour, minute;
	};
	const Case cases[] = {
		{"00:00", 0, 0},   {"07:30", 7, 30},  {"23:59", 23, 59}, {"24:00", 0, 0},
		{"23:60", 23, 0},  {"99:99", 0, 0},   {" 12:15", 12, 15}, {"\t06:05", 6, 5},
		{"07:30 ", 7, 30}, {"11:30p", 23, 30}, {"12:00a", 0, 0},  {"07:30-08:00", 7, 30},
	};
	for (const Case& c : cases) {
		char text[32];
		std::snprintf(text, sizeof text, "%s", c.text);
		std::uint8_t time[2] = {0xEE, 0xEE};
		parseTimeField(text, time);
		EXPECT_EQ(time[0], c.hour) << c.text;
		EXPECT_EQ(time[1], c.minute) << c.text;
	}
}

// A departure line read by the rule: split at its first three commas, the
// times read by the notation, the days by the rule above, the note after
// its leading blanks, at most 20 characters.
struct RuleDeparture {
	std::uint8_t times[4] = {0, 0, 0, 0};
	std::uint8_t days = 0;
	std::string note;
};

RuleDeparture departureByRule(const std::string& line)
{
	std::string fields[4];
	std::size_t field = 0;
	for (const char c : line) {
		if (c == ',' && field < 3)
			field++;
		else
			fields[field] += c;
	}
	RuleDeparture d;
	std::vector<char> text(fields[0].begin(), fields[0].end());
	text.push_back('\0');
	parseTimeField(text.data(), d.times);
	text.assign(fields[1].begin(), fields[1].end());
	text.push_back('\0');
	parseTimeField(text.data(), d.times + 2);
	d.days = daysByRule(fields[2]);
	const std::size_t start = fields[3].find_first_not_of(' ');
	if (start != std::string::npos)
		d.note = fields[3].substr(start, 20);
	return d;
}

ScheduleRecord readOne(const std::string& text)
{
	FilePointer file = textFile(text);
	std::vector<char> buffer(4096);
	TextSource source = textSource(file.get(), buffer);
	ReusableRecord record;
	EXPECT_EQ(readScheduleBlock(source, record), 1) << text;
	return record.record;
}

// Lines near the export's own form, which the reader splits by shortcut,
// and lines just outside it, against the rule.
TEST(TextSource, DepartureLinesNearTheExportFormFollowTheRule)
{
	const char* departs[] = {"06:15", " ", "", "6:15", "24:00", "99:99", "06:15 ", " 06:15",
	                         "06:1", "0615", "06:15pm", "  "};
	const char* arrives[] = {" 06:45", "  ", "", " 6:45", " 23:60", "06:45", " 06:45 ", " 1845"};
	const char* dayLists[] = {" Mon; Tue", " ", "", " Sun; Mon; Tue; Wed; Thu; Fri; Sat", " Thursday",
	                          " mon;tue", " Sat; ", " Xyz; Wed", " Mon; Tue; ", " Fri;Sat"};
	const std::string notes[] = {"", ",", ", Express", ",  Spaced", ", a,b,c",
	                             ", Twenty-five characters long", ",, Mon"};
	for (const char* depart : departs)
		for (const char* arrive : arrives)
			for (const char* dayList : dayLists)
				for (const std::string& note : notes) {
					const std::string line = std::string(depart) + "," + arrive + "," + dayList + note;
					// The reader skips the line's leading blanks first.
					const RuleDeparture expected = departureByRule(line.substr(line.find_first_not_of(' ')));
					const ScheduleRecord record = readOne(line + "\nEnd\n");
					ASSERT_EQ(departureCount(record), 1u) << line;
					const std::uint8_t* d = departureAt(record, 0);
					for (std::size_t i = 0; i < 4; i++)
						EXPECT_EQ(d[DepartHourField + i], expected.times[i]) << '"' << line << "\" byte " << i;
					EXPECT_EQ(d[DaysField], expected.days) << '"' << line << '"';
					const std::uint16_t noteNumber = readBigEndian16(d + NoteNumberField);
					EXPECT_EQ(noteNumber != 0, !expected.note.empty()) << '"' << line << '"';
					if (noteNumber != 0) {
						EXPECT_EQ(std::string(noteAt(record, noteNumber - 1)), expected.note) << line;
					}
				}
}

// Date and time windows near the export's forms against the rule: ALL
// anywhere after the keyword means all; otherwise the line is cut at its
// first '-' and each side read by the notation.
TEST(TextSource, WindowLinesNearTheExportFormFollowTheRule)
{
	const char* dates[] = {" All", " all", " ALL ", " 02/13 - 03/26", " 2/13 - 3/26", " 02/13-03/26",
	                       " 02/13 - 03/26 ", " 13/45 - 00/00", " 02:13 - 03:26", "Fall term",
	                       " 01-15 - 03-20", " 02/13 - 03/2a", " 02/13 - ", "", " 02/13 / 03/26", " Alpha - 03/26"};
	const char* times[] = {" All", " 06:00 - 09:00", " 6:00 - 9:00", " 06:00", " 25:61 - 99:99",
	                       " 06:00 - 09:00 pm", " 06.00 - 09.00", " 06:00 - 09:0", " 12:00 - 12:00a", " Al 06:00"};
	for (const bool isDate : {true, false}) {
		const auto& windows = isDate ? std::vector<const char*>(std::begin(dates), std::end(dates))
		                             : std::vector<const char*>(std::begin(times), std::end(times));
		for (const char* window : windows) {
			const std::string keyword = isDate ? "Dates:" : "Times:";
			const std::string line = keyword + window;
			// The rule, on a record whose window is the reset one.
			std::uint8_t expected[4] = {0, 0, 0, 0};
			expected[0] = expected[2] = isDate ? 0 : NoTime;
			std::string upper = window;
			for (char& c : upper)
				if (c >= 'a' && c <= 'z')
					c = static_cast<char>(c - 'a' + 'A');
			if (upper.find("ALL") == std::string::npos) {
				std::string start = window;
				std::string end;
				const std::size_t dash = start.find('-');
				if (dash != std::string::npos) {
					end = start.substr(dash + 1);
					start.resize(dash);
				}
				std::vector<char> a(start.begin(), start.end());
				a.push_back('\0');
				std::vector<char> b(end.begin(), end.end());
				b.push_back('\0');
				if (isDate) {
					parseDate(a.data(), expected);
					parseDate(b.data(), expected + 2);
				} else {
					parseTimeField(a.data(), expected);
					parseTimeField(b.data(), expected + 2);
				}
			}
			const ScheduleRecord record = readOne(line + "\nEnd\n");
			const std::size_t at = isDate ? StartMonthOffset : StartHourOffset;
			for (std::size_t i = 0; i < 4; i++)
				EXPECT_EQ(record[at + i], expected[i]) << '"' << line << "\" byte " << i;
		}
	}
}

} // namespace
