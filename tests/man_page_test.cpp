// The manual pages: they format without a single warning, the tool's
// synopsis is its own usage, and the diagnostics list every error the tool
// can print; velotab-check's page lists every warning and error it prints.
// The formatter is a real dependency of the suite: without `man` these tests
// fail, they do not skip.

#include <cstdio>
#include <filesystem>
#include <initializer_list>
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
const std::filesystem::path CheckManPage = SourceDirectory / "docs" / "velotab-check.1";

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
std::string renderedPage(const std::filesystem::path& page = ManPage)
{
	const ShellResult run = runShell("LC_ALL=C MANWIDTH=80 man -l " + quoted(page.string()) +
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
	for (const std::filesystem::path& page : {ManPage, CheckManPage}) {
		SCOPED_TRACE(page);
		const ShellResult run = runShell("MANWIDTH=80 man --warnings -l " + quoted(page.string()) +
		                                 " 2>&1 >/dev/null");
		EXPECT_EQ(run.status, 0) << "man failed (is man-db installed?): " << run.output;
		EXPECT_EQ(run.output, "");
	}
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

// Every string literal that `literal` finds (its first group) in the
// sources of the directories, with its conversions (%s, %d, %zu and the
// like) turned into a pattern for one word.
std::vector<std::string> sourceFormats(const std::regex& literal,
                                       std::initializer_list<const char*> directories)
{
	std::vector<std::string> formats;
	const std::regex conversion("%[a-z]+");
	for (const char* directory : directories) {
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

// Every "Error: ..." format in those sources.
std::vector<std::string> errorFormats(std::initializer_list<const char*> directories)
{
	return sourceFormats(std::regex("\"(Error: [^\"]*)\\\\n\""), directories);
}

// Each format is a line of its own in the section.
void expectListed(const std::vector<std::string>& formats, const std::vector<std::string>& lines)
{
	for (const std::string& format : formats) {
		SCOPED_TRACE(format);
		const std::regex entry(format);
		bool listed = false;
		for (const std::string& line : lines)
			listed = listed || std::regex_match(line, entry);
		EXPECT_TRUE(listed) << "not listed in the manual page";
	}
}

TEST(ManPage, DiagnosticsNameEveryErrorTheToolPrints)
{
	const std::vector<std::string> formats = errorFormats({"cli", "database", "export", "import"});
	// The container's four open errors are always there; finding fewer means
	// the scan itself is broken.
	ASSERT_GE(formats.size(), 4u);
	expectListed(formats, section(renderedPage(), "DIAGNOSTICS"));
}

TEST(ManPage, CheckPageListsEveryWarningAndError)
{
	// The warnings are the literals the checker's message function returns
	// and its own two message constants.
	const std::vector<std::string> warnings =
		sourceFormats(std::regex("(?:return|Message\\[\\] =) \"([^\"]+)\";"), {"check"});
	EXPECT_EQ(warnings.size(), 12u);
	expectListed(warnings, section(renderedPage(CheckManPage), "WARNINGS"));

	// Its errors: its own and the database layer's, which it opens the
	// database with.
	const std::vector<std::string> errors = errorFormats({"check", "database"});
	ASSERT_GE(errors.size(), 8u);
	expectListed(errors, section(renderedPage(CheckManPage), "DIAGNOSTICS"));
}

} // namespace
