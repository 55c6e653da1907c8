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
// It is built in a temporary file (the database path with everything from its
// first '.' replaced by ".new") and takes the database's name only once it is
// complete and on disk; the old database stays behind under the backup name
// (the same base with ".bak").  Until then nothing of the user's is touched,
// and every failure removes the temporary file again.
#include "import/import.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/database_file.h"
#include "database/schedule_record.h"
#include "import/text_reader.h"

namespace {

// Stream buffers for the text and the temporary file, and the window through
// which the old database is read.  The window holds at least one whole
// record, so a record never needs two reads.
constexpr std::size_t StreamBufferSize = std::size_t{1} << 20;
constexpr std::size_t WindowSize = std::size_t{1} << 20;
static_assert(WindowSize >= WorkingRecordSize);

struct FileCloser {
	void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// A stream with a buffer of our own: the library's default is a few
// kilobytes, and the text may be read twice.  The buffer is declared first
// so that it outlives the stream that uses it.
struct BufferedFile {
	std::unique_ptr<char[]> buffer;
	FileHandle file;
};

void giveLargeBuffer(BufferedFile& stream)
{
	// Without the buffer the stream still works, only with more reads.
	stream.buffer.reset(new (std::nothrow) char[StreamBufferSize]);
	if (stream.buffer)
		std::setvbuf(stream.file.get(), stream.buffer.get(), _IOFBF, StreamBufferSize);
}

bool readFailed(const char* path)
{
	std::printf("Error: Unable to read %s\n", path);
	return false;
}

bool writeFailed(const char* name)
{
	std::printf("Error: Unable to write %s\n", name);
	return false;
}

// ---------------------------------------------------------------------------
// Large working memory

// The keys and the held records take several MiB, and every fresh page of
// memory costs the kernel a fault on its first use: thousands of them, a
// good part of an import's time.  They are therefore kept in pieces of one
// large page each, which a system that has large pages maps with one fault.
constexpr std::size_t LargePieceSize = std::size_t{2} << 20;

struct FreeMemory {
	void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using LargePiece = std::unique_ptr<T[], FreeMemory>;

// A piece of LargePieceSize bytes on a boundary of its size, so that it can
// be one large page; null when there is no memory.  The large page is only
// asked for: without it the piece is ordinary memory.
void* allocateLargePiece()
{
	void* memory = std::aligned_alloc(LargePieceSize, LargePieceSize);
	if (memory == nullptr)
		return nullptr;
#ifdef __linux__
	::madvise(memory, LargePieceSize, MADV_HUGEPAGE);
#endif
	return memory;
}

// ---------------------------------------------------------------------------
// Matching keys

// A schedule's identity for matching: name, from and to, each read as at
// most 20 characters with its ASCII letters in upper case, zero-filled.  The
// texts hold no zero byte, so two keys are equal exactly when the three
// texts are equal apart from the case of their letters.
using MatchKey = std::array<std::uint8_t, 3 * TextFieldSize>;

void putKeyText(MatchKey& key, std::size_t at, const std::uint8_t* field)
{
	const char* text = reinterpret_cast<const char*>(field);
	const std::size_t length = storedTextLength(text);
	for (std::size_t i = 0; i < length; i++) {
		auto c = static_cast<std::uint8_t>(text[i]);
		if (c >= 'a' && c <= 'z')
			c = static_cast<std::uint8_t>(c - 'a' + 'A');
		key[at + i] = c;
	}
}

MatchKey matchKeyOf(const ScheduleRecord& record)
{
	MatchKey key{};
	putKeyText(key, 0, record.data() + NameOffset);
	putKeyText(key, TextFieldSize, record.data() + FromOffset);
	putKeyText(key, 2 * TextFieldSize, record.data() + ToOffset);
	return key;
}

MatchKey matchKeyOf(const BlockIdentity& identity)
{
	MatchKey key{};
	putKeyText(key, 0, identity.name.data());
	putKeyText(key, TextFieldSize, identity.from.data());
	putKeyText(key, 2 * TextFieldSize, identity.to.data());
	return key;
}

// Eight bytes at a time, each word mixed in by a multiply and a shift; the
// byte order of the words does not matter, only that every byte counts.
std::uint64_t hashOf(const MatchKey& key)
{
	std::uint64_t hash = 14695981039346656037u;
	std::size_t i = 0;
	for (; i + 8 <= key.size(); i += 8) {
		std::uint64_t word;
		std::memcpy(&word, key.data() + i, 8);
		hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
		hash ^= hash >> 29;
	}
	for (; i < key.size(); i++)
		hash = (hash ^ key[i]) * 1099511628211u;
	return hash;
}

// The keys of the text's blocks, in a table chained by hash, so that each
// stored record is looked up once: matching costs time linear in records
// plus blocks.  A stored schedule is replaced when its key is among them.
constexpr std::uint32_t EndOfChain = UINT32_MAX;

struct KeyNode {
	MatchKey key;
	std::uint32_t next;
};

// The nodes lie in large pieces that are added as the count pass goes, so
// that a growing table is never copied.  Keys are kept for at most
// MaxRecords blocks.
constexpr std::size_t KeysPerPiece = LargePieceSize / sizeof(KeyNode);
constexpr std::size_t MostKeyPieces = (MaxRecords + KeysPerPiece - 1) / KeysPerPiece;

struct KeyTable {
	std::array<LargePiece<KeyNode>, MostKeyPieces> pieces;
	std::size_t used = 0;
	std::unique_ptr<std::uint32_t[]> chains;
	std::size_t mask = 0;
};

KeyNode& nodeAt(const KeyTable& table, std::size_t i)
{
	return table.pieces[i / KeysPerPiece][i % KeysPerPiece];
}

// Keeps a block's key.
bool addKey(KeyTable& table, const MatchKey& key)
{
	if (table.used == MostKeyPieces * KeysPerPiece)
		return false;
	LargePiece<KeyNode>& piece = table.pieces[table.used / KeysPerPiece];
	if (!piece) {
		piece.reset(static_cast<KeyNode*>(allocateLargePiece()));
		if (!piece)
			return false;
	}
	nodeAt(table, table.used++).key = key;
	return true;
}

// Chains the kept keys by hash.
bool chainKeys(KeyTable& table)
{
	std::size_t chains = 1;
	while (chains < 2 * table.used)
		chains *= 2;
	table.chains.reset(new (std::nothrow) std::uint32_t[chains]);
	if (!table.chains)
		return false;
	std::fill(table.chains.get(), table.chains.get() + chains, EndOfChain);
	table.mask = chains - 1;
	for (std::size_t i = 0; i < table.used; i++) {
		KeyNode& node = nodeAt(table, i);
		std::uint32_t& chain = table.chains[hashOf(node.key) & table.mask];
		node.next = chain;
		chain = static_cast<std::uint32_t>(i);
	}
	return true;
}

bool hasKey(const KeyTable& table, const MatchKey& key)
{
	for (std::uint32_t i = table.chains[hashOf(key) & table.mask]; i != EndOfChain;
	     i = nodeAt(table, i).next)
		if (nodeAt(table, i).key == key)
			return true;
	return false;
}

// ---------------------------------------------------------------------------
// The text

// The text is read through a buffer of its own.
constexpr std::size_t TextBufferSize = std::size_t{1} << 20;
char textBuffer[TextBufferSize];

// Any text that would make more than this many records fails at the limit,
// so its keys are of no use.
constexpr std::size_t MostKeys = MaxRecords;

// The records of the text's first blocks, encoded by the count pass, which
// reads every block whole while they fit: the writing pass copies them and
// reads the text again only from the first block not held, if any.  They
// are held in pieces of HeldPieceSize bytes, each filled with whole records,
// at most HeldBase bytes and HeldPerBlock more for every block counted, so
// that the memory they take stays within a fixed part and a small share per
// block however large the blocks are.
constexpr std::size_t HeldPieceSize = LargePieceSize;
constexpr std::size_t HeldBase = std::size_t{6} << 20;
constexpr std::size_t HeldPerBlock = 100;
constexpr std::size_t MostHeldPieces = (HeldBase + HeldPerBlock * MostKeys) / HeldPieceSize + 1;
static_assert(HeldPieceSize >= WorkingRecordSize);

struct HeldBlocks {
	std::array<LargePiece<std::uint8_t>, MostHeldPieces> pieces;
	std::array<std::size_t, MostHeldPieces> used{};  // bytes of each piece in use
	std::size_t piecesUsed = 0;
	std::size_t blocks = 0;           // the text's first blocks, held
	std::uint64_t textAfter = 0;      // the text position after them
	bool closed = false;              // a block was not held: none after it is
};

// Holds the encoded record of block number `blocks` (counting from 1), or
// closes the list when it does not fit.
void holdRecord(HeldBlocks& held, const std::uint8_t* record, std::size_t size,
                std::size_t blocks, std::uint64_t textAfter)
{
	const std::size_t budget = HeldBase + HeldPerBlock * blocks;
	if (held.piecesUsed == 0 || HeldPieceSize - held.used[held.piecesUsed - 1] < size) {
		if (blocks > MostKeys || (held.piecesUsed + 1) * HeldPieceSize > budget ||
		    held.piecesUsed == MostHeldPieces) {
			held.closed = true;
			return;
		}
		held.pieces[held.piecesUsed].reset(static_cast<std::uint8_t*>(allocateLargePiece()));
		if (!held.pieces[held.piecesUsed]) {
			held.closed = true;
			return;
		}
		held.piecesUsed++;
	}
	std::size_t& used = held.used[held.piecesUsed - 1];
	std::memcpy(held.pieces[held.piecesUsed - 1].get() + used, record, size);
	used += size;
	held.blocks = blocks;
	held.textAfter = textAfter;
}

bool keepKey(KeyTable& keys, std::size_t blocks, const MatchKey& key)
{
	if (blocks <= MostKeys && !addKey(keys, key)) {
		std::printf("Error: Insufficient memory for record index\n");
		return false;
	}
	return true;
}

// The count pass: the number of blocks the reader will complete (a block
// ends at every piece of a line that is an End line by the reader's own
// test), with the key of each as the reader gives its name, from and to,
// and the records of as many of the first blocks as can be held.
bool countBlocks(TextSource& text, std::size_t& blocks, KeyTable& keys, HeldBlocks& held)
{
	blocks = 0;
	ReusableRecord record;
	while (!held.closed && readScheduleBlock(text, record) == 1) {
		blocks++;
		if (!keepKey(keys, blocks, matchKeyOf(record.record)))
			return false;
		const std::size_t size = encodeScheduleRecord(record);
		holdRecord(held, record.record.data(), size, blocks, textSourcePosition(text));
	}
	// The rest only to be counted and matched.
	BlockIdentity identity;
	while (held.closed && readBlockIdentity(text, identity) == 1) {
		blocks++;
		if (!keepKey(keys, blocks, matchKeyOf(identity)))
			return false;
	}
	return true;
}

// A text that cannot be read again from its start (a pipe) or whose reads
// failed would lose schedules silently, so both are failures.
bool rewindText(TextSource& text, const char* textPath)
{
	if (text.failed || std::ferror(text.file) || !rewindTextSource(text))
		return readFailed(textPath);
	return true;
}

bool readBlock(TextSource& text, ReusableRecord& record)
{
	return readScheduleBlock(text, record) == 1;
}

// ---------------------------------------------------------------------------
// Side names

struct SideNames {
	std::string temporary;
	std::string backup;
};

// The temporary name is the database path with everything from its first '.'
// replaced by ".new" (".new" appended when there is none); the backup name is
// made the same way from the temporary name, so both share one base.  The
// first '.' of the whole path counts, also one in a directory name.
SideNames sideNamesFor(const char* databasePath)
{
	const std::string_view path(databasePath);
	const std::string base(path.substr(0, path.find('.')));
	return {base + ".new", base + ".bak"};
}

// The same string, or two existing names of one file.
bool isSameFile(const std::string& sideName, const char* path)
{
	if (sideName == path)
		return true;
	struct stat side;
	struct stat other;
	return ::stat(sideName.c_str(), &side) == 0 && ::stat(path, &other) == 0 &&
	       side.st_dev == other.st_dev && side.st_ino == other.st_ino;
}

// Creating the temporary file empties whatever has its name, and making the
// backup deletes whatever has that name: neither may be the database or the
// text.  Checked before anything is created or deleted.
bool sideNamesCollide(const SideNames& names, const char* databasePath, const char* textPath)
{
	const struct {
		const std::string& sideName;
		const char* path;
	} pairs[] = {
		{names.temporary, databasePath},
		{names.temporary, textPath},
		{names.backup, databasePath},
		{names.backup, textPath},
	};
	for (const auto& pair : pairs) {
		if (isSameFile(pair.sideName, pair.path)) {
			std::printf("Error: %s and %s are the same file\n", pair.sideName.c_str(),
			            pair.path);
			return true;
		}
	}
	return false;
}

// The new database gets the old one's permissions, a new one the usual.
mode_t temporaryFileMode(const char* databasePath)
{
	struct stat status;
	if (::stat(databasePath, &status) == 0 && S_ISREG(status.st_mode))
		return status.st_mode & 0777;
	return 0666;
}

// The temporary file is always a new file of our own: whatever has its name
// is removed first, and O_EXCL with O_NOFOLLOW makes sure that nothing else
// (a file put there meanwhile, a symbolic link) is written through.  What
// cannot be removed (a directory) makes the creation fail.
FileHandle createTemporaryFile(const std::string& name, mode_t mode)
{
	::unlink(name.c_str());
	const int descriptor =
		::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
	if (descriptor < 0)
		return nullptr;
	std::FILE* file = ::fdopen(descriptor, "wb");
	if (file == nullptr) {
		::close(descriptor);
		::unlink(name.c_str());
	}
	return FileHandle(file);
}

// ---------------------------------------------------------------------------
// The old database

// An app-info or sort-info block of the old file: where it starts (0: none)
// and how many bytes it has.
struct InfoBlock {
	std::uint32_t offset = 0;
	std::uint64_t length = 0;
};

// Everything one import holds.  The index array has room for the old
// record count plus the blocks counted in the text.
struct Merge {
	const char* databasePath = nullptr;
	const char* textPath = nullptr;
	const char* temporaryName = nullptr;
	std::size_t imported = 0;
	TextSource* text = nullptr;
	KeyTable* keys = nullptr;
	const HeldBlocks* held = nullptr;
	FileHandle database;  // null for a new database
	std::uint64_t databaseSize = 0;
	DatabaseHeader header{};
	RecordIndex index;
	InfoBlock appInfo;
	InfoBlock sortInfo;
	// The old file's records, read through a window whose bytes also serve
	// to copy its info blocks.
	std::unique_ptr<std::uint8_t[]> windowBytes;
	RecordReader reader;
	// One working record for the stored records and the blocks alike, which
	// never need to be held at once.
	ReusableRecord record;
};

// The app-info and sort-info offsets must lie inside the old file; an offset
// that points into the header or the index is odd but readable.
bool checkInfoOffsets(const DatabaseHeader& header, std::uint64_t fileSize, const char* path)
{
	for (const std::size_t field : {HeaderAppInfoOffset, HeaderSortInfoOffset}) {
		const std::uint32_t offset = readBigEndian32(header.data() + field);
		if (offset != 0 && offset >= fileSize) {
			std::printf("Error: %s header is damaged\n", path);
			return false;
		}
	}
	return true;
}

// An info block has no length of its own: it runs to the next thing the file
// is known to hold after its start, that is the other block, a record (live
// or deleted) or the end of the file.
InfoBlock infoBlockAt(const Merge& merge, std::size_t field, std::size_t otherField)
{
	InfoBlock block;
	block.offset = readBigEndian32(merge.header.data() + field);
	if (block.offset == 0)
		return block;
	std::uint64_t end = merge.databaseSize;
	const std::uint32_t other = readBigEndian32(merge.header.data() + otherField);
	if (other > block.offset)
		end = std::min<std::uint64_t>(end, other);
	for (std::size_t i = 0; i < merge.index.count; i++) {
		const std::uint32_t offset = entryRecordOffset(merge.index.entries[i]);
		if (offset > block.offset)
			end = std::min<std::uint64_t>(end, offset);
	}
	block.length = end - block.offset;
	return block;
}

// Opens the old database and reads what the import needs of it, in the order
// of its checks: header, info-block offsets, index.  A database that does not
// exist is new; one that exists but cannot be opened is an error, never an
// empty database.
bool loadDatabase(Merge& merge)
{
	merge.database.reset(std::fopen(merge.databasePath, "rb"));
	if (!merge.database) {
		if (errno != ENOENT) {
			std::printf("Error: Unable to open %s\n", merge.databasePath);
			return false;
		}
		merge.header = newDatabaseHeader();
		return reserveRecordIndex(merge.index, merge.imported);
	}
	// The window does the buffering of the old file.
	std::setvbuf(merge.database.get(), nullptr, _IONBF, 0);
	std::FILE* file = merge.database.get();
	if (!readDatabaseHeader(file, merge.databasePath, merge.header))
		return false;
	if (!fileSizeOf(file, merge.databaseSize))
		return readFailed(merge.databasePath);
	if (!checkInfoOffsets(merge.header, merge.databaseSize, merge.databasePath))
		return false;
	if (!reserveRecordIndex(merge.index, headerRecordCount(merge.header) + merge.imported) ||
	    !readRecordIndex(file, merge.databasePath, merge.header, merge.index))
		return false;
	merge.appInfo = infoBlockAt(merge, HeaderAppInfoOffset, HeaderSortInfoOffset);
	merge.sortInfo = infoBlockAt(merge, HeaderSortInfoOffset, HeaderAppInfoOffset);
	merge.windowBytes.reset(new (std::nothrow) std::uint8_t[WindowSize]);
	if (!merge.windowBytes) {
		std::printf("Error: Insufficient memory for record index\n");
		return false;
	}
	merge.reader = recordReader(file, merge.databaseSize, {merge.windowBytes.get(), WindowSize},
	                            HeaderSize + IndexEntrySize * merge.index.count);
	return true;
}

// Decodes the stored record at `offset`; false when it is damaged or cannot
// be read.
bool decodeStoredAt(Merge& merge, std::uint32_t offset)
{
	return decodeRecordAt(merge.reader, offset, merge.record);
}

// ---------------------------------------------------------------------------
// Matching

// Decodes every live stored record in index order, so the first damaged live
// entry is the one reported, and flags each whose key is a block's.  Then
// keeps the unflagged entries, in their order, at the front of the index.
bool matchAndCompact(Merge& merge)
{
	if (!chainKeys(*merge.keys)) {
		std::printf("Error: Insufficient memory for record index\n");
		return false;
	}
	for (std::size_t i = 0; i < merge.index.count; i++) {
		IndexEntry& entry = merge.index.entries[i];
		if (entryIsDeleted(entry))
			continue;
		if (!decodeStoredAt(merge, entryRecordOffset(entry))) {
			std::printf("Error: %s record %d is damaged\n", merge.databasePath,
			            static_cast<int>(i + 1));
			return false;
		}
		if (hasKey(*merge.keys, matchKeyOf(merge.record.record)))
			entry[EntryAttributesOffset] |= DeletedFlag;
	}
	std::size_t kept = 0;
	for (std::size_t i = 0; i < merge.index.count; i++)
		if (!entryIsDeleted(merge.index.entries[i]))
			merge.index.entries[kept++] = merge.index.entries[i];
	merge.index.count = kept;
	return true;
}

// ---------------------------------------------------------------------------
// Writing

// The new database must be on the disk before it takes the database's name,
// and the sync that makes sure of it would otherwise start on the whole file
// at the end.  Instead the disk is set to work on every few MiB as soon as
// they are written, while the import goes on decoding and writing; the final
// sync then has less left to wait for.
constexpr std::uint64_t WritebackStep = std::uint64_t{4} << 20;

// Starts writing a range of a file to the disk without waiting for it.  Only
// a hint: where the system has no such call, or it fails, the final sync
// does all the work, as it would anyway.
void startWriteback(int descriptor, std::uint64_t offset, std::uint64_t length)
{
#ifdef __linux__
	::sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(length),
	                  SYNC_FILE_RANGE_WRITE);
#else
	(void)descriptor;
	(void)offset;
	(void)length;
#endif
}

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
		startWriteback(::fileno(out.file), out.handedOn, out.position - out.handedOn);
		out.handedOn = out.position;
	}
	return true;
}

