// A plain decoder and encoder of stored schedule records, for the tests and
// the fuzz targets: written from the record layouts alone, one byte at a
// time, and sharing no code with the tool's, so that comparing the two
// checks the tool's decoder and encoder.  They give the same verdicts and
// bytes: every record decoded onto an all-zero working record, texts read
// as at most 20 characters, the damage rules of the layouts.  Compiled into
// both the test and the fuzz support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "database/schedule_record.h"

namespace reference {

// Decodes the stored bytes (those from the record's offset on; `available`
// of them lie before the end of the file) onto an all-zero `record`.  False
// when the record is damaged.
bool decodeStoredRecord(std::span<const std::uint8_t> stored, std::uint64_t available,
                        ScheduleRecord& record);

// Reads the record at `offset` of a file of `fileSize` bytes and decodes it.
bool decodeScheduleRecord(std::FILE* file, std::uint32_t offset, std::uint64_t fileSize,
                          ScheduleRecord& record);

// Rearranges the record into its layout-4 stored form in place (texts
// without a terminator cut to 20 characters, the notes moved next to the
// departures) and returns its size.
std::size_t encodeScheduleRecord(ScheduleRecord& record);

} // namespace reference
