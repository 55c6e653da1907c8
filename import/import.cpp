// Import: merge the schedule blocks of a text file into a schedule database.
//
// Every stored schedule with the same name, from and to as an imported one is
// replaced, records already marked deleted are purged, the other stored
// schedules keep their order and are rewritten in the current layout, and the
// imported schedules follow in the order of the text.  The file written is
//
//   header | index (kept + imported entries) | app-info block | sort-info block
//          | kept records, layout 4, old order | imported records, text order
//
// The work, in order:
//   count pass  read the text once for each block's key (name, from, to) and
//               the size of its record;
//   match       decode every live stored record once and look its key up
//               among the blocks' keys; a match is replaced, the rest kept;
//   write       every size is known now, so the header and the index are
//               written once with their final offsets, then the kept records
//               (decoded again) and the text's blocks (read again), in order,
//               through one buffered stream; each second reading must give
//               what the first gave, or the file changed under us;
//   replace     the temporary file, synced, takes the database's name and the
//               old database becomes the backup (import/replacement).
#include "import/import.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/database_file.h"
#include "database/file_calls.h"
#include "database/schedule_record.h"
#include "database/stored_database.h"
#include "import/replacement.h"
#include "import/text_reader.h"

namespace {

// The text and the stored records are read through buffers of this size,
// and the new database is written through a stream buffer of the other.
constexpr std::size_t ReadBufferSize = std::size_t{128} << 10;
constexpr std::size_t OutputBufferSize = std::size_t{1} << 20;
static_assert(ReadBufferSize >= WorkingRecordSize && ReadBufferSize > MaxLinePiece);

bool writeFailed(const char* name)
{
	std::printf("Error: Unable to write %s\n", name);
	return false;
}

// ---------------------------------------------------------------------------
// Everything one import holds

// A file's size and modification time, taken before its first reading and
// after its last: a difference means that it changed while it was read.
struct FileState {
	off_t size = 0;
	timespec modified{};
};

bool stateOf(int descriptor, FileState& state)
{
	struct stat status;
	if (::fstat(descriptor, &status) != 0)
		return false;
	state.size = status.st_size;
	state.modified = status.st_mtim;
	return true;
}

bool unchangedSince(int descriptor, const FileState& before)
{
	FileState now;
	return stateOf(descriptor, now) && now.size == before.size &&
	       now.modified.tv_sec == before.modified.tv_sec &&
	       now.modified.tv_nsec == before.modified.tv_nsec;
}

struct Merge {
	const char* databasePath = nullptr;
	const char* textPath = nullptr;
	const char* temporaryName = nullptr;

	int text = -1;
	FileState textState;
	std::size_t imported = 0;  // blocks the text completes
	BlockKeys blocks;

	FileHandle database;       // null for a new database
	bool databaseUnopened = false;  // it exists but could not be opened
	FileState databaseState;
	// Its header, its index (after the match: as many entries as records
	// are kept) and its size.
	ScheduleDatabase stored;
	InfoBlock appInfo;
	InfoBlock sortInfo;
	// For each kept stored record, in order: where it is in the old file
	// and its size in layout 4.
	std::unique_ptr<KeptRecord[]> kept;

