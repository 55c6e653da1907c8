// Helpers shared by the fuzz targets: streams over the fuzzer's bytes, the
// invariants every decoded or stored record must keep, a way to stop at the
// first broken one so that libFuzzer keeps the input as a finding, and a
// plain decoder and encoder of stored records that the tool's own must
// agree with.  The plain text reader of the tests (tests/text_reference.h)
// serves here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database/schedule_record.h"
#include "tests/record_reference.h"
#include "tests/text_reference.h"

namespace fuzzing {

using File = FileHandle;

// A read-only stream over the bytes (which must outlive it).  Such a stream
// has no file descriptor, so the database layer learns its size from the
// stream position, as it does for anything that is not a plain file.
File memoryFile(std::span<const std::uint8_t> bytes);

// A new directory for the target's files, memory-backed where possible (the
// import syncs what it writes), with no '.' in its path, so that an import's
// side names of "DIR/db.pdb" are "DIR/db.new" and "DIR/db.bak".
std::string scratchDirectory();

using Bytes = std::vector<std::uint8_t>;

// Whole-file writes and reads; a write that fails is a broken invariant of
// the harness.  readBytes gives nothing when the file cannot be opened.
void writeBytes(const std::string& path, std::span<const std::uint8_t> bytes);
std::optional<Bytes> readBytes(const std::string& path);

// The tool's messages go to standard output; while fuzzing they are noise.
void silenceStandardOutput();

// Reports which invariant broke and aborts, which libFuzzer records as a
// crash together with the input that caused it.
[[noreturn]] void violation(const char* what);

inline void require(bool holds, const char* what)
{
	if (!holds)
		violation(what);
}

// A complete working record: layout 4, at most 400 departures and notes,
// record size 80 + 8 x departures + 21 x notes, every note number at most
// the note count.
void requireCompleteRecord(const ScheduleRecord& record);

// The same for a record as stored in a file in layout 4; `stored` runs from
// its first byte to the end of the file.  Returns its record size.
std::size_t requireStoredRecord(std::span<const std::uint8_t> stored);

// The plain decoder and encoder of stored records (tests/record_reference.h).
using reference::decodeStoredRecord;
using reference::encodeScheduleRecord;

} // namespace fuzzing
