// The two readings of a schedule text that exist for speed: a line of the
// export's own form read in place (for the checker also told in place), and
// the import's count pass's measure of a block.  Both give exactly what the
// general reading gives (see reading/text_reader.h), and the telling tells
// what it tells; fast_reading.cpp gives what each saves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "database/schedule_record.h"
#include "reading/text_source.h"

// Reads `piece` (the source's unreadPiece) if it begins with a line of the
// export's own form, into a record that the block's lines before it wrote:
// the line's length through its line feed, or 0, the record untouched, when
// it is to be read the general way.  Sets `ended` at an End line.
std::size_t readExportedLine(std::string_view piece, ScheduleRecord& record, bool& ended);

struct PieceTold;

// readExportedLine, telling `told` what the general reading would tell of
// the same line (its kind, parts, times and day words; see
// reading/text_reader.h), for the checker.  0, the record untouched, for
// any line whose general reading reports more than the start of its block
// (a carriage return or zero byte in it, a value cut, a time cleared, a
// departure past the limit), and for the window lines: those are read and
// told the general way.  The caller gives `told` without parts, readings
// or words, and sets its piece, line and start of line.
std::size_t tellExportedLine(std::string_view piece, ScheduleRecord& record, bool& ended, PieceTold& told);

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
