// The bytes as a schedule database: open it, decode every live record and
// format its export block, as the export does.  Beyond what the sanitizers
// catch, each step is checked against what must hold whatever the bytes:
//
//   - an opened database knows its true size and its index lies inside it;
//   - a record decoded through the file agrees with the same bytes decoded
//     from memory, in its verdict and in every byte;
//   - a decoded record is complete (counts, size, note numbers);
//   - a block fits MaxBlockSize (its buffer is exactly that large, so the
//     address sanitizer sees any overrun), has the block's first and last
//     lines, and reads back as one completed block.
#include <cstring>
#include <memory>
#include <string_view>

#include "database/database_file.h"
#include "database/schedule_record.h"
#include "export/export.h"
#include "fuzz/fuzz_support.h"
#include "import/text_reader.h"

using namespace fuzzing;

namespace {

void checkBlock(const ScheduleRecord& record)
{
	static const std::unique_ptr<char[]> block(new char[MaxBlockSize]);
	const std::size_t length = formatScheduleBlock(record, block.get());
	require(length <= MaxBlockSize, "block longer than MaxBlockSize");
	const std::string_view text(block.get(), length);
	require(text.starts_with("Name: "), "block does not begin with its Name line");
	require(text.ends_with("\nEnd\n\n"), "block does not end with End and an empty line");

	File file = memoryFile({reinterpret_cast<const std::uint8_t*>(block.get()), length});
	static ScheduleRecord readBack;
	require(readScheduleBlock(file.get(), readBack) == 1, "block does not read back as a block");
	requireCompleteRecord(readBack);
}

void checkRecord(std::FILE* file, std::span<const std::uint8_t> bytes, std::uint32_t offset)
{
	static ScheduleRecord fromFile;
	static ScheduleRecord fromMemory;
	const bool decoded = decodeScheduleRecord(file, offset, bytes.size(), fromFile);

	bool decodedInMemory = false;
	if (offset < bytes.size()) {
		const std::size_t available = bytes.size() - offset;
		const std::size_t span = available < WorkingRecordSize ? available : WorkingRecordSize;
		decodedInMemory = decodeStoredRecord(bytes.subspan(offset, span), available, fromMemory);
	}
	require(decoded == decodedInMemory, "file and memory decoders disagree on damage");
	if (!decoded)
		return;
	require(fromFile == fromMemory, "file and memory decoders disagree on the record");
	requireCompleteRecord(fromFile);
	checkBlock(fromFile);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	silenceStandardOutput();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	const std::span<const std::uint8_t> bytes(data, size);
	File file = memoryFile(bytes);
	ScheduleDatabase database;
	if (!openScheduleDatabase(file.get(), "fuzz.pdb", 0, database))
		return 0;
	require(database.fileSize == size, "database size is not the size of its bytes");
	require(database.index.count == headerRecordCount(database.header),
	        "index count differs from the header's record count");
	require(HeaderSize + IndexEntrySize * database.index.count <= size,
	        "opened an index that runs past the end of the file");
	require(std::memcmp(database.header.data(), data, HeaderSize) == 0,
	        "header image differs from the file's first 78 bytes");

	for (std::size_t i = 0; i < database.index.count; i++) {
		const IndexEntry& entry = database.index.entries[i];
		require(std::memcmp(entry.data(), data + HeaderSize + IndexEntrySize * i, IndexEntrySize) == 0,
		        "index entry differs from its bytes in the file");
		if (!entryIsDeleted(entry))
			checkRecord(file.get(), bytes, entryRecordOffset(entry));
	}
	return 0;
}
