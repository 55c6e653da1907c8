#include "database/schedule_record.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/test_support.h"

using namespace testing_support;

namespace {

std::span<const std::uint8_t> bytesOf(const Bytes& bytes)
{
	return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Decodes stored bytes that end where the file ends.
bool decode(const Bytes& stored, ScheduleRecord& record)
{
	return decodeStoredRecord(bytesOf(stored), stored.size(), record);
}

Bytes encoded(ScheduleRecord& record)
{
	const std::size_t size = encodeScheduleRecord(record);
	return Bytes(reinterpret_cast<const char*>(record.data()), size);
}

TestSchedule commute()
{
	TestSchedule s;
	s.name = "Morning";
	s.from = "Home";
	s.to = "Work";
	s.defaultDays = Monday | Tuesday | Wednesday | Thursday | Friday;
	s.startMonth = 3;
	s.startDay = 15;
	s.endMonth = 10;
	s.endDay = 31;
	s.startHour = 6;
	s.endHour = 9;
	s.byte75 = 0x5A;
	s.departures = {{6, 15, 6, 45, 1, 0x3E, 0x11}, {7, 0, 7, 30, 2, 0x3E, 0}, {NoTime, 0, 7, 30, 0, 0x01, 0}};
	s.notes = {"Express", "Platform 2"};
	return s;
}

TEST(Layout4, DecodesAndWritesBackByteForByte)
{
	Bytes stored = storedRecord(commute(), 4);
	ASSERT_EQ(stored.size(), 146u);
	// Bytes behind a terminator belong to the stored record too.
	stored[4 + 10] = 'x';
	stored[80 + 24 + 15] = 'y';
	ScheduleRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(recordSize(record), 146u);
	EXPECT_EQ(std::string(noteAt(record, 1)), "Platform 2");
	EXPECT_EQ(encoded(record), stored);
}

TEST(Layout4, WithoutNotesLeavesTheStagingAreaEmpty)
{
	TestSchedule s = commute();
	s.notes.clear();
	for (auto& d : s.departures)
		d.note = 0;
	const Bytes stored = storedRecord(s, 4);
	ScheduleRecord record;
	record.fill(0xEE);
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(recordSize(record), 80u + 8 * 3);
	for (std::size_t i = NoteStagingOffset; i < WorkingRecordSize; i++)
		ASSERT_EQ(record[i], 0) << "at " << i;
	EXPECT_EQ(encoded(record), stored);
}

TEST(Layout4, NoteNumbersBeyondTheNotesAreCleared)
{
	TestSchedule s = commute();
	s.departures[1].note = 5;
	ScheduleRecord record;
	ASSERT_TRUE(decode(storedRecord(s, 4), record));
	EXPECT_EQ(readBigEndian16(departureAt(record, 0) + NoteNumberField), 1u);
	EXPECT_EQ(readBigEndian16(departureAt(record, 1) + NoteNumberField), 0u);
}

TEST(Layout4, MoreThan400NotesMeansNone)
{
	TestSchedule s = commute();
	s.notes.assign(401, "n");
	s.departures[2].note = 401;
	ScheduleRecord record;
	ASSERT_TRUE(decode(storedRecord(s, 4), record));
	EXPECT_EQ(noteCount(record), 0u);
	EXPECT_EQ(recordSize(record), 80u + 8 * 3);
	for (std::size_t i = 0; i < 3; i++)
		EXPECT_EQ(readBigEndian16(departureAt(record, i) + NoteNumberField), 0u);
	EXPECT_EQ(encodeScheduleRecord(record), 80u + 8 * 3);
}

TEST(Layout4, FullDeparturesWriteWithoutMovingNotes)
{
	TestSchedule s;
	s.departures.assign(400, {8, 0, 9, 0, 1, 0x7F, 0});
	s.notes = {"first", "second"};
	const Bytes stored = storedRecord(s, 4);
	ScheduleRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(std::string(noteAt(record, 0)), "first");
	EXPECT_EQ(encoded(record), stored);
}

TEST(Layout4, UnterminatedTextsAreCutToTwentyWhenWritten)
{
	TestSchedule s = commute();
	Bytes stored = storedRecord(s, 4);
	std::memset(stored.data() + 4, 'N', 21);
	std::memset(stored.data() + 80 + 24, 'Q', 21);
	ScheduleRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(storedTextLength(textFieldAt(record, NameOffset)), 20u);
	Bytes expected = stored;
	expected[4 + 20] = 0;
	expected[80 + 24 + 20] = 0;
	EXPECT_EQ(encoded(record), expected);
}

// The older layouts come out as the layout-4 record of the same schedule:
// each departure on the default days, its sixth byte kept in byte 7.
TestSchedule asUpgraded(TestSchedule s)
{
	for (auto& d : s.departures)
		d.days = s.defaultDays;
	return s;
}

TEST(OldLayouts, UpgradeToLayout4)
{
	for (int layout : {2, 3}) {
		SCOPED_TRACE(layout);
		Bytes stored = storedRecord(commute(), layout);
		if (layout == 2) {
			ASSERT_EQ(stored.size(), 678u + 42);
		}
		ScheduleRecord record;
		ASSERT_TRUE(decode(stored, record));
		EXPECT_EQ(encoded(record), storedRecord(asUpgraded(commute()), 4));
	}
}

TEST(OldLayouts, Layout1HasNoPlacesDatesOrTimes)
{
	TestSchedule s = commute();
	ScheduleRecord record;
	ASSERT_TRUE(decode(storedRecord(s, 1), record));
	TestSchedule expected = asUpgraded(s);
	expected.from.clear();
	expected.to.clear();
	expected.startMonth = expected.endMonth = 0;
	expected.startDay = expected.endDay = 0;
	expected.startHour = expected.endHour = NoTime;
	expected.startMinute = expected.endMinute = 0;
	expected.byte75 = 0;
	const Bytes bytes = encoded(record);
	EXPECT_EQ(bytes, storedRecord(expected, 4));
	EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), 0);
	EXPECT_EQ(static_cast<std::uint8_t>(bytes[1]), 146);
}

