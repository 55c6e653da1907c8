// The import reads a large text in parts, each by a thread of its own, and
// shares the match and the rewriting of the stored records out among the
// same threads.  Any number of parts must give the database and the message
// that one part gives: here on small texts cut into many parts, merged into
// a database whose schedules some blocks replace and the others keep, into
// a new database, and into one with damaged records.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "import/import.h"
#include "import/text_reader.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

struct Outcome {
	int status = -1;
	std::string message;
	std::string database;
};

// Imports `text` into a fresh copy of `database` (none when empty) with the
// text read in `parts` parts.
Outcome importInParts(const std::string& database, const std::string& text, std::size_t parts)
{
	const fs::path directory = scratchDirectory();
	if (!database.empty())
		writeFile(directory / "TRIPS.pdb", database);
	writeFile(directory / "in.txt", text);
	const RunResult run = runCaptured([&] {
		return importSchedules((directory / "TRIPS.pdb").c_str(), (directory / "in.txt").c_str(), parts);
	});
	return Outcome{run.status, run.output, readFile(directory / "TRIPS.pdb")};
}

std::string exampleText()
{
	return readFile(fs::path(VELOTAB_SOURCE_DIR) / "examples/trips.txt");
}

std::string exampleDatabase()
{
	return readFile(fs::path(VELOTAB_SOURCE_DIR) / "examples/TripsDB.pdb");
}

// Texts whose blocks fall across the shares in every way: the example's
// export form, random lines of every kind, lines longer than a piece with
// End where a piece starts, a block of more departures than a record holds,
// blank lines, a last block without its End.
std::vector<std::string> texts()
{
	std::mt19937 random(11);
	std::vector<std::string> all;
	std::string mixed;
	for (int i = 0; i < 25; i++)
		mixed += randomScheduleText(random) + exampleText();
	all.push_back(mixed);

	std::string longLines;
	for (int i = 0; i < 40; i++)
		longLines += "Name: Long " + std::to_string(i) + "\n" + std::string(MaxLinePiece, 'x') +
		             "End\nFrom: Home\n" + std::string(600, '*') + "\nTo: work\nEnd\n";
	all.push_back(longLines);

	std::string full = "Name: Full\nFrom: home\nTo: WORK\n";
	for (int i = 0; i < 450; i++)
		full += "06:" + std::to_string(10 + i % 50) + ", 07:00, Mon, Note " + std::to_string(i) + "\n";
	all.push_back(exampleText() + full + "End\n" + std::string(3000, '\n') + exampleText() +
	              "Name: Unfinished\n06:00, 07:00, Tue\n");
	// One block, one part of the text: the other parts share out only the
	// stored records, most of them kept.
	all.push_back("Name: EVENING\nFrom: work\nTo: Home\n17:00, 17:40, Mon\nEnd\n");
	return all;
}

TEST(ImportParts, AnyNumberOfPartsGivesTheSameDatabase)
{
	const std::string database = exampleDatabase();
	for (const std::string& text : texts()) {
		const Outcome one = importInParts(database, text, 1);
		ASSERT_EQ(one.status, 0) << one.message;
		const Outcome fresh = importInParts("", text, 1);
		ASSERT_EQ(fresh.status, 0) << fresh.message;
		for (const std::size_t parts : {2, 3, 5, 8, 16, 40}) {
			const Outcome many = importInParts(database, text, parts);
			EXPECT_EQ(many.status, one.status) << parts << " parts";
			EXPECT_EQ(many.message, one.message) << parts << " parts";
			EXPECT_TRUE(many.database == one.database) << parts << " parts";
			// A new database differs only in its three dates.
			const Outcome created = importInParts("", text, parts);
			EXPECT_EQ(created.message, fresh.message) << parts << " parts";
			ASSERT_EQ(created.database.size(), fresh.database.size()) << parts << " parts";
			EXPECT_TRUE(created.database.substr(HeaderModificationNumberOffset) ==
			            fresh.database.substr(HeaderModificationNumberOffset))
				<< parts << " parts";
			EXPECT_EQ(created.database.substr(0, HeaderCreationDateOffset),
			          fresh.database.substr(0, HeaderCreationDateOffset))
				<< parts << " parts";
		}
	}
}

// The match is shared out among the parts; the damaged record reported is
// still the first damaged live one in index order, whichever part found it.
TEST(ImportParts, TheFirstDamagedRecordIsReportedWithAnyNumberOfParts)
{
	std::vector<TestEntry> entries;
	for (int i = 0; i < 40; i++) {
		TestSchedule stored;
		stored.name = "Stored " + std::to_string(i);
		stored.from = "Home";
		stored.to = "Work";
		entries.push_back({storedRecord(stored)});
	}
	// More departures than a record holds.
	for (const int damaged : {9, 23, 31})
		put16(entries[damaged].record, DepartureCountOffset, 60000);
	entries[9].attributes = DeletedFlag;  // damaged, but deleted: not looked at
	const std::string database = databaseImage(entries);
	std::string text;
	for (int i = 0; i < 200; i++)
		text += "Name: Stored " + std::to_string(i) + "\nFrom: Home\nTo: Work\nEnd\n";
	for (const std::size_t parts : {1, 2, 4, 16}) {
		const Outcome outcome = importInParts(database, text, parts);
		EXPECT_EQ(outcome.status, 1) << parts << " parts";
		EXPECT_NE(outcome.message.find(" record 24 is damaged\n"), std::string::npos)
			<< parts << " parts: " << outcome.message;
		EXPECT_TRUE(outcome.database == database) << parts << " parts";
	}
}

// A text of more blocks than a database holds keeps only as many keys as
// its arena has room for, and is refused at the limit however it is cut.
TEST(ImportParts, MoreBlocksThanADatabaseHoldsAreRefusedWithAnyNumberOfParts)
{
	std::string text;
	for (int i = 0; i < 100000; i++)
		text += "End\n";
	for (const std::size_t parts : {1, 7, 64}) {
		const Outcome outcome = importInParts(exampleDatabase(), text, parts);
		EXPECT_EQ(outcome.status, 1) << parts << " parts";
		EXPECT_NE(outcome.message.find(" would hold more than 65535 schedules\n"), std::string::npos)
			<< parts << " parts: " << outcome.message;
		EXPECT_TRUE(outcome.database == exampleDatabase()) << parts << " parts";
	}
}

} // namespace
