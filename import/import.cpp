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
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/database_file.h"
#include "database/file_calls.h"
#include "database/schedule_record.h"
#include "import/replacement.h"
#include "import/text_reader.h"

namespace {

// The stream buffer of the temporary file, which takes the header, the
// index and the info blocks (the records go by positioned writes), and the
// buffer through which the old file's info blocks are copied.
constexpr std::size_t StreamBufferSize = std::size_t{1} << 20;
constexpr std::size_t CopyBufferSize = std::size_t{256} << 10;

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

// The keys and the parts' buffers take several MiB, and every fresh page of
// memory costs the kernel a fault on its first use: thousands of them, a
// good part of an import's time, and worse when several threads fault at
// once.  They are therefore allocated whole, on boundaries of one large page
// (2 MiB), which a system that has large pages maps with one fault each.
// The memory is not touched here: pages that are never used cost nothing.
constexpr std::size_t LargePageSize = std::size_t{2} << 20;

struct FreeMemory {
	void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using LargeMemory = std::unique_ptr<T[], FreeMemory>;

// Room for `count` objects of type T in large pages; null when there is no
// memory.  The large pages are only asked for: without them the memory is
// ordinary memory.
template <typename T>
LargeMemory<T> allocateLarge(std::size_t count)
{
	static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= LargePageSize);
	const std::size_t bytes = (count * sizeof(T) + LargePageSize - 1) / LargePageSize * LargePageSize;
	void* memory = std::aligned_alloc(LargePageSize, std::max(bytes, LargePageSize));
	if (memory == nullptr)
		return nullptr;
#ifdef __linux__
	::madvise(memory, std::max(bytes, LargePageSize), MADV_HUGEPAGE);
#endif
	return LargeMemory<T>(static_cast<T*>(memory));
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

// Any text that would make more than this many records fails at the limit,
// so keys of more blocks are of no use.
constexpr std::size_t MostKeys = MaxRecords;

// The most threads an import works with, and the most parts the text and
// the stored records are each shared out in: several a thread, taken by
// whichever thread is free next, so that a thread that starts late or runs
// slow on a busy machine holds the others up by a small part only.
constexpr std::size_t MostWorkers = 16;
constexpr std::size_t PartsPerWorker = 4;
constexpr std::size_t MostParts = MostWorkers * PartsPerWorker;

struct KeyNode {
	MatchKey key;
	std::uint32_t next;
	std::uint32_t size;  // of the block's encoded record
};

// The parts of the text keep their blocks' keys in chunks that they take
// from one arena as they go.  A text within the limit has at most MostKeys
// blocks, and the arena has room for all their keys with the last chunk of
// every part only partly used; a larger one, which the import refuses at
// the limit, keeps as many as fit.
constexpr std::size_t NodesPerChunk = 256;
constexpr std::size_t MostChunks = MostKeys / NodesPerChunk + 1 + MostParts;

struct KeyTable {
	LargeMemory<KeyNode> arena;           // MostChunks chunks
	std::atomic<std::size_t> chunksTaken{0};
	std::unique_ptr<KeyNode*[]> nodes;    // the kept keys in the order of the text
	std::size_t used = 0;
	std::unique_ptr<std::uint32_t[]> chains;
	std::size_t mask = 0;
};

const KeyNode& nodeAt(const KeyTable& table, std::size_t i)
{
	return *table.nodes[i];
}

// A fresh chunk of the arena; null when it is used up.
KeyNode* takeChunk(KeyTable& table)
{
	const std::size_t chunk = table.chunksTaken.fetch_add(1, std::memory_order_relaxed);
	if (chunk >= MostChunks)
		return nullptr;
	return table.arena.get() + chunk * NodesPerChunk;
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
		KeyNode& node = *table.nodes[i];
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
// The text, read in parts
//
// The text is read twice: the count pass finds every block's key and the
// size of its encoded record, and once the match has decided where the
// records go, the writing pass reads the blocks again and writes each record
// at its place in the temporary file.  Reading a block is most of an
// import's work, so a large text is read in parts, each by a thread of its
// own, in both passes; the same threads decode the stored records for the
// match.
//
// A part starts where a block starts (see planTextParts) and reads the
// blocks that start from there up to the next part's start, exactly as a
// reader from the start of the file reads them.  A text that is not a
// regular file is read as one part through its stream.  A large database
// with a small text has parts that do only the database's share of the
// work: the parts are as many as the larger of the two asks for.

// A thread for every 256 KiB of text or database, a part of the text for
// every 64 KiB.
constexpr std::uint64_t SmallestWorkerShare = std::uint64_t{256} << 10;
constexpr std::uint64_t SmallestPart = std::uint64_t{64} << 10;
constexpr std::size_t WorkerBufferSize = std::size_t{128} << 10;
constexpr std::size_t PlanningBufferSize = std::size_t{16} << 10;
static_assert(PlanningBufferSize <= WorkerBufferSize && PlanningBufferSize > MaxLinePiece);
static_assert(WorkerBufferSize >= WorkingRecordSize);
constexpr std::uint64_t ToTheEnd = UINT64_MAX;

// How a part's work went; the import reports the first part's failure.
enum class PartOutcome { Done, ReadFailed, WriteFailed, Damaged };

// Where a kept stored record lies in the old file and the size it has in
// the new one.
struct KeptRecord {
	std::uint32_t from = 0;
	std::uint32_t size = 0;
};

// What a thread works with, on cache lines of its own.
struct alignas(64) Worker {
	char* text = nullptr;           // WorkerBufferSize bytes for reading the text
	std::uint8_t* other = nullptr;  // WorkerBufferSize bytes: a window
	ReusableRecord record;
};

struct alignas(64) TextPart {
	std::uint64_t begin = 0;        // where its first block starts
	std::uint64_t end = ToTheEnd;   // where the next part's first block starts
	std::size_t blocks = 0;         // blocks completed in the part
	std::array<KeyNode*, MostChunks> chunks{};  // its blocks' keys, while kept
	std::size_t keys = 0;
	bool keysDropped = false;       // the arena ran out
	std::size_t firstBlock = 0;     // the number of blocks in the parts before
	PartOutcome outcome = PartOutcome::Done;
};

// A share of the stored records, for the match and for their rewriting.
struct alignas(64) StoredPart {
	std::size_t damaged = 0;        // the index entry found damaged
	PartOutcome outcome = PartOutcome::Done;
};

struct PartedText {
	std::FILE* file = nullptr;
	bool positioned = false;        // a regular file, read by position in parts
	bool planningFailed = false;    // a read failed while the parts were planned
	std::size_t count = 0;          // parts of the text
	std::unique_ptr<TextPart[]> parts;
	std::size_t workers = 0;        // threads, each with a worker
	std::unique_ptr<Worker[]> workerData;
	LargeMemory<std::uint8_t> buffers;
	std::unique_ptr<StoredPart[]> stored;  // MostParts
};

// A thread for every processor, but none for less than SmallestWorkerShare
// of a file: a thread costs more than reading a small one.
std::size_t automaticWorkerCount(std::uint64_t fileSize)
{
	const std::uint64_t shares = std::max<std::uint64_t>(1, fileSize / SmallestWorkerShare);
	return static_cast<std::size_t>(
	    std::min<std::uint64_t>({shares, processorsAvailable(), MostWorkers}));
}

TextSource partSource(PartedText& text, const TextPart& part, Worker& worker)
{
	const std::span<char> buffer(worker.text, WorkerBufferSize);
	if (text.positioned)
		return textSource(::fileno(text.file), buffer, part.begin);
	return textSource(text.file, buffer);
}

// Sets where each part starts and ends.
void planParts(PartedText& text, std::uint64_t textSize)
{
	TextPart* parts = text.parts.get();
	TextSource source =
	    textSource(::fileno(text.file), {text.workerData[0].text, PlanningBufferSize}, 0);
	std::array<std::uint64_t, MostParts> starts{};
	text.count = planTextParts(source, textSize, {starts.data(), text.count});
	text.planningFailed = source.failed;
	for (std::size_t i = 0; i < text.count; i++) {
		parts[i].begin = starts[i];
		parts[i].end = i + 1 < text.count ? starts[i + 1] : ToTheEnd;
	}
}

// Sets the threads of the import and splits the text into parts: `wanted`
// parts on as many threads (at most MostWorkers), or (0) as many threads as
// suit the sizes of the text and of the database, with several parts each
// where the text is large enough.  False when there is no memory for them.
bool splitText(PartedText& text, std::FILE* file, std::size_t wanted, const char* databasePath)
{
	text.file = file;
	struct stat status {};
	text.positioned = ::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode);
	const auto textSize = static_cast<std::uint64_t>(text.positioned ? status.st_size : 0);
	struct stat database {};
	const auto databaseSize =
	    static_cast<std::uint64_t>(::stat(databasePath, &database) == 0 ? database.st_size : 0);
	text.workers = wanted != 0 ? std::min(wanted, MostWorkers)
	                           : std::max(automaticWorkerCount(textSize), automaticWorkerCount(databaseSize));
	text.count = !text.positioned ? 1
	             : wanted != 0    ? std::min(wanted, MostParts)
	                              : static_cast<std::size_t>(std::min<std::uint64_t>(
	                                    text.workers * PartsPerWorker,
	                                    std::max<std::uint64_t>(1, textSize / SmallestPart)));
	text.parts.reset(new (std::nothrow) TextPart[text.count]);
	text.workerData.reset(new (std::nothrow) Worker[text.workers]);
	text.stored.reset(new (std::nothrow) StoredPart[MostParts]);
	text.buffers = allocateLarge<std::uint8_t>(2 * WorkerBufferSize * text.workers);
	if (!text.parts || !text.workerData || !text.stored || !text.buffers)
		return false;
	for (std::size_t i = 0; i < text.workers; i++) {
		std::uint8_t* buffers = text.buffers.get() + 2 * WorkerBufferSize * i;
		text.workerData[i].text = reinterpret_cast<char*>(buffers);
		text.workerData[i].other = buffers + WorkerBufferSize;
	}
	if (text.count > 1)
		planParts(text, textSize);
	return true;
}

// The threads of an import.  They are started once, before any work, and
// each then does its share of every job the import gives them: job(w) runs
// for every worker w, worker 0, and any worker for which no thread could be
// had, on the importing thread itself.
class PartCrew {
public:
	explicit PartCrew(std::size_t workers) : workers_(workers)
	{
		for (std::size_t i = 1; i < workers; i++) {
			try {
				threads_[i] = std::thread([this, i] { work(i); });
			} catch (...) {
				// The worker's share is left to the importing thread.
			}
		}
	}

