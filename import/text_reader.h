// Reading schedule blocks from a text file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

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

// A text read through a large buffer, for a reader that goes through a
// whole file: it gives the same pieces as readLinePiece without a library
// call per line.  The file's position belongs to the source until
// rewindTextSource; `failed` tells a read error from the end of the file.
struct TextSource {
	std::FILE* file = nullptr;
	char* buffer = nullptr;
	std::size_t size = 0;               // of the buffer, more than MaxLinePiece
	std::size_t start = 0;              // the next unread byte of the buffer
	std::size_t end = 0;                // the bytes in the buffer
	std::uint64_t bufferPosition = 0;   // the file position of the buffer's first byte
	bool ended = false;                 // the file has nothing more to give
	bool failed = false;                // because a read failed
};

// A source reading `file` from its current position through `buffer`.
TextSource textSource(std::FILE* file, std::span<char> buffer);

// Starts the source again from the start of its file.  False when the file
// cannot seek (a pipe).
bool rewindTextSource(TextSource& text);

// The file position of the next byte the source gives, and a start from a
// position it gave before.
std::uint64_t textSourcePosition(const TextSource& text);
bool seekTextSource(TextSource& text, std::uint64_t position);

bool readLinePiece(TextSource& text, char (&line)[LineBufferSize]);
// The same through a source, into a reusable record: the same bytes as the
// stream's reader gives on any record.
int readScheduleBlock(TextSource& text, ReusableRecord& record);

// The name, from and to that readScheduleBlock gives a block, byte for
// byte, found by reading only the block's Name, From, To and End lines.
struct BlockIdentity {
	std::array<std::uint8_t, TextFieldSize> name;
	std::array<std::uint8_t, TextFieldSize> from;
	std::array<std::uint8_t, TextFieldSize> to;
};

// 1 when an End line completed the block, 0 when the file ended first.
int readBlockIdentity(TextSource& text, BlockIdentity& identity);

// Order of departures: by departure hour, then minute, unsigned; hour 25
// (no departure time) after every time.  -1, 0 or 1.
int compareDepartures(const std::uint8_t* first, const std::uint8_t* second);