TEST(OldLayouts, TextsAreReadAsAtMostTwentyCharacters)
{
	Bytes stored = storedRecord(commute(), 2);
	std::memset(stored.data() + 25, 'F', 21);            // from, unterminated
	std::memcpy(stored.data() + 678, "Express\0junk", 12);  // bytes behind the terminator
	ScheduleRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(std::string(textFieldAt(record, FromOffset)), std::string(20, 'F'));
	EXPECT_EQ(record[FromOffset + 20], 0);
	EXPECT_EQ(std::string(noteAt(record, 0), 21), std::string("Express") + std::string(14, '\0'));

	// Layout 3 takes its note slots byte for byte.
	Bytes third = storedRecord(commute(), 3);
	std::memcpy(third.data() + 78 + 18, "Express\0junk", 12);
	ASSERT_TRUE(decode(third, record));
	EXPECT_EQ(std::string(noteAt(record, 0), 12), std::string("Express\0junk", 12));
}

TEST(OldLayouts, UnknownLayoutIsReadLikeLayout3)
{
	Bytes stored = storedRecord(commute(), 3);
	stored[2] = 9;
	ScheduleRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(encoded(record), storedRecord(asUpgraded(commute()), 4));
}

TEST(Decode, StartsFromAZeroRecord)
{
	TestSchedule small;
	small.name = "B";
	small.departures = {{5, 5, 6, 6, 0, 0, 0}};
	const Bytes smallStored = storedRecord(small, 1);
	ScheduleRecord fresh;
	ASSERT_TRUE(decode(smallStored, fresh));
	ScheduleRecord reused;
	ASSERT_TRUE(decode(storedRecord(commute(), 4), reused));
	ASSERT_TRUE(decode(smallStored, reused));
	EXPECT_EQ(reused, fresh);
}

struct DamageCase {
	const char* what;
	Bytes stored;
	std::size_t cut;  // bytes of the record present before the file ends
};

Bytes withByte(Bytes bytes, std::size_t at, std::uint8_t value)
{
	bytes[at] = static_cast<char>(value);
	return bytes;
}

