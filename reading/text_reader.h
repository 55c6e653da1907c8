// Reading schedule blocks from a text: the one reader that the import's
// writing pass and the checker read a text with, to the format's rules (see
// reading/line_kinds.h), telling the checker what it finds.  The source it
// reads from is reading/text_source.h; the count pass's measure, which finds
// the same blocks, is reading/fast_reading.h.  Both come with this header.
#pragma once

#include <cstdint>
#include <string_view>

#include "database/schedule_record.h"
#include "reading/fast_reading.h"
#include "reading/line_kinds.h"
#include "reading/notation.h"
#include "reading/text_source.h"

// Reads the next block into `record`: 1 when an End line completed it, 0
// when the file ended first (the partial block is not to be used).  The
// source is left after the End line, for the next block.
int readScheduleBlock(TextSource& text, ReusableRecord& record);

// What the checker is told about a text as the reader reads it, each with
// the 1-based number of its line.  The exact edges:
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
//     line reports none (its line is then the End line's, which
//     textSourceLastLine gives once the call has read it).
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

// What the reader decided about one piece, told once it is done with it:
// the piece cut into parts that cover its bytes exactly once, in order, each
// saying what the reading took it for.  Offsets are into `piece`.  Only a
// time, a date or a days field can be empty: a field left out of a line is
// read all the same, from an empty text.
enum class PartKind : std::uint8_t {
	Blanks,       // blanks (and tabs, on a blank line) that the reading passes over
	Comment,      // a comment line ('*' or a zero byte first), up to its line feed
	Keyword,      // a keyword, as far as it is spelled as the export writes it
	Value,        // a name, from, to or note, as stored: its first 20 bytes
	ValueCut,     // a value's bytes past its 20th, which are not stored
	Time,         // a time field, as the notation read it (`notation`)
	Date,         // a date of a Dates line, as the notation read it (`notation`)
	Days,         // a days field: its words and the days they name (`firstWord`)
	Comma,        // the comma that ends one of a departure line's first three fields
	RangeDash,    // the '-' at which a Dates or Times line is cut
	AllWindow,    // the rest of a Dates or Times line that holds ALL: all dates or times
	IgnoredLine,  // a line that is no keyword line, departure line or comment
	OverLimit,    // a departure line that arrives when 400 are held: ignored
	AfterEnd,     // what follows End on its line (besides blanks and tabs): ignored
	Cut,          // a carriage return or a zero byte and what follows on its line: ignored
	LineFeed,     // the line feed that ends the piece
};

// The field a part belongs to.
enum class FieldKind : std::uint8_t {
	None, Name, From, To, DefaultDays, StartDate, EndDate, StartTime, EndTime,
	Departs, Arrives, Days, Note,
};

struct PartTold {
	PartKind kind = PartKind::Blanks;
	FieldKind field = FieldKind::None;
	std::uint16_t begin = 0;
	std::uint16_t end = 0;
	std::uint16_t notation = 0;   // Time, Date: its reading in PieceTold::notations
	std::uint16_t allAt = 0;      // AllWindow: where ALL was found
	std::uint16_t firstWord = 0;  // Days: its words in PieceTold::days
	std::uint16_t wordCount = 0;
};

// A piece has fewer parts than this: a departure line has at most eleven.
constexpr std::size_t MaxPartsTold = 16;
// A piece holds at most two times or two dates.
constexpr std::size_t MaxNotationsTold = 2;

struct PieceTold {
	std::string_view piece;     // as the source gave it, up to and with its line feed
	std::uint64_t line = 0;
	bool lineStart = true;      // false: the rest of a line longer than a piece
	LineKind kind = LineKind::Other;
	// Read in place, as a line of the export's own form (tellExportedLine):
	// each time is blank or two digits, a colon and two digits, none of them
	// cleared, and each day word is a day's three-letter name, the words
	// joined by "; ".  All else it tells is what the general reading, which
	// tells false here, tells of the same line.
	bool exportForm = false;
	std::size_t partCount = 0;
	PartTold parts[MaxPartsTold];
	std::size_t notationCount = 0;
	NotationTold notations[MaxNotationsTold];
	DaysTold days;
};

// `report` is told each finding.  `pieceRead`, when not null, is told each
// piece once the reader is done with it, after every finding of the piece,
// with all it decided about it, in `told` (which the caller gives, as room
// for it): the piece is valid for the length of the call.  It is how the
// checker judges each line as the reader read it.
struct TextObserver {
	void (*report)(void* context, Finding finding, std::uint64_t line);
	void* context;
	void (*pieceRead)(void* context, const PieceTold& piece) = nullptr;
	PieceTold* told = nullptr;  // needed with pieceRead
	// With pieceRead, a line of the export's own form is read and told in
	// place (tellExportedLine), as the general reading would tell it; true
	// reads every line the general way, to compare the two.
	bool generalOnly = false;
};

// readScheduleBlock, telling `observer` (when not null) what it finds.  The
// record and the result are those of the reading without an observer.
int readScheduleBlock(TextSource& text, ReusableRecord& record, const TextObserver* observer);

// Order of departures: by departure hour, then minute, unsigned; hour 25
// (no departure time) after every time.  -1, 0 or 1.
int compareDepartures(const std::uint8_t* first, const std::uint8_t* second);
