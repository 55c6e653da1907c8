/*
 * Ties the committed example files to the code: the database must equal what the generator builds
 * in memory, and exporting it through the program must give the committed text and a count of
 * five.
 */
#include "examples/example_database.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/test_support.h"

using namespace testing_support;

namespace {

const std::filesystem::path Examples = std::filesystem::path(VELOTAB_SOURCE_DIR) / "examples";

TEST(Example, DatabaseIsWhatTheGeneratorMakes)
{
	const std::string committed = readFile(Examples / "TripsDB.pdb");
	ASSERT_FALSE(committed.empty());
	// Compared as a bool, so a mismatch prints this message and not two binary images.
	EXPECT_TRUE(exampleDatabaseImage() == committed)
		<< "examples/TripsDB.pdb differs from what velotab_make_example writes";
}

TEST(Example, ExportsToTheCommittedText)
{
	const auto directory = scratchDirectory();
	const RunResult run =
		runVelotab({"-e", (Examples / "TripsDB.pdb").string(), (directory / "trips.txt").string()});
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.output, bannerLine() + "5 schedules exported.\n");
	EXPECT_EQ(readFile(directory / "trips.txt"), readFile(Examples / "trips.txt"));
}

} // namespace