	~PartCrew()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			stopping_ = true;
		}
		started_.notify_all();
		for (std::thread& thread : threads_)
			if (thread.joinable())
				thread.join();
	}

	PartCrew(const PartCrew&) = delete;
	PartCrew& operator=(const PartCrew&) = delete;

	// Runs job(w) for every worker w and returns when all are done.
	template <typename Job>
	void run(const Job& job)
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			job_ = &job;
			invoke_ = [](const void* job, std::size_t worker) {
				(*static_cast<const Job*>(job))(worker);
			};
			generation_++;
			running_ = 0;
			for (std::size_t i = 1; i < workers_; i++)
				running_ += threads_[i].joinable() ? 1 : 0;
		}
		started_.notify_all();
		job(std::size_t{0});
		for (std::size_t i = 1; i < workers_; i++)
			if (!threads_[i].joinable())
				job(i);
		std::unique_lock<std::mutex> lock(mutex_);
		finished_.wait(lock, [this] { return running_ == 0; });
		job_ = nullptr;
	}

	// Runs item(k, w) for every k in [0, items), each on the worker w that
	// is free next.
	template <typename Item>
	void shareOut(std::size_t items, const Item& item)
	{
		std::atomic<std::size_t> next{0};
		run([&](std::size_t worker) {
			for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < items;)
				item(k, worker);
		});
	}

