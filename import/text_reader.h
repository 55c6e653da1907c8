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
// call per line.  It reads a stream, whose position then belongs to the
// source, or a file descriptor by positioned reads (pread), which leave the
// descriptor's position alone so that several sources can read one file at
// once.  `failed` tells a read error from the end of the file.
struct TextSource {
	std::FILE* file = nullptr;
	int descriptor = -1;                // >= 0: read by position instead of `file`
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

// A source reading the file open as `descriptor` from `position` on.
TextSource textSource(int descriptor, std::span<char> buffer, std::uint64_t position);

// A source reading the open file from its start by positioned reads.
TextSource textSource(int descriptor, std::span<char> buffer);

// What the import's count pass needs of a block: its name, from and to as
// readScheduleBlock stores them, and the size of its record.
struct BlockMeasure {
	std::array<std::uint8_t, TextFieldSize> name{}, from{}, to{};
	std::uint16_t size = 0;
};

// Reads the next block for its measure; the same results as readScheduleBlock.
int measureScheduleBlock(TextSource& text, BlockMeasure& measure);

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

// Where the parts of a text start when it is read in several parts at once,
// each by a reader of its own.  A part must start where a block starts:
// at the start of the file, or right after a piece that completes a block
// (an End piece, as readScheduleBlock tells it).  A line feed ends a piece
// however the text before it was read, so a part whose share of the text
// starts at position p starts after the first End piece that follows the
// first line feed at or after p; readers started at two such positions read
// between them exactly the blocks that one reader from the start of the
// file reads there.
//
// Fills starts[0..n) with the starts of up to starts.size() parts of about
// equal shares of a text of `size` bytes, read through `source` (which is
// moved), and returns n.  starts[0] is 0 and they increase; shares with
// no block start of their own get no part, so n can be smaller.  A failed
// read shows in source.failed.
std::size_t planTextParts(TextSource& source, std::uint64_t size, std::span<std::uint64_t> starts);

// Order of departures: by departure hour, then minute, unsigned; hour 25
// (no departure time) after every time.  -1, 0 or 1.
int compareDepartures(const std::uint8_t* first, const std::uint8_t* second);
