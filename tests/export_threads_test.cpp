// A large database is exported by several threads, each formatting chunks
// of the index and appending their text in turn.  Any number of threads must
// write the text, the count and the messages of the plain walk: here on
// databases cut into many small chunks, with deleted entries, old layouts,
// records stored out of index order, damaged records, chunks whose text
// outgrows a thread's buffer, and writes that fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "export/export.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

struct Outcome {
	int status = -1;
	std::string message;
	std::string text;
};

// Exports `database` as TRIPS.pdb of one scratch directory (so that the
// messages name the same path every time) into out.txt there.
Outcome exportWithThreads(const std::string& database, std::size_t threads)
{
	static const fs::path directory = scratchDirectory();
	writeFile(directory / "TRIPS.pdb", database);
	fs::remove(directory / "out.txt");
	const RunResult run = runCaptured([&] {
		return exportSchedules((directory / "TRIPS.pdb").c_str(), (directory / "out.txt").c_str(), threads);
	});
	return Outcome{run.status, run.output, readFile(directory / "out.txt")};
}

TestSchedule schedule(int i, int departures)
{
	TestSchedule s;
	s.name = "Route " + std::to_string(i);
	s.from = "Stop " + std::to_string(i % 7);
	s.to = "Stop " + std::to_string(i % 11);
	s.defaultDays = static_cast<std::uint8_t>(i * 37 % 128);
	for (int d = 0; d < departures; d++) {
		TestDeparture departure;
		departure.departHour = static_cast<std::uint8_t>(d % 24);
		departure.departMinute = static_cast<std::uint8_t>(d % 60);
		departure.arriveHour = static_cast<std::uint8_t>((d + 1) % 24);
		departure.days = static_cast<std::uint8_t>((i + d) % 128);
		if (d % 3 == 0) {
			departure.note = static_cast<std::uint16_t>(s.notes.size() + 1);
			s.notes.push_back("Note " + std::to_string(d));
		}
		s.departures.push_back(departure);
	}
	return s;
}

// Many small schedules and some large ones, every fifth entry deleted,
// every layout.
std::vector<TestEntry> mixedEntries()
{
	std::vector<TestEntry> entries;
	for (int i = 0; i < 600; i++) {
		const int departures = i % 50 == 0 ? 400 : i % 13;
		entries.push_back({storedRecord(schedule(i, departures), i % 4 + 1),
		                   static_cast<std::uint8_t>(i % 5 == 0 ? DeletedFlag : 0)});
	}
	return entries;
}

// A database whose records lie in the file in another order than the
// index's: the last entries' records come first.
std::string outOfOrderImage(const std::vector<TestEntry>& entries)
{
	std::string image = databaseImage(entries);
	const std::size_t half = entries.size() / 2;
	std::size_t firstRecord = HeaderSize + IndexEntrySize * entries.size();
	std::string records;
	std::vector<std::uint32_t> offsets(entries.size());
	for (std::size_t i = half; i < entries.size(); i++) {
		offsets[i] = static_cast<std::uint32_t>(firstRecord + records.size());
		records += entries[i].record;
	}
	for (std::size_t i = 0; i < half; i++) {
		offsets[i] = static_cast<std::uint32_t>(firstRecord + records.size());
		records += entries[i].record;
	}
	image.resize(firstRecord);
	for (std::size_t i = 0; i < entries.size(); i++)
		put32(image, HeaderSize + IndexEntrySize * i, offsets[i]);
	return image + records;
}

TEST(ExportThreads, AnyNumberOfThreadsWritesTheTextOfThePlainWalk)
{
	std::vector<TestEntry> damaged = mixedEntries();
	// More departures than a record holds, in the middle and later.
	put16(damaged[333].record, DepartureCountOffset, 60000);
	put16(damaged[480].record, DepartureCountOffset, 60000);
	const std::vector<std::string> databases = {
		readFile(fs::path(VELOTAB_SOURCE_DIR) / "examples/TripsDB.pdb"),
		databaseImage(mixedEntries()),
		outOfOrderImage(mixedEntries()),
		databaseImage(damaged),
	};
	for (std::size_t d = 0; d < databases.size(); d++) {
		const Outcome plain = exportWithThreads(databases[d], 1);
		for (const std::size_t threads : {2, 3, 6, 16}) {
			const Outcome shared = exportWithThreads(databases[d], threads);
			EXPECT_EQ(shared.status, plain.status) << "database " << d << ", " << threads << " threads";
			EXPECT_EQ(shared.message, plain.message) << "database " << d << ", " << threads << " threads";
			EXPECT_TRUE(shared.text == plain.text) << "database " << d << ", " << threads << " threads";
		}
	}
	// The damaged database stops at the first damaged live record.
	const Outcome stopped = exportWithThreads(databases[3], 6);
	EXPECT_EQ(stopped.status, 1);
	EXPECT_NE(stopped.message.find(" record 334 is damaged\n"), std::string::npos) << stopped.message;
}

// Records of 400 departures on every day and no notes make about six times
// their size in text, so a chunk's text outgrows a thread's buffer and is
// written as it goes.  The database is large enough for the tool to share
// it out by itself, which it does under failing writes too.
std::string denseDatabase()
{
	std::vector<TestEntry> entries;
	for (int i = 0; i < 450; i++) {
		TestSchedule s = schedule(i, 0);
		for (int d = 0; d < static_cast<int>(MaxDepartures); d++) {
			TestDeparture departure;
			departure.departHour = static_cast<std::uint8_t>(d / 60 % 24);
			departure.departMinute = static_cast<std::uint8_t>(d % 60);
			departure.arriveHour = departure.departHour;
			departure.arriveMinute = departure.departMinute;
			departure.days = 0x7F;
			s.departures.push_back(departure);
		}
		entries.push_back({storedRecord(s)});
	}
	return databaseImage(entries);
}

TEST(ExportThreads, ChunksLargerThanABufferAndFailingWrites)
{
	const std::string database = denseDatabase();
	const Outcome plain = exportWithThreads(database, 1);
	ASSERT_EQ(plain.status, 0) << plain.message;
	ASSERT_GT(plain.text.size(), std::size_t{8} << 20);
	for (const std::size_t threads : {2, 3}) {
		const Outcome shared = exportWithThreads(database, threads);
		EXPECT_EQ(shared.message, plain.message) << threads << " threads";
		EXPECT_TRUE(shared.text == plain.text) << threads << " threads";
	}

	const fs::path directory = scratchDirectory();
	writeFile(directory / "TRIPS.pdb", database);
	for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{plain.text.size() / 3},
	                                  std::uint64_t{plain.text.size() - 1},
	                                  std::uint64_t{plain.text.size()}}) {
		SCOPED_TRACE("limit " + std::to_string(limit));
		fs::remove(directory / "out.txt");
		const RunResult run = runVelotabWithFileSizeLimit({"-e", "TRIPS.pdb", "out.txt"}, directory, limit);
		if (limit < plain.text.size()) {
			EXPECT_EQ(run.status, 1);
			EXPECT_EQ(run.output, bannerLine() + "Error: Unable to write out.txt\n");
		} else {
			EXPECT_EQ(run.status, 0) << run.output;
			EXPECT_TRUE(readFile(directory / "out.txt") == plain.text);
		}
		EXPECT_TRUE(readFile(directory / "TRIPS.pdb") == database);
	}
}

} // namespace