private:
	void work(std::size_t worker)
	{
		std::size_t done = 0;
		std::unique_lock<std::mutex> lock(mutex_);
		while (true) {
			started_.wait(lock, [&] { return stopping_ || generation_ != done; });
			if (stopping_)
				return;
			done = generation_;
			const void* job = job_;
			void (*invoke)(const void*, std::size_t) = invoke_;
			lock.unlock();
			invoke(job, worker);
			lock.lock();
			if (--running_ == 0)
				finished_.notify_one();
		}
	}

	std::size_t workers_;
	std::array<std::thread, MostWorkers> threads_;
	std::mutex mutex_;
	std::condition_variable started_;
	std::condition_variable finished_;
	const void* job_ = nullptr;
	void (*invoke_)(const void*, std::size_t) = nullptr;
	std::size_t generation_ = 0;
	std::size_t running_ = 0;
	bool stopping_ = false;
};

// Keeps a block's key and record size in the part's chunks.  The arena
// runs out only for a text of more blocks than a database holds, which the
// import refuses at that limit: their keys are of no use.
void keepKey(KeyTable& keys, TextPart& part, const MatchKey& key, std::size_t size)
{
	if (part.keysDropped)
		return;
	const std::size_t chunk = part.keys / NodesPerChunk;
	const std::size_t inChunk = part.keys % NodesPerChunk;
	if (inChunk == 0) {
		KeyNode* taken = chunk < MostChunks ? takeChunk(keys) : nullptr;
		if (taken == nullptr) {
			part.keysDropped = true;
			return;
		}
		part.chunks[chunk] = taken;
	}
	KeyNode& node = part.chunks[chunk][inChunk];
	node.key = key;
	node.size = static_cast<std::uint32_t>(size);
	part.keys++;
}

