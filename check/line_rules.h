// The checker's look at each line of a text, as the reader read it: the
// reader tells what it decided about each piece (its kind, and each part:
// keyword, value, time, date, days, comma, what it ignored and why) and
// the rules here judge it: they say why the reader forgave something (a
// line ignored, a value cut) and find what it takes without a word although
// the text most likely meant something else: a tab kept in a name, "4pm"
// read as 04:00, "Mon-Fri" read as Monday and Friday, an en dash for '-',
// days separated by commas, a departure line with tabs for commas, a
// second Name line where an End line is missing, a UTF-16 text.  None of
// them reads the notation again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/warnings.h"
#include "database/schedule_record.h"
#include "reading/text_reader.h"

// What the rules know of the block being read: the Name line that set its
// name, for name, from and to the line that gave the value kept and that
// value, as stored (its first 20 bytes), and the departure lines that came
// before any keyword line.
struct BlockLook {
	bool nameSet = false;
	char name[TextFieldSize] = {};
	std::uint64_t fieldLine[3] = {0, 0, 0};       // name, from, to; 0: none given
	char fieldText[3][TextFieldSize] = {{}, {}, {}};
	bool keywordSeen = false;                     // a keyword line (End aside) has been read
	std::uint64_t looseDepartureLine = 0;         // the first departure line before it; 0: none
	bool merged = false;                          // a second Name line: two blocks have become one
	std::uint64_t emptyNameLine = 0;              // the first Name line without a name; 0: none
	std::uint64_t defaultDaysLine = 0;            // the first Default Days line; 0: none
	std::uint8_t defaultDays = 0;                 // the days set so far
	std::uint64_t windowLine[2] = {0, 0};         // the first Dates and Times lines; 0: none
	std::uint8_t window[2][4] = {{}, {}};         // the window each stored (all: 0xFF first)
	bool departuresSeen = false;                  // the departures of TextLook are this block's
};

// A departure as the reader stored it, by a hash of its times, days and
// note, and the line that gave it, for the departures of one block.  Two
// departures are taken as one when their hashes are equal, with a chance of
// one in 2^64 of a departure told as a repeat that is none.
struct DepartureSeen {
	std::uint64_t hash = 0;
	std::uint64_t line = 0;
	std::uint32_t generation = 0;  // of the block it belongs to; another: a free slot
};

// A block holds at most 400 departures: a table of this many slots keeps
// them at most two fifths full.
constexpr std::size_t DepartureSlots = 1024;

// What the rules know of the text so far, and what the reader has reported
// of the piece being read.
struct TextLook {
	bool started = false;       // the first piece has been looked at
	bool silenced = false;      // the text is not one the format knows: said once, then quiet
	bool longLineWarned = false;  // that warning comes once for a text
	// The reader's findings for the current piece.
	bool longLine = false;
	// The departures of the block being read, in a table that a new block
	// empties by taking the next generation.
	std::uint32_t generation = 0;
	DepartureSeen departures[DepartureSlots];
};

// Takes one of the reader's findings (BlockStart aside) for the current
// piece.
void noteReaderFinding(TextLook& text, Finding finding);

// The look at a piece once the reader is done with it: the reader's
// findings for it, said with their causes, and the rules' own, all added to
// `list` at its line.  `block` is the block's state, kept up to date.
void lookAtPiece(TextLook& text, BlockLook& block, const PieceTold& piece, WarningList& list);

// Whether a stored name, from or to ends with a blank or a tab.
bool endsWithBlank(const char* stored);

// The warning for a name (field 0), from (1) or to (2) of a completed block
// that ends with blanks or tabs: they are part of the schedule's identity.
void addTrailingBlankWarning(WarningList& list, const BlockLook& block, std::size_t field);

// "'Morning' from 'Home' to 'Work'", with a from or to that is empty left
// out, into `out` of `size` bytes.
void describeSchedule(char* out, std::size_t size, const char* name, const char* from,
                      const char* to);
