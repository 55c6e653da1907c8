// The bytes as a schedule text: read every block and encode each record, as
// the import does.  The plain stream reader is the reference; the import's
// own path (a buffered text source reading by position, a reusable working
// record, the text read in parts) must agree with it.  Beyond what the sanitizers
// catch:
//
//   - the buffered source gives exactly the stream's pieces of every line,
//     through a buffer small enough to be refilled in the middle of lines;
//   - the reader completes exactly as many blocks as there are End lines by
//     the test the import counts with;
//   - the buffered reader into a reusable record gives, block by block, the
//     reference record's bytes, through a stream and by position;
//   - readers started where planTextParts starts 2 to 16 parts, each
//     reading up to the next part's start, read exactly the blocks of the
//     whole text, each part ending where the next one starts;
//   - every completed record is complete (counts, size, note numbers);
//   - its encoding is a layout-4 record of that size which the decoder takes
//     as undamaged and which decodes and encodes again to the same bytes,
//     and the reusable record encodes to the same bytes.
#include <array>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "database/schedule_record.h"
#include "fuzz/fuzz_support.h"
#include "import/text_reader.h"

using namespace fuzzing;

namespace {

// Just above the longest piece, so that refills fall inside lines.
constexpr std::size_t SmallBuffer = LineBufferSize + 1;

void checkPieces(std::span<const std::uint8_t> bytes)
{
	File stream = memoryFile(bytes);
	File buffered = memoryFile(bytes);
	std::array<char, SmallBuffer> buffer;
	TextSource source = textSource(buffered.get(), buffer);
	char expected[LineBufferSize];
	char got[LineBufferSize];
	for (;;) {
		const bool more = readLinePiece(stream.get(), expected);
		require(readLinePiece(source, got) == more, "the buffered source ends elsewhere");
		if (!more)
			break;
		// A piece is used as a zero-terminated text, and a zero byte inside
		// it ends it there; where the next piece starts is checked by the
		// next comparison.
		require(std::strcmp(expected, got) == 0, "the buffered source gives another piece");
	}
}

std::size_t countEndLines(std::span<const std::uint8_t> bytes)
{
	File file = memoryFile(bytes);
	char line[LineBufferSize];
	std::size_t count = 0;
	while (readLinePiece(file.get(), line))
		if (isEndLine(line))
			count++;
	return count;
}

void checkEncoding(const ScheduleRecord& record, ReusableRecord& reused)
{
	static ScheduleRecord encoded;
	static ScheduleRecord decoded;
	encoded = record;
	const std::size_t size = encodeScheduleRecord(encoded);
	require(size == recordSize(record), "encoded size differs from the record size");
	requireStoredRecord({encoded.data(), size});
	require(encodeScheduleRecord(reused) == size, "a reusable record encodes to another size");
	require(reused.record == encoded, "a reusable record encodes to other bytes");

	require(decodeStoredRecord({encoded.data(), size}, size, decoded),
	        "an encoded record decodes as damaged");
	requireCompleteRecord(decoded);
	require(encodeScheduleRecord(decoded) == size, "a decoded record encodes to another size");
	require(std::memcmp(decoded.data(), encoded.data(), size) == 0,
	        "a record does not survive decoding and encoding byte for byte");
}

// A file descriptor holding the bytes, for the readers that read by
// position.  One memory file serves every input.
int descriptorHolding(std::span<const std::uint8_t> bytes)
{
	static const int descriptor = ::memfd_create("text", 0);
	require(descriptor >= 0 && ::ftruncate(descriptor, 0) == 0 &&
	            ::pwrite(descriptor, bytes.data(), bytes.size(), 0) ==
	                static_cast<ssize_t>(bytes.size()),
	        "the harness cannot hold the text in a memory file");
	return descriptor;
}

struct Blocks {
	std::vector<Bytes> records;         // encoded
	std::vector<std::uint64_t> ends;    // the position after each
};

Blocks readBlocks(TextSource& source, std::uint64_t end)
{
	static ReusableRecord record;
	clearReusableRecord(record);
	Blocks blocks;
	while (textSourcePosition(source) < end && readScheduleBlock(source, record) == 1) {
		const std::size_t size = encodeScheduleRecord(record);
		blocks.records.emplace_back(record.record.data(), record.record.data() + size);
		blocks.ends.push_back(textSourcePosition(source));
	}
	return blocks;
}

void checkParts(std::span<const std::uint8_t> bytes, int descriptor)
{
	std::array<char, SmallBuffer> buffer;
	TextSource whole = textSource(descriptor, buffer, 0);
	const Blocks expected = readBlocks(whole, UINT64_MAX);
	std::array<std::uint64_t, 16> starts{};
	const std::size_t wanted = 2 + bytes.size() % 15;
	TextSource planner = textSource(descriptor, buffer, 0);
	const std::size_t parts = planTextParts(planner, bytes.size(), {starts.data(), wanted});
	require(parts >= 1 && parts <= wanted && starts[0] == 0, "planned parts out of range");
	Blocks read;
	for (std::size_t p = 0; p < parts; p++) {
		const std::uint64_t end = p + 1 < parts ? starts[p + 1] : UINT64_MAX;
		require(starts[p] < end, "part starts do not increase");
		TextSource source = textSource(descriptor, buffer, starts[p]);
		Blocks part = readBlocks(source, end);
		require(end == UINT64_MAX || textSourcePosition(source) == end,
		        "a part does not end where the next one starts");
		read.records.insert(read.records.end(), part.records.begin(), part.records.end());
		read.ends.insert(read.ends.end(), part.ends.begin(), part.ends.end());
	}
	require(read.ends == expected.ends && read.records == expected.records,
	        "the parts read other blocks than the whole text");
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
	checkPieces(bytes);

	File stream = memoryFile(bytes);
	File buffered = memoryFile(bytes);
	const int descriptor = descriptorHolding(bytes);
	std::array<char, SmallBuffer> buffer;
	std::array<char, SmallBuffer + 7> positionedBuffer;
	TextSource source = textSource(buffered.get(), buffer);
	TextSource positioned = textSource(descriptor, positionedBuffer, 0);
	static ScheduleRecord record;
	static ReusableRecord reused;
	static ReusableRecord byPosition;
	clearReusableRecord(reused);
	clearReusableRecord(byPosition);
	std::size_t blocks = 0;
	for (;;) {
		const int completed = readScheduleBlock(stream.get(), record);
		require(readScheduleBlock(source, reused) == completed,
		        "the buffered reader completes another number of blocks");
		require(readScheduleBlock(positioned, byPosition) == completed,
		        "the reader by position completes another number of blocks");
		if (completed != 1)
			break;
		blocks++;
		require(reused.record == record, "the buffered reader gives another record");
		require(byPosition.record == record, "the reader by position gives another record");
		requireCompleteRecord(record);
		checkEncoding(record, reused);
	}
	require(blocks == countEndLines(bytes), "blocks read differ from the End lines counted");
	checkParts(bytes, descriptor);
	return 0;
}