// Copies an info block of the old file to the output.
bool copyInfoBlock(Merge& merge, const InfoBlock& block, Output& out)
{
	if (block.offset == 0)
		return true;
	// The window's bytes serve as the copy buffer; what it held is gone.
	merge.reader.length = 0;
	if (std::fseek(merge.database.get(), static_cast<long>(block.offset), SEEK_SET) != 0)
		return readFailed(merge.databasePath);
	for (std::uint64_t left = block.length; left > 0;) {
		const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, WindowSize));
		if (std::fread(merge.windowBytes.get(), 1, piece, merge.database.get()) != piece)
			return readFailed(merge.databasePath);
		if (!put(out, merge.windowBytes.get(), piece))
			return writeFailed(merge.temporaryName);
		left -= piece;
	}
	return true;
}

// Writes an encoded record at the output's position and points the entry
// at it; the entry's attribute byte and unique ID become zero.
bool appendBytes(Merge& merge, Output& out, IndexEntry& entry, const std::uint8_t* record,
                 std::size_t size)
{
	if (out.position > UINT32_MAX)
		return writeFailed(merge.temporaryName);  // past what an offset can address
	entry = IndexEntry{};
	writeBigEndian32(entry.data() + EntryRecordOffset, static_cast<std::uint32_t>(out.position));
	if (!put(out, record, size))
		return writeFailed(merge.temporaryName);
	return true;
}

