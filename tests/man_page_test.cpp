// The manual pages.  The tool's page formats without a single warning, its
// tables keep their rows together at every width, its synopsis is the
// tool's own usage, its tables of notation are what the reader does, and its
// diagnostics list every error the tool can print.  velotab-check's page
// formats without a warning too and lists every warning and error it
// prints.  The formatter is a real dependency of the suite: without `man`
// these tests fail, they do not skip.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include "reading/notation.h"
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

#ifndef _WIN32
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
#else
// Windows has no man: the build rendered each page as the zip holds it,
// the same way (cmake/render-manual-page.cmake), on the build machine.
std::string renderedPage(const std::filesystem::path& page = ManPage)
{
	const auto text = std::filesystem::path(VELOTAB_BINARY_DIR) / page.filename().replace_extension(".txt");
	EXPECT_TRUE(std::filesystem::exists(text)) << text;
	return readFile(text);
}
#endif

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
#ifdef _WIN32
	GTEST_SKIP() << "runs man, which the build machine has and Windows has not";
#else
	// Standard output is thrown away; what is left is the formatter's
	// complaints.  The width is pinned to the one man uses off a terminal.
	for (const std::filesystem::path& page : {ManPage, CheckManPage}) {
		SCOPED_TRACE(page);
		const ShellResult run = runShell("MANWIDTH=80 man --warnings -l " + quoted(page.string()) +
		                                 " 2>&1 >/dev/null");
		EXPECT_EQ(run.status, 0) << "man failed (is man-db installed?): " << run.output;
		EXPECT_EQ(run.output, "");
	}
#endif
}

// A table of the page's source, with the heading of the section or
// subsection it stands in, and its rows as cells in plain text.
struct Table {
	std::string heading;
	std::vector<std::vector<std::string>> rows;
};

// A cell without the escapes the page's tables use.
std::string plainCell(std::string cell)
{
	for (std::size_t at; (at = cell.find("\\&")) != std::string::npos;)
		cell.erase(at, 2);
	for (std::size_t at; (at = cell.find("\\-")) != std::string::npos;)
		cell.erase(at, 1);
	return cell;
}

std::vector<Table> tablesOfPage()
{
	std::vector<Table> tables;
	std::string heading;
	bool inTable = false;
	bool formatDone = false;
	for (const std::string& line : linesOf(readFile(ManPage))) {
		if (line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0) {
			heading = line.substr(4);
		} else if (line == ".TS") {
			tables.push_back({heading, {}});
			inTable = true;
			formatDone = false;
		} else if (line == ".TE") {
			inTable = false;
		} else if (inTable && !formatDone) {
			// The format lines end with a period.
			formatDone = !line.empty() && line.back() == '.';
		} else if (inTable) {
			std::vector<std::string> cells;
			std::istringstream in(line);
			for (std::string cell; std::getline(in, cell, '\t');)
				cells.push_back(plainCell(cell));
			tables.back().rows.push_back(cells);
		}
	}
	return tables;
}

// The words of the row's cells joined by single blanks, as the rendered
// row reads once squeezed.
std::string rowText(const std::vector<std::string>& cells)
{
	std::string text;
	for (const std::string& cell : cells)
		text += (text.empty() ? "" : " ") + squeezed(cell);
	return text;
}

// Whether the rendered page shows the table's rows on consecutive lines.
[[maybe_unused]] bool rowsTogether(const std::vector<std::string>& rendered, const Table& table)
{
	for (std::size_t first = 0; first + table.rows.size() <= rendered.size(); first++) {
		bool together = true;
		for (std::size_t row = 0; row < table.rows.size() && together; row++)
			together = squeezed(rendered[first + row]) == rowText(table.rows[row]);
		if (together)
			return true;
	}
	return false;
}

