// velotab-check: the findings of texts with known faults, line for line; the
// summary with and without a database; the exit statuses; and that it
// leaves every file as it found it.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "check/check.h"
#include "tests/test_support.h"

using namespace testing_support;

namespace {

const std::filesystem::path SourceDirectory = VELOTAB_SOURCE_DIR;

std::string repeated(const std::string& text, std::size_t times)
{
	std::string result;
	for (std::size_t i = 0; i < times; i++)
		result += text;
	return result;
}

// A block of `count` departure lines and an End line.
std::string departures(std::size_t count)
{
	return repeated("6:15, 6:45, Mon\n", count) + "End\n";
}

struct CheckRun {
	int status = -1;
	std::string output;
};

// The checker run in-process on `text`, written to a file "in.txt" of a new
// directory, whose path `path` receives.
CheckRun checkText(const std::string& text, const char* databasePath = nullptr,
                   std::string* path = nullptr)
{
	const std::filesystem::path file = scratchDirectory() / "in.txt";
	writeFile(file, text);
	if (path != nullptr)
		*path = file.string();
	CheckRun run;
	const RunResult captured = runCaptured(
		[&] { return checkImport(file.string().c_str(), databasePath); });
	run.status = captured.status;
	run.output = captured.output;
	return run;
}

// The finding lines of an output, with "PATH:" taken off their starts; the
// summary (the last line) is left out.
std::vector<std::string> findings(const std::string& output, const std::string& path)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	while (start < output.size()) {
		const std::size_t end = output.find('\n', start);
		lines.push_back(output.substr(start, end - start));
		start = end == std::string::npos ? output.size() : end + 1;
	}
	if (!lines.empty())
		lines.pop_back();
	for (std::string& line : lines)
		if (line.rfind(path + ":", 0) == 0)
			line.erase(0, path.size() + 1);
	return lines;
}

// The number of schedules the summary (the last line) begins with; -1 when
// it does not begin with one.
long long summaryCount(const std::string& output)
{
	const std::size_t last = output.rfind('\n', output.size() < 2 ? 0 : output.size() - 2);
	const std::string summary = last == std::string::npos ? output : output.substr(last + 1);
	std::size_t digits = 0;
	while (digits < summary.size() && summary[digits] >= '0' && summary[digits] <= '9')
		digits++;
	if (digits == 0 || summary.compare(digits, 15, " schedules woul") != 0)
		return -1;
	return std::stoll(summary.substr(0, digits));
}

constexpr char Ignored[] = ": warning: line ignored: not a keyword, a departure or a comment";
constexpr char OverLimit[] = ": warning: departure ignored: a schedule holds at most 400 departures";
constexpr char LongLine[] = ": warning: line longer than 254 characters: read in pieces";
constexpr char TakenAsEnd[] = ": warning: line taken as End: it begins with the letters End";
constexpr char TimeCleared[] = ": warning: time out of range: hour or minute read as 0";
constexpr char DateCleared[] = ": warning: date out of range: month read as 0 or day as 1";
constexpr char NotImported[] = ": warning: schedule not imported: the text ends before its End line";

std::string cut(const char* field)
{
	return std::string(": warning: ") + field + " cut to its first 20 characters";
}

std::string repeats(int line)
{
	return ": warning: schedule repeats the one at line " + std::to_string(line) +
	       ": both are added";
}

std::string at(int line, const std::string& warning)
{
	return std::to_string(line) + warning;
}

struct TextCase {
	const char* what;
	std::string text;
	std::vector<std::string> expected;  // LINE: warning: MESSAGE, in order
	std::uint64_t schedules;
};

const std::string TwentyOne = "abcdefghijklmnopqrstu";
const std::string LongComment = "*" + std::string(299, 'x') + "\n";