// The same for the working record, encoded in layout 4.
bool appendRecord(Merge& merge, Output& out, IndexEntry& entry)
{
	const std::size_t size = encodeScheduleRecord(merge.record);
	return appendBytes(merge, out, entry, merge.record.record.data(), size);
}

// Writes the records the count pass held, in the order of the text.  Each
// begins with its size.
bool appendHeldRecords(Merge& merge, Output& out, IndexEntry* entries)
{
	const HeldBlocks& held = *merge.held;
	std::size_t appended = 0;
	for (std::size_t piece = 0; piece < held.piecesUsed; piece++) {
		const std::uint8_t* bytes = held.pieces[piece].get();
		for (std::size_t at = 0; at < held.used[piece];) {
			const std::size_t size = readBigEndian16(bytes + at + RecordSizeOffset);
			if (!appendBytes(merge, out, entries[appended], bytes + at, size))
				return false;
			appended++;
			at += size;
		}
	}
	return true;
}

// The header for the new file: the old one (or a new one) with the final
// record count and the info blocks at their new places, directly after the
// index, app info first.
bool newHeaderFor(const Merge& merge, std::size_t records, DatabaseHeader& header)
{
	header = merge.header;
	writeBigEndian16(header.data() + HeaderRecordCountOffset, static_cast<std::uint16_t>(records));
	const std::uint64_t appInfoAt = HeaderSize + records * IndexEntrySize;
	const std::uint64_t sortInfoAt = appInfoAt + merge.appInfo.length;
	if (sortInfoAt > UINT32_MAX)
		return false;
	if (merge.appInfo.offset != 0)
		writeBigEndian32(header.data() + HeaderAppInfoOffset, static_cast<std::uint32_t>(appInfoAt));
	if (merge.sortInfo.offset != 0)
		writeBigEndian32(header.data() + HeaderSortInfoOffset,
		                 static_cast<std::uint32_t>(sortInfoAt));
	return true;
}

