// The README against the tool: its usage section is what the tool prints,
// and its quick start has the shape that CI reads its test command from.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

using namespace testing_support;

namespace {

const std::filesystem::path Readme = std::filesystem::path(VELOTAB_SOURCE_DIR) / "README.md";

TEST(Readme, ShowsTheToolsOwnUsageText)
{
	const RunResult run = runVelotab({});
	ASSERT_EQ(run.status, 1);
	ASSERT_EQ(run.output.rfind(bannerLine(), 0), 0u);

	// Banner and usage text, byte for byte, as a fenced block of its own.
	const std::string readme = readFile(Readme);
	EXPECT_NE(readme.find("```\n" + run.output + "```\n"), std::string::npos)
		<< "README.md does not show this output:\n" << run.output;
}

TEST(Readme, QuickStartHoldsTwoOneLineCommands)
{
	const std::string readme = readFile(Readme);
	const std::size_t start = readme.find("\n## Quick start\n");
	ASSERT_NE(start, std::string::npos);
	const std::size_t end = readme.find("\n## ", start + 1);
	const std::string section = readme.substr(start, end - start);

	// Each fenced block, as the lines between its two fences.
	std::vector<std::vector<std::string>> blocks;
	bool fenced = false;
	std::size_t at = 0;
	while (at < section.size()) {
		std::size_t next = section.find('\n', at);
		if (next == std::string::npos)
			next = section.size();
		const std::string line = section.substr(at, next - at);
		if (line.rfind("```", 0) == 0) {
			fenced = !fenced;
			if (fenced)
				blocks.emplace_back();
		} else if (fenced) {
			blocks.back().push_back(line);
		}
		at = next + 1;
	}
	EXPECT_FALSE(fenced) << "a fence is not closed";
	ASSERT_EQ(blocks.size(), 2u);
	for (const auto& block : blocks)
		ASSERT_EQ(block.size(), 1u) << testing::PrintToString(block);
	// The first runs the tool on the example, the second the suite.
	EXPECT_NE(blocks[0][0].find("./build/velotab -e examples/TripsDB.pdb"), std::string::npos);
	EXPECT_NE(blocks[1][0].find("ctest --test-dir build"), std::string::npos);
	EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(VELOTAB_SOURCE_DIR) /
	                                    "examples" / "TripsDB.pdb"));
}

} // namespace