const std::vector<TextCase>& textCases()
{
	static const std::vector<TextCase> cases = {
		// Lines the reader ignores.
		{"misspelt keyword", "Nmae: Morning\nEnd\n", {at(1, Ignored)}, 1},
		{"keyword after a tab", "Name: A\n\tFrom: Home\nEnd\n", {at(2, Ignored)}, 1},
		{"junk after the last End", "Name: A\nEnd\nthe end?\n", {at(3, Ignored)}, 1},
		{"blank, tab-only and comment lines", "* c\n\n \t \nName: A\n\t\nEnd\n*\n", {}, 1},
		// Departures past the limit.
		{"400 departures", departures(400), {}, 1},
		{"402 departures", "Name: A\n" + departures(402), {at(402, OverLimit), at(403, OverLimit)}, 1},
		// Values cut.
		{"long name", "Name: " + TwentyOne + "\nEnd\n", {at(1, cut("name"))}, 1},
		{"long from and to", "From:" + TwentyOne + "\nTo:   " + TwentyOne + "\nEnd\n",
		 {at(1, cut("from")), at(2, cut("to"))}, 1},
		{"long note", "Name: A\n6:15, 6:45, Mon,  " + TwentyOne + "\nEnd\n", {at(2, cut("note"))}, 1},
		{"twenty characters after blanks", "Name:    " + TwentyOne.substr(0, 20) +
		 "\n6:15, 6:45, Mon, " + TwentyOne.substr(1) + "\nEnd\n", {}, 1},
		// Long lines: the warning comes once; a piece that is a departure
		// line is no ignored line.
		{"two long comments", "Name: A\n" + LongComment + LongComment + "End\n",
		 {at(2, LongLine), at(2, Ignored), at(3, Ignored)}, 1},
		{"a piece read as a departure",
		 "Name: A\n*" + std::string(253, 'x') + "6:15, 6:45, Mon\nEnd\n", {at(2, LongLine)}, 1},
		{"a line of 254 characters", "Name: A\n*" + std::string(253, 'x') + "\nEnd\n", {}, 1},
		// End lines.
		{"Endpoint", "Name: A\nEndpoint\nName: B\nEND of it\n", {at(2, TakenAsEnd), at(4, TakenAsEnd)}, 2},
		{"plain End lines", "Name: A\n  end \t\nName: B\nEnd\r\nName: C\nEND", {}, 3},
		// Numbers the notation clears.
		{"hour past 23", "Name: A\n24:00, 06:45, Mon\nEnd\n", {at(2, TimeCleared)}, 1},
		{"minute past 59", "Name: A\nTimes: 6:00 - 9:75\nEnd\n", {at(2, TimeCleared)}, 1},
		{"month past 12", "Name: A\nDates: 13/5 - 3/20\nEnd\n", {at(2, DateCleared)}, 1},
		{"day 0", "Name: A\nDates: 1/15 - 3/0\nEnd\n", {at(2, DateCleared)}, 1},
		{"times and dates in range", "Name: A\nDates: 12/31 - 1/1\nTimes: 0:00 - 23:59\n"
		 "23:59, 0:00, Sun\n,,Mon\nEnd\n", {}, 1},
		// Repeated schedules: a block's line is its first keyword or
		// departure line, or its End line when it has none.
		{"same name, from and to in another case",
		 "Name: Morning\nFrom: Home\nTo: Work\nEnd\n\n* again\nname: MORNING\nFROM: home\nto: work\nEnd\n",
		 {at(7, repeats(1))}, 2},
		{"three of a kind", "Name: A\nEnd\n6:15, 6:45, Mon\nName: a\nEnd\nName: A\nEnd\n",
		 {at(3, repeats(1)), at(6, repeats(1))}, 3},
		{"blocks of an End line alone", "* first\n\nEnd\n* second\nEnd\n", {at(5, repeats(3))}, 2},
		{"names equal in their first 20 characters",
		 "Name: " + TwentyOne + "\nEnd\nName: " + TwentyOne.substr(0, 20) + "v\nEnd\n",
		 {at(1, cut("name")), at(3, cut("name")), at(3, repeats(1))}, 2},
		{"differing in to only", "Name: A\nTo: B\nEnd\nName: A\nTo: C\nEnd\n", {}, 2},
		// The last block without its End line.
		{"unfinished block", "Name: A\nEnd\n\n* next\nName: B\n6:15, 6:45, Mon\n",
		 {at(5, NotImported)}, 1},
		{"unfinished block with findings", "Name: A\nEnd\nName: B\nfoo\n",
		 {at(3, NotImported), at(4, Ignored)}, 1},
		{"repeat before a finding of its block", "Name: A\nEnd\nName: A\nfoo\nEnd\n",
		 {at(3, repeats(1)), at(4, Ignored)}, 2},
		{"no End line at all", "Name: A\n", {at(1, NotImported)}, 0},
		{"empty text", "", {}, 0},
		// The byte order mark some editors write is no text.
		{"byte order mark", "\xEF\xBB\xBFName: A\nEnd\nName: a\nEnd\n", {at(3, repeats(1))}, 2},
		{"byte order mark later on", "Name: A\n\xEF\xBB\xBFName: B\nEnd\n", {at(2, Ignored)}, 1},
	};
	return cases;
}