// Writes the whole new database: header and a provisional index, the info
// blocks, the kept records, the imported blocks, then the index again with
// the final offsets.
bool writeDatabase(Merge& merge, std::FILE* file)
{
	const std::size_t kept = merge.index.count;
	const std::size_t records = kept + merge.imported;
	IndexEntry* entries = merge.index.entries.get();
	std::fill(entries + kept, entries + records, IndexEntry{});
	Output out{file};
	DatabaseHeader header;
	if (!newHeaderFor(merge, records, header) || !put(out, header.data(), HeaderSize) ||
	    !put(out, entries, records * IndexEntrySize))
		return writeFailed(merge.temporaryName);
	if (!copyInfoBlock(merge, merge.appInfo, out) || !copyInfoBlock(merge, merge.sortInfo, out))
		return false;
	for (std::size_t i = 0; i < kept; i++) {
		// Each was decoded whole by the match pass; failing now means the
		// file could not be read again.
		if (!decodeStoredAt(merge, entryRecordOffset(entries[i])))
			return readFailed(merge.databasePath);
		if (!appendRecord(merge, out, entries[i]))
			return false;
	}
	if (!appendHeldRecords(merge, out, entries + kept))
		return false;
	// The blocks not held are read again from the first of them.
	std::size_t appended = merge.held->blocks;
	if (appended < merge.imported && !seekTextSource(*merge.text, merge.held->textAfter))
		return readFailed(merge.textPath);
	while (appended < merge.imported && readBlock(*merge.text, merge.record)) {
		if (!appendRecord(merge, out, entries[kept + appended]))
			return false;
		appended++;
	}
	// The count pass found this many blocks; fewer now means the text
	// changed or failed under us, and the index would point at nothing.
	if (appended != merge.imported || merge.text->failed)
		return readFailed(merge.textPath);
	if (std::fflush(file) != 0 || std::fseek(file, static_cast<long>(HeaderSize), SEEK_SET) != 0 ||
	    std::fwrite(entries, IndexEntrySize, records, file) != records)
		return writeFailed(merge.temporaryName);
	return true;
}

