// A reusable working record, decoded into and encoded again and again, holds
// after every step exactly the bytes a record cleared first would hold: all
// 11,680 of them, so that no byte of one schedule shows in the next.
#include "database/schedule_record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

using namespace testing_support;

namespace {

std::span<const std::uint8_t> bytesOf(const Bytes& bytes)
{
	return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Schedules of every size a layout holds, largest first and smallest after,
// so that each leaves more behind than the next one writes.
std::vector<std::pair<TestSchedule, int>> schedules()
{
	std::vector<std::pair<TestSchedule, int>> list;
	for (const int layout : {4, 3, 2, 1}) {
		for (const std::size_t departures : {layout == 4 ? 400u : layout == 3 ? 255u : 100u, 37u, 1u, 0u}) {
			TestSchedule s;
			s.name = "Schedule " + std::to_string(departures);
			s.from = layout == 1 ? "" : "From here";
			s.to = layout == 1 ? "" : "To there";
			s.defaultDays = 0x3E;
			s.startMonth = 3;
			s.startHour = 6;
			s.endHour = 9;
			for (std::size_t i = 0; i < departures; i++) {
				const auto n = static_cast<std::uint8_t>(i);
				s.departures.push_back({static_cast<std::uint8_t>(n % 24), n, 7, 30,
				                        static_cast<std::uint16_t>(i % 3 == 0 ? i / 3 + 1 : 0),
				                        0x41, n});
				if (i % 3 == 0)
					s.notes.push_back("Note " + std::to_string(i));
			}
			list.push_back({s, layout});
		}
	}
	return list;
}

void expectSameBytes(const ScheduleRecord& actual, const ScheduleRecord& expected,
                     const std::string& what)
{
	for (std::size_t i = 0; i < WorkingRecordSize; i++) {
		if (actual[i] != expected[i]) {
			ADD_FAILURE() << what << ": first difference at offset " << i;
			return;
		}
	}
}

TEST(ReusableRecord, DecodesAsOntoAClearedRecordAfterAnyOther)
{
	const auto list = schedules();
	ReusableRecord reusable;
	// Every order of two: each record decoded after each other one, encoded
	// or not in between.
	for (std::size_t first = 0; first < list.size(); first++) {
		for (std::size_t second = 0; second < list.size(); second++) {
			for (const bool encodeBetween : {false, true}) {
				const Bytes a = storedRecord(list[first].first, list[first].second);
				const Bytes b = storedRecord(list[second].first, list[second].second);
				ASSERT_TRUE(decodeStoredRecord(bytesOf(a), a.size(), reusable));
				if (encodeBetween)
					encodeScheduleRecord(reusable);
				ASSERT_TRUE(decodeStoredRecord(bytesOf(b), b.size(), reusable));

				ScheduleRecord expected;
				expected.fill(0xA5);
				ASSERT_TRUE(decodeStoredRecord(bytesOf(b), b.size(), expected));
				expectSameBytes(reusable.record, expected,
				                std::to_string(first) + " then " + std::to_string(second) +
				                    (encodeBetween ? " encoded" : ""));

				// And encoding gives the same stored bytes.
				ScheduleRecord copy = expected;
				const std::size_t size = encodeScheduleRecord(copy);
				ASSERT_EQ(encodeScheduleRecord(reusable), size);
				expectSameBytes(reusable.record, copy, "encoded");
			}
		}
	}
	clearReusableRecord(reusable);
	expectSameBytes(reusable.record, ScheduleRecord{}, "cleared");
}

// A damaged record leaves the reusable record as it was: the next decode
// still starts from what the last good one used.
TEST(ReusableRecord, ADamagedRecordChangesNothing)
{
	const auto list = schedules();
	const Bytes big = storedRecord(list[0].first, list[0].second);
	Bytes damaged = storedRecord(list[1].first, 4);
	damaged.resize(damaged.size() - 1);
	const Bytes small = storedRecord(list[3].first, 4);

	ReusableRecord reusable;
	ASSERT_TRUE(decodeStoredRecord(bytesOf(big), big.size(), reusable));
	const ScheduleRecord before = reusable.record;
	EXPECT_FALSE(decodeStoredRecord(bytesOf(damaged), damaged.size(), reusable));
	expectSameBytes(reusable.record, before, "after a damaged record");
	ASSERT_TRUE(decodeStoredRecord(bytesOf(small), small.size(), reusable));
	ScheduleRecord expected;
	ASSERT_TRUE(decodeStoredRecord(bytesOf(small), small.size(), expected));
	expectSameBytes(reusable.record, expected, "small after a damaged one");
}

} // namespace
