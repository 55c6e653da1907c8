// The bytes as a schedule text: read every block and encode each record, as
// the import does.  Beyond what the sanitizers catch:
//
//   - the reader completes exactly as many blocks as there are End lines by
//     the test the import counts with, so the count made before writing the
//     index always matches what is written;
//   - every completed record is complete (counts, size, note numbers);
//   - its encoding is a layout-4 record of that size which the decoder takes
//     as undamaged and which decodes and encodes again to the same bytes.
#include <cstring>

#include "database/schedule_record.h"
#include "fuzz/fuzz_support.h"
#include "import/text_reader.h"

using namespace fuzzing;

namespace {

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

void checkEncoding(const ScheduleRecord& record)
{
	static ScheduleRecord encoded;
	static ScheduleRecord decoded;
	encoded = record;
	const std::size_t size = encodeScheduleRecord(encoded);
	require(size == recordSize(record), "encoded size differs from the record size");
	requireStoredRecord({encoded.data(), size});

	require(decodeStoredRecord({encoded.data(), size}, size, decoded),
	        "an encoded record decodes as damaged");
	requireCompleteRecord(decoded);
	require(encodeScheduleRecord(decoded) == size, "a decoded record encodes to another size");
	require(std::memcmp(decoded.data(), encoded.data(), size) == 0,
	        "a record does not survive decoding and encoding byte for byte");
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
	static ScheduleRecord record;
	std::size_t blocks = 0;
	while (readScheduleBlock(file.get(), record) == 1) {
		blocks++;
		requireCompleteRecord(record);
		checkEncoding(record);
	}
	require(blocks == countEndLines(bytes), "blocks read differ from the End lines counted");
	return 0;
}