// Builds the new database in the temporary file, everything up to and not
// including its closing.
bool buildDatabase(Merge& merge, std::FILE* temporary)
{
	if (!loadDatabase(merge))
		return false;
	if (merge.database && !matchAndCompact(merge))
		return false;
	if (merge.index.count + merge.imported > MaxRecords) {
		std::printf("Error: %s would hold more than 65535 schedules\n", merge.databasePath);
		return false;
	}
	return writeDatabase(merge, temporary);
}

// Flushes the temporary file to the disk and closes it: its contents must be
// safe before it replaces anything.  Close runs even after a failed sync, and
// can itself report a write that failed late.
bool finishTemporaryFile(FileHandle& temporary, const char* name)
{
	bool written = std::fflush(temporary.get()) == 0 && ::fsync(::fileno(temporary.get())) == 0;
	written = std::fclose(temporary.release()) == 0 && written;
	return written || writeFailed(name);
}

// ---------------------------------------------------------------------------
// Replacing the database

// Whether a failed link() means that the file system has no hard links, so
// that the backup has to be made by renaming.
bool hardLinksUnsupported(int error)
{
	switch (error) {
	case EPERM:
	case EXDEV:
	case EMLINK:
	case ENOSYS:
	case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
	case EOPNOTSUPP:
#endif
		return true;
	default:
		return false;
	}
}

