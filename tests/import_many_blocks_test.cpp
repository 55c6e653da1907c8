// An import of many blocks: a text of 40,000 blocks, whose keys outgrow the
// first allocations of the key table several times, matches the stored
// schedules it names (case ignored) and appends its records in the order of
// the text.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr int Blocks = 40000;

TestSchedule named(const std::string& name)
{
	TestSchedule schedule;
	schedule.name = name;
	schedule.from = "Here";
	schedule.to = "There";
	return schedule;
}

// The values of the export's "Name: " lines, in order.
std::vector<std::string> exportedNames(const std::string& text)
{
	std::vector<std::string> names;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("Name: ", 0) == 0)
			names.push_back(line.substr(6));
	return names;
}

TEST(ImportManyBlocks, MatchesAndAppendsAcrossChunksInOrder)
{
	const fs::path directory = scratchDirectory();
	// The first and the last block match a stored schedule (ignoring case),
	// the middle one does not.
	writeFile(directory / "TRIPS.pdb",
	          databaseImage({{storedRecord(named("Block 1"))},
	                         {storedRecord(named("Kept"))},
	                         {storedRecord(named("BLOCK 40000"))}}));
	std::string text;
	for (int i = 1; i <= Blocks; i++)
		text += "Name: block " + std::to_string(i) + "\nFrom: here\nTo: there\nEnd\n";
	writeFile(directory / "in.txt", text);

	const RunResult run = runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
	ASSERT_EQ(run.status, 0) << run.output;
	EXPECT_NE(run.output.find(std::to_string(Blocks) + " schedules imported."), std::string::npos)
		<< run.output;

	const RunResult exported = runVelotab({"-e", "TRIPS.pdb", "out.txt"}, directory);
	ASSERT_EQ(exported.status, 0) << exported.output;
	std::vector<std::string> expected = {"Kept"};
	for (int i = 1; i <= Blocks; i++)
		expected.push_back("block " + std::to_string(i));
	const std::vector<std::string> names = exportedNames(readFile(directory / "out.txt"));
	ASSERT_EQ(names.size(), expected.size());
	for (std::size_t i = 0; i < names.size(); i++)
		ASSERT_EQ(names[i], expected[i]) << "schedule " << i + 1;
}

} // namespace
