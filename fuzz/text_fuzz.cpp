// The bytes as a schedule text: read every block and encode each record, as
// the import does.  The plain reader of the tests (tests/text_reference.h),
// written to the format's rules apart from the tool's reader, is the
// reference; the tool's reader (a source reading by position through a small
// buffer, the lines of the export's own form read in place, a reusable
// working record) must agree with it.  Beyond what the sanitizers catch:
//
//   - the tool's reader completes, block by block, the plain reader's blocks
//     with the same record bytes, and exactly as many as there are End lines
//     by the plain rule;
//   - the observed reading (the checker's) gives the same results and the
//     same records, reports BlockStart at most once a block, and reports
//     every finding at a line of the text, in line order; the pieces it
//     tells are the text's bytes in order, a byte order mark aside; and it
//     tells, finding by finding and piece by piece, exactly what it tells
//     when it reads every line the general way (no line read in place);
//   - the measure of the count pass gives the same results, the same name,
//     from and to and the same record size, block by block;
//   - every completed record is complete (counts, size, note numbers);
//   - its encoding is a layout-4 record of that size which the decoder takes
//     as undamaged and which decodes and encodes again to the same bytes,
//     and the reusable record encodes to the same bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "database/schedule_record.h"
#include "fuzz/fuzz_support.h"
#include "reading/text_reader.h"

using namespace fuzzing;

namespace {

// As small as a source's buffer may be, so that refills fall inside lines;
// the measure and the observed reading get other sizes.
constexpr std::size_t SmallBuffer = LineBufferSize;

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

// What the observer of one input has been told.
struct Observed {
	std::uint64_t lines = 0;         // in the text: line feeds + 1
	std::uint64_t lastLine = 0;      // of the last finding
	std::size_t blockStarts = 0;     // in the current block
	std::string_view text;           // the input
	std::size_t piecesEnd = 0;       // where the pieces told so far end in it
	std::vector<std::string> told;   // every finding and piece, as text (tellingOf)
};

void observe(void* context, Finding finding, std::uint64_t line)
{
	Observed& observed = *static_cast<Observed*>(context);
	require(line >= 1 && line <= observed.lines, "a finding outside the text's lines");
	require(line >= observed.lastLine, "findings out of line order");
	observed.lastLine = line;
	if (finding == Finding::BlockStart)
		require(++observed.blockStarts == 1, "BlockStart twice in a block");
	observed.told.push_back("finding " + std::to_string(static_cast<int>(finding)) + " at " +
	                        std::to_string(line));
}

// Each piece told once read: its bytes follow the last piece's in the text,
// and the parts the reader told of it cover its bytes exactly once, in order.
void observePiece(void* context, const PieceTold& told)
{
	Observed& observed = *static_cast<Observed*>(context);
	const std::string_view piece = told.piece;
	const std::uint64_t line = told.line;
	if (const char* problem = toldPieceProblem(told))
		require(false, problem);
	require(!piece.empty() && piece.size() <= MaxLinePiece, "a piece told empty or too long");
	require(line >= observed.lastLine && line <= observed.lines, "a piece told out of line order");
	require(observed.piecesEnd + piece.size() <= observed.text.size() &&
	            observed.text.compare(observed.piecesEnd, piece.size(), piece) == 0,
	        "a piece told is not the text's next bytes");
	observed.piecesEnd += piece.size();
	observed.lastLine = line;
	observed.told.push_back(tellingOf(told));
}

// Two sources over one file at the same byte, in the same line, and both in
// its middle or both at its start.
bool samePlace(const TextSource& first, const TextSource& second)
{
	return first.bufferPosition + first.start == second.bufferPosition + second.start &&
	       first.line == second.line && first.midLine == second.midLine;
}

bool sameField(const std::array<std::uint8_t, TextFieldSize>& measured, const ScheduleRecord& record,
               std::size_t offset)
{
	return std::memcmp(measured.data(), record.data() + offset, TextFieldSize) == 0;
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
	File stream = memoryFile(bytes);
	const int descriptor = descriptorHolding(bytes);
	std::array<char, SmallBuffer> buffer;
	std::array<char, SmallBuffer + 7> observedBuffer;
	std::array<char, 4096> measureBuffer;
	TextSource source = textSource(descriptor, buffer);
	TextSource observedSource = textSource(descriptor, observedBuffer);
	TextSource measuredSource = textSource(descriptor, measureBuffer);
	std::array<char, SmallBuffer + 7> generalBuffer;
	TextSource generalSource = textSource(descriptor, generalBuffer);

	Observed observed;
	observed.lines = 1 + static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
	observed.text = std::string_view(reinterpret_cast<const char*>(data), size);
	// A byte order mark at the start is passed over, never told.
	if (observed.text.starts_with("\xEF\xBB\xBF"))
		observed.piecesEnd = 3;
	static PieceTold told;
	const TextObserver observer{observe, &observed, observePiece, &told};
	Observed general = observed;
	TextObserver generalObserver{observe, &general, observePiece, &told};
	generalObserver.generalOnly = true;
	static ReusableRecord generalRecord;
	clearReusableRecord(generalRecord);

	static ScheduleRecord record;
	static ReusableRecord reused;
	static ReusableRecord observedRecord;
	clearReusableRecord(reused);
	clearReusableRecord(observedRecord);
	BlockMeasure measure;
	std::size_t blocks = 0;
	for (;; blocks++) {
		const int completed = readScheduleBlock(stream.get(), record);
		require(readScheduleBlock(source, reused) == completed,
		        "the reader completes another number of blocks than the plain reader");
		observed.blockStarts = 0;
		require(readScheduleBlock(observedSource, observedRecord, &observer) == completed,
		        "the observed reading completes another number of blocks");
		general.blockStarts = 0;
		require(readScheduleBlock(generalSource, generalRecord, &generalObserver) == completed,
		        "the observed reading of every line the general way completes another number of blocks");
		require(observed.told == general.told,
		        "the observed reading tells otherwise when it reads every line the general way");
		observed.told.clear();
		general.told.clear();
		require(measureScheduleBlock(measuredSource, measure) == completed,
		        "the measure completes another number of blocks");
		require(samePlace(observedSource, source) && samePlace(measuredSource, source) &&
		            samePlace(generalSource, source),
		        "the readings leave the text at other places");
		if (completed != 1)
			break;
		require(reused.record == record, "the reader gives another record than the plain reader");
		require(observedRecord.record == record, "the observed reading gives another record");
		require(generalRecord.record == record, "the general observed reading gives another record");
		require(measure.size == recordSize(record), "the measure gives another record size");
		require(sameField(measure.name, record, NameOffset) &&
		            sameField(measure.from, record, FromOffset) &&
		            sameField(measure.to, record, ToOffset),
		        "the measure gives another name, from or to");
		requireCompleteRecord(record);
		checkEncoding(record, reused);
	}
	require(!source.failed && !observedSource.failed && !measuredSource.failed,
	        "a read of the memory file failed");
	require(blocks == countEndLines(bytes), "blocks read differ from the End lines counted");
	require(observed.piecesEnd == size, "the pieces told are not the whole text");
	return 0;
}
