#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

using namespace testing_support;

namespace {

const std::string Usage =
	"\nA utility to import and export Ridora schedules.\n"
	"\n"
	"Import - Velotab -i TripsDB.pdb import.txt\n"
	"Export - Velotab -e TripsDB.pdb export.txt\n"
	"\n"
	"For information and updates see https://velotab.example.org/\n";

TEST(CommandLine, BannerComesFirstAndBeginsWithTheVersion)
{
	EXPECT_EQ(bannerLine().rfind("Velotab v1.32", 0), 0u);
	EXPECT_EQ(bannerLine().back(), '\n');
	EXPECT_EQ(bannerLine().find('\n'), bannerLine().size() - 1);
}

TEST(CommandLine, WrongArgumentsShowTheUsage)
{
	const std::vector<std::vector<std::string>> cases = {
		{},
		{"-e"},
		{"-e", "a.pdb"},
		{"-e", "a.pdb", "a.txt", "extra"},
		{"e", "a.pdb", "a.txt"},
		{"i", "a.pdb", "a.txt"},
		{"", "a.pdb", "a.txt"},
	};
	const auto directory = scratchDirectory();
	for (const auto& arguments : cases) {
		SCOPED_TRACE(testing::PrintToString(arguments));
		const RunResult run = runVelotab(arguments, directory);
		EXPECT_EQ(run.output, bannerLine() + Usage);
		EXPECT_EQ(run.status, 1);
	}
	// No file was touched or made.
	EXPECT_TRUE(std::filesystem::is_empty(directory));
}

TEST(CommandLine, UnknownSwitchPrintsOnlyTheBannerAndFails)
{
	const auto directory = scratchDirectory();
	for (const char* option : {"-", "-x", "-a", "--import", "-?"}) {
		SCOPED_TRACE(option);
		const RunResult run = runVelotab({option, "a.pdb", "a.txt"}, directory);
		EXPECT_EQ(run.output, bannerLine());
		EXPECT_EQ(run.status, 1);
	}
	EXPECT_TRUE(std::filesystem::is_empty(directory));
}

// Only the second character chooses; the operation's own first message
// shows which one ran, and the paths reach it exactly as typed.
TEST(CommandLine, SecondCharacterChoosesTheOperation)
{
	struct Case {
		const char* option;
		std::string message;
	};
	const Case cases[] = {
		{"-e", "Error: Unable to open ./missing.pdb\n"},
		{"-E", "Error: Unable to open ./missing.pdb\n"},
		{"-Export", "Error: Unable to open ./missing.pdb\n"},
		{"-i", "Error: Unable to open missing//text.txt\n"},
		{"-I", "Error: Unable to open missing//text.txt\n"},
		{"-import", "Error: Unable to open missing//text.txt\n"},
		{"-Ix", "Error: Unable to open missing//text.txt\n"},
	};
	const auto directory = scratchDirectory();
	for (const Case& c : cases) {
		SCOPED_TRACE(c.option);
		const RunResult run = runVelotab({c.option, "./missing.pdb", "missing//text.txt"}, directory);
		EXPECT_EQ(run.output, bannerLine() + c.message);
		EXPECT_EQ(run.status, 1);
	}
}

} // namespace
