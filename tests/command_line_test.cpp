#include <filesystem>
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

// The banner is on its way before the operation starts: a text written to
// the pipe that also takes the messages (/dev/stdout) follows it, and the
// count follows the text.
TEST(CommandLine, BannerComesFirstThroughAPipe)
{
#ifdef _WIN32
	GTEST_SKIP() << "writes the text to /dev/stdout, which Windows has no name for";
#endif
	const std::filesystem::path examples = std::filesystem::path(VELOTAB_SOURCE_DIR) / "examples";
	const RunResult run = runVelotab({"-e", (examples / "TripsDB.pdb").string(), "/dev/stdout"});
	EXPECT_EQ(run.status, 0);
	const std::string banner = run.output.substr(0, run.output.find('\n') + 1);
	EXPECT_EQ(banner.rfind("Velotab v1.32", 0), 0u) << run.output;
	EXPECT_EQ(run.output, bannerLine() + readFile(examples / "trips.txt") + "5 schedules exported.\n");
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
