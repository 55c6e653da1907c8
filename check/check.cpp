#include "check/check.h"
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "database/block_keys.h"
#include "database/database_file.h"
#include "database/schedule_record.h"
#include "database/stored_database.h"
#include "check/line_rules.h"
#include "check/spellings.h"
#include "export/export.h"
#include "import/replacement.h"
#include "reading/text_reader.h"

// The text is read once, block by block, by the import's reader.  What the
// reader reports about a block, and what the rules find in each of its
// pieces (check/line_rules.h), is gathered while it reads it; when the
// block is done, the checker adds what it tells itself (a block that
// repeats an earlier one, a block that the end of the file cuts off, a
// name, from or to that ends with blanks).  Without a database each
// block's findings are printed in line order when it is done.  A text
// without a complete block is refused as the import refuses it.
//
// With a database, the findings are held until the stored records have
// been opened, checked and matched by the import's own opening and match,
// each failure with the import's own message.  The match decodes each
// stored record once and tells the checker of it, which is all the checker
// needs: whether a block adds a schedule or replaces one, whether it would
// store exactly the record it replaces (an unedited export, whose findings
// then say nothing the database does not already hold), which stored
// schedule a block that adds one differs from only in its spelling, and
// which stored schedules stay.  Then the findings and notes are printed in
// line order, then the notes of the stored schedules that stay.