// The count pass over one part: the blocks a reader completes there (a
// block ends at every piece of a line that is an End line by the reader's
// own test), with the key and encoded size of each.
void countPart(PartedText& text, TextPart& part, Worker& worker, KeyTable& keys)
{
	TextSource source = partSource(text, part, worker);
	const std::uint64_t end = part.end;
	std::size_t blocks = 0;
	while (end == ToTheEnd || textSourcePosition(source) < end) {
		if (readScheduleBlock(source, worker.record) != 1)
			break;
		blocks++;
		const MatchKey key = matchKeyOf(worker.record.record);
		keepKey(keys, part, key, encodeScheduleRecord(worker.record));
	}
	part.blocks = blocks;
	// A part that does not end where the next one starts read a text that
	// changed after its parts were planned.
	if (source.failed || (end != ToTheEnd && textSourcePosition(source) != end))
		part.outcome = PartOutcome::ReadFailed;
}

// Counts the blocks of all parts and keeps their keys in the table, in the
// order of the text; false (the message printed) when that failed.  A text
// that cannot be read again from its start (a pipe) or whose reads failed
// would lose schedules silently, so both are failures.
bool countBlocks(PartedText& text, PartCrew& crew, const char* textPath, std::size_t& blocks,
                 KeyTable& keys)
{
	keys.arena = allocateLarge<KeyNode>(MostChunks * NodesPerChunk);
	if (!keys.arena) {
		std::printf("Error: Insufficient memory for record index\n");
		return false;
	}
	crew.shareOut(text.count, [&](std::size_t k, std::size_t worker) {
		countPart(text, text.parts[k], text.workerData[worker], keys);
	});
	blocks = 0;
	std::size_t kept = 0;
	bool readFailure = text.planningFailed;
	for (std::size_t i = 0; i < text.count; i++) {
		TextPart& part = text.parts[i];
		readFailure = readFailure || part.outcome == PartOutcome::ReadFailed;
		part.firstBlock = blocks;
		blocks += part.blocks;
		kept += part.keys;
	}
	if (blocks == 0) {
		std::printf("Error: No schedules found in %s\n", textPath);
		return false;
	}
	if (readFailure || std::ferror(text.file) ||
	    (!text.positioned && fseeko(text.file, 0, SEEK_SET) != 0))
		return readFailed(textPath);
	keys.nodes.reset(new (std::nothrow) KeyNode*[std::max<std::size_t>(kept, 1)]);
	if (!keys.nodes) {
		std::printf("Error: Insufficient memory for record index\n");
		return false;
	}
	for (std::size_t i = 0; i < text.count; i++) {
		const TextPart& part = text.parts[i];
		for (std::size_t k = 0; k < part.keys; k++)
			keys.nodes[keys.used++] = part.chunks[k / NodesPerChunk] + k % NodesPerChunk;
	}
	return true;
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
	PartedText* text = nullptr;
	PartCrew* crew = nullptr;
	KeyTable* keys = nullptr;
	FileHandle database;  // null for a new database
	std::uint64_t databaseSize = 0;
	DatabaseHeader header{};
	RecordIndex index;
	InfoBlock appInfo;
	InfoBlock sortInfo;
	// The bytes through which the old file's info blocks are copied.
	std::unique_ptr<std::uint8_t[]> copyBuffer;
	// For each kept stored record, in order, where it was and its new size.
	std::unique_ptr<KeptRecord[]> kept;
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
	// The records are read through windows of their own; the stream reads
	// the header, the index and the info blocks in a few large reads.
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
	merge.copyBuffer.reset(new (std::nothrow) std::uint8_t[CopyBufferSize]);
	if (!merge.copyBuffer) {
		std::printf("Error: Insufficient memory for record index\n");
		return false;
	}
	return true;
}

