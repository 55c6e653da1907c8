/*
 * Gives the fuzz targets their file plumbing and their record checks. Streams, scratch directories
 * and whole-file writes stop the process through require when the system refuses them, while
 * readBytes reports an unopenable file as nothing. Working and stored records meet in
 * requireCounts, so both are held to the same limits and size formula.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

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

namespace {

std::vector<std::string>& scratchDirectories()
{
	static std::vector<std::string> directories;
	return directories;
}

// At the end of a run; a run that ends in a finding leaves its files.
void removeScratchDirectories()
{
	// With an error code, a directory that cannot be removed does not throw out of the exit
	// handler, and the rest are still tried.
	std::error_code ignored;
	for (const std::string& directory : scratchDirectories())
		std::filesystem::remove_all(directory, ignored);
}

} // namespace

std::string scratchDirectory()
{
	const char* parent = "/dev/shm";
	struct stat status;
	if (::stat(parent, &status) != 0 || !S_ISDIR(status.st_mode) || ::access(parent, W_OK) != 0)
		parent = "/tmp";
	// mkdtemp overwrites the six X's in place, so the string itself becomes the name of the
	// directory made.
	std::string directory = std::string(parent) + "/velotab-fuzz-XXXXXX";
	require(::mkdtemp(directory.data()) != nullptr, "cannot make a scratch directory");
	require(directory.find('.') == std::string::npos, "scratch directory has a '.' in its path");
	// Registers the handler once, for the first directory. This call also constructs the static
	// list before atexit runs, so at exit the handler runs before the list is destroyed.
	if (scratchDirectories().empty())
		std::atexit(removeScratchDirectories);
	scratchDirectories().push_back(directory);
	return directory;
}

void writeBytes(const std::string& path, std::span<const std::uint8_t> bytes)
{
	File file(std::fopen(path.c_str(), "wb"));
	require(file != nullptr, "cannot create a scratch file");
	require(std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size(),
	        "cannot write a scratch file");
	// fwrite may only have filled the stream's buffer; flushing brings out a write error that the
	// count above cannot show.
	require(std::fflush(file.get()) == 0, "cannot write a scratch file");
}

std::optional<Bytes> readBytes(const std::string& path)
{
	File file(std::fopen(path.c_str(), "rb"));
	if (!file)
		return std::nullopt;
	Bytes bytes;
	std::uint8_t buffer[65536];
	std::size_t got;
	while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
		bytes.insert(bytes.end(), buffer, buffer + got);
	return bytes;
}

void silenceStandardOutput()
{
	if (std::freopen("/dev/null", "w", stdout) == nullptr)
		violation("cannot send standard output to /dev/null");
}

void violation(const char* what)
{
	// Goes to standard error because silenceStandardOutput discards standard output.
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
	// Two departures and one note need 80 + 16 + 21 = 117 bytes. Holding this before the loop
	// keeps its reads inside the record's size.
	require(size == FixedPartSize + DepartureSize * departures + NoteSize * notes,
	        "record size differs from 80 + 8 x departures + 21 x notes");
	for (std::size_t i = 0; i < departures; i++) {
		const std::uint8_t* departure = bytes + DeparturesOffset + DepartureSize * i;
		// The note count itself is allowed: with 2 notes, 0, 1 and 2 pass and 3 does not.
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
	// Must come first, as the three fields read next lie in the fixed part.
	require(stored.size() >= FixedPartSize, "stored record shorter than its fixed part");
	const std::size_t size = readBigEndian16(stored.data() + RecordSizeOffset);
	const std::size_t departures = readBigEndian16(stored.data() + DepartureCountOffset);
	const std::size_t notes = readBigEndian16(stored.data() + NoteCountOffset);
	// Bytes beyond the record are allowed, since other records may follow; requireCounts then
	// relies on size staying within the span.
	require(size <= stored.size(), "stored record runs past the end of the file");
	requireCounts(stored.data(), departures, notes, size);
	return size;
}

} // namespace fuzzing