// At some widths the formatter used to put empty rows into a table that
// reached the end of the page formatted so far; every width a terminal
// commonly has is tried.
TEST(ManPage, TablesKeepTheirRowsTogetherAtEveryWidth)
{
#ifdef _WIN32
	GTEST_SKIP() << "runs man, which the build machine has and Windows has not";
#else
	const std::vector<Table> tables = tablesOfPage();
	ASSERT_GE(tables.size(), 3u);
	const std::filesystem::path warnings = scratchDirectory() / "warnings";
	for (int width = 60; width <= 200; width++) {
		SCOPED_TRACE("MANWIDTH=" + std::to_string(width));
		const ShellResult run = runShell("LC_ALL=C MANWIDTH=" + std::to_string(width) +
		                                 " man --warnings -l " + quoted(ManPage.string()) + " 2>" +
		                                 quoted(warnings.string()));
		ASSERT_EQ(run.status, 0);
		EXPECT_EQ(readFile(warnings), "");
		const std::vector<std::string> rendered = linesOf(run.output);
		for (const Table& table : tables)
			EXPECT_TRUE(rowsTogether(rendered, table))
				<< "the table in " << table.heading << " starting " << rowText(table.rows.at(0));
	}
#endif
}

// The table of the given heading; fails the test when there is none.
Table tableUnder(const std::string& heading)
{
	for (const Table& table : tablesOfPage())
		if (table.heading == heading)
			return table;
	ADD_FAILURE() << "no table under " << heading;
	return {};
}

std::vector<std::string> splitAtCommas(const std::string& cell)
{
	std::vector<std::string> parts;
	std::size_t start = 0;
	for (std::size_t comma; (comma = cell.find(", ", start)) != std::string::npos; start = comma + 2)
		parts.push_back(cell.substr(start, comma - start));
	parts.push_back(cell.substr(start));
	return parts;
}

// Each text of the page's table of times reads as the time beside it.
TEST(ManPage, TableOfTimesIsWhatTheReaderReads)
{
	const Table table = tableUnder("Times");
	ASSERT_GE(table.rows.size(), 5u);
	for (const auto& row : table.rows) {
		ASSERT_EQ(row.size(), 2u);
		for (std::string text : splitAtCommas(row[0])) {
			std::uint8_t time[2] = {0xEE, 0xEE};
			parseTimeField(text.data(), time);
			char shown[16];
			std::snprintf(shown, sizeof shown, "%02d:%02d", time[0], time[1]);
			EXPECT_EQ(shown, row[1]) << "the time " << row[0];
		}
	}
}

