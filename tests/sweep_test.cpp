// Sweeps over damaged copies of the example database: every prefix of it (a
// copy cut short at each length, as an interrupted sync leaves it) and every
// single-byte change of its header, its index and its first record.  The
// export of each must end with status 0, or with status 1 and exactly one
// "Error: " line, and never crash; the sanitizer build of the suite also
// sees every read out of bounds or undefined operation on the way.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database_file.h"
#include "export/export.h"
#include "tests/test_support.h"

using namespace testing_support;

namespace {

const std::filesystem::path ExampleDatabase =
	std::filesystem::path(VELOTAB_SOURCE_DIR) / "examples" / "TripsDB.pdb";

struct Outcome {
	int status = -1;
	std::string output;
	std::string text;
};

// Writes `image` as the database and exports it in this process, with
// standard output sent to a file for the time of the export.  A crash ends
// the test program, which fails the test as plainly as a wrong message.
class Exporter {
public:
	Exporter()
		: directory_(scratchDirectory()), database_((directory_ / "db.pdb").string()),
		  text_((directory_ / "out.txt").string())
	{
	}

	const std::string& databasePath() const { return database_; }

	Outcome run(const std::string& image) const
	{
		writeFile(database_, image);
		std::filesystem::remove(text_);
		Outcome outcome;
		const RunResult captured =
		    runCaptured([&] { return exportSchedules(database_.c_str(), text_.c_str()); });
		outcome.status = captured.status;
		outcome.output = captured.output;
		outcome.text = readFile(text_);
		return outcome;
	}

private:
	std::filesystem::path directory_;
	std::string database_, text_;
};

bool isOneErrorLine(const std::string& output)
{
	return output.starts_with("Error: ") && output.find('\n') == output.size() - 1;
}

// Status 0 with the count message, or status 1 with one error line.
void expectCleanEnd(const Outcome& outcome)
{
	if (outcome.status == 0) {
		EXPECT_TRUE(outcome.output.ends_with(" schedules exported.\n") &&
		            outcome.output.find('\n') == outcome.output.size() - 1)
			<< outcome.output;
	} else {
		EXPECT_EQ(outcome.status, 1);
		EXPECT_TRUE(isOneErrorLine(outcome.output)) << outcome.output;
	}
}

// One of the messages a readable but damaged database can give.
bool isDatabaseError(const std::string& output, const std::string& database)
{
	const std::string start = "Error: " + database + " ";
	if (!output.starts_with(start))
		return false;
	const std::string rest = output.substr(start.size());
	if (rest == "not created by Ridora\n" || rest == "header is damaged\n" ||
	    rest == "record index is too small\n")
		return true;
	std::size_t entry = 0;
	char tail[16] = {};
	return std::sscanf(rest.c_str(), "record %zu is %15s", &entry, tail) == 2 &&
	       rest == "record " + std::to_string(entry) + " is damaged\n";
}

std::size_t countOf(const std::string& text, const std::string& piece)
{
	std::size_t count = 0;
	for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
		count++;
	return count;
}

TEST(Sweep, EveryPrefixOfTheExampleEndsCleanly)
{
	const std::string example = readFile(ExampleDatabase);
	ASSERT_GT(example.size(), HeaderSize);
	const std::uint16_t records = readBigEndian16(
		reinterpret_cast<const std::uint8_t*>(example.data()) + HeaderRecordCountOffset);
	const std::size_t indexEnd = HeaderSize + IndexEntrySize * records;
	std::vector<bool> live;
	for (std::size_t i = 0; i < records; i++)
		live.push_back((example[HeaderSize + IndexEntrySize * i + EntryAttributesOffset] & DeletedFlag) == 0);

	const Exporter exporter;
	const Outcome whole = exporter.run(example);
	ASSERT_EQ(whole.status, 0) << whole.output;
	const std::string& db = exporter.databasePath();

	std::size_t lastDamaged = 1;
	for (std::size_t length = 0; length < example.size(); length++) {
		SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
		const Outcome cut = exporter.run(example.substr(0, length));
		expectCleanEnd(cut);
		ASSERT_EQ(cut.status, 1) << cut.output;
		if (length < HeaderSize) {
			EXPECT_EQ(cut.output, "Error: " + db + " header is too small\n");
			EXPECT_EQ(cut.text, "");
			continue;
		}
		if (length < indexEnd) {
			EXPECT_EQ(cut.output, "Error: " + db + " record index is too small\n");
			EXPECT_EQ(cut.text, "");
			continue;
		}
		// A record cut short stops the export; the text keeps the whole
		// blocks of the live records before it, exactly as the full export
		// wrote them.  A longer copy never fails earlier.
		std::size_t damaged = 0;
		ASSERT_EQ(std::sscanf(cut.output.c_str(), ("Error: " + db + " record %zu is damaged\n").c_str(),
		                      &damaged),
		          1)
			<< cut.output;
		EXPECT_EQ(cut.output, "Error: " + db + " record " + std::to_string(damaged) + " is damaged\n");
		ASSERT_GE(damaged, lastDamaged);
		ASSERT_LE(damaged, records);
		EXPECT_TRUE(live[damaged - 1]);
		lastDamaged = damaged;
		std::size_t liveBefore = 0;
		for (std::size_t i = 0; i + 1 < damaged; i++)
			liveBefore += live[i] ? 1 : 0;
		EXPECT_TRUE(whole.text.starts_with(cut.text));
		EXPECT_EQ(countOf(cut.text, "\nEnd\n\n"), liveBefore);
		EXPECT_TRUE(cut.text.empty() || cut.text.ends_with("\nEnd\n\n"));
	}
	// The last record reaches the end of the file: every shorter copy cut it.
	EXPECT_EQ(lastDamaged, records);
}

TEST(Sweep, EverySingleByteChangeOfHeaderIndexAndFirstRecordEndsCleanly)
{
	const std::string example = readFile(ExampleDatabase);
	ASSERT_GT(example.size(), HeaderSize);
	const auto* bytes = reinterpret_cast<const std::uint8_t*>(example.data());
	const std::size_t firstRecord = readBigEndian32(bytes + HeaderSize + EntryRecordOffset);
	const std::size_t secondRecord = readBigEndian32(bytes + HeaderSize + IndexEntrySize + EntryRecordOffset);
	ASSERT_LT(firstRecord, secondRecord);
	ASSERT_LE(secondRecord, example.size());

	const Exporter exporter;
	std::size_t cases = 0;
	std::size_t failures = 0;
	for (std::size_t at = 0; at < secondRecord; at++) {
		const auto original = static_cast<std::uint8_t>(example[at]);
		for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF},
		                                 static_cast<std::uint8_t>(original ^ 0x80),
		                                 static_cast<std::uint8_t>(original ^ 0x01)}) {
			if (value == original)
				continue;
			SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(value));
			std::string changed = example;
			changed[at] = static_cast<char>(value);
			const Outcome outcome = exporter.run(changed);
			expectCleanEnd(outcome);
			if (HasFatalFailure())
				return;
			if (outcome.status == 1) {
				EXPECT_TRUE(isDatabaseError(outcome.output, exporter.databasePath()))
					<< outcome.output;
			}
			cases++;
			failures += outcome.status == 1 ? 1 : 0;
		}
	}
	// Both ends are reached: many changes are harmless, many are refused.
	EXPECT_GT(cases, 4 * secondRecord / 2);
	EXPECT_GT(failures, 0u);
	EXPECT_LT(failures, cases);
	std::printf("%zu single-byte changes: %zu exported, %zu refused with one error\n", cases,
	            cases - failures, failures);
}

} // namespace
