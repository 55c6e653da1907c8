/*
 * Checks how stored schedule records become working records and are written back, how a reader
 * finds them in a file, and how match keys are made from them. Most tests build stored bytes with
 * storedRecord, change a few, decode them into a ReusableRecord and compare the result with an
 * image built the same way. Encoding works in place, so a test looks at the decoded form before it
 * encodes. Two tests also compare with the separate decoder in testing_support, and several decode
 * into a record already used, so that leftovers would show.
 */
#include "database/schedule_record.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

using namespace testing_support;

namespace {

// Views the same memory as unsigned bytes without a copy, so the Bytes must outlive the span. A
// temporary passed straight into a call lasts long enough.
std::span<const std::uint8_t> bytesOf(const Bytes& bytes)
{
	return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Decodes stored bytes that end where the file ends, with the tool's
// decoder.
bool decode(const Bytes& stored, ReusableRecord& record)
{
	return decodeStoredRecord(bytesOf(stored), stored.size(), record);
}

// Encodes in place and copies out as many leading bytes as the encoder reports. Afterwards the
// record holds its stored form, with the notes directly behind the departures, so checks through
// noteAt have to come before this call.
Bytes encoded(ReusableRecord& record)
{
	const std::size_t size = encodeScheduleRecord(record);
	return Bytes(reinterpret_cast<const char*>(record.record.data()), size);
}

// The sample that most tests vary. In layout 4 it takes 80 bytes of fixed part, 3 departures of 8
// and 2 notes of 21, which is 146; the literal sizes and offsets in the tests below depend on
// these counts and on the lengths of the texts.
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
	// The third departure has NoTime as its first hour, no note, and days 0x01 where the others
	// have 0x3E. As the three differ, setting them all to the default days in asUpgraded changes
	// at least one.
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
	// The first note starts at 80 + 24 = 104. "Express" ends with its terminator at byte 7 of the
	// slot, so byte 15 lies behind it and has to survive the round trip.
	stored[80 + 24 + 15] = 'y';
	ReusableRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(recordSize(record.record), 146u);
	EXPECT_EQ(std::string(noteAt(record.record, 1)), "Platform 2");
	EXPECT_EQ(encoded(record), stored);
}

TEST(Layout4, WithoutNotesLeavesTheStagingAreaEmpty)
{
	TestSchedule s = commute();
	s.notes.clear();
	// A note number without its note is set to 0 by the decoder, and the bytes written back would
	// then differ from the stored ones.
	for (auto& d : s.departures)
		d.note = 0;
	const Bytes stored = storedRecord(s, 4);
	// After a record with notes, none of them may show.
	ReusableRecord record;
	ASSERT_TRUE(decode(storedRecord(commute(), 4), record));
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(recordSize(record.record), 80u + 8 * 3);
	// The loop runs to the end of the working record and not just over two note slots, so a
	// leftover from the first decode shows wherever it lies.
	for (std::size_t i = NoteStagingOffset; i < WorkingRecordSize; i++)
		ASSERT_EQ(record.record[i], 0) << "at " << i;
	EXPECT_EQ(encoded(record), stored);
}

TEST(Layout4, NoteNumbersBeyondTheNotesAreCleared)
{
	TestSchedule s = commute();
	// The record has two notes, so 5 points at none and becomes 0, while the valid 1 of the first
	// departure stays.
	s.departures[1].note = 5;
	ReusableRecord record;
	ASSERT_TRUE(decode(storedRecord(s, 4), record));
	EXPECT_EQ(readBigEndian16(departureAt(record.record, 0) + NoteNumberField), 1u);
	EXPECT_EQ(readBigEndian16(departureAt(record.record, 1) + NoteNumberField), 0u);
}

TEST(Layout4, MoreThan400NotesMeansNone)
{
	// All 401 notes are really stored, so the record is whole and decodes. The count is then taken
	// as 0, which clears the numbers 1 and 2 as well as 401 and leaves 80 + 8 * 3 = 104 bytes to
	// write.
	TestSchedule s = commute();
	s.notes.assign(401, "n");
	s.departures[2].note = 401;
	ReusableRecord record;
	ASSERT_TRUE(decode(storedRecord(s, 4), record));
	EXPECT_EQ(noteCount(record.record), 0u);
	EXPECT_EQ(recordSize(record.record), 80u + 8 * 3);
	for (std::size_t i = 0; i < 3; i++)
		EXPECT_EQ(readBigEndian16(departureAt(record.record, i) + NoteNumberField), 0u);
	EXPECT_EQ(encodeScheduleRecord(record), 80u + 8 * 3);
}

TEST(Layout4, FullDeparturesWriteWithoutMovingNotes)
{
	// With 400 departures the notes of the stored record start at 80 + 8 * 400 = 3280. Room for
	// 400 notes of 21 bytes from there ends at 11,680, the size of the working record, so stored
	// and staged notes lie at the same place.
	TestSchedule s;
	s.departures.assign(400, {8, 0, 9, 0, 1, 0x7F, 0});
	s.notes = {"first", "second"};
	const Bytes stored = storedRecord(s, 4);
	ReusableRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(std::string(noteAt(record.record, 0)), "first");
	EXPECT_EQ(encoded(record), stored);
}

TEST(Layout4, UnterminatedTextsAreCutToTwentyWhenWritten)
{
	TestSchedule s = commute();
	Bytes stored = storedRecord(s, 4);
	// Fills all 21 bytes of the name and of the first note, leaving no terminator. Decoding still
	// succeeds and the length counts as 20; the encoder then puts a zero into byte 20 of each, the
	// two bytes in which the expected image differs.
	std::memset(stored.data() + 4, 'N', 21);
	std::memset(stored.data() + 80 + 24, 'Q', 21);
	ReusableRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(storedTextLength(textFieldAt(record.record, NameOffset)), 20u);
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
	// Layout 2 keeps room for 100 departures of 6 bytes behind its 78 fixed bytes, however many
	// are used, so its notes start at 678. Layout 3 has them right behind the departures, here at
	// 78 + 18 = 96.
	for (int layout : {2, 3}) {
		SCOPED_TRACE(layout);
		Bytes stored = storedRecord(commute(), layout);
		if (layout == 2) {
			ASSERT_EQ(stored.size(), 678u + 42);
		}
		ReusableRecord record;
		ASSERT_TRUE(decode(stored, record));
		EXPECT_EQ(encoded(record), storedRecord(asUpgraded(commute()), 4));
	}
}

TEST(OldLayouts, Layout1HasNoPlacesDatesOrTimes)
{
	TestSchedule s = commute();
	ReusableRecord record;
	ASSERT_TRUE(decode(storedRecord(s, 1), record));
	// Fields that layout 1 lacks come out blank or zero, but the two hours become NoTime, because
	// an hour of 0 would read as midnight.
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
	// The size is stored high byte first, so 146 gives the bytes 0 and 146. Without the cast, 146
	// would compare as a negative number where char is signed.
	EXPECT_EQ(static_cast<std::uint8_t>(bytes[1]), 146);
}

TEST(OldLayouts, TextsAreReadAsAtMostTwentyCharacters)
{
	Bytes stored = storedRecord(commute(), 2);
	std::memset(stored.data() + 25, 'F', 21);            // from, unterminated
	std::memcpy(stored.data() + 678, "Express\0junk", 12);  // bytes behind the terminator
	ReusableRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(std::string(textFieldAt(record.record, FromOffset)), std::string(20, 'F'));
	EXPECT_EQ(record.record[FromOffset + 20], 0);
	// Compares the whole slot of 21 bytes: 7 letters and 14 zeros. Text read from layout 2 is
	// copied up to its terminator and the rest is zero, so "junk" is gone.
	EXPECT_EQ(std::string(noteAt(record.record, 0), 21), std::string("Express") + std::string(14, '\0'));

	// Layout 3 takes its note slots byte for byte.
	Bytes third = storedRecord(commute(), 3);
	std::memcpy(third.data() + 78 + 18, "Express\0junk", 12);
	ASSERT_TRUE(decode(third, record));
	EXPECT_EQ(std::string(noteAt(record.record, 0), 12), std::string("Express\0junk", 12));
}

TEST(OldLayouts, UnknownLayoutIsReadLikeLayout3)
{
	Bytes stored = storedRecord(commute(), 3);
	// Byte 2 holds the layout. A number that is not known takes the layout 3 path and is not
	// rejected, and the record is written back as layout 4.
	stored[2] = 9;
	ReusableRecord record;
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(encoded(record), storedRecord(asUpgraded(commute()), 4));
}

TEST(Decode, StartsFromAZeroRecord)
{
	TestSchedule small;
	small.name = "B";
	small.departures = {{5, 5, 6, 6, 0, 0, 0}};
	const Bytes smallStored = storedRecord(small, 1);
	ReusableRecord fresh;
	ASSERT_TRUE(decode(smallStored, fresh));
	ReusableRecord reused;
	ASSERT_TRUE(decode(storedRecord(commute(), 4), reused));
	ASSERT_TRUE(decode(smallStored, reused));
	// Compares the full arrays, including bytes that no count of the small record reaches. A
	// decoder that cleared too little after the larger record would fail here.
	EXPECT_EQ(reused.record, fresh.record);
}

// One damaged input. The test passes the first cut bytes and gives cut as the bytes left in the
// file too, so both ends agree.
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
	// Layouts 1 and 2 have room for 100 departures, so 101 is the smallest count that has to be
	// refused.
	many.departures.assign(101, {});
	Bytes fourWrongSize = four;
	// The counts still say 3 departures and 2 notes, which makes 146, so a stored size of 147
	// contradicts them.
	put16(fourWrongSize, 0, 147);
	Bytes tooManyNotes = storedRecord(commute(), 4);
	put16(tooManyNotes, 78, 401);
	// Size and counts agree at 80 + 24 + 8421 = 8525 bytes. Whole, this record decodes as one
	// without notes; cut to 146 bytes it is damaged, so the length is judged by the stored count
	// of 401 before the notes are dropped.
	put16(tooManyNotes, 0, static_cast<std::uint16_t>(80 + 24 + 21 * 401));
	tooManyNotes.resize(80 + 24 + 21 * 401);
	Bytes fourTooMany = storedRecord(TestSchedule{}, 4);
	put16(fourTooMany, 76, 401);
	// Size, count and length all agree at 3288 bytes, which leaves the 401st departure as the one
	// reason to refuse the record.
	put16(fourTooMany, 0, 80 + 8 * 401);
	fourTooMany.resize(80 + 8 * 401);