TEST(CheckFindings, EachRuleGivesItsWarningsAtTheirLines)
{
	for (const TextCase& c : textCases()) {
		SCOPED_TRACE(c.what);
		std::string path;
		const CheckRun run = checkText(c.text, nullptr, &path);
		EXPECT_EQ(findings(run.output, path), c.expected) << run.output;
		EXPECT_EQ(summaryCount(run.output), static_cast<long long>(c.schedules)) << run.output;
		EXPECT_EQ(run.status, c.expected.empty() ? CheckClean : CheckWarned);
	}
}

// The number the checker reports is the number the import reports, case by
// case: the import of each text into a new database.
TEST(CheckFindings, CountsTheSchedulesTheImportCounts)
{
	for (const TextCase& c : textCases()) {
		SCOPED_TRACE(c.what);
		const std::filesystem::path directory = scratchDirectory();
		writeFile(directory / "in.txt", c.text);
		const RunResult imported = runVelotab({"-i", "db.pdb", "in.txt"}, directory);
		const CheckRun checked = checkText(c.text);
		if (c.schedules == 0) {
			EXPECT_EQ(imported.status, 1) << imported.output;
		} else {
			EXPECT_EQ(imported.output,
			          bannerLine() + std::to_string(summaryCount(checked.output)) + " schedules imported.\n");
		}
		EXPECT_EQ(summaryCount(checked.output), static_cast<long long>(c.schedules));
	}
}

TEST(CheckFindings, TheExportsOwnTextIsClean)
{
	// The example database exported afresh; it is the example text.
	const std::filesystem::path directory = scratchDirectory();
	const RunResult exported = runVelotab(
		{"-e", (SourceDirectory / "examples" / "TripsDB.pdb").string(), "out.txt"}, directory);
	ASSERT_EQ(exported.output, bannerLine() + "5 schedules exported.\n");
	const std::string text = readFile(directory / "out.txt");
	EXPECT_EQ(text, readFile(SourceDirectory / "examples" / "trips.txt"));

	const CheckRun run = checkText(text);
	EXPECT_EQ(run.output, "5 schedules would be imported.\n");
	EXPECT_EQ(run.status, CheckClean);

	// The same text with carriage returns before its line feeds.
	std::string crlf;
	for (char c : text)
		crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
	EXPECT_EQ(checkText(crlf).output, "5 schedules would be imported.\n");
}

// ---------------------------------------------------------------------------
// The summary with a database

struct DatabaseFiles {
	std::filesystem::path directory;
	std::string text;
	std::string database;
};