// ---------------------------------------------------------------------------
// Matching

// Decodes the live stored records of index entries [first, last), through
// the worker's own window and record, flags each whose key is a block's and
// notes the size of each other one in layout 4; stops at the first damaged
// one.
void matchPart(Merge& merge, StoredPart& part, Worker& worker, std::size_t first, std::size_t last)
{
	if (first == last)
		return;
	RecordReader reader = recordReader(merge.database.get(), merge.databaseSize,
	                                   {worker.other, WorkerBufferSize},
	                                   entryRecordOffset(merge.index.entries[first]));
	for (std::size_t i = first; i < last; i++) {
		IndexEntry& entry = merge.index.entries[i];
		if (entryIsDeleted(entry))
			continue;
		if (!decodeRecordAt(reader, entryRecordOffset(entry), worker.record)) {
			part.outcome = PartOutcome::Damaged;
			part.damaged = i;
			return;
		}
		if (hasKey(*merge.keys, matchKeyOf(worker.record.record)))
			entry[EntryAttributesOffset] |= DeletedFlag;
		else
			merge.kept[i].size = static_cast<std::uint32_t>(encodeScheduleRecord(worker.record));
	}
}

// The number of shares of `count` stored records, and where share k starts.
std::size_t storedShares(const PartedText& text, std::size_t count)
{
	return std::min(text.workers * PartsPerWorker, std::max<std::size_t>(count, 1));
}

std::size_t shareStart(std::size_t count, std::size_t shares, std::size_t k)
{
	return count * k / shares;
}

// Decodes every live stored record, the index shared out among the threads,
// and flags each whose key is a block's; the first damaged live entry in
// index order is the one reported.  Then keeps the unflagged entries, in
// their order, at the front of the index.
bool matchAndCompact(Merge& merge)
{
	if (!chainKeys(*merge.keys)) {
		std::printf("Error: Insufficient memory for record index\n");
		return false;
	}
	PartedText& text = *merge.text;
	const std::size_t count = merge.index.count;
	merge.kept.reset(new (std::nothrow) KeptRecord[std::max<std::size_t>(count, 1)]);
	if (!merge.kept) {
		std::printf("Error: Insufficient memory for record index\n");
		return false;
	}
	const std::size_t shares = storedShares(text, count);
	std::fill(text.stored.get(), text.stored.get() + shares, StoredPart{});
	merge.crew->shareOut(shares, [&](std::size_t k, std::size_t worker) {
		matchPart(merge, text.stored[k], text.workerData[worker], shareStart(count, shares, k),
		          shareStart(count, shares, k + 1));
	});
	for (std::size_t k = 0; k < shares; k++) {
		if (text.stored[k].outcome == PartOutcome::Damaged) {
			std::printf("Error: %s record %d is damaged\n", merge.databasePath,
			            static_cast<int>(text.stored[k].damaged + 1));
			return false;
		}
	}
	std::size_t kept = 0;
	for (std::size_t i = 0; i < count; i++) {
		const IndexEntry& entry = merge.index.entries[i];
		if (!entryIsDeleted(entry))
			merge.kept[kept++] = KeptRecord{entryRecordOffset(entry), merge.kept[i].size};
	}
	merge.index.count = kept;
	return true;
}