	// Most cuts are one byte short of what they name. Two notes take 42 bytes, so an offset plus
	// 41 loses just the last byte of the second; 26 + 6 * 3 - 1 loses the last byte of the third
	// departure.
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
		ReusableRecord record;
		EXPECT_FALSE(decodeStoredRecord(bytesOf(c.stored).first(c.cut), c.cut, record));
	}
	// The same records whole decode, except those damaged by their counts.
	ReusableRecord record;
	EXPECT_TRUE(decode(tooManyNotes, record));
	EXPECT_TRUE(decode(storedRecord(commute(), 1), record));
	EXPECT_FALSE(decode(fourWrongSize, record));
}

// The reader hands the decoder each record through its window: records
// in file order, records behind the window, a record across the window's
// end, and records judged by the file's size, not by what a read returns.
TEST(RecordReader, DecodesWhereverTheOffsetsPoint)
{
	std::vector<TestEntry> entries;
	for (int i = 0; i < 12; i++) {
		TestSchedule s = commute();
		s.name = "Route " + std::to_string(i);
		// Neighbouring records differ in layout and length: entry 7 is layout 4 with 259
		// departures, entry 8 is layout 1 with 37 * 8 % 100 = 96.
		const int layout = i % 4 + 1;
		s.departures.assign(static_cast<std::size_t>(i * 37 % (layout <= 2 ? 100 : 400)),
		                    {7, 5, 8, 10, 1, 0x3E, 0});
		entries.push_back({storedRecord(s, layout)});
	}
	const Bytes image = databaseImage(entries);
	const auto path = scratchDirectory() / "db.pdb";
	writeFile(path, image);
	FileHandle file(std::fopen(path.string().c_str(), "rb"));
	ASSERT_TRUE(file);
	std::vector<std::uint32_t> offsets;
	for (std::size_t i = 0; i < entries.size(); i++)
		offsets.push_back(readBigEndian32(bytesOf(image).data() + HeaderSize + IndexEntrySize * i));

	// A window of one working record, so that it moves for nearly every
	// record and records lie across its end.
	std::vector<std::uint8_t> window(WorkingRecordSize);
	RecordReader reader = recordReader(file.get(), image.size(), window, offsets[0]);
	ReusableRecord record;
	// Runs forward through the file first, then jumps: back to 3, ahead to 11, back to 0, ahead to
	// 7. The steps back ask for bytes the window has already passed.
	const std::size_t order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 3, 11, 0, 7, 8};
	for (const std::size_t i : order) {
		SCOPED_TRACE(i);
		ASSERT_TRUE(decodeRecordAt(reader, offsets[i], record));
		ScheduleRecord expected;
		// The expected record comes from the image in memory through the plain decoder, so neither
		// the window nor the tool's decoder has a part in it.
		ASSERT_TRUE(testing_support::decodeStoredRecord(
			bytesOf(image).subspan(offsets[i], entries[i].record.size()), entries[i].record.size(),
			expected));
		EXPECT_EQ(record.record, expected);
	}
	// An offset equal to the size leaves no byte to read, and the largest 32-bit offset lies far
	// behind the end; both have to fail without a decode.
	EXPECT_FALSE(decodeRecordAt(reader, static_cast<std::uint32_t>(image.size()), record));
	EXPECT_FALSE(decodeRecordAt(reader, 0xFFFFFFFFu, record));
	// The last record cut by one byte: the file ends before it does.
	RecordReader cut = recordReader(file.get(), image.size() - 1, window, offsets[0]);
	// Record 10 ends where record 11 begins, so the missing last byte does not touch it.
	EXPECT_TRUE(decodeRecordAt(cut, offsets[10], record));
	EXPECT_FALSE(decodeRecordAt(cut, offsets[11], record));
	// A size larger than the file: the short read is damage too.
	RecordReader beyond = recordReader(file.get(), image.size() + 1000, window, offsets[0]);
	// Record 11 is all there, 80 + 8 * 7 + 42 = 178 bytes, and decodes with the right size above.
	// Here it fails only because the file yields less than the given size promises.
	EXPECT_FALSE(decodeRecordAt(beyond, offsets[11], record));
}