	// The buffers the text and the stored records are read through, and
	// the working record they are read into.
	std::array<char, ReadBufferSize> textBuffer;
	std::array<std::uint8_t, ReadBufferSize> recordWindow;
	ReusableRecord record;
};

// ---------------------------------------------------------------------------
// The count pass

// Reads every block of the text once for its key and its record's size.
// A text without a block, or one whose reading failed, imports nothing.
bool countBlocks(Merge& merge)
{
	TextSource source = textSource(merge.text, merge.textBuffer);
	BlockMeasure measure;
	while (measureScheduleBlock(source, measure) == 1) {
		merge.imported++;
		// A text of more blocks than a database holds fails at that limit,
		// so no more keys than that are kept.
		if (merge.blocks.count < MaxRecords &&
		    !addBlockKey(merge.blocks,
		                 matchKeyOf(measure.name.data(), measure.from.data(), measure.to.data()),
		                 measure.size, 0))
			return outOfMemory();
	}
	if (source.failed)
		return readFailed(merge.textPath);
	if (merge.imported == 0) {
		std::printf("Error: No schedules found in %s\n", merge.textPath);
		return false;
	}
	return true;
}

// ---------------------------------------------------------------------------
// The old database

// Reads what the import needs of the old database: the one opening, with
// its checks, and where its info blocks lie.  A new database gets a new
// header and an index for the blocks alone.
bool loadDatabase(Merge& merge)
{
	if (merge.databaseUnopened) {
		std::printf("Error: Unable to open %s\n", merge.databasePath);
		return false;
	}
	if (!merge.database) {
		merge.stored.header = newDatabaseHeader();
		return reserveRecordIndex(merge.stored.index, merge.imported);
	}
	if (!openScheduleDatabase(merge.database.get(), merge.databasePath, merge.imported, merge.stored))
		return false;
	merge.appInfo = infoBlockAt(merge.stored, HeaderAppInfoOffset, HeaderSortInfoOffset);
	merge.sortInfo = infoBlockAt(merge.stored, HeaderSortInfoOffset, HeaderAppInfoOffset);
	return true;
}

// The one match of the stored records against the blocks' keys; then the
// index holds as many entries as records are kept, and `kept` says where
// each is and its size in layout 4.
bool matchAndCompact(Merge& merge)
{
	if (!chainBlockKeys(merge.blocks))
		return outOfMemory();
	StoredMatch match;
	if (!matchStoredRecords(merge.database.get(), merge.databasePath, merge.stored, merge.blocks,
	                        merge.recordWindow, merge.record, match))
		return false;
	merge.kept = std::move(match.kept);
	merge.stored.index.count = match.keptCount;
	return true;
}

// ---------------------------------------------------------------------------
// Writing

// The new database must be on the disk before it takes the database's name,
// and the sync that makes sure of it would otherwise start on the whole file
// at the end.  Instead the disk is set to work on every few MiB as soon as
// they are written, while the import goes on; the final sync then has less
// left to wait for.  Only a hint: where the system has no such call, or it
// fails, the final sync does all the work, as it would anyway.
constexpr std::uint64_t WritebackStep = std::uint64_t{4} << 20;

struct Output {
	std::FILE* file;
	std::uint64_t position = 0;
	std::uint64_t handedOn = 0;  // the bytes before this are on their way to the disk
};

bool put(Output& out, const void* bytes, std::size_t size)
{
	if (std::fwrite(bytes, 1, size, out.file) != size)
		return false;
	out.position += size;
	if (out.position - out.handedOn >= WritebackStep) {
		// The stream's buffer first, so that the kernel has the whole range.
		if (std::fflush(out.file) != 0)
			return false;
#ifdef __linux__
		::sync_file_range(::fileno(out.file), static_cast<off_t>(out.handedOn),
		                  static_cast<off_t>(out.position - out.handedOn), SYNC_FILE_RANGE_WRITE);
#endif
		out.handedOn = out.position;
	}
	return true;
}

// The header for the new file: the old one (or a new one) with the final
// record count and the info blocks at their new places, directly after the
// index, app info first.  Every record gets its offset in the index, one
// after another behind the info blocks; false when they would lie past what
// an offset can address.
bool prepareHeaderAndIndex(Merge& merge, DatabaseHeader& header)
{
	const std::size_t kept = merge.stored.index.count;
	const std::size_t records = kept + merge.imported;
	header = merge.stored.header;
	writeBigEndian16(header.data() + HeaderRecordCountOffset, static_cast<std::uint16_t>(records));
	const std::uint64_t appInfoAt = HeaderSize + records * IndexEntrySize;
	const std::uint64_t sortInfoAt = appInfoAt + merge.appInfo.length;
	if (merge.appInfo.offset != 0)
		writeBigEndian32(header.data() + HeaderAppInfoOffset, static_cast<std::uint32_t>(appInfoAt));
	if (merge.sortInfo.offset != 0)
		writeBigEndian32(header.data() + HeaderSortInfoOffset, static_cast<std::uint32_t>(sortInfoAt));
	std::uint64_t position = sortInfoAt + merge.sortInfo.length;
	for (std::size_t i = 0; i < records; i++) {
		if (position > UINT32_MAX)
			return false;
		// The attribute byte and the unique ID become zero.
		IndexEntry& entry = merge.stored.index.entries[i];
		entry = IndexEntry{};
		writeBigEndian32(entry.data() + EntryRecordOffset, static_cast<std::uint32_t>(position));
		position += i < kept ? merge.kept[i].size : merge.blocks.keys[i - kept].size;
	}
	return true;
}

// Copies an info block of the old file to the output.
bool copyInfoBlock(Merge& merge, const InfoBlock& block, Output& out)
{
	if (block.offset == 0)
		return true;
	std::FILE* database = merge.database.get();
	if (std::fseek(database, static_cast<long>(block.offset), SEEK_SET) != 0)
		return readFailed(merge.databasePath);
	std::uint8_t* buffer = merge.recordWindow.data();
	for (std::uint64_t left = block.length; left > 0;) {
		const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, ReadBufferSize));
		if (std::fread(buffer, 1, piece, database) != piece)
			return readFailed(merge.databasePath);
		if (!put(out, buffer, piece))
			return writeFailed(merge.temporaryName);
		left -= piece;
	}
	return true;
}

