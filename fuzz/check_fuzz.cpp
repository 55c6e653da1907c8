// The bytes as a schedule text, checked by velotab-check's checkImport and
// then imported into a new database by the import itself.  The checker must
// count the schedules the import counts:
//
//   - when the checker refuses the text (status 2: no schedule in it, or
//     bytes that hold a schedule database's creator where a database has
//     it), the import fails and creates nothing; otherwise it succeeds and
//     the new database holds exactly the count of records that the
//     checker's summary begins with;
//
// its output must be the same, byte for byte and with the same status,
// when it reads every line of the text the general way (none in place),
// without the database and, once the import has made it, with it;
//
// and its output must keep its form:
//
//   - every line but the last is "TEXT:LINE: warning: MESSAGE", with LINE
//     between 1 and the number of lines of the text, never smaller than the
//     line before it, and the long-line warning at most once;
//   - a text refused before it is read gives no such line; one without a
//     schedule may; either way the last line is an "Error: " message, and
//     the status is 2;
//   - otherwise the status is 0 without finding lines and 1 with them, and
//     the last line is the summary, beginning with the count and ending
//     with the number of finding lines: "; W warnings." ("1 warning").
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "check/check.h"
#include "database/database_file.h"
#include "fuzz/fuzz_support.h"
#include "import/import.h"

using namespace fuzzing;

namespace {

struct Paths {
	std::string text, database, temporary, backup, output;
};

const Paths& paths()
{
	static const Paths scratch = [] {
		const std::string directory = scratchDirectory();
		return Paths{directory + "/in.txt", directory + "/db.pdb", directory + "/db.new",
		             directory + "/db.bak", directory + "/output"};
	}();
	return scratch;
}

// Standard output goes to a scratch file, emptied before each run, so that
// the checker's output can be read back.
void restartOutput()
{
	std::fflush(stdout);
	require(::ftruncate(::fileno(stdout), 0) == 0, "cannot empty the output file");
	std::rewind(stdout);
}

std::string outputSoFar()
{
	std::fflush(stdout);
	const std::optional<Bytes> bytes = readBytes(paths().output);
	require(bytes.has_value(), "cannot read the output file");
	return std::string(bytes->begin(), bytes->end());
}

// The check of the text, against `database` when not null (with every
// note), once more with every line read the general way: the same status
// and output as `status` and `output`.
void requireSameGeneralCheck(const char* database, int status, const std::string& output)
{
	restartOutput();
	const int general = checkImport(paths().text.c_str(), database, database != nullptr, true);
	require(general == status && outputSoFar() == output,
	        "the checker tells otherwise when it reads every line the general way");
}

std::uint64_t linesOf(std::span<const std::uint8_t> text)
{
	std::uint64_t lines = 1;
	for (const std::uint8_t byte : text)
		lines += byte == '\n';
	return lines;
}

// Checks the form of the checker's output and returns the count of
// schedules its summary begins with (0 for a refused text).
std::uint64_t checkOutput(const std::string& output, int status, std::uint64_t lines)
{
	require(!output.empty() && output.back() == '\n', "the output does not end a line");
	const std::string prefix = paths().text + ":";
	const std::string longLine = ": warning: line longer than 254 characters: read in pieces\n";
	std::uint64_t findings = 0;
	std::uint64_t previous = 1;
	std::size_t start = 0;
	bool longLineSeen = false;
	while (true) {
		const std::size_t end = output.find('\n', start) + 1;
		const std::string line = output.substr(start, end - start);
		if (end == output.size()) {
			if (status == CheckFailed) {
				require(line.rfind("Error: ", 0) == 0, "a refused text does not end with its message");
				require(findings == 0 || line == "Error: No schedules found in " + paths().text + "\n",
				        "findings before a refusal other than the import's of a text without schedules");
				return 0;
			}
			char* after = nullptr;
			const std::uint64_t schedules = std::strtoull(line.c_str(), &after, 10);
			// A count of one takes the singular, in both places.
			const std::string imported = schedules == 1 ? " schedule would be imported" : " schedules would be imported";
			require(after != line.c_str() && std::string_view(after).starts_with(imported),
			        "the summary does not begin with the count");
			require(line.ends_with("; " + std::to_string(findings) + (findings == 1 ? " warning.\n" : " warnings.\n")),
			        "the summary does not end with the number of warnings");
			require(status == (findings == 0 ? CheckClean : CheckWarned), "the status does not fit");
			require(schedules != 0, "a text without schedules is not refused");
			return schedules;
		}
		require(line.rfind(prefix, 0) == 0, "a finding does not begin with the text's path");
		char* after = nullptr;
		const unsigned long long number = std::strtoull(line.c_str() + prefix.size(), &after, 10);
		require(std::strncmp(after, ": warning: ", 11) == 0, "a finding is not a warning line");
		require(number >= previous && number <= lines, "a finding's line is out of order or range");
		if (std::strcmp(after, longLine.c_str()) == 0) {
			require(!longLineSeen, "the long-line warning came twice");
			longLineSeen = true;
		}
		previous = number;
		findings++;
		start = end;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	if (std::freopen(paths().output.c_str(), "w", stdout) == nullptr)
		violation("cannot send standard output to a scratch file");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	const std::span<const std::uint8_t> text(data, size);
	for (const std::string* path : {&paths().database, &paths().temporary, &paths().backup})
		::unlink(path->c_str());
	writeBytes(paths().text, text);

	restartOutput();
	const int status = checkImport(paths().text.c_str(), nullptr);
	const std::string output = outputSoFar();
	const std::uint64_t schedules = checkOutput(output, status, linesOf(text));
	requireSameGeneralCheck(nullptr, status, output);

	const int imported = importSchedules(paths().database.c_str(), paths().text.c_str());
	const std::optional<Bytes> database = readBytes(paths().database);
	if (status == CheckFailed) {
		require(imported == 1, "the import took a text the checker refuses");
		require(!database.has_value(), "a failed import created a database");
	} else {
		require(imported == 0, "the import failed on a text the checker counts schedules in");
		require(database.has_value() && database->size() >= HeaderSize, "no new database");
		require(readBigEndian16(database->data() + HeaderRecordCountOffset) == schedules,
		        "the import counts other schedules than the checker");
		// Against its own import, with every note.
		restartOutput();
		const int against = checkImport(paths().text.c_str(), paths().database.c_str(), true);
		requireSameGeneralCheck(paths().database.c_str(), against, outputSoFar());
	}
	return 0;
}