TEST(Decode, DamagedRecordsAreReported)
{
	const Bytes four = storedRecord(commute(), 4);
	TestSchedule many;
	many.departures.assign(101, {});
	Bytes fourWrongSize = four;
	put16(fourWrongSize, 0, 147);
	Bytes tooManyNotes = storedRecord(commute(), 4);
	put16(tooManyNotes, 78, 401);
	put16(tooManyNotes, 0, static_cast<std::uint16_t>(80 + 24 + 21 * 401));
	tooManyNotes.resize(80 + 24 + 21 * 401);
	Bytes fourTooMany = storedRecord(TestSchedule{}, 4);
	put16(fourTooMany, 76, 401);
	put16(fourTooMany, 0, 80 + 8 * 401);
	fourTooMany.resize(80 + 8 * 401);

	const DamageCase cases[] = {
		{"nothing at the offset", four, 0},
		{"fewer than 26 bytes", storedRecord(TestSchedule{}, 1), 25},
		{"layout 4 cut in its notes", four, 145},
		{"layout 4 shorter than its fixed part", four, 79},
		{"layout 4 size disagrees with its counts", fourWrongSize, fourWrongSize.size()},
		{"layout 4 with 401 notes cut short", tooManyNotes, four.size()},
		{"layout 4 with 401 departures", fourTooMany, fourTooMany.size()},
		{"layout 1 cut in its departures", storedRecord(commute(), 1), 26 + 6 * 3 - 1},
		{"layout 1 cut in its notes", storedRecord(commute(), 1), 626 + 41},
		{"layout 1 with 101 departures", storedRecord(many, 1), storedRecord(many, 1).size()},
		{"layout 2 with 101 departures", storedRecord(many, 2), storedRecord(many, 2).size()},
		{"layout 2 cut in its notes", storedRecord(commute(), 2), 678 + 41},
		{"layout 3 cut in its notes", storedRecord(commute(), 3), 78 + 18 + 41},
		{"unknown layout cut short", withByte(storedRecord(commute(), 3), 2, 7), 78 + 18 + 41},
	};
	for (const DamageCase& c : cases) {
		SCOPED_TRACE(c.what);
		ScheduleRecord record;
		EXPECT_FALSE(decodeStoredRecord(bytesOf(c.stored).first(c.cut), c.cut, record));
	}
	// The same records whole decode, except those damaged by their counts.
	ScheduleRecord record;
	EXPECT_TRUE(decode(tooManyNotes, record));
	EXPECT_TRUE(decode(storedRecord(commute(), 1), record));
	EXPECT_FALSE(decode(fourWrongSize, record));
}

TEST(DecodeFromFile, ReadsAtTheOffsetAndJudgesByTheFileSize)
{
	const Bytes first = storedRecord(commute(), 4);
	const Bytes second = storedRecord(commute(), 2);
	const Bytes image = databaseImage({{first}, {second}});
	const auto path = scratchDirectory() / "db.pdb";
	writeFile(path, image);
	std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
	const std::uint32_t firstAt = HeaderSize + 2 * IndexEntrySize;
	const std::uint32_t secondAt = firstAt + static_cast<std::uint32_t>(first.size());

	ScheduleRecord record;
	ASSERT_TRUE(decodeScheduleRecord(file.get(), secondAt, image.size(), record));
	EXPECT_EQ(encoded(record), storedRecord(asUpgraded(commute()), 4));
	ASSERT_TRUE(decodeScheduleRecord(file.get(), firstAt, image.size(), record));
	EXPECT_EQ(encoded(record), first);
	EXPECT_FALSE(decodeScheduleRecord(file.get(), static_cast<std::uint32_t>(image.size()),
	                                  image.size(), record));
	EXPECT_FALSE(decodeScheduleRecord(file.get(), 0xFFFFFFFFu, image.size(), record));
	// A file size larger than the file: the short read is damage too.
	EXPECT_FALSE(decodeScheduleRecord(file.get(), secondAt + 700, image.size() + 1000, record));
}

TEST(WriteScheduleRecord, WritesTheEncodedBytes)
{
	ScheduleRecord record;
	ASSERT_TRUE(decode(storedRecord(commute(), 3), record));
	const auto path = scratchDirectory() / "out";
	std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
	ASSERT_TRUE(writeScheduleRecord(file.get(), record));
	file.reset();
	EXPECT_EQ(readFile(path), storedRecord(asUpgraded(commute()), 4));

	std::unique_ptr<std::FILE, int (*)(std::FILE*)> full(std::fopen("/dev/full", "wb"), std::fclose);
	ASSERT_TRUE(full);
	std::setvbuf(full.get(), nullptr, _IONBF, 0);
	EXPECT_FALSE(writeScheduleRecord(full.get(), record));
}

} // namespace