// Each text of the page's table of dates reads as the date beside it,
// written as a month's name and a day or as "month M, day D".
TEST(ManPage, TableOfDatesIsWhatTheReaderReads)
{
	static const char* const months[] = {"January", "February", "March",     "April",
	                                     "May",     "June",     "July",      "August",
	                                     "September", "October", "November", "December"};
	const Table table = tableUnder("Dates");
	ASSERT_GE(table.rows.size(), 3u);
	for (const auto& row : table.rows) {
		ASSERT_EQ(row.size(), 2u);
		for (std::string text : splitAtCommas(row[0])) {
			std::uint8_t date[2] = {0xEE, 0xEE};
			parseDate(text.data(), date);
			const std::string shown = date[0] >= 1 && date[0] <= 12
				? std::string(months[date[0] - 1]) + " " + std::to_string(date[1])
				: "month " + std::to_string(date[0]) + ", day " + std::to_string(date[1]);
			EXPECT_EQ(shown, row[1]) << "the date " << row[0];
		}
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

// Each format is a line of its own in the section, or, where it is longer
// than the page is wide, a line and the one or two after it (a word
// hyphenated at the end of a line joined again).
void expectListed(const std::vector<std::string>& formats, const std::vector<std::string>& lines)
{
	for (const std::string& format : formats) {
		SCOPED_TRACE(format);
		const std::regex entry(format);
		bool listed = false;
		for (std::size_t first = 0; first < lines.size() && !listed; first++) {
			std::string joined = lines[first];
			listed = std::regex_match(joined, entry);
			for (std::size_t next = first + 1; next < lines.size() && next <= first + 2 && !listed; next++) {
				const bool hyphenated = joined.ends_with("-");
				joined = hyphenated ? joined.substr(0, joined.size() - 1) + lines[next] : joined + " " + lines[next];
				listed = std::regex_match(joined, entry);
			}
		}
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
	// The warnings and notes are the literals the checker's message
	// functions return and its message constants; each is listed among the
	// warnings or the notes.
	const std::vector<std::string> messages =
		sourceFormats(std::regex("(?:return|Message\\[\\] =) \"([^\"]+)\";"), {"check"});
	EXPECT_EQ(messages.size(), 68u);
	const std::string page = renderedPage(CheckManPage);
	std::vector<std::string> listed = section(page, "WARNINGS");
	const std::vector<std::string> notes = section(page, "NOTES");
	listed.insert(listed.end(), notes.begin(), notes.end());
	expectListed(messages, listed);

	// Its errors: its own and the database layer's, which it opens the
	// database with.
	// velotab's memory message is not among them: the checker prints its
	// own instead (which the scan of "Error: " lines does not see).
	std::vector<std::string> errors = errorFormats({"check", "database"});
	ASSERT_GE(errors.size(), 8u);
	std::erase(errors, "Error: Insufficient memory for record index");
	errors.push_back("velotab-check: out of memory");
	expectListed(errors, section(renderedPage(CheckManPage), "DIAGNOSTICS"));
}

// The arguments of a font macro line such as .BI "text " word " more" ,
// each quoted argument without its quotes.
std::vector<std::string> macroArguments(const std::string& line)
{
	std::vector<std::string> arguments;
	std::size_t at = line.find(' ');
	while (at != std::string::npos && at < line.size()) {
		while (at < line.size() && line[at] == ' ')
			at++;
		if (at >= line.size())
			break;
		std::size_t end;
		if (line[at] == '"') {
			end = line.find('"', at + 1);
			arguments.push_back(line.substr(at + 1, end - at - 1));
			at = end == std::string::npos ? end : end + 1;
		} else {
			end = line.find(' ', at);
			arguments.push_back(line.substr(at, end == std::string::npos ? end : end - at));
			at = end;
		}
	}
	return arguments;
}

// Every slip that velotab(1) lists ends with what velotab-check says of
// it: each finding named there is one of the checker's messages, with the
// page's words for the values it fills in.
TEST(ManPage, EverySlipIsOneTheCheckerReports)
{
	const std::vector<std::string> messages =
		sourceFormats(std::regex("(?:return|Message\\[\\] =) \"([^\"]+)\";"), {"check"});
	ASSERT_GE(messages.size(), 12u);
	bool inSlips = false;
	bool inFindings = false;
	int slips = 0;
	int slipsTold = 0;
	bool told = false;
	for (const std::string& line : linesOf(readFile(ManPage))) {
		if (line.rfind(".SH ", 0) == 0) {
			inSlips = line == ".SH SLIPS THAT COST A SCHEDULE";
			continue;
		}
		if (!inSlips)
			continue;
		if (line == ".TP") {
			slips++;
			slipsTold += told ? 1 : 0;
			told = inFindings = false;
		} else if (line.rfind("velotab\\-check", 0) == 0) {
			inFindings = true;
		} else if (inFindings && (line.rfind(".B ", 0) == 0 || line.rfind(".BI ", 0) == 0 ||
		                          line.rfind(".IB ", 0) == 0 || line.rfind(".BR ", 0) == 0)) {
			std::vector<std::string> arguments = macroArguments(line);
			if (arguments.size() > 1 && (arguments.back() == "," || arguments.back() == ";" ||
			                             arguments.back() == "."))
				arguments.pop_back();
			std::string finding;
			for (const std::string& argument : arguments)
				finding += argument;
			for (std::size_t dash; (dash = finding.find("\\-")) != std::string::npos;)
				finding.erase(dash, 1);
			if (finding.rfind("note: ", 0) == 0)
				finding.erase(0, 6);
			if (finding == "-v")
				continue;
			SCOPED_TRACE(finding);
			bool known = false;
			for (const std::string& message : messages)
				known = known || std::regex_match(finding, std::regex(message));
			EXPECT_TRUE(known) << "no message of velotab-check";
			told = true;
		}
	}
	slipsTold += told ? 1 : 0;
	EXPECT_GE(slips, 10);
	EXPECT_EQ(slipsTold, slips) << "a slip without the finding velotab-check gives";
}

} // namespace