// ---------------------------------------------------------------------------
// Writing

// The new database must be on the disk before it takes the database's name,
// and the sync that makes sure of it would otherwise start on the whole file
// at the end.  Instead the disk is set to work on every few MiB as soon as
// they are written, while the import goes on decoding and writing; the final
// sync then has less left to wait for.  The parts of the text each write a
// share of the records, so they hand theirs on in smaller steps, and the
// rest when they are done.
constexpr std::uint64_t WritebackStep = std::uint64_t{4} << 20;
constexpr std::uint64_t PartWritebackStep = std::uint64_t{512} << 10;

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
	if (std::fseek(merge.database.get(), static_cast<long>(block.offset), SEEK_SET) != 0)
		return readFailed(merge.databasePath);
	for (std::uint64_t left = block.length; left > 0;) {
		const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, CopyBufferSize));
		if (std::fread(merge.copyBuffer.get(), 1, piece, merge.database.get()) != piece)
			return readFailed(merge.databasePath);
		if (!put(out, merge.copyBuffer.get(), piece))
			return writeFailed(merge.temporaryName);
		left -= piece;
	}
	return true;
}

// Writes all of a buffer at a file position.
bool writeAt(int descriptor, const std::uint8_t* bytes, std::size_t size, std::uint64_t position)
{
	while (size > 0) {
		const ssize_t written = ::pwrite(descriptor, bytes, size, static_cast<off_t>(position));
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		bytes += written;
		size -= static_cast<std::size_t>(written);
		position += static_cast<std::uint64_t>(written);
	}
	return true;
}

// A part's records, one after another from a file position on, written
// through the part's buffer.
struct PartWriter {
	int descriptor = -1;
	std::uint8_t* buffer = nullptr;  // WorkerBufferSize bytes
	std::size_t used = 0;
	std::uint64_t position = 0;      // of buffer[0]
	std::uint64_t handedOn = 0;      // the bytes before this are on their way to the disk
};

PartWriter partWriter(int descriptor, std::uint8_t* buffer, std::uint64_t position)
{
	return PartWriter{descriptor, buffer, 0, position, position};
}

bool flushPart(PartWriter& out, std::uint64_t step)
{
	if (!writeAt(out.descriptor, out.buffer, out.used, out.position))
		return false;
	out.position += out.used;
	out.used = 0;
	if (out.position - out.handedOn >= step) {
		startWriteback(out.descriptor, out.handedOn, out.position - out.handedOn);
		out.handedOn = out.position;
	}
	return true;
}

bool addRecord(PartWriter& out, const ReusableRecord& record, std::size_t size)
{
	if (WorkerBufferSize - out.used < size && !flushPart(out, PartWritebackStep))
		return false;
	std::memcpy(out.buffer + out.used, record.record.data(), size);
	out.used += size;
	return true;
}

// The rest written, and all of it handed on.
bool finishPart(PartWriter& out)
{
	return flushPart(out, 1);
}

// Writes the kept stored records [first, last) at the offsets their entries
// give: each read again, through the part's text buffer as the window, and
// encoded in layout 4.  A record that no longer decodes, or not to the size
// the match found, means the old file changed under us.
void writeKeptPart(Merge& merge, StoredPart& part, Worker& worker, std::size_t first,
                   std::size_t last, int descriptor)
{
	if (first == last)
		return;
	RecordReader reader =
	    recordReader(merge.database.get(), merge.databaseSize,
	                 {reinterpret_cast<std::uint8_t*>(worker.text), WorkerBufferSize},
	                 merge.kept[first].from);
	PartWriter out =
	    partWriter(descriptor, worker.other, entryRecordOffset(merge.index.entries[first]));
	for (std::size_t k = first; k < last; k++) {
		if (!decodeRecordAt(reader, merge.kept[k].from, worker.record) ||
		    encodeScheduleRecord(worker.record) != merge.kept[k].size) {
			part.outcome = PartOutcome::ReadFailed;
			return;
		}
		if (!addRecord(out, worker.record, merge.kept[k].size)) {
			part.outcome = PartOutcome::WriteFailed;
			return;
		}
	}
	if (!finishPart(out))
		part.outcome = PartOutcome::WriteFailed;
}

