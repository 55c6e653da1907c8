// Reading schedule blocks from a text file.
#pragma once

#include <cstddef>
#include <cstdio>

#include "database/schedule_record.h"

// Lines are read in pieces of at most this many characters.
constexpr std::size_t MaxLinePiece = 254;
constexpr std::size_t LineBufferSize = MaxLinePiece + 1;

// Reads the next piece of a line (at most 254 characters, up to and with a
// line feed) into `line`, zero-terminated.  False at the end of the file.
bool readLinePiece(std::FILE* text, char (&line)[LineBufferSize]);

// True when the piece is a line that completes a block: not a comment
// ('*' or a zero byte first) and, after leading blanks, beginning with END
// in any case.
bool isEndLine(const char* piece);

// Reads the next block into `record`.  1 when an End line completed it, 0
// when the file ended first (the partial block is not to be used).
int readScheduleBlock(std::FILE* text, ScheduleRecord& record);

// Order of departures: by departure hour, then minute, unsigned; hour 25
// (no departure time) after every time.  -1, 0 or 1.
int compareDepartures(const std::uint8_t* first, const std::uint8_t* second);
