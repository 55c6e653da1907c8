// The bytes as a schedule text: read every block and encode each record, as
// the import does.  The plain stream reader is the reference; the import's
// own path (a buffered text source, a reusable working record, the identity
// reader of its count pass) must agree with it.  Beyond what the sanitizers
// catch:
//
//   - the buffered source gives exactly the stream's pieces of every line,
//     through a buffer small enough to be refilled in the middle of lines;
//   - the reader completes exactly as many blocks as there are End lines by
//     the test the import counts with;
//   - the buffered reader into a reusable record gives, block by block, the
//     reference record's bytes, and the identity reader its name, from and
//     to;
//   - every completed record is complete (counts, size, note numbers);
//   - its encoding is a layout-4 record of that size which the decoder takes
//     as undamaged and which decodes and encodes again to the same bytes,
//     and the reusable record encodes to the same bytes.
#include <array>
#include <cstring>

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

bool sameIdentity(const ScheduleRecord& record, const BlockIdentity& identity)
{
	return std::memcmp(record.data() + NameOffset, identity.name.data(), TextFieldSize) == 0 &&
	       std::memcmp(record.data() + FromOffset, identity.from.data(), TextFieldSize) == 0 &&
	       std::memcmp(record.data() + ToOffset, identity.to.data(), TextFieldSize) == 0;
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
	File identities = memoryFile(bytes);
	std::array<char, SmallBuffer> buffer;
	std::array<char, SmallBuffer + 7> identityBuffer;
	TextSource source = textSource(buffered.get(), buffer);
	TextSource identitySource = textSource(identities.get(), identityBuffer);
	static ScheduleRecord record;
	static ReusableRecord reused;
	clearReusableRecord(reused);
	BlockIdentity identity;
	std::size_t blocks = 0;
	for (;;) {
		const int completed = readScheduleBlock(stream.get(), record);
		require(readScheduleBlock(source, reused) == completed,
		        "the buffered reader completes another number of blocks");
		require(readBlockIdentity(identitySource, identity) == completed,
		        "the identity reader completes another number of blocks");
		if (completed != 1)
			break;
		blocks++;
		require(reused.record == record, "the buffered reader gives another record");
		require(sameIdentity(record, identity), "the identity reader gives another name, from or to");
		requireCompleteRecord(record);
		checkEncoding(record, reused);
	}
	require(blocks == countEndLines(bytes), "blocks read differ from the End lines counted");
	return 0;
}