// The kept stored records, each decoded again and written in layout 4.  One
// that no longer decodes, or not to the size the match found, means the old
// file changed under us.
bool writeKeptRecords(Merge& merge, Output& out)
{
	if (merge.stored.index.count == 0)
		return true;
	RecordReader reader = recordReader(merge.database.get(), merge.stored.fileSize, merge.recordWindow,
	                                   merge.kept[0].from);
	for (std::size_t k = 0; k < merge.stored.index.count; k++) {
		const KeptRecord& kept = merge.kept[k];
		if (!decodeRecordAt(reader, kept.from, merge.record) ||
		    encodeScheduleRecord(merge.record) != kept.size)
			return readFailed(merge.databasePath);
		if (!put(out, merge.record.record.data(), kept.size))
			return writeFailed(merge.temporaryName);
	}
	return true;
}

// The text's blocks, read again and written in their order.  Each must be
// the block the count pass found, by key and size, and no block may follow
// the last: otherwise the text changed after it was counted.
bool writeImportedRecords(Merge& merge, Output& out)
{
	TextSource source = textSource(merge.text, merge.textBuffer);
	for (std::size_t k = 0; k < merge.imported; k++) {
		if (readScheduleBlock(source, merge.record) != 1)
			return readFailed(merge.textPath);
		const std::size_t size = encodeScheduleRecord(merge.record);
		if (size != merge.blocks.keys[k].size || matchKeyOf(merge.record.record) != merge.blocks.keys[k].key)
			return readFailed(merge.textPath);
		if (!put(out, merge.record.record.data(), size))
			return writeFailed(merge.temporaryName);
	}
	if (readScheduleBlock(source, merge.record) != 0 || source.failed)
		return readFailed(merge.textPath);
	return true;
}

// Writes the whole new database to the temporary file, ending with its
// stream flushed.  The text has at most as many blocks as a database holds
// records, so that every block's key was kept.
bool writeDatabase(Merge& merge, std::FILE* file)
{
	const std::size_t records = merge.stored.index.count + merge.imported;
	DatabaseHeader header;
	if (!prepareHeaderAndIndex(merge, header))
		return writeFailed(merge.temporaryName);

	Output out{file};
	if (!put(out, header.data(), HeaderSize) ||
	    !put(out, merge.stored.index.entries.get(), records * IndexEntrySize))
		return writeFailed(merge.temporaryName);
	if (!copyInfoBlock(merge, merge.appInfo, out) || !copyInfoBlock(merge, merge.sortInfo, out))
		return false;
	if (!writeKeptRecords(merge, out))
		return false;
	if (!writeImportedRecords(merge, out))
		return false;
	if (std::fflush(file) != 0)
		return writeFailed(merge.temporaryName);
	return true;
}