// A text of two blocks, Morning (in another case) and Late, beside a
// database of Morning, Evening and a deleted record.
DatabaseFiles morningAndLate()
{
	DatabaseFiles files;
	files.directory = scratchDirectory();
	files.text = (files.directory / "in.txt").string();
	files.database = (files.directory / "db.pdb").string();
	writeFile(files.text, "name: MORNING\nfrom: home\nto: WORK\nEnd\nName: Late\nEnd\n");
	TestSchedule evening = morningSchedule();
	evening.name = "Evening";
	writeFile(files.database, databaseImage({{storedRecord(morningSchedule())},
	                                         {storedRecord(evening)},
	                                         {storedRecord(evening, 2), DeletedFlag}}));
	return files;
}

TEST(CheckSummary, CountsReplacedKeptAndPurgedRecords)
{
	const DatabaseFiles files = morningAndLate();
	const RunResult run =
		runCaptured([&] { return checkImport(files.text.c_str(), files.database.c_str()); });
	EXPECT_EQ(run.output, "2 schedules would be imported into " + files.database +
	                          ": 1 stored schedules replaced, 1 kept, 1 deleted records purged.\n");
	EXPECT_EQ(run.status, CheckClean);

	// The import does what the summary says: Evening kept, then the two
	// blocks.
	const RunResult imported = runVelotab({"-i", files.database, files.text});
	EXPECT_EQ(imported.output, bannerLine() + "2 schedules imported.\n");
	const std::string written = readFile(files.database);
	ASSERT_GE(written.size(), HeaderSize);
	EXPECT_EQ(readBigEndian16(reinterpret_cast<const std::uint8_t*>(written.data()) +
	                          HeaderRecordCountOffset),
	          3u);
}

TEST(CheckSummary, ADatabaseThatIsMissingWouldBeCreated)
{
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "in.txt", "Name: A\nEnd\n");
	const RunResult run = runVelotabCheck({"in.txt", "new.pdb"}, directory);
	EXPECT_EQ(run.output, "1 schedules would be imported into new.pdb, a new database.\n");
	EXPECT_EQ(run.status, 0);
	EXPECT_FALSE(std::filesystem::exists(directory / "new.pdb"));
}

TEST(CheckSummary, ATextWithoutASchedulePassesTheDatabaseBy)
{
	// The import stops at such a text before it opens the database, so not
	// even a damaged one is reported.
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "in.txt", "* nothing here\n");
	writeFile(directory / "db.pdb", "not a database");
	const RunResult run = runVelotabCheck({"in.txt", "db.pdb"}, directory);
	EXPECT_EQ(run.output, "0 schedules would be imported: the import refuses a text without a "
	                      "complete schedule and changes nothing.\n");
	EXPECT_EQ(run.status, 0);
	const RunResult imported = runVelotab({"-i", "db.pdb", "in.txt"}, directory);
	EXPECT_EQ(imported.output, bannerLine() + "Error: No schedules found in in.txt\n");
}

