// A plain reader of schedule texts through a stream, for the tests and the
// fuzz targets: written to the format's rules line by line, apart from the
// tool's own reader (its source, its reading in place of the export's lines,
// its measure), so that comparing the two checks the tool's reader.  It is
// compiled into both the test and the fuzz support.
#pragma once

#include <cstdio>
#include <string>

#include "database/schedule_record.h"
#include "reading/text_reader.h"

// Reads the next piece of a line (at most 254 characters, up to and with a
// line feed) into `line`, zero-terminated, as the C library's line reading
// does.  At the start of the stream a byte order mark (EF BB BF) is passed
// over first.  False at the end of the stream.
bool readLinePiece(std::FILE* text, char (&line)[LineBufferSize]);

// True when a piece is a line that completes a block: not a comment ('*'
// or a zero byte first) and, once cut at its carriage return or line feed
// and after leading blanks, beginning with END in any case.
bool isEndLine(const char* piece);

// Reads the next block from the stream into `record`, which is cleared
// first: 1 when an End line completed it, 0 when the stream ended first.
int readScheduleBlock(std::FILE* text, ScheduleRecord& record);

// What is wrong with what the reader told of a piece, or null: its parts
// must cover the piece's bytes exactly once and in order (only a field read
// from an empty text may be empty), every time and date read must lie in
// its part, and every word of a days field in its field.
const char* toldPieceProblem(const PieceTold& told);

// All that the reader told of a piece, as a line of text, so that two
// tellings of the same text (in place and the general way) can be compared
// and a difference shown: its line, bytes, kind, parts, the readings of its
// times and dates and the words of its days fields.  A reading's `base`
// is left out, as the two tellings read from different copies.
std::string tellingOf(const PieceTold& told);