// Swaps two names in one step, where the system can: afterwards each names
// the file the other named.  False, with errno set, where it cannot.
bool exchangeNames(const char* first, const char* second)
{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
	return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) == 0;
#else
	(void)first;
	(void)second;
	errno = ENOSYS;
	return false;
#endif
}

} // namespace

// The old database becomes the backup and the new one takes its name, so
// that the database path names a complete database at every moment.
//
// Best is a swap of the temporary name and the database path: the new file
// takes the database path and the old one the temporary name in one step,
// and is then renamed to the backup name.  At no moment is the backup name a
// second name of the database, which a later import would refuse as "the
// same file"; an import cut off anywhere leaves the old or the new database
// and side files that the next import removes.
//
// Without the swap the backup is made a second name of the old file (a hard
// link), then the new file is renamed over the database path.  Without hard
// links either, the old file is renamed aside and put back if the new one
// cannot take its place.
bool replaceExistingDatabase(const char* databasePath, const char* temporaryName,
                             const char* backupName, ReplacementMethod first)
{
	if (::unlink(backupName) != 0 && errno != ENOENT)
		return false;
	if (first == ReplacementMethod::Exchange && exchangeNames(temporaryName, databasePath)) {
		if (::rename(temporaryName, backupName) == 0)
			return true;
		// The old database goes back to its name; the caller removes the
		// new one with the temporary name.
		exchangeNames(temporaryName, databasePath);
		return false;
	}
	if (first != ReplacementMethod::Rename) {
		if (::link(databasePath, backupName) == 0) {
			if (::rename(temporaryName, databasePath) == 0)
				return true;
			// The backup is only a second name of the database, which a
			// later import would refuse as the same file: take it away.
			::unlink(backupName);
			return false;
		}
		if (!hardLinksUnsupported(errno))
			return false;
	}
	if (::rename(databasePath, backupName) != 0)
		return false;
	if (::rename(temporaryName, databasePath) == 0)
		return true;
	::rename(backupName, databasePath);
	return false;
}