// The tool's decoder and encoder against the plain ones of the test
// support, on records of every layout whose counts, sizes and layout bytes
// are changed at random and which are cut at random lengths: the same
// verdict, the same bytes, one record after another.
TEST(Decode, AgreesWithThePlainDecoder)
{
	std::vector<Bytes> records;
	for (const int layout : {1, 2, 3, 4}) {
		TestSchedule s = commute();
		records.push_back(storedRecord(s, layout));
		s.departures.assign(layout <= 2 ? 100 : 400, {6, 15, 6, 45, 2, 0x3E, 0x11});
		s.notes.assign(layout == 4 ? 400 : 255, "Note text of twenty!");
		records.push_back(storedRecord(s, layout));
	}
	// The fixed seed gives the same draws on each run, so a trial number in a failure message can
	// be reproduced.
	std::mt19937 random(12);
	ReusableRecord reused;
	int decoded = 0;
	for (int trial = 0; trial < 20000; trial++) {
		Bytes stored = records[random() % records.size()];
		const int changes = static_cast<int>(random() % 4);
		for (int c = 0; c < changes; c++) {
			// Mostly the bytes that decide the shape: size, layout, counts.
			static const std::size_t shaping[] = {0, 1, 2, 24, 25, 76, 77, 78, 79};
			const std::size_t at = random() % 2 ? shaping[random() % std::size(shaping)]
			                                    : random() % stored.size();
			// Two times in three the new byte is 0 to 7, which keeps layouts and counts near valid
			// values; otherwise it can be any byte.
			stored[at] = static_cast<char>(random() % 3 ? random() % 8 : random() % 256);
		}
		std::size_t available = stored.size();
		if (random() % 3 == 0)
			available = random() % (stored.size() + 1);
		// The span ends at the working record size at the latest, while available still tells how
		// much the file holds, the two values a caller with a limited window passes.
		const auto bytes = bytesOf(stored).first(std::min<std::size_t>(available, WorkingRecordSize));

		ScheduleRecord plain;
		const bool whole = testing_support::decodeStoredRecord(bytes, available, plain);
		// Taken before the decode, because a refused record must leave the reused one unchanged,
		// and the next trial goes on from that state.
		const ScheduleRecord before = reused.record;
		ASSERT_EQ(decodeStoredRecord(bytes, available, reused), whole) << "trial " << trial;
		if (!whole) {
			ASSERT_EQ(reused.record, before) << "trial " << trial;
			continue;
		}
		decoded++;
		ASSERT_EQ(reused.record, plain) << "trial " << trial;
		// Encoding in only about half of the trials lets later decodes start both from a decoded
		// record and from an encoded one.
		if (random() % 2) {
			const std::size_t size = testing_support::encodeScheduleRecord(plain);
			ASSERT_EQ(encodeScheduleRecord(reused), size) << "trial " << trial;
			ASSERT_EQ(reused.record, plain) << "trial " << trial;
		}
	}
	// Both verdicts are common.
	EXPECT_GT(decoded, 2000);
	EXPECT_LT(decoded, 18000);
}