// The writing pass over one part of the text: reads its blocks again and
// writes their records, one after another, from the offset the index gives
// the first.  Each block must encode to the size the count pass found, or
// the offsets would be wrong: a block that does not, or a part that ends
// early, means the text changed after it was counted.
void writeTextPart(Merge& merge, TextPart& part, Worker& worker, int descriptor)
{
	if (part.blocks == 0)
		return;
	PartedText& text = *merge.text;
	TextSource source = partSource(text, part, worker);
	if (!text.positioned && !seekTextSource(source, part.begin)) {
		part.outcome = PartOutcome::ReadFailed;
		return;
	}
	const IndexEntry* imported = merge.index.entries.get() + merge.index.count;
	PartWriter out = partWriter(descriptor, worker.other, entryRecordOffset(imported[part.firstBlock]));
	for (std::size_t k = 0; k < part.blocks; k++) {
		if (readScheduleBlock(source, worker.record) != 1) {
			part.outcome = PartOutcome::ReadFailed;
			return;
		}
		const std::size_t size = encodeScheduleRecord(worker.record);
		if (size != nodeAt(*merge.keys, part.firstBlock + k).size) {
			part.outcome = PartOutcome::ReadFailed;
			return;
		}
		if (!addRecord(out, worker.record, size)) {
			part.outcome = PartOutcome::WriteFailed;
			return;
		}
	}
	if (!finishPart(out))
		part.outcome = PartOutcome::WriteFailed;
	else if (source.failed)
		part.outcome = PartOutcome::ReadFailed;
}

