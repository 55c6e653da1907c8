// Reading schedule blocks from a text file: the one reader that the import's
// count pass, its writing pass and the checker read a text with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "database/schedule_record.h"

// Lines are read in pieces of at most this many characters; a longer line
// is read as several pieces, each handled as a line of its own.
constexpr std::size_t MaxLinePiece = 254;
constexpr std::size_t LineBufferSize = MaxLinePiece + 1;

// A text read by positioned reads (pread) of an open file through the
// caller's buffer, from the start of the file.  `failed` tells a read error
// from the end of the file.
struct TextSource {
	int descriptor = -1;
	char* buffer = nullptr;
	std::size_t size = 0;               // of the buffer, at least LineBufferSize
	std::size_t start = 0;              // the next unread byte of the buffer
	std::size_t end = 0;                // the bytes in the buffer
	std::uint64_t bufferPosition = 0;   // the file position of the buffer's first byte
	std::uint64_t line = 1;             // the line of the next piece: 1 + line feeds taken
	bool midLine = false;               // the last piece taken did not end its line
	bool ended = false;                 // the file has nothing more to give
	bool failed = false;                // because a read failed
};

// Opens a text for reading as the import and the checker read it: a
// regular file (it is read twice, which a pipe or a device cannot be) that
// is not a schedule database (most likely the two paths of a command line
// swapped).  Null, the message printed, when it cannot be opened or is a
// directory ("Unable to open"), holds a database, or is no regular file.
FileHandle openScheduleText(const char* path);

// A text read by positioned reads of an open file, from its start, through
// `buffer` (at least LineBufferSize bytes).  A byte order mark (EF BB BF)
// as the first three bytes of the file is passed over; anywhere else those
// bytes are ordinary bytes.
TextSource textSource(int descriptor, std::span<char> buffer);

// The 1-based number of the line of the next piece the source gives: one
// more than the line feeds read so far.  The pieces of a long line share it.
std::uint64_t textSourceLine(const TextSource& text);

// The number of the line of the last piece the source gave (0 before the
// first): after a completed block, the line of its End line.
std::uint64_t textSourceLastLine(const TextSource& text);

// Reads the next block into `record`: 1 when an End line completed it, 0
// when the file ended first (the partial block is not to be used).  The
// source is left after the End line, for the next block.
int readScheduleBlock(TextSource& text, ReusableRecord& record);

// What the checker is told about a text as the reader reads it, each with
// the 1-based number of its line (see textSourceLine).  The exact edges:
//
//   IgnoredLine: a piece that is no comment ('*' or a zero byte first), no
//     departure line and no keyword line, and that holds, once cut at its
//     carriage return, line feed or zero byte, anything besides blanks and
//     tabs.  Every piece of a long line is judged on its own, so the rest
//     of a long name or note that begins with no digit, comma or keyword
//     is an ignored line too.
//   DepartureOverLimit: a departure line that arrives when 400 are held.
//   NameCut, FromCut, ToCut, NoteCut: a value stored with its first 20
//     characters only: more than 20 characters after the leading blanks,
//     up to the cut (trailing blanks count).  Not reported for a departure
//     over the limit, whose note is not stored.
//   LongLine: once for a line, at its first piece, when the line has more
//     than 254 bytes before its line feed (a carriage return counts).
//   EndWithMore: a piece that completes a block and holds after the three
//     letters End (any case) anything besides blanks and tabs, up to the cut.
//   TimeCleared: once for each time of a Times: line or departure line in
//     which a number written was out of range and stored as 0 (an hour
//     outside 0 to 23, a minute outside 0 to 59).  An empty or blank field
//     (no time), a field without digits ("abc" reads 00:00) and a number
//     left out are not cleared; a Times: line with ALL reads no time.
//   DateCleared: the same for each date of a Dates: line: a month outside 0
//     to 12 (stored as 0; a month of 0 is kept as written) or a day outside
//     1 to 31 (stored as 1).
//   BlockStart: not a warning.  Once for a block, at its first keyword line
//     (Name, From, To, Default Days, Dates, Times; not End) or departure
//     line, whether the block is completed or not; a block of only an End
//     line reports none (its line is the End line's, which textSourceLine
//     gives before the call reads it, once the lines before it are read).
//
// Findings come in the order of the text; those of one piece in this
// order: LongLine, BlockStart, then what the piece's reading finds.
enum class Finding {
	IgnoredLine,         // a line (or piece) that the reader ignores and that holds anything besides blanks and tabs
	DepartureOverLimit,  // a departure line that arrives when 400 are held
	NameCut, FromCut, ToCut, NoteCut,  // a value longer than 20 characters after its leading blanks
	LongLine,            // once, at a line longer than one read (254 characters)
	EndWithMore,         // a line that completes a block and holds more than End and blanks or tabs
	TimeCleared,         // an hour or minute out of range that the notation cleared (hour > 23 -> 0, minute > 59 -> 0)
	DateCleared,         // a month or day out of range that the notation cleared (month -> 0, day -> 1)
	BlockStart,          // not a warning: the line of the current block's first keyword or departure line
};

struct TextObserver {
	void (*report)(void* context, Finding finding, std::uint64_t line);
	void* context;
};

// readScheduleBlock, telling `observer` (when not null) what it finds.  The
// record and the result are those of the reading without an observer.
int readScheduleBlock(TextSource& text, ReusableRecord& record, const TextObserver* observer);

// What the import's count pass needs of a block: its key and its size.
struct BlockMeasure {
	std::array<std::uint8_t, TextFieldSize> name{}, from{}, to{};  // as readScheduleBlock stores them (zero-filled)
	std::uint16_t size = 0;                                        // the record size readScheduleBlock gives
};

// Reads the next block as readScheduleBlock does, with the same result and
// leaving the source at the same place, but keeps only the name, from and
// to fields and the record size (0 when the file ends first).  It reads no
// time, date or day and sorts nothing.
int measureScheduleBlock(TextSource& text, BlockMeasure& measure);

// Order of departures: by departure hour, then minute, unsigned; hour 25
// (no departure time) after every time.  -1, 0 or 1.
int compareDepartures(const std::uint8_t* first, const std::uint8_t* second);
