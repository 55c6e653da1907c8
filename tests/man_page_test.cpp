// The manual page: it formats without a single warning, its synopsis is the
// tool's own usage, and its diagnostics list every error the tool can print.
// The formatter is a real dependency of the suite: without `man` these tests
// fail, they do not skip.

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/test_support.h"

using namespace testing_support;

namespace {

const std::filesystem::path SourceDirectory = VELOTAB_SOURCE_DIR;
const std::filesystem::path ManPage = SourceDirectory / "docs" / "velotab.1";

struct ShellResult {
	int status = -1;     // exit status, or -1 when the shell did not exit
	std::string output;  // what the command wrote to standard output
};

// The path in single quotes, safe for sh whatever it holds.
std::string quoted(const std::string& text)
{
	std::string result = "'";
	for (char c : text)
		result += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return result + "'";
}

ShellResult runShell(const std::string& command)
{
	ShellResult result;
	FILE* pipe = popen(command.c_str(), "r");
	if (pipe == nullptr) {
		ADD_FAILURE() << "popen failed for: " << command;
		return result;
	}
	char buffer[4096];
	std::size_t got;
	while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
		result.output.append(buffer, got);
	const int status = pclose(pipe);
	if (status != -1 && WIFEXITED(status))
		result.status = WEXITSTATUS(status);
	return result;
}

// The page as a reader sees it on an 80-column terminal, in plain ASCII.
std::string renderedPage()
{
	const ShellResult run = runShell("LC_ALL=C MANWIDTH=80 man -l " + quoted(ManPage.string()) +
	                                 " 2>&1");
	EXPECT_EQ(run.status, 0) << run.output;
	return run.output;
}

std::vector<std::string> linesOf(const std::string& text)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	while (start < text.size()) {
		std::size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

// The words of a line joined by single blanks.
std::string squeezed(const std::string& line)
{
	std::string result;
	for (char c : line) {
		if (c == ' ' || c == '\t') {
			if (!result.empty() && result.back() != ' ')
				result += ' ';
		} else {
			result += c;
		}
	}
	if (!result.empty() && result.back() == ' ')
		result.pop_back();
	return result;
}

// The lines of one section of the rendered page, without its heading.
// Headings stand in the first column; everything inside a section is indented.
std::vector<std::string> section(const std::string& page, const std::string& heading)
{
	std::vector<std::string> lines;
	bool inside = false;
	for (const std::string& line : linesOf(page)) {
		if (!line.empty() && line[0] != ' ') {
			inside = line == heading;
			continue;
		}
		const std::string words = squeezed(line);
		if (inside && !words.empty())
			lines.push_back(words);
	}
	return lines;
}

TEST(ManPage, FormatsWithoutWarnings)
{
	// Standard output is thrown away; what is left is the formatter's
	// complaints.  The width is pinned to the one man uses off a terminal.
	const ShellResult run = runShell("MANWIDTH=80 man --warnings -l " + quoted(ManPage.string()) +
	                                 " 2>&1 >/dev/null");
	EXPECT_EQ(run.status, 0) << "man failed (is man-db installed?): " << run.output;
	EXPECT_EQ(run.output, "");
}

TEST(ManPage, SynopsisIsTheToolsUsage)
{
	const RunResult usage = runVelotab({});
	ASSERT_EQ(usage.status, 1);

	// The usage lines read "Import - Velotab -i TripsDB.pdb import.txt".
	// The text spells the program's name as a title; the command a user
	// types is the installed, lower-case one.
	std::vector<std::string> expected;
	const std::regex usageLine("^(Import|Export) - Velotab (.*)$");
	for (const std::string& line : linesOf(usage.output)) {
		std::smatch match;
		if (std::regex_match(line, match, usageLine))
			expected.push_back("velotab " + match[2].str());
	}
	ASSERT_EQ(expected.size(), 2u) << usage.output;

	EXPECT_EQ(section(renderedPage(), "SYNOPSIS"), expected);
}

// Every "Error: ..." format in the tool's sources, with its conversions
// (%s, %d, %zu and the like) turned into a pattern for one word.
std::vector<std::string> errorFormats()
{
	std::vector<std::string> formats;
	const std::regex literal("\"(Error: [^\"]*)\\\\n\"");
	const std::regex conversion("%[a-z]+");
	for (const char* directory : {"cli", "database", "export", "import"}) {
		for (const auto& entry : std::filesystem::directory_iterator(SourceDirectory / directory)) {
			if (entry.path().extension() != ".cpp")
				continue;
			const std::string source = readFile(entry.path());
			for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) {
				std::string pattern;
				for (char c : (*it)[1].str()) {
					if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos)
						pattern += '\\';
					pattern += c;
				}
				formats.push_back(std::regex_replace(pattern, conversion, "\\S+"));
			}
		}
	}
	return formats;
}

TEST(ManPage, DiagnosticsNameEveryErrorTheToolPrints)
{
	const std::vector<std::string> formats = errorFormats();
	// The container's four open errors are always there; finding fewer means
	// the scan itself is broken.
	ASSERT_GE(formats.size(), 4u);

	const std::vector<std::string> diagnostics = section(renderedPage(), "DIAGNOSTICS");
	for (const std::string& format : formats) {
		SCOPED_TRACE(format);
		const std::regex entry(format);
		bool listed = false;
		for (const std::string& line : diagnostics)
			listed = listed || std::regex_match(line, entry);
		EXPECT_TRUE(listed) << "not listed in the manual's DIAGNOSTICS";
	}
}

} // namespace