// Writes every record, kept and imported, whose entries already give their
// offsets: the shares of the kept records and the parts of the text, all
// taken by whichever thread is free next.  Then reports the first failure,
// the kept records' before the text's.
bool writeRecords(Merge& merge, std::FILE* file)
{
	PartedText& text = *merge.text;
	const int descriptor = ::fileno(file);
	const std::size_t kept = merge.index.count;
	const std::size_t shares = kept == 0 ? 0 : storedShares(text, kept);
	std::fill(text.stored.get(), text.stored.get() + shares, StoredPart{});
	merge.crew->shareOut(shares + text.count, [&](std::size_t k, std::size_t worker) {
		if (k < shares)
			writeKeptPart(merge, text.stored[k], text.workerData[worker], shareStart(kept, shares, k),
			              shareStart(kept, shares, k + 1), descriptor);
		else
			writeTextPart(merge, text.parts[k - shares], text.workerData[worker], descriptor);
	});
	for (std::size_t k = 0; k < shares + text.count; k++) {
		switch (k < shares ? text.stored[k].outcome : text.parts[k - shares].outcome) {
		case PartOutcome::Done:
		case PartOutcome::Damaged:  // only the match finds damage
			break;
		case PartOutcome::ReadFailed:
			return readFailed(k < shares ? merge.databasePath : merge.textPath);
		case PartOutcome::WriteFailed:
			return writeFailed(merge.temporaryName);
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

// Writes the whole new database.  Every record's size is known by now, so
// the index is written once with the final offsets: the kept records in
// their old order, then the imported ones in the order of the text, one
// after another behind the info blocks.
bool writeDatabase(Merge& merge, std::FILE* file)
{
	const std::size_t kept = merge.index.count;
	const std::size_t records = kept + merge.imported;
	IndexEntry* entries = merge.index.entries.get();
	DatabaseHeader header;
	if (!newHeaderFor(merge, records, header))
		return writeFailed(merge.temporaryName);
	std::uint64_t position =
	    HeaderSize + records * IndexEntrySize + merge.appInfo.length + merge.sortInfo.length;
	for (std::size_t i = 0; i < records; i++) {
		if (position > UINT32_MAX)
			return writeFailed(merge.temporaryName);  // past what an offset can address
		// The attribute byte and the unique ID become zero.
		entries[i] = IndexEntry{};
		writeBigEndian32(entries[i].data() + EntryRecordOffset, static_cast<std::uint32_t>(position));
		position += i < kept ? merge.kept[i].size : nodeAt(*merge.keys, i - kept).size;
	}
	Output out{file};
	if (!put(out, header.data(), HeaderSize) || !put(out, entries, records * IndexEntrySize))
		return writeFailed(merge.temporaryName);
	if (!copyInfoBlock(merge, merge.appInfo, out) || !copyInfoBlock(merge, merge.sortInfo, out))
		return false;
	// What the stream holds goes first: the parts write behind it.
	if (std::fflush(file) != 0)
		return writeFailed(merge.temporaryName);
	return writeRecords(merge, file);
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
	// Within the limit the arena had room for every block's key (see
	// NodesPerChunk); the offsets are made from them.
	if (merge.keys->used != merge.imported) {
		std::printf("Error: Insufficient memory for record index\n");
		return false;
	}
	return writeDatabase(merge, temporary);
}

// Flushes the temporary file to the disk and closes it: its contents must be
// safe before it replaces anything.  Close runs even after a failed sync, and
// can itself report a write that failed late.
bool finishTemporaryFile(FileHandle& temporary, const char* name)
{
	bool written = std::fflush(temporary.get()) == 0 && fileCalls.fsync(::fileno(temporary.get())) == 0;
	written = std::fclose(temporary.release()) == 0 && written;
	return written || writeFailed(name);
}

// Builds the new database in the temporary file; false (the message
// printed) when anything failed.  Sets `existing` when there was an old
// database.  Every file opened here is closed on return.
bool writeTemporaryDatabase(const char* databasePath, const char* textPath,
                            const SideNames& names, std::size_t blocks, PartedText& text,
                            PartCrew& crew, KeyTable& keys, int database,
                            TemporaryFile& temporary, bool& existing)
{
	if (!createTemporaryFile(names, database, temporary))
		return false;
	Merge merge;
	merge.databasePath = databasePath;
	merge.textPath = textPath;
	merge.temporaryName = temporary.name.c_str();
	merge.imported = blocks;
	merge.text = &text;
	merge.crew = &crew;
	merge.keys = &keys;
	const bool built = buildDatabase(merge, temporary.file.get());
	existing = merge.database != nullptr;
	if (!built || !finishTemporaryFile(temporary.file, temporary.name.c_str())) {
		discardTemporaryFile(temporary);
		return false;
	}
	return true;
}

} // namespace

int importSchedules(const char* databasePath, const char* textPath)
{
	return importSchedules(databasePath, textPath, 0);
}

int importSchedules(const char* databasePath, const char* textPath, std::size_t textParts)
{
	FileHandle textFile(std::fopen(textPath, "rb"));
	if (!textFile) {
		std::printf("Error: Unable to open %s\n", textPath);
		return 1;
	}
	// The parts do the buffering: the stream reads straight into them.
	std::setvbuf(textFile.get(), nullptr, _IONBF, 0);
	PartedText text;
	if (!splitText(text, textFile.get(), textParts, databasePath)) {
		std::printf("Error: Insufficient memory for record index\n");
		return 1;
	}

	std::size_t blocks = 0;
	KeyTable keys;
	PartCrew crew(text.workers);
	if (!countBlocks(text, crew, textPath, blocks, keys))
		return 1;

	const SideNames names = sideNamesFor(databasePath);
	if (sideNamesCollide(names, databasePath, textPath))
		return 1;

	const int database = ::open(databasePath, O_RDONLY | O_CLOEXEC);
	if (database >= 0 && !lockDatabase(database, databasePath)) {
		::close(database);
		return 1;
	}
	bool existing = false;
	TemporaryFile temporary;
	if (!writeTemporaryDatabase(databasePath, textPath, names, blocks, text, crew, keys, database,
	                            temporary, existing)) {
		if (database >= 0)
			::close(database);
		return 1;
	}
	textFile.reset();

	const bool replaced = replaceDatabase(databasePath, names, temporary, existing ? database : -1);
	if (database >= 0)
		::close(database);
	if (!replaced)
		return 1;
	std::printf("%d schedules imported.\n", static_cast<int>(blocks));
	return 0;
}
