#include "check/check.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>

#include "database/block_keys.h"
#include "database/database_file.h"
#include "database/schedule_record.h"
#include "database/stored_database.h"
#include "import/replacement.h"
#include "import/text_reader.h"

// The text is read once, block by block, by the import's reader.  What the
// reader reports about a block is gathered while it reads it; when the
// block is done, the checker adds what it tells itself (a block that
// repeats an earlier one, a block that the end of the file cuts off) and
// prints the block's findings in line order.  With a database, the stored
// records are then opened, checked and matched by the import's own opening
// and match, each failure with the import's own message.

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

// What the observer gathers while one block is read: its warnings, in the
// order the reader reported them, in an array that doubles as it fills.
struct BlockFindings {
	std::unique_ptr<Warning[]> warnings;
	std::size_t count = 0;
	std::size_t capacity = 0;
	bool outOfRoom = false;       // a warning found no memory: the check fails
	std::uint64_t startLine = 0;  // of the first keyword or departure line; 0: none yet
	bool longLineWarned = false;  // for the whole text: that warning comes once
};

void addWarning(BlockFindings& block, const Warning& warning)
{
	if (block.count == block.capacity) {
		const std::size_t capacity = std::max<std::size_t>(16, 2 * block.capacity);
		std::unique_ptr<Warning[]> grown(new (std::nothrow) Warning[capacity]);
		if (!grown) {
			block.outOfRoom = true;
			return;
		}
		std::copy(block.warnings.get(), block.warnings.get() + block.count, grown.get());
		block.warnings = std::move(grown);
		block.capacity = capacity;
	}
	block.warnings[block.count++] = warning;
}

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
	addWarning(block, {line, messageOf(finding), 0});
}

// The text being checked: the keys of its blocks so far, each key once,
// with the line of its first block.
struct TextCheck {
	const char* path = nullptr;
	FileHandle file;      // open for the length of the check
	int descriptor = -1;  // its descriptor, which the reader reads by position
	BlockKeys firstBlocks;
	std::uint64_t schedules = 0;
	std::uint64_t warnings = 0;
};

void printWarnings(TextCheck& check, BlockFindings& block)
{
	Warning* const warnings = block.warnings.get();
	std::stable_sort(warnings, warnings + block.count,
	                 [](const Warning& a, const Warning& b) { return a.line < b.line; });
	for (std::size_t i = 0; i < block.count; i++) {
		const Warning& warning = warnings[i];
		std::printf("%s:%" PRIu64 ": warning: ", check.path, warning.line);
		if (warning.message == RepeatMessage)
			std::printf(RepeatMessage, static_cast<unsigned long long>(warning.earlierLine));
		else
			std::fputs(warning.message, stdout);
		std::putchar('\n');
	}
	check.warnings += block.count;
}

// Adds a repeat warning to a block whose key an earlier block had, or its
// key to those seen; false when there is no memory for either.
bool noteKey(TextCheck& check, BlockFindings& block, const MatchKey& key, std::uint64_t line)
{
	const std::uint32_t first = findBlockKey(check.firstBlocks, key);
	if (first != NoBlockKey) {
		addWarning(block, {line, RepeatMessage, check.firstBlocks.keys[first].line});
		return !block.outOfRoom;
	}
	return addBlockKey(check.firstBlocks, key, 0, line) && chainBlockKeys(check.firstBlocks);
}

