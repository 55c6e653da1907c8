#include "check/check.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/database_file.h"
#include "database/schedule_record.h"
#include "import/replacement.h"
#include "import/text_reader.h"

// The text is read once, block by block, by the import's reader.  What the
// reader reports about a block is gathered while it reads it; when the
// block is done, the checker adds what it tells itself (a block that
// repeats an earlier one, a block that the end of the file cuts off) and
// prints the block's findings in line order.  With a database, the stored
// records are then opened, checked and matched as the import does it, each
// failure with the import's own message.

namespace {

constexpr std::size_t TextBufferSize = std::size_t{64} << 10;
constexpr std::size_t RecordWindowSize = std::size_t{256} << 10;
static_assert(RecordWindowSize >= WorkingRecordSize);

// The message of each finding the reader reports; none for the start of a
// block, which only tells the block's line.
const char* messageOf(Finding finding)
{
	switch (finding) {
	case Finding::IgnoredLine:
		return "line ignored: not a keyword, a departure or a comment";
	case Finding::DepartureOverLimit:
		return "departure ignored: a schedule holds at most 400 departures";
	case Finding::NameCut:
		return "name cut to its first 20 characters";
	case Finding::FromCut:
		return "from cut to its first 20 characters";
	case Finding::ToCut:
		return "to cut to its first 20 characters";
	case Finding::NoteCut:
		return "note cut to its first 20 characters";
	case Finding::LongLine:
		return "line longer than 254 characters: read in pieces";
	case Finding::EndWithMore:
		return "line taken as End: it begins with the letters End";
	case Finding::TimeCleared:
		return "time out of range: hour or minute read as 0";
	case Finding::DateCleared:
		return "date out of range: month read as 0 or day as 1";
	case Finding::BlockStart:
		return nullptr;
	}
	return nullptr;
}

// The checker's own findings.  A repeat names the line of the first block
// with the same name, from and to.
constexpr char RepeatMessage[] = "schedule repeats the one at line %llu: both are added";
constexpr char UnfinishedMessage[] = "schedule not imported: the text ends before its End line";

struct Warning {
	std::uint64_t line = 0;
	const char* message = nullptr;
	std::uint64_t earlierLine = 0;  // for RepeatMessage
};

// What the observer gathers while one block is read.
struct BlockFindings {
	std::vector<Warning> warnings;  // in the order the reader reported them
	std::uint64_t startLine = 0;    // of the first keyword or departure line; 0: none yet
	bool longLineWarned = false;    // for the whole text: that warning comes once
};

void noteFinding(void* context, Finding finding, std::uint64_t line)
{
	BlockFindings& block = *static_cast<BlockFindings*>(context);
	if (finding == Finding::BlockStart) {
		if (block.startLine == 0)
			block.startLine = line;
		return;
	}
	if (finding == Finding::LongLine) {
		if (block.longLineWarned)
			return;
		block.longLineWarned = true;
	}
	block.warnings.push_back({line, messageOf(finding), 0});
}

// The text being checked: its blocks so far, by their keys, with the line
// of the first block of each key.
struct TextCheck {
	const char* path = nullptr;
	FileHandle file;      // open for the length of the check
	int descriptor = -1;  // its descriptor, which the reader reads by position
	std::unordered_map<std::string, std::uint64_t> firstLineOfKey;
	std::uint64_t schedules = 0;
	std::uint64_t warnings = 0;
};

std::string keyText(const MatchKey& key)
{
	return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

void printWarnings(TextCheck& check, BlockFindings& block)
{
	std::stable_sort(block.warnings.begin(), block.warnings.end(),
	                 [](const Warning& a, const Warning& b) { return a.line < b.line; });
	for (const Warning& warning : block.warnings) {
		std::printf("%s:%" PRIu64 ": warning: ", check.path, warning.line);
		if (warning.message == RepeatMessage)
			std::printf(RepeatMessage, static_cast<unsigned long long>(warning.earlierLine));
		else
			std::fputs(warning.message, stdout);
		std::putchar('\n');
	}
	check.warnings += block.warnings.size();
}

bool readFailed(const char* path)
{
	std::printf("Error: Unable to read %s\n", path);
	return false;
}

// Reads the whole text, printing each block's findings when it is done.
// False (the message printed) when the text cannot be read.
bool readText(TextCheck& check)
{
	std::vector<char> buffer(TextBufferSize);
	TextSource text = textSource(check.descriptor, buffer);
	auto record = std::make_unique<ReusableRecord>();
	BlockFindings block;
	const TextObserver observer{noteFinding, &block};
	while (true) {
		block.warnings.clear();
		block.startLine = 0;
		const int result = readScheduleBlock(text, *record, &observer);
		if (text.failed)
			return readFailed(check.path);
		if (result != 1) {
			if (block.startLine != 0)
				block.warnings.push_back({block.startLine, UnfinishedMessage, 0});
			printWarnings(check, block);
			return true;
		}
		// A block without a keyword or departure line is known by its End
		// line, the last one read.
		const std::uint64_t line = block.startLine != 0 ? block.startLine : textSourceLastLine(text);
		const auto [first, added] =
			check.firstLineOfKey.try_emplace(keyText(matchKeyOf(record->record)), line);
		if (!added)
			block.warnings.push_back({line, RepeatMessage, first->second});
		check.schedules++;
		printWarnings(check, block);
	}
}

// ---------------------------------------------------------------------------
// The database, as the import opens and matches it

// Decodes every live stored record and counts those a block of the text
// replaces and those that stay; counts the deleted ones, which go.  The
// first damaged live record stops it, as it stops the import.
bool matchStoredRecords(std::FILE* file, std::uint64_t fileSize, const RecordIndex& index,
                        const TextCheck& check, const char* path, CheckCounts& counts)
{
	if (index.count == 0)
		return true;
	std::vector<std::uint8_t> window(RecordWindowSize);
	RecordReader reader =
		recordReader(file, fileSize, window, entryRecordOffset(index.entries[0]));
	auto record = std::make_unique<ReusableRecord>();
	for (std::size_t i = 0; i < index.count; i++) {
		const IndexEntry& entry = index.entries[i];
		if (entryIsDeleted(entry)) {
			counts.purged++;
			continue;
		}
		if (!decodeRecordAt(reader, entryRecordOffset(entry), *record)) {
			std::printf("Error: %s record %d is damaged\n", path, static_cast<int>(i + 1));
			return false;
		}
		if (check.firstLineOfKey.count(keyText(matchKeyOf(record->record))) != 0)
			counts.replaced++;
		else
			counts.kept++;
	}
	return true;
}

// The import writes every kept record and every block into one database,
// whose record count is a 16-bit field.
bool fitsDatabase(const char* path, std::uint64_t kept, std::uint64_t schedules)
{
	if (kept + schedules <= MaxRecords)
		return true;
	std::printf("Error: %s would hold more than 65535 schedules\n", path);
	return false;
}

// Checks the database as the import would before writing anything: its side
// names, then the file, header, index and every live record.  A database
// that does not exist is one the import would create.  False (the import's
// message printed) where the import would stop.  The lock that keeps a
// second import out is left alone: taking it, even for a moment, could turn
// away an import that starts just then.
bool checkDatabase(const char* path, const TextCheck& check, CheckCounts& counts)
{
	if (sideNamesCollide(sideNamesFor(path), path, check.path, -1))
		return false;
	FileHandle file = openForReading(path);
	if (!file && errno == ENOENT) {
		counts.newDatabase = true;
		return fitsDatabase(path, 0, check.schedules);
	}
	if (!file) {
		std::printf("Error: Unable to open %s\n", path);
		return false;
	}
	DatabaseHeader header;
	if (!readDatabaseHeader(file.get(), path, header))
		return false;
	std::uint64_t fileSize = 0;
	if (!fileSizeOf(file.get(), fileSize))
		return readFailed(path);
	if (!checkInfoOffsets(header, fileSize, path))
		return false;
	RecordIndex index;
	if (!reserveRecordIndex(index, headerRecordCount(header) + check.schedules) ||
	    !readRecordIndex(file.get(), path, header, index))
		return false;
	return matchStoredRecords(file.get(), fileSize, index, check, path, counts) &&
	       fitsDatabase(path, counts.kept, check.schedules);
}

void printSummary(const CheckCounts& counts, const char* databasePath)
{
	if (counts.schedules == 0) {
		std::printf("0 schedules would be imported: the import refuses a text without a "
		            "complete schedule and changes nothing.\n");
	} else if (databasePath == nullptr) {
		std::printf("%" PRIu64 " schedules would be imported.\n", counts.schedules);
	} else if (counts.newDatabase) {
		std::printf("%" PRIu64 " schedules would be imported into %s, a new database.\n",
		            counts.schedules, databasePath);
	} else {
		std::printf("%" PRIu64 " schedules would be imported into %s: %" PRIu64
		            " stored schedules replaced, %" PRIu64 " kept, %" PRIu64
		            " deleted records purged.\n",
		            counts.schedules, databasePath, counts.replaced, counts.kept, counts.purged);
	}
}

} // namespace

int checkImport(const char* textPath, const char* databasePath, CheckCounts& counts)
{
	counts = CheckCounts{};
	TextCheck check;
	check.path = textPath;
	// The import's own opening of its text, with its refusals.
	check.file = openScheduleText(textPath);
	if (!check.file)
		return CheckFailed;
	check.descriptor = ::fileno(check.file.get());
	const bool read = readText(check);
	check.file.reset();
	counts.warnings = check.warnings;
	counts.schedules = check.schedules;
	if (!read)
		return CheckFailed;
	// A text without a schedule stops the import before it looks at the
	// database.
	if (databasePath != nullptr && check.schedules != 0) {
		if (!checkDatabase(databasePath, check, counts))
			return CheckFailed;
		counts.databaseChecked = true;
	}
	printSummary(counts, databasePath);
	return counts.warnings == 0 ? CheckClean : CheckWarned;
}