namespace {

constexpr std::size_t TextBufferSize = std::size_t{64} << 10;
constexpr std::size_t RecordWindowSize = std::size_t{256} << 10;
static_assert(RecordWindowSize >= WorkingRecordSize);

// The checker's own findings about whole blocks.  A repeat names the line
// of the first block with the same name, from and to.
constexpr char RepeatMessage[] = "schedule repeats the one at line %llu: both are added";
constexpr char UnfinishedMessage[] = "schedule not imported: the text ends before its End line";

// ---------------------------------------------------------------------------
// Hashes of lines and records

// A hash over bytes, eight at a time, each word mixed in by a multiply and
// a shift, then the length, so that runs of bytes hashed one after another
// are told apart by where they end.  Two hashes are compared only to tell
// whether a block's lines are those the export writes for a stored record
// and its record that record: equal hashes of unequal bytes, with a chance
// of one in 2^64, would leave a block's findings unsaid.
std::uint64_t hashBytes(std::uint64_t hash, const void* bytes, std::size_t size)
{
	const auto* const at = static_cast<const std::uint8_t*>(bytes);
	std::size_t i = 0;
	for (; i + 8 <= size; i += 8) {
		std::uint64_t word;
		std::memcpy(&word, at + i, 8);
		hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
		hash ^= hash >> 29;
	}
	for (; i < size; i++)
		hash = (hash ^ at[i]) * 1099511628211u;
	hash = (hash ^ size) * 0x9E3779B97F4A7C15u;
	return hash ^ (hash >> 31);
}

constexpr std::uint64_t HashStart = 14695981039346656037u;

// A line into a hash of lines: its bytes up to its line feed and a carriage
// return before it, then the line feed if it has one.  A text saved with
// CR LF so hashes as the same text with LF.
std::uint64_t hashLine(std::uint64_t hash, std::string_view line)
{
	const bool ended = !line.empty() && line.back() == '\n';
	if (ended)
		line.remove_suffix(line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1);
	hash = hashBytes(hash, line.data(), line.size());
	return ended ? hashBytes(hash, "\n", 1) : hash;
}

// The hash of the lines that the export writes for a decoded record, from
// its Name line to its End line, as hashLine hashes a text's; `buffer` has
// MaxBlockSize bytes.
std::uint64_t hashOfExport(const ScheduleRecord& record, char* buffer)
{
	std::string_view block(buffer, formatScheduleBlock(record, buffer));
	// The block ends with an empty line, which belongs to no block.
	if (block.ends_with("\n\n"))
		block.remove_suffix(1);
	std::uint64_t hash = HashStart;
	while (!block.empty()) {
		const std::size_t end = block.find('\n');
		const std::size_t length = end == std::string_view::npos ? block.size() : end + 1;
		hash = hashLine(hash, block.substr(0, length));
		block.remove_prefix(length);
	}
	return hash;
}

// ---------------------------------------------------------------------------
// The text

// What the observer gathers while one block is read: the warnings of its
// lines, in the order they were found, what the rules know of it and of
// the text, and the hash of its lines from its first keyword or departure
// line on.
struct Reading {
	WarningList list;
	TextLook look;
	BlockLook block;
	PieceTold told;               // room for what the reader tells of each piece
	std::uint64_t startLine = 0;  // of the first keyword or departure line; 0: none yet
	bool hashLines = false;       // TextCheck::hashLines
	std::uint64_t linesHash = HashStart;
};

void noteFinding(void* context, Finding finding, std::uint64_t line)
{
	Reading& reading = *static_cast<Reading*>(context);
	if (finding == Finding::BlockStart) {
		if (reading.startLine == 0)
			reading.startLine = line;
		return;
	}
	noteReaderFinding(reading.look, finding);
}

void notePiece(void* context, const PieceTold& piece)
{
	Reading& reading = *static_cast<Reading*>(context);
	lookAtPiece(reading.look, reading.block, piece, reading.list);
	if (reading.hashLines && reading.startLine != 0)
		reading.linesHash = hashLine(reading.linesHash, piece.piece);
}

// A completed block, as the database's part of the check needs it: its
// line, its name, from and to as stored, for each of them the line of a
// value that ends with blanks or tabs (0: none), and with a database where
// its findings are held and what it shares with other blocks.
struct BlockOutcome {
	std::uint64_t line = 0;
	char texts[3][TextFieldSize] = {{}, {}, {}};
	std::uint64_t trailingLine[3] = {0, 0, 0};
	std::uint32_t key = 0;     // the position of its key among the first blocks' keys
	std::uint32_t spelling = 0;  // the position of its spelling key among those of the blocks
	bool repeat = false;       // an earlier block has its key
	std::size_t heldFrom = 0;  // its findings: held[heldFrom, heldTo)
	std::size_t heldTo = 0;
};

// The blocks of one key, and the stored records of that key once matched.
// The blocks would store what the stored records hold when there are as
// many of each, every block has the lines of the first and its record
// exports to them, and every stored record exports to them too.  So the
// blocks are the export of the stored records, unedited, and what the
// import reads of them is, as far as a text can show, what is stored: in
// every field the export writes.  What no text shows (the day of a window
// of all dates, the bytes after a text's end, a note that no departure
// names) may differ; an import changes it, but no edit can have meant to.
struct KeyGroup {
	std::uint64_t linesHash = 0;   // of the first block's lines
	std::uint32_t blocks = 0;
	bool blocksAlike = true;
	bool findings = false;         // one of its blocks has a finding
	std::uint32_t stored = 0;
	bool storedAlike = true;
	std::uint32_t spelling = 0;    // the position of its blocks' spelling key
};

bool unchanged(const KeyGroup& group)
{
	return group.stored > 0 && group.stored == group.blocks && group.blocksAlike && group.storedAlike;
}

// A stored schedule whose name, from and to are some block's but for their
// spelling (check/spellings.h): the first one found.
struct SpellingMatch {
	bool found = false;
	char texts[3][TextFieldSize] = {{}, {}, {}};
};

// The name, from and to of a stored schedule that no block replaces.
struct KeptTexts {
	char texts[3][TextFieldSize] = {{}, {}, {}};
};

// The text being checked: the keys of its blocks so far, each key once,
// with the line of its first block, and with a database what became of
// each block.
struct TextCheck {
	const char* path = nullptr;
	bool withDatabase = false;
	bool verbose = false;
	bool generalReading = false;
	// The lines are hashed only when a database is named that exists when
	// the check begins: a new database stores nothing that a block could
	// leave unchanged.  Hashing the lines of bench/run's case a (a new
	// database) all the same, the check took 8.3% more instructions
	// (callgrind: 1,724.1 M against 1,592.0 M).  Should the database appear
	// meanwhile, no block counts as unchanged: its findings are told.
	bool hashLines = false;
	FileHandle file;      // open for the length of the check
	int descriptor = -1;  // its descriptor, which the reader reads by position
	BlockKeys firstBlocks;
	std::unique_ptr<BlockOutcome[]> outcomes;
	std::size_t outcomeCount = 0;
	std::size_t outcomeCapacity = 0;
	std::uint64_t schedules = 0;
	std::uint64_t warnings = 0;
	// With a database: the findings held until the match, in line order,
	// the groups of the first blocks' keys (in their order), and the
	// blocks' spelling keys, each once, with what the match found for each.
	WarningList held;
	std::unique_ptr<KeyGroup[]> groups;
	std::size_t groupCapacity = 0;
	BlockKeys spellings;
	std::unique_ptr<SpellingMatch[]> spellingMatches;  // one for each block, the first of them used
	std::unique_ptr<char[]> exportBuffer;  // MaxBlockSize bytes, for a record's export
};

void copyTexts(char (&texts)[3][TextFieldSize], const ScheduleRecord& record)
{
	std::memcpy(texts[0], record.data() + NameOffset, MaxTextLength);
	std::memcpy(texts[1], record.data() + FromOffset, MaxTextLength);
	std::memcpy(texts[2], record.data() + ToOffset, MaxTextLength);
	texts[0][MaxTextLength] = texts[1][MaxTextLength] = texts[2][MaxTextLength] = '\0';
}

// A list already in line order, as that of a text without findings is, is
// left as it is: sorting the 65,535 notes of bench/run's case a anyway, the
// check took 3.5% more instructions (callgrind: 3,063.4 M against 2,958.5 M).
void sortByLine(WarningList& list)
{
	Warning* const warnings = list.warnings.get();
	const auto byLine = [](const Warning& a, const Warning& b) { return a.line < b.line; };
	if (!std::is_sorted(warnings, warnings + list.count, byLine))
		std::stable_sort(warnings, warnings + list.count, byLine);
}

void printWarning(TextCheck& check, const Warning& warning)
{
	printOutput("%s:%" PRIu64 ": %s: %s\n", check.path, warning.line, warning.note ? "note" : "warning",
	            warning.text);
	if (!warning.note)
		check.warnings++;
}

// Prints the list's warnings and notes in line order (those of one line in
// the order they were added), counting the warnings.
void printWarnings(TextCheck& check, WarningList& list)
{
	sortByLine(list);
	for (std::size_t i = 0; i < list.count; i++)
		printWarning(check, list.warnings[i]);
	list.count = 0;
}

// Moves the list's warnings, in line order, behind those held; false when
// there is no memory for them.
bool holdWarnings(TextCheck& check, WarningList& list)
{
	sortByLine(list);
	WarningList& held = check.held;
	for (std::size_t i = 0; i < list.count; i++) {
		if (!makeRoom(held.warnings, held.count, held.capacity))
			return false;
		held.warnings[held.count++] = list.warnings[i];
	}
	list.count = 0;
	return true;
}

// Adds a repeat warning to a block whose key an earlier block had, or its
// key to those seen; `position` receives the key's place among them.
// False when there is no memory for either.
bool noteKey(TextCheck& check, Reading& reading, const MatchKey& key, std::uint64_t line,
             std::uint32_t& position, bool& repeat)
{
	position = findBlockKey(check.firstBlocks, key);
	repeat = position != NoBlockKey;
	if (repeat) {
		if (!reading.look.silenced)
			addWarning(reading.list, line, false, RepeatMessage,
			           static_cast<unsigned long long>(check.firstBlocks.keys[position].line));
		return !reading.list.outOfRoom;
	}
	position = static_cast<std::uint32_t>(check.firstBlocks.count);
	return addBlockKey(check.firstBlocks, key, 0, line) && chainBlockKeys(check.firstBlocks);
}

// What a block shares with the others of its key and of its spelling, for
// the match to come.  Whether its record exports to its lines is only
// worth the work for a block with a finding to leave unsaid.  False when
// there is no memory for it.
bool noteGroups(TextCheck& check, BlockOutcome& outcome, const Reading& reading, const ScheduleRecord& record,
                bool findings)
{
	if (!outcome.repeat) {
		if (!makeRoom(check.groups, outcome.key, check.groupCapacity))
			return false;
		check.groups[outcome.key] = KeyGroup{};
		check.groups[outcome.key].linesHash = reading.linesHash;
	}
	KeyGroup& group = check.groups[outcome.key];
	group.blocks++;
	if (!check.hashLines || group.linesHash != reading.linesHash ||
	    (findings && hashOfExport(record, check.exportBuffer.get()) != reading.linesHash))
		group.blocksAlike = false;
	// A block before this one was not compared with its export.
	if (findings && !group.findings && group.blocks > 1)
		group.blocksAlike = false;
	group.findings = group.findings || findings;
	return true;
}

// The spelling keys of the blocks, each once, for the match to look each
// stored record up among: made once a stored database is open, as only
// one has schedules to be spelt otherwise.  False when there is no memory
// for them.
bool noteSpellings(TextCheck& check)
{
	const std::size_t count = std::max<std::size_t>(check.outcomeCount, 1);
	check.spellingMatches.reset(new (std::nothrow) SpellingMatch[count]);
	if (!check.spellingMatches)
		return false;
	for (std::size_t i = 0; i < check.outcomeCount; i++) {
		BlockOutcome& outcome = check.outcomes[i];
		const MatchKey spelling = spellingKeyOf(outcome.texts[0], outcome.texts[1], outcome.texts[2]);
		outcome.spelling = findBlockKey(check.spellings, spelling);
		if (outcome.spelling == NoBlockKey) {
			outcome.spelling = static_cast<std::uint32_t>(check.spellings.count);
			if (!addBlockKey(check.spellings, spelling, 0, outcome.line) || !chainBlockKeys(check.spellings))
				return false;
		}
		check.groups[outcome.key].spelling = outcome.spelling;
	}
	return true;
}

// A completed block: its name, from or to that ends with blanks or tabs is
// told at once without a database; with one, only if the block matches no
// stored schedule, which the database's part of the check tells.  With a
// database its findings are held.
bool noteBlockEnd(TextCheck& check, Reading& reading, ReusableRecord& record, std::uint64_t line,
                  std::uint32_t key, bool repeat)
{
	BlockOutcome outcome;
	outcome.line = line;
	outcome.key = key;
	outcome.repeat = repeat;
	copyTexts(outcome.texts, record.record);
	for (std::size_t field = 0; field < 3; field++) {
		if (reading.block.fieldLine[field] == 0 || !endsWithBlank(reading.block.fieldText[field]) ||
		    reading.look.silenced)
			continue;
		if (check.withDatabase)
			outcome.trailingLine[field] = reading.block.fieldLine[field];
		else
			addTrailingBlankWarning(reading.list, reading.block, field);
	}
	if (reading.list.outOfRoom)
		return false;
	if (!check.withDatabase) {
		printWarnings(check, reading.list);
		return true;
	}
	outcome.heldFrom = check.held.count;
	const bool findings = reading.list.count > 0;
	if (!holdWarnings(check, reading.list) || !noteGroups(check, outcome, reading, record.record, findings))
		return false;
	outcome.heldTo = check.held.count;
	if (!makeRoom(check.outcomes, check.outcomeCount, check.outcomeCapacity))
		return false;
	check.outcomes[check.outcomeCount++] = outcome;
	return true;
}

// Reads the whole text, printing each block's findings when it is done, or
// with a database holding them.  False (the message printed) when the text
// cannot be read, or its findings and keys find no memory.
bool readText(TextCheck& check)
{
	const std::unique_ptr<char[]> buffer(new (std::nothrow) char[TextBufferSize]);
	const std::unique_ptr<ReusableRecord> record(new (std::nothrow) ReusableRecord);
	const std::unique_ptr<Reading> reading(new (std::nothrow) Reading);
	if (!buffer || !record || !reading)
		return outOfMemory();
	TextSource text = textSource(check.descriptor, {buffer.get(), TextBufferSize});
	reading->hashLines = check.hashLines;
	if (check.withDatabase) {
		check.exportBuffer.reset(new (std::nothrow) char[MaxBlockSize]);
		if (!check.exportBuffer)
			return outOfMemory();
	}
	TextObserver observer{noteFinding, reading.get(), notePiece, &reading->told};
	observer.generalOnly = check.generalReading;
	while (true) {
		reading->startLine = 0;
		reading->linesHash = HashStart;
		reading->block = BlockLook{};
		const int result = readScheduleBlock(text, *record, &observer);
		if (reading->list.outOfRoom)
			return outOfMemory();
		if (text.failed)
			return readFailed(check.path);
		if (result != 1) {
			if (reading->startLine != 0 && !reading->look.silenced)
				addWarning(reading->list, reading->startLine, false, "%s", UnfinishedMessage);
			if (reading->list.outOfRoom)
				return outOfMemory();
			if (!check.withDatabase) {
				printWarnings(check, reading->list);
				return true;
			}
			return holdWarnings(check, reading->list) || outOfMemory();
		}
		// A block without a keyword or departure line is known by its End
		// line, the last one read.
		const std::uint64_t line =
		    reading->startLine != 0 ? reading->startLine : textSourceLastLine(text);
		std::uint32_t key = 0;
		bool repeat = false;
		if (!noteKey(check, *reading, matchKeyOf(record->record), line, key, repeat) ||
		    !noteBlockEnd(check, *reading, *record, line, key, repeat))
			return outOfMemory();
		check.schedules++;
	}
}

// ---------------------------------------------------------------------------
// The database, as the import opens and matches it

// What each block will do to the database, and what stays of it.
constexpr char AddsMessage[] = "adds %s: no stored schedule has its name, from and to";
constexpr char ReplacesMessage[] = "replaces the stored %s";
constexpr char SpellingMessage[] = "adds %s beside the stored %s: they differ only in %s";
constexpr char KeepsMessage[] = "the stored %s stays: no block names it (an import never deletes)";

// What the summary line tells.
struct Summary {
	std::uint64_t schedules = 0;  // the blocks an End line completes: the import's count
	std::uint64_t adding = 0;     // the blocks that add a schedule
	bool newDatabase = false;     // the database does not exist: the import would create it
	StoredMatch match;            // of the database's stored records
};

struct Description {
	char text[96];
};

Description describe(const char (&texts)[3][TextFieldSize])
{
	Description description{};
	describeSchedule(description.text, sizeof description.text, texts[0], texts[1], texts[2]);
	return description;
}

// What the match tells the checker of each stored record, and keeps for
// the notes: the texts of those that stay.
struct StoredLook {
	TextCheck* check = nullptr;
	std::unique_ptr<KeptTexts[]> kept;
	std::size_t keptCount = 0;
	std::size_t keptCapacity = 0;
};

// A replaced record against the blocks of its key: whether it exports to
// their lines.  Only worth the work when one of them has a finding to
// leave unsaid.
void compareReplaced(TextCheck& check, KeyGroup& group, const ScheduleRecord& record)
{
	group.stored++;
	if (group.findings && group.blocksAlike && group.storedAlike)
		group.storedAlike = hashOfExport(record, check.exportBuffer.get()) == group.linesHash;
}

bool tellStoredRecord(void* context, std::size_t, ReusableRecord& record, std::uint32_t block)
{
	StoredLook& look = *static_cast<StoredLook*>(context);
	TextCheck& check = *look.check;
	char texts[3][TextFieldSize];
	copyTexts(texts, record.record);
	// A stored schedule that a block names but for its spelling.  One that
	// blocks replace has their texts but for the case of ASCII letters, so
	// it has their spelling key too, which is not made again: spelling every
	// stored schedule, the check of bench/run's case d8000 took 2.2% more
	// instructions (callgrind: 345.4 M against 337.8 M).
	const std::uint32_t spelling =
	    block != NoBlockKey ? check.groups[block].spelling
	                        : findBlockKey(check.spellings, spellingKeyOf(texts[0], texts[1], texts[2]));
	if (spelling != NoBlockKey && !check.spellingMatches[spelling].found) {
		SpellingMatch& match = check.spellingMatches[spelling];
		match.found = true;
		std::memcpy(match.texts, texts, sizeof texts);
	}
	if (block != NoBlockKey) {
		compareReplaced(check, check.groups[block], record.record);
		return true;
	}
	if (!makeRoom(look.kept, look.keptCount, look.keptCapacity))
		return outOfMemory();
	std::memcpy(look.kept[look.keptCount++].texts, texts, sizeof texts);
	return true;
}

// The warnings of a block's name, from or to that ends with blanks or tabs.
void addTrailingBlankWarnings(WarningList& told, const BlockOutcome& outcome)
{
	BlockLook block;
	for (std::size_t field = 0; field < 3; field++) {
		if (outcome.trailingLine[field] == 0)
			continue;
		block.fieldLine[field] = outcome.trailingLine[field];
		std::memcpy(block.fieldText[field], outcome.texts[field], TextFieldSize);
		addTrailingBlankWarning(told, block, field);
	}
}

// What the database makes of the blocks: it refuses them, it is new (every
// block adds a schedule), or its stored records were matched.
enum class Database { Refused, New, Stored };

// What one block would do: add a schedule (its name, from or to that ends
// with blanks or tabs is then warned about, and a stored schedule that it
// names but for its spelling is named), or, told with `verbose` only,
// replace a stored one.
void tellOutcome(TextCheck& check, const BlockOutcome& outcome, Database database, bool adds,
                 WarningList& told)
{
	if (database == Database::Refused) {
		addTrailingBlankWarnings(told, outcome);
		return;
	}
	// Described only where it is told: describing every block, the check of
	// bench/run's case d8000 took 3% more instructions (callgrind: 603.6 M
	// against 585.2 M).
	if (!adds) {
		if (check.verbose)
			addWarning(told, outcome.line, true, ReplacesMessage, describe(outcome.texts).text);
		return;
	}
	const Description description = describe(outcome.texts);
	const SpellingMatch* const spelling =
	    check.spellingMatches ? &check.spellingMatches[outcome.spelling] : nullptr;
	if (spelling != nullptr && spelling->found) {
		const Description stored = describe(spelling->texts);
		char differences[80];
		describeSpellingDifference(differences, sizeof differences, outcome.texts, spelling->texts);
		addWarning(told, outcome.line, false, SpellingMessage, description.text, stored.text,
		           differences);
		return;
	}
	addWarning(told, outcome.line, true, AddsMessage, description.text);
	addTrailingBlankWarnings(told, outcome);
}

// Every block's held findings and what it would do, in line order; the
// findings of a block that would store exactly what it replaces are left
// out from its first line on (what comes before it, between two blocks,
// is no part of it).  Then the findings after the last block.  False
// (the message printed) when there is no memory for them.
bool tellBlocks(TextCheck& check, Summary& summary, Database database)
{
	const bool stored = database == Database::Stored;
	WarningList told;
	std::size_t next = 0;
	for (std::size_t i = 0; i < check.outcomeCount; i++) {
		const BlockOutcome& outcome = check.outcomes[i];
		const KeyGroup& group = check.groups[outcome.key];
		const bool quiet = stored && unchanged(group);
		for (; next < outcome.heldTo; next++) {
			const Warning& warning = check.held.warnings[next];
			if (quiet && warning.line >= outcome.line)
				continue;
			if (!makeRoom(told.warnings, told.count, told.capacity))
				return outOfMemory();
			told.warnings[told.count++] = warning;
		}
		// A block that repeats one that replaces adds a schedule too, which
		// its repeat warning has told.
		const bool adds = !stored || group.stored == 0 || outcome.repeat;
		summary.adding += adds ? 1 : 0;
		if (!stored || group.stored == 0 || !outcome.repeat)
			tellOutcome(check, outcome, database, adds, told);
		if (told.outOfRoom)
			return outOfMemory();
	}
	for (; next < check.held.count; next++) {
		if (!makeRoom(told.warnings, told.count, told.capacity))
			return outOfMemory();
		told.warnings[told.count++] = check.held.warnings[next];
	}
	printWarnings(check, told);
	return true;
}

// The stored schedules that stay, each told when the text replaces others
// (it may be one that the text meant to delete, or a rename's old name),
// or with `verbose` in any case.
void tellKept(const StoredLook& look, const char* path, const Summary& summary, bool verbose)
{
	if (!verbose && summary.match.replaced == 0)
		return;
	for (std::size_t i = 0; i < look.keptCount; i++) {
		char note[WarningTextSize];
		std::snprintf(note, sizeof note, KeepsMessage, describe(look.kept[i].texts).text);
		printOutput("%s: note: %s\n", path, note);
	}
}

// Checks the database as the import would before writing anything: its side
// names, then the file, the one opening and the one match of its records,
// then whether the result fits a database.  A database that does not exist
// is one the import would create.  False (the import's message printed)
// where the import would stop.  The lock that keeps a second import out is
// left alone: taking it, even for a moment, could turn away an import that
// starts just then.
bool checkDatabase(const char* path, TextCheck& check, Summary& summary, StoredLook& look)
{
	FileHandle file = openForReading(path);
	const int openError = errno;
	const SideNames names = sideNamesFor(path);
	if (sideNamesCollide(names, path, check.path, file ? descriptorOf(file.get()) : -1))
		return false;
	// The import makes its temporary file beside the database, before it
	// tells that the database cannot be opened: in a directory that does
	// not exist, or under a file, it cannot.
	FileStatus directory;
	if (!file &&
	    (!statusOfName(directoryOf(path).c_str(), directory) || directory.kind != FileKind::Directory)) {
		printOutput("Error: Unable to open temp file %s\n", names.temporary.c_str());
		return false;
	}
	// The import's finding of a rename cut off half-way, made without the
	// temporary file's lock, which only an import takes.
	if (!file && openError == ENOENT &&
	    lookForCutOffImport(names.temporary.c_str(), path, nullptr) != CutOffImport::None)
		return false;
	if (!file && openError == ENOENT) {
		summary.newDatabase = true;
		return fitsDatabase(path, 0, check.schedules);
	}
	if (!file)
		return openFailed(path, openError);
	ScheduleDatabase database;
	if (!openScheduleDatabase(file.get(), path, check.schedules, InfoOffsets::Checked, database))
		return false;
	const std::unique_ptr<std::uint8_t[]> window(new (std::nothrow) std::uint8_t[RecordWindowSize]);
	const std::unique_ptr<ReusableRecord> record(new (std::nothrow) ReusableRecord);
	if (!window || !record)
		return outOfMemory();
	if (!noteSpellings(check))
		return outOfMemory();
	look.check = &check;
	const StoredRecordObserver observer{tellStoredRecord, &look};
	return matchStoredRecords(file.get(), path, database, check.firstBlocks,
	                          {window.get(), RecordWindowSize}, *record, summary.match, &observer) &&
	       fitsDatabase(path, summary.match.keptCount, check.schedules);
}

// "1 schedule", "2 schedules": a count and its noun, in the singular for 1.
void printCount(std::uint64_t count, const char* singular, const char* plural)
{
	printOutput("%" PRIu64 " %s", count, count == 1 ? singular : plural);
}

void printSummary(const Summary& summary, const TextCheck& check, const char* databasePath)
{
	const StoredMatch& match = summary.match;
	printCount(summary.schedules, "schedule", "schedules");
	if (databasePath == nullptr) {
		printOutput(" would be imported");
	} else if (summary.newDatabase) {
		printOutput(" would be imported into %s, a new database", databasePath);
	} else {
		printOutput(" would be imported into %s, %" PRIu64 " of them adding a schedule: ", databasePath,
		            summary.adding);
		printCount(match.replaced, "stored schedule", "stored schedules");
		printOutput(" replaced, %zu kept, ", match.keptCount);
		printCount(match.purged, "deleted record", "deleted records");
		printOutput(" purged");
	}
	printOutput("; ");
	printCount(check.warnings, "warning", "warnings");
	printOutput(".\n");
}

} // namespace