// Reads the whole text, printing each block's findings when it is done.
// False (the message printed) when the text cannot be read, or its findings
// and keys find no memory.
bool readText(TextCheck& check)
{
	const std::unique_ptr<char[]> buffer(new (std::nothrow) char[TextBufferSize]);
	const std::unique_ptr<ReusableRecord> record(new (std::nothrow) ReusableRecord);
	if (!buffer || !record)
		return readFailed(check.path);
	TextSource text = textSource(check.descriptor, {buffer.get(), TextBufferSize});
	BlockFindings block;
	const TextObserver observer{noteFinding, &block};
	while (true) {
		block.count = 0;
		block.startLine = 0;
		const int result = readScheduleBlock(text, *record, &observer);
		if (text.failed || block.outOfRoom)
			return readFailed(check.path);
		if (result != 1) {
			if (block.startLine != 0)
				addWarning(block, {block.startLine, UnfinishedMessage, 0});
			if (block.outOfRoom)
				return readFailed(check.path);
			printWarnings(check, block);
			return true;
		}
		// A block without a keyword or departure line is known by its End
		// line, the last one read.
		const std::uint64_t line = block.startLine != 0 ? block.startLine : textSourceLastLine(text);
		if (!noteKey(check, block, matchKeyOf(record->record), line))
			return block.outOfRoom ? readFailed(check.path) : outOfMemory();
		check.schedules++;
		printWarnings(check, block);
	}
}

// ---------------------------------------------------------------------------
// The database, as the import opens and matches it

// What the summary line tells.
struct Summary {
	std::uint64_t schedules = 0;  // the blocks an End line completes: the import's count
	bool newDatabase = false;     // the database does not exist: the import would create it
	StoredMatch match;            // of the database's stored records
};

// Checks the database as the import would before writing anything: its side
// names, then the file, the one opening and the one match of its records.
// A database that does not exist is one the import would create.  False
// (the import's message printed) where the import would stop.  The lock
// that keeps a second import out is left alone: taking it, even for a
// moment, could turn away an import that starts just then.
bool checkDatabase(const char* path, const TextCheck& check, Summary& summary)
{
	FileHandle file = openForReading(path);
	const int openError = errno;
	if (sideNamesCollide(sideNamesFor(path), path, check.path, file ? descriptorOf(file.get()) : -1))
		return false;
	if (!file && openError == ENOENT) {
		summary.newDatabase = true;
		return fitsDatabase(path, 0, check.schedules);
	}
	if (!file) {
		std::printf("Error: Unable to open %s\n", path);
		return false;
	}
	ScheduleDatabase database;
	if (!openScheduleDatabase(file.get(), path, check.schedules, database))
		return false;
	const std::unique_ptr<std::uint8_t[]> window(new (std::nothrow) std::uint8_t[RecordWindowSize]);
	const std::unique_ptr<ReusableRecord> record(new (std::nothrow) ReusableRecord);
	if (!window || !record)
		return readFailed(path);
	return matchStoredRecords(file.get(), path, database, check.firstBlocks,
	                          {window.get(), RecordWindowSize}, *record, summary.match) &&
	       fitsDatabase(path, summary.match.keptCount, check.schedules);
}

void printSummary(const Summary& summary, const char* databasePath)
{
	const StoredMatch& match = summary.match;
	if (summary.schedules == 0) {
		std::printf("0 schedules would be imported: the import refuses a text without a "
		            "complete schedule and changes nothing.\n");
	} else if (databasePath == nullptr) {
		std::printf("%" PRIu64 " schedules would be imported.\n", summary.schedules);
	} else if (summary.newDatabase) {
		std::printf("%" PRIu64 " schedules would be imported into %s, a new database.\n",
		            summary.schedules, databasePath);
	} else {
		std::printf("%" PRIu64 " schedules would be imported into %s: %zu stored schedules "
		            "replaced, %zu kept, %zu deleted records purged.\n",
		            summary.schedules, databasePath, match.replaced, match.keptCount, match.purged);
	}
}

} // namespace

int checkImport(const char* textPath, const char* databasePath)
{
	TextCheck check;
	check.path = textPath;
	// The import's own opening of its text, with its refusals.
	check.file = openScheduleText(textPath);
	if (!check.file)
		return CheckFailed;
	check.descriptor = descriptorOf(check.file.get());
	const bool read = readText(check);
	check.file.reset();
	if (!read)
		return CheckFailed;
	Summary summary;
	summary.schedules = check.schedules;
	// A text without a schedule stops the import before it looks at the
	// database.
	if (databasePath != nullptr && check.schedules != 0 && !checkDatabase(databasePath, check, summary))
		return CheckFailed;
	printSummary(summary, databasePath);
	return check.warnings == 0 ? CheckClean : CheckWarned;
}