// Builds the new database in the open temporary file, up to and not
// including its closing.
bool buildDatabase(Merge& merge, std::FILE* temporary)
{
	if (!loadDatabase(merge))
		return false;
	if (merge.database && !matchAndCompact(merge))
		return false;
	if (!fitsDatabase(merge.databasePath, merge.stored.index.count, merge.imported))
		return false;
	if (!writeDatabase(merge, temporary))
		return false;
	// Both files were read twice; neither may have changed in between.
	if (!unchangedSince(merge.text, merge.textState))
		return readFailed(merge.textPath);
	if (merge.database && !unchangedSince(::fileno(merge.database.get()), merge.databaseState))
		return readFailed(merge.databasePath);
	return true;
}

// The temporary file's contents must be safe on the disk before it replaces
// anything.  Close runs even after a failed sync, and can itself report a
// write that failed late.
bool finishTemporaryFile(TemporaryFile& temporary)
{
	std::FILE* file = temporary.file.get();
	bool written = std::fflush(file) == 0 && fileCalls.fsync(::fileno(file)) == 0;
	written = std::fclose(temporary.file.release()) == 0 && written;
	return written || writeFailed(temporary.name.c_str());
}

// ---------------------------------------------------------------------------
// Opening the two files

// The text, checked as the checker checks it, and its state before its
// first reading.
bool openText(Merge& merge, FileHandle& text)
{
	text = openScheduleText(merge.textPath);
	if (!text)
		return false;
	merge.text = ::fileno(text.get());
	return stateOf(merge.text, merge.textState) || readFailed(merge.textPath);
}

// Opens the old database and locks it against a second import, before any
// side file is looked at.  Only a database that does not exist is new; one
// that exists but cannot be opened (or is a directory) is an error, never an
// empty database, reported where the database is checked, after the
// temporary file is made.
bool openDatabase(Merge& merge)
{
	merge.database = openForReading(merge.databasePath);
	if (!merge.database) {
		merge.databaseUnopened = errno != ENOENT;
		return true;
	}
	// The records are read through a window of their own; the stream reads
	// the header, the index and the info blocks in a few large reads.
	std::setvbuf(merge.database.get(), nullptr, _IONBF, 0);
	const int descriptor = ::fileno(merge.database.get());
	if (!lockDatabase(descriptor, merge.databasePath))
		return false;
	if (!stateOf(descriptor, merge.databaseState))
		return readFailed(merge.databasePath);
	return true;
}

// Builds the new database in the temporary file and puts it in the
// database's place; false (the message printed) when anything failed.
bool mergeInto(Merge& merge, const SideNames& names)
{
	const int database = merge.database ? ::fileno(merge.database.get()) : -1;
	// Declared before the temporary file, so that it outlives the stream.
	std::unique_ptr<char[]> outputBuffer(new (std::nothrow) char[OutputBufferSize]);
	TemporaryFile temporary;
	if (!createTemporaryFile(names, merge.databasePath, database, temporary))
		return false;
	merge.temporaryName = temporary.name.c_str();
	// Without the large buffer the stream still works, only with more writes.
	if (outputBuffer)
		std::setvbuf(temporary.file.get(), outputBuffer.get(), _IOFBF, OutputBufferSize);
	if (!buildDatabase(merge, temporary.file.get()) || !finishTemporaryFile(temporary)) {
		discardTemporaryFile(temporary);
		return false;
	}
	return replaceDatabase(merge.databasePath, names, temporary, database);
}

} // namespace

int importSchedules(const char* databasePath, const char* textPath)
{
	// Everything the import holds lives here, for the length of the call.
	Merge merge;
	merge.databasePath = databasePath;
	merge.textPath = textPath;

	FileHandle text;
	if (!openText(merge, text) || !countBlocks(merge))
		return 1;
	// The lock comes before the side names are even looked at: while
	// another import replaces the database, its backup name is for a moment
	// a second name of the database.
	if (!openDatabase(merge))
		return 1;
	const SideNames names = sideNamesFor(databasePath);
	const int database = merge.database ? ::fileno(merge.database.get()) : -1;
	if (sideNamesCollide(names, databasePath, textPath, database) || !mergeInto(merge, names))
		return 1;
	std::printf("%d schedules imported.\n", static_cast<int>(merge.imported));
	return 0;
}
