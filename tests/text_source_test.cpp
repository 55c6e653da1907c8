// The buffered text source against the stream it stands in for: the same
// pieces as fgets, the same records as the stream reader, the same name,
// from and to from the identity reader, whatever the text and wherever the
// buffer's refills fall; and the day lists and times that the reader takes
// by shortcut against the general rule.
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

// Lines that exercise every kind of line, the cuts at carriage returns and
// zero bytes, and lines longer than a piece, with End where a piece starts.
std::string randomText(std::mt19937& random)
{
	static const std::vector<std::string> lines = {
		"Name: Morning", "  name:   Spaced name that is longer than twenty", "NAME:", "\tName: tab",
		"From: Home", "from:", "To: Work", "TO:  x", "Default Days: Mon; Tue; Wed", "Defau SUNDAY",
		"default days: sat;sun", "Dates: 1/2 - 3/4", "Dates: All", "Times: 6:00 - 9:00", "Times: 6:00",
		"06:15, 06:45, Mon; Tue; Wed; Thu; Fri, Express", " , 07:30, Sat", "7:00,8:00,thursday,a,b",
		"630 , 700, MON", ",,,", "23:59, 24:00, Sun; Sat, x", "12:00 pm, 1:00 am, wed", "End", "  end",
		"Endpoint", "END of block", "* comment", std::string("\0Name: hidden", 13),
		std::string("Name: cut\0here", 14), "Name: carriage\rreturn", "\r", "", "   ",
		std::string(253, '9') + "End", std::string(254, ' ') + "End", std::string(300, 'x'),
		"08:00, 09:00, Mon, " + std::string(280, 'n'),
		// The export's own forms, which the source reads by shortcut, and
		// forms just beside them.
		"Dates: 02/13 - 03/26", "Times: 06:00 - 09:30", "Times: All", "Dates: 13/45 - 00/00",
		"Times: 25:61 - 99:99", "Dates: 02:13 - 03:26", "Dates: 02/13 - 03/26x", "Dates: All ",
		"06:15,  , Mon", " ,  , ", " , 07:30, Sat; Sun, Cash only", "06:15, 06:45,", "06:15, 06:45, ",
		"23:59, 00:01, Sun; Mon; Tue; Wed; Thu; Fri; Sat, Twenty-five characters long note",
		"06:15, 06:45, Mon; Tue,  Spaced note", "06:15, 06:45, Mon; Tue, a,b,c", "24:00, 99:99, Wed",
		"06:15, 06:45, Mon; Tuesday", "06:15 , 06:45, Mon", "06:15,06:45,Mon", "  06:15, 06:45, Fri",
		"Name: ", "Name:  Spaced", "From: Twenty-one chars xx", "To: " + std::string(300, 't'),
		"Default Days: ", "Default Days: Sun;Mon", "Default Days: Sat; Sun", "* Departs, Arrives, DOW, Note",
		"End ", "06:15, 06:45, Mon, " + std::string(240, 'n'),
	};
	std::string text;
	const int count = std::uniform_int_distribution<int>(0, 60)(random);
	for (int i = 0; i < count; i++) {
		text += lines[std::uniform_int_distribution<std::size_t>(0, lines.size() - 1)(random)];
		text += std::uniform_int_distribution<int>(0, 5)(random) == 0 ? "\r\n" : "\n";
	}
	if (!text.empty() && std::uniform_int_distribution<int>(0, 3)(random) == 0)
		text.pop_back();  // no line feed at the end
	return text;
}

// Buffers just larger than a piece make the refills fall everywhere.
constexpr std::size_t BufferSizes[] = {MaxLinePiece + 1, MaxLinePiece + 37, 4096};

TEST(TextSource, GivesTheSamePiecesAsTheStream)
{
	std::mt19937 random(1);
	for (int round = 0; round < 300; round++) {
		const std::string text = randomText(random);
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

TEST(TextSource, ReadsTheSameRecordsAndIdentitiesAsTheStream)
{
	std::mt19937 random(2);
	for (int round = 0; round < 300; round++) {
		const std::string text = randomText(random);
		for (const std::size_t size : BufferSizes) {
			FilePointer streamFile = textFile(text);
			FilePointer sourceFile = textFile(text);
			FilePointer identityFile = textFile(text);
			std::vector<char> buffer(size);
			std::vector<char> identityBuffer(size);
			TextSource source = textSource(sourceFile.get(), buffer);
			TextSource identities = textSource(identityFile.get(), identityBuffer);
			ScheduleRecord expected;
			expected.fill(0x5A);
			ReusableRecord actual;
			BlockIdentity identity;
			for (int block = 0;; block++) {
				const int result = readScheduleBlock(streamFile.get(), expected);
				ASSERT_EQ(readScheduleBlock(source, actual), result) << round << " block " << block;
				ASSERT_EQ(readBlockIdentity(identities, identity), result) << round << " block " << block;
				if (result == 0)
					break;
				ASSERT_TRUE(actual.record == expected) << round << " block " << block;
				// Encoding moves the notes; the next block must not see them.
				encodeScheduleRecord(actual);
				EXPECT_EQ(std::memcmp(identity.name.data(), expected.data() + NameOffset, TextFieldSize), 0);
				EXPECT_EQ(std::memcmp(identity.from.data(), expected.data() + FromOffset, TextFieldSize), 0);
				EXPECT_EQ(std::memcmp(identity.to.data(), expected.data() + ToOffset, TextFieldSize), 0);
			}
		}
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
	BlockIdentity identity;
	ASSERT_EQ(readBlockIdentity(source, identity), 1);
	ASSERT_EQ(readBlockIdentity(source, identity), 1);
	EXPECT_STREQ(reinterpret_cast<const char*>(identity.name.data()), "Two");
	ASSERT_EQ(readBlockIdentity(source, identity), 0);
	ASSERT_TRUE(rewindTextSource(source));
	ReusableRecord record;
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