namespace {

std::string directoryOf(const std::string& path)
{
	const std::size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the renames themselves durable: without a sync of the directory
// the new names may not survive a power cut.  The database path already
// holds the new database, so this is done as far as the file system allows
// (some refuse to sync a directory) and is not a failure of the import.
void syncDirectories(const char* databasePath, const SideNames& names)
{
	const std::string directories[] = {directoryOf(databasePath), directoryOf(names.backup)};
	for (std::size_t i = 0; i < 2; i++) {
		if (i == 1 && directories[1] == directories[0])
			break;
		const int descriptor = ::open(directories[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (descriptor >= 0) {
			::fsync(descriptor);
			::close(descriptor);
		}
	}
}

// A new database just takes its name; the backup name is not touched, as a
// file of that name may be the user's only copy of something.
bool replaceDatabase(const char* databasePath, const SideNames& names, bool existing)
{
	const bool replaced = existing ? replaceExistingDatabase(databasePath, names.temporary.c_str(),
	                                                         names.backup.c_str(),
	                                                         ReplacementMethod::Exchange)
	                               : ::rename(names.temporary.c_str(), databasePath) == 0;
	if (!replaced) {
		std::printf("Error: Unable to replace %s\n", databasePath);
		return false;
	}
	syncDirectories(databasePath, names);
	return true;
}

// Builds the new database in the temporary file; false (the message
// printed) when anything failed.  Sets `existing` when there was an old
// database.  Every file opened here is closed on return.
bool writeTemporaryDatabase(const char* databasePath, const char* textPath,
                            const std::string& temporaryName, std::size_t blocks,
                            TextSource& text, KeyTable& keys, const HeldBlocks& held,
                            bool& existing)
{
	BufferedFile temporary;
	temporary.file = createTemporaryFile(temporaryName, temporaryFileMode(databasePath));
	if (!temporary.file) {
		std::printf("Error: Unable to open temp file %s\n", temporaryName.c_str());
		return false;
	}
	giveLargeBuffer(temporary);
	Merge merge;
	merge.databasePath = databasePath;
	merge.textPath = textPath;
	merge.temporaryName = temporaryName.c_str();
	merge.imported = blocks;
	merge.text = &text;
	merge.keys = &keys;
	merge.held = &held;
	const bool built = buildDatabase(merge, temporary.file.get());
	existing = merge.database != nullptr;
	if (!built || !finishTemporaryFile(temporary.file, temporaryName.c_str())) {
		temporary.file.reset();
		::unlink(temporaryName.c_str());
		return false;
	}
	return true;
}

} // namespace

int importSchedules(const char* databasePath, const char* textPath)
{
	FileHandle textFile(std::fopen(textPath, "rb"));
	if (!textFile) {
		std::printf("Error: Unable to open %s\n", textPath);
		return 1;
	}
	// The source does the buffering: the stream reads straight into it.
	std::setvbuf(textFile.get(), nullptr, _IONBF, 0);
	TextSource text = textSource(textFile.get(), textBuffer);

	std::size_t blocks = 0;
	KeyTable keys;
	HeldBlocks held;
	if (!countBlocks(text, blocks, keys, held))
		return 1;
	if (blocks == 0) {
		std::printf("Error: No schedules found in %s\n", textPath);
		return 1;
	}
	if (!rewindText(text, textPath))
		return 1;

	const SideNames names = sideNamesFor(databasePath);
	if (sideNamesCollide(names, databasePath, textPath))
		return 1;

	bool existing = false;
	if (!writeTemporaryDatabase(databasePath, textPath, names.temporary, blocks, text, keys, held,
	                            existing))
		return 1;
	textFile.reset();

	if (!replaceDatabase(databasePath, names, existing)) {
		::unlink(names.temporary.c_str());
		return 1;
	}
	std::printf("%d schedules imported.\n", static_cast<int>(blocks));
	return 0;
}
