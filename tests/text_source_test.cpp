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

namespace {

using FilePointer = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FilePointer textFile(std::string_view bytes)
{
	FilePointer file(std::tmpfile(), std::fclose);
	if (!file) {
		ADD_FAILURE() << "tmpfile failed";
		return file;
	}
	EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
	std::rewind(file.get());
	return file;
}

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

} // namespace