TEST(MatchKey, NameFromAndToWithoutRegardToCase)
{
	TestSchedule s = commute();
	ReusableRecord record;
	ASSERT_TRUE(decode(storedRecord(s, 4), record));
	const MatchKey key = matchKeyOf(record.record);
	// Starts as zeros, since a key pads each of its three fields with zeros behind the upper-case
	// text.
	MatchKey expected{};
	std::memcpy(expected.data(), "MORNING", 7);
	std::memcpy(expected.data() + TextFieldSize, "HOME", 4);
	std::memcpy(expected.data() + 2 * TextFieldSize, "WORK", 4);
	EXPECT_EQ(key, expected);

	// Other case, bytes behind the terminator, and non-ASCII letters, which
	// keep their case.
	TestSchedule other = s;
	other.name = "mOrNiNg";
	other.to = "work";
	Bytes stored = storedRecord(other, 4);
	stored[NameOffset + 10] = 'x';
	ASSERT_TRUE(decode(stored, record));
	EXPECT_EQ(matchKeyOf(record.record), key);
	const std::uint8_t* fields = record.record.data();
	// The form taking three separate fields must give the same key as the one taking a record, as
	// keys from both are compared with each other.
	EXPECT_EQ(matchKeyOf(fields + NameOffset, fields + FromOffset, fields + ToOffset), key);
	other.to = "W\xc3\xb6rk";
	ASSERT_TRUE(decode(storedRecord(other, 4), record));
	EXPECT_NE(matchKeyOf(record.record), key);
	// The first byte of the two-byte letter follows the W, so it is byte 1 of the third field, and
	// it is kept as it was.
	EXPECT_EQ(matchKeyOf(record.record)[2 * TextFieldSize + 1], 0xc3);

	// Texts of 21 characters count with 20, like everywhere else.
	TestSchedule long1 = s;
	long1.name = std::string(20, 'a') + "x";
	TestSchedule long2 = s;
	long2.name = std::string(20, 'A') + "y";
	ASSERT_TRUE(decode(storedRecord(long1, 4), record));
	const MatchKey first = matchKeyOf(record.record);
	ASSERT_TRUE(decode(storedRecord(long2, 4), record));
	EXPECT_EQ(matchKeyOf(record.record), first);
	// The 21st character, x or y, is not in the key; byte 20 of the name field stays zero.
	EXPECT_EQ(first[20], 0);
}

} // namespace