// Databases the import refuses: the checker prints the import's own message
// in place of the summary, after the text's findings, with status 2.
TEST(CheckSummary, ADatabaseTheImportRefusesGivesItsMessage)
{
	const Bytes good = databaseImage({{storedRecord(morningSchedule())}});
	Bytes otherCreator = good;
	otherCreator.replace(HeaderCreatorOffset, 4, "Xdor");
	Bytes infoPastTheEnd = good;
	put32(infoPastTheEnd, HeaderAppInfoOffset, 100000);
	Bytes damagedRecord = good;
	put16(damagedRecord, HeaderSize + IndexEntrySize + 76, 401);  // departure count
	const struct {
		const char* what;
		Bytes database;
		std::string message;
	} cases[] = {
		{"header too small", good.substr(0, HeaderSize - 1), "Error: db.pdb header is too small\n"},
		{"other creator", otherCreator, "Error: db.pdb not created by Ridora\n"},
		{"info block past the end", infoPastTheEnd, "Error: db.pdb header is damaged\n"},
		{"index cut short", good.substr(0, HeaderSize + 4), "Error: db.pdb record index is too small\n"},
		{"damaged record", damagedRecord, "Error: db.pdb record 1 is damaged\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		const std::filesystem::path directory = scratchDirectory();
		writeFile(directory / "in.txt", "Nmae: A\nEnd\n");
		writeFile(directory / "db.pdb", c.database);
		const RunResult run = runVelotabCheck({"in.txt", "db.pdb"}, directory);
		EXPECT_EQ(run.output, "in.txt:1" + std::string(Ignored) + "\n" + c.message);
		EXPECT_EQ(run.status, 2);
		const RunResult imported = runVelotab({"-i", "db.pdb", "in.txt"}, directory);
		EXPECT_EQ(imported.output, bannerLine() + c.message);
	}
}

TEST(CheckSummary, MoreSchedulesThanADatabaseHoldsAreRefusedAsTheImportRefusesThem)
{
	const std::filesystem::path directory = scratchDirectory();
	std::string text;
	for (std::size_t i = 0; i <= MaxRecords; i++)
		text += "Name: " + std::to_string(i) + "\nEnd\n";
	writeFile(directory / "in.txt", text);
	const std::string message = "Error: db.pdb would hold more than 65535 schedules\n";

	// A new database, and one whose stored schedule would be kept.
	for (const bool existing : {false, true}) {
		SCOPED_TRACE(existing ? "existing database" : "new database");
		if (existing)
			writeFile(directory / "db.pdb", databaseImage({{storedRecord(morningSchedule())}}));
		const RunResult run = runVelotabCheck({"in.txt", "db.pdb"}, directory);
		EXPECT_EQ(run.output, message);
		EXPECT_EQ(run.status, 2);
		const RunResult imported = runVelotab({"-i", "db.pdb", "in.txt"}, directory);
		EXPECT_EQ(imported.output, bannerLine() + message);
	}
	// One block fewer fits a new database.
	text.erase(text.rfind("Name: "));
	writeFile(directory / "in.txt", text);
	std::filesystem::remove(directory / "db.pdb");
	EXPECT_EQ(runVelotabCheck({"in.txt", "db.pdb"}, directory).output,
	          "65535 schedules would be imported into db.pdb, a new database.\n");
}

TEST(CheckSummary, SideNamesThatAreTheInputsAreRefusedAsTheImportRefusesThem)
{
	// The text is the import's backup name of the database.
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "db.bak", "Name: A\nEnd\n");
	writeFile(directory / "db.pdb", databaseImage({}));
	const RunResult run = runVelotabCheck({"db.bak", "db.pdb"}, directory);
	EXPECT_EQ(run.output, "Error: db.bak and db.bak are the same file\n");
	EXPECT_EQ(run.status, 2);
	const RunResult imported = runVelotab({"-i", "db.pdb", "db.bak"}, directory);
	EXPECT_EQ(imported.output, bannerLine() + run.output);
}

// ---------------------------------------------------------------------------
// The program

TEST(CheckProgram, StatusesOfCleanWarnedAndUnreadableTexts)
{
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "clean.txt", "Name: A\nEnd\n");
	writeFile(directory / "warned.txt", "Name: A\nEndpoint\n");
	std::filesystem::create_directory(directory / "folder");

	const RunResult clean = runVelotabCheck({"clean.txt"}, directory);
	EXPECT_EQ(clean.output, "1 schedules would be imported.\n");
	EXPECT_EQ(clean.status, 0);

	const RunResult warned = runVelotabCheck({"warned.txt"}, directory);
	EXPECT_EQ(warned.output, "warned.txt:2" + std::string(TakenAsEnd) +
	                             "\n1 schedules would be imported.\n");
	EXPECT_EQ(warned.status, 1);

	for (const char* path : {"missing.txt", "folder"}) {
		SCOPED_TRACE(path);
		const RunResult unreadable = runVelotabCheck({path, "db.pdb"}, directory);
		EXPECT_EQ(unreadable.output, std::string("Error: Unable to open ") + path + "\n");
		EXPECT_EQ(unreadable.status, 2);
	}

	// Texts that the import refuses before it reads them, each with its
	// message: a pipe, which cannot be read twice (the check does not wait
	// for a writer either), and a database given in the text's place.
