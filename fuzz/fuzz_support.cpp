#include "fuzz/fuzz_support.h"

#include <cstdlib>

namespace fuzzing {

File memoryFile(std::span<const std::uint8_t> bytes)
{
	// The stream only reads; the cast is for fmemopen's signature.  An empty
	// input still gets a stream (one that is at its end at once).
	static std::uint8_t none = 0;
	void* buffer = bytes.empty() ? &none : const_cast<std::uint8_t*>(bytes.data());
	File file(fmemopen(buffer, bytes.size(), "rb"));
	require(file != nullptr, "fmemopen failed");
	return file;
}

void silenceStandardOutput()
{
	if (std::freopen("/dev/null", "w", stdout) == nullptr)
		violation("cannot send standard output to /dev/null");
}

void violation(const char* what)
{
	std::fprintf(stderr, "invariant broken: %s\n", what);
	std::abort();
}

namespace {

// Departures and note numbers, common to the working record and a stored
// layout-4 record: both start with the same 80 bytes and departures.
void requireCounts(const std::uint8_t* bytes, std::size_t departures, std::size_t notes,
                   std::size_t size)
{
	require(bytes[LayoutOffset] == CurrentLayout, "layout byte is not 4");
	require(departures <= MaxDepartures, "more than 400 departures");
	require(notes <= MaxNotes, "more than 400 notes");
	require(size == FixedPartSize + DepartureSize * departures + NoteSize * notes,
	        "record size differs from 80 + 8 x departures + 21 x notes");
	for (std::size_t i = 0; i < departures; i++) {
		const std::uint8_t* departure = bytes + DeparturesOffset + DepartureSize * i;
		require(readBigEndian16(departure + NoteNumberField) <= notes,
		        "a note number is above the note count");
	}
}

} // namespace

void requireCompleteRecord(const ScheduleRecord& record)
{
	requireCounts(record.data(), departureCount(record), noteCount(record), recordSize(record));
}

std::size_t requireStoredRecord(std::span<const std::uint8_t> stored)
{
	require(stored.size() >= FixedPartSize, "stored record shorter than its fixed part");
	const std::size_t size = readBigEndian16(stored.data() + RecordSizeOffset);
	const std::size_t departures = readBigEndian16(stored.data() + DepartureCountOffset);
	const std::size_t notes = readBigEndian16(stored.data() + NoteCountOffset);
	require(size <= stored.size(), "stored record runs past the end of the file");
	requireCounts(stored.data(), departures, notes, size);
	return size;
}

} // namespace fuzzing