int checkImport(const char* textPath, const char* databasePath, bool verbose, bool generalReading)
{
	TextCheck check;
	check.path = textPath;
	check.withDatabase = databasePath != nullptr;
	check.verbose = verbose;
	check.generalReading = generalReading;
	FileStatus databaseStatus;
	check.hashLines = databasePath != nullptr && statusOfName(databasePath, databaseStatus);
	// The import's own opening of its text, with its refusals.
	check.file = openScheduleText(textPath);
	if (!check.file)
		return CheckFailed;
	check.descriptor = descriptorOf(check.file.get());
	const bool read = readText(check);
	check.file.reset();
	if (!read)
		return CheckFailed;
	// A text without a schedule stops the import before it looks at the
	// database, with this message.
	if (check.schedules == 0) {
		// Only the findings after the last block, if any, are held.
		printWarnings(check, check.held);
		printOutput("Error: No schedules found in %s\n", textPath);
		return CheckFailed;
	}
	Summary summary;
	summary.schedules = check.schedules;
	summary.adding = databasePath == nullptr ? 0 : check.schedules;
	if (databasePath != nullptr) {
		// A refusal's message comes first, as the database is opened before
		// the findings can be told; then the findings, all of them, as no
		// block would store anything.
		StoredLook look;
		if (!checkDatabase(databasePath, check, summary, look)) {
			tellBlocks(check, summary, Database::Refused);
			return CheckFailed;
		}
		summary.adding = 0;
		if (!tellBlocks(check, summary, summary.newDatabase ? Database::New : Database::Stored))
			return CheckFailed;
		tellKept(look, databasePath, summary, verbose);
	}
	printSummary(summary, check, databasePath);
	return check.warnings == 0 ? CheckClean : CheckWarned;
}