#ifndef _WIN32
	ASSERT_EQ(::mkfifo((directory / "pipe").c_str(), 0600), 0);
#endif
	writeFile(directory / "db.pdb", databaseImage({}));
	const struct {
		const char* text;
		std::string message;
	} refused[] = {
#ifndef _WIN32
		{"pipe", "Error: pipe is not a regular file\n"},
#endif
		{"db.pdb", "Error: db.pdb is a schedule database, not a text file\n"},
	};
	for (const auto& c : refused) {
		SCOPED_TRACE(c.text);
		const RunResult run = runVelotabCheck({c.text, "other.pdb"}, directory);
		EXPECT_EQ(run.output, c.message);
		EXPECT_EQ(run.status, 2);
		EXPECT_EQ(runVelotab({"-i", "other.pdb", c.text}, directory).output, bannerLine() + c.message);
	}

	// Databases that exist but cannot be opened: a directory, and a name
	// under a file.
	for (const char* database : {"folder", "clean.txt/db.pdb"}) {
		SCOPED_TRACE(database);
		const RunResult run = runVelotabCheck({"clean.txt", database}, directory);
		const std::string message = std::string("Error: Unable to open ") + database + "\n";
		EXPECT_EQ(run.output, message);
		EXPECT_EQ(run.status, 2);
		EXPECT_EQ(runVelotab({"-i", database, "clean.txt"}, directory).output, bannerLine() + message);
	}
}

TEST(CheckProgram, AWrongCommandLinePrintsTheUsage)
{
	for (const std::vector<std::string>& arguments :
	     {std::vector<std::string>{}, std::vector<std::string>{"a", "b", "c"}}) {
		const RunResult run = runVelotabCheck(arguments);
		EXPECT_EQ(run.status, 2);
		EXPECT_EQ(run.output.rfind("Usage: velotab-check TEXT [DATABASE]\n", 0), 0u) << run.output;
	}
}

TEST(CheckProgram, AnOutputThatCannotBeWrittenEndsWithStatus2)
{
#ifdef _WIN32
	GTEST_SKIP() << "needs /dev/full as standard output, which Windows has no counterpart of";
#else
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "in.txt", "Name: A\nEnd\n");
	const RunResult run =
		runProgram(VELOTAB_CHECK_EXECUTABLE, {"velotab-check", "in.txt"}, directory, [] {
			const int full = ::open("/dev/full", O_WRONLY);
			return full >= 0 && ::dup2(full, STDOUT_FILENO) == STDOUT_FILENO;
		});
	EXPECT_EQ(run.status, 2);
#endif
}

// The checker reads and nothing else: no file appears, none changes, and
// nothing goes to standard error.
TEST(CheckProgram, WritesNothingButItsStandardOutput)
{
#ifdef _WIN32
	GTEST_SKIP() << "needs the child's standard error redirected before its exec (POSIX dup2)";
#else
	const DatabaseFiles files = morningAndLate();
	writeFile(files.text, "Name: A\nEndpoint\nName: B\n");
	const std::string text = readFile(files.text);
	const std::string database = readFile(files.database);
	const std::filesystem::path errors = scratchDirectory() / "stderr";

	const RunResult run = runProgram(
		VELOTAB_CHECK_EXECUTABLE, {"velotab-check", "in.txt", "db.pdb"}, files.directory, [&] {
			const int descriptor = ::open(errors.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			return descriptor >= 0 && ::dup2(descriptor, STDERR_FILENO) == STDERR_FILENO;
		});
	EXPECT_EQ(run.status, 1) << run.output;
	EXPECT_EQ(readFile(errors), "");
	EXPECT_EQ(readFile(files.text), text);
	EXPECT_EQ(readFile(files.database), database);
	std::vector<std::string> names;
	for (const auto& entry : std::filesystem::directory_iterator(files.directory))
		names.push_back(entry.path().filename().string());
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"db.pdb", "in.txt"}));
#endif
}

} // namespace
