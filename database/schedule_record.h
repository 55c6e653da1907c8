// One schedule: the working record every part of the tool holds it in, and
// the stored record layouts it is decoded from and written to.
//
// The working record is a byte image of WorkingRecordSize bytes whose first
// part is exactly a record in the current stored layout (4); multi-byte
// fields are big-endian as stored.
//
//   offset  size  field
//   ------  ----  ---------------------------------------------------------
//        0     2  record size: 80 + 8 x departures + 21 x notes
//        2     1  layout (4)
//        3     1  default days (day mask)
//        4    21  name, zero-terminated, at most 20 characters
//       25    21  from
//       46    21  to
//       67     4  start month, start day, end month, end day
//                 (start month 0: all dates)
//       71     4  start hour, start minute, end hour, end minute
//                 (start hour 25: all times)
//       75     1  not interpreted; carried over
//       76     2  departure count (at most 400)
//       78     2  note count (at most 400)
//       80  8x400 departures
//     3280 21x400 note staging area; writing moves the notes to follow the
//                 departures directly
//
//   departure: 0 departure hour (25: none), 1 minute, 2 arrival hour
//              (25: none), 3 minute, 4..5 note number (1-based, 0: none),
//              6 days, 7 not interpreted
//
// Older layouts keep departures in 6 bytes (the four time bytes, a one-byte
// note number, one byte carried over) and their counts in single bytes:
//
//   layout 1: name at 4 (20 bytes), departure count at 24, note count at 25,
//             departures at 26 (100 slots), notes at 626; no from, to,
//             dates or times
//   layout 2: name, from, to at 4, 25, 46; bytes 67..75 as in layout 4;
//             counts at 76 and 77; departures at 78 (100 slots), notes at 678
//   layout 3: as layout 2, but the notes follow the last departure directly
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "database/database_file.h"

constexpr std::size_t MaxDepartures = 400;
constexpr std::size_t MaxNotes = 400;
constexpr std::size_t DepartureSize = 8;
constexpr std::size_t NoteSize = 21;
constexpr std::size_t TextFieldSize = 21;
constexpr std::size_t MaxTextLength = 20;
constexpr std::size_t FixedPartSize = 80;
constexpr std::size_t NoteStagingOffset = FixedPartSize + MaxDepartures * DepartureSize;
constexpr std::size_t WorkingRecordSize = NoteStagingOffset + MaxNotes * NoteSize;
static_assert(WorkingRecordSize == 11680);

constexpr std::size_t RecordSizeOffset = 0;
constexpr std::size_t LayoutOffset = 2;
constexpr std::size_t DefaultDaysOffset = 3;
constexpr std::size_t NameOffset = 4;
constexpr std::size_t FromOffset = 25;
constexpr std::size_t ToOffset = 46;
constexpr std::size_t StartMonthOffset = 67;
constexpr std::size_t StartDayOffset = 68;
constexpr std::size_t EndMonthOffset = 69;
constexpr std::size_t EndDayOffset = 70;
constexpr std::size_t StartHourOffset = 71;
constexpr std::size_t StartMinuteOffset = 72;
constexpr std::size_t EndHourOffset = 73;
constexpr std::size_t EndMinuteOffset = 74;
constexpr std::size_t ScheduleByte75Offset = 75;
constexpr std::size_t DepartureCountOffset = 76;
constexpr std::size_t NoteCountOffset = 78;
constexpr std::size_t DeparturesOffset = FixedPartSize;

constexpr std::size_t DepartHourField = 0;
constexpr std::size_t DepartMinuteField = 1;
constexpr std::size_t ArriveHourField = 2;
constexpr std::size_t ArriveMinuteField = 3;
constexpr std::size_t NoteNumberField = 4;
constexpr std::size_t DaysField = 6;
constexpr std::size_t DepartureByte7Field = 7;

constexpr std::uint8_t CurrentLayout = 4;
constexpr std::uint8_t NoTime = 25;

// Day mask bits, Sunday to Saturday; bit 0x80 is not used.
constexpr std::uint8_t Sunday = 0x40;
constexpr std::uint8_t Monday = 0x20;
constexpr std::uint8_t Tuesday = 0x10;
constexpr std::uint8_t Wednesday = 0x08;
constexpr std::uint8_t Thursday = 0x04;
constexpr std::uint8_t Friday = 0x02;
constexpr std::uint8_t Saturday = 0x01;

using ScheduleRecord = std::array<std::uint8_t, WorkingRecordSize>;

inline std::uint16_t recordSize(const ScheduleRecord& record)
{
	return readBigEndian16(record.data() + RecordSizeOffset);
}

inline std::uint16_t departureCount(const ScheduleRecord& record)
{
	return readBigEndian16(record.data() + DepartureCountOffset);
}

inline std::uint16_t noteCount(const ScheduleRecord& record)
{
	return readBigEndian16(record.data() + NoteCountOffset);
}

inline std::uint8_t* departureAt(ScheduleRecord& record, std::size_t i)
{
	return record.data() + DeparturesOffset + i * DepartureSize;
}

inline const std::uint8_t* departureAt(const ScheduleRecord& record, std::size_t i)
{
	return record.data() + DeparturesOffset + i * DepartureSize;
}

inline char* noteAt(ScheduleRecord& record, std::size_t i)
{
	return reinterpret_cast<char*>(record.data() + NoteStagingOffset + i * NoteSize);
}

inline const char* noteAt(const ScheduleRecord& record, std::size_t i)
{
	return reinterpret_cast<const char*>(record.data() + NoteStagingOffset + i * NoteSize);
}

inline const char* textFieldAt(const ScheduleRecord& record, std::size_t offset)
{
	return reinterpret_cast<const char*>(record.data() + offset);
}

// A schedule's identity for matching: name, from and to, each read as at
// most 20 characters with its ASCII letters in upper case, zero-filled.  The
// texts hold no zero byte, so two keys are equal exactly when the three
// texts are equal apart from the case of their letters.
using MatchKey = std::array<std::uint8_t, 3 * TextFieldSize>;
MatchKey matchKeyOf(const std::uint8_t* name, const std::uint8_t* from, const std::uint8_t* to);
MatchKey matchKeyOf(const ScheduleRecord& record);

// Length of a stored text: up to its first zero byte, at most 20 bytes.
std::size_t storedTextLength(const char* text);

// A working record that one schedule after another is decoded or read into.
// It starts all zero, and the functions that take it keep track of how far
// its bytes can differ from zero, so that each gives exactly the bytes it
// would give a record cleared first while clearing only what the schedule
// before used, not all 11,680 bytes.  Its record is to be changed through
// those functions only.
struct ReusableRecord {
	ScheduleRecord record{};
	std::size_t frontUsed = 0;    // bytes [0, frontUsed) may be non-zero
	std::size_t stagingUsed = 0;  // and [NoteStagingOffset, + stagingUsed)
};

// Makes the record all zero again.
void clearReusableRecord(ReusableRecord& reusable);

// Decodes stored record bytes into the record, giving the bytes a cleared
// record would get.  `stored` holds the bytes from the record's offset on,
// at least min(available, WorkingRecordSize) of them; `available` is the
// number of bytes from the record's offset to the end of the file.  Returns
// false when the record is damaged: cut short by the end of the file, or
// with counts its layout cannot hold; the record is then left as it was.
bool decodeStoredRecord(std::span<const std::uint8_t> stored, std::uint64_t available,
                        ReusableRecord& reusable);

// Rearranges the record into its stored layout-4 form in place (notes
// moved next to the departures, unterminated texts terminated) and returns
// its record size: the record's first bytes are then the stored record.  It
// is written once and refilled.
std::size_t encodeScheduleRecord(ReusableRecord& reusable);

// Stored records read through a window of the database file, handed to the
// decoder in place.  Records normally follow one another in index order, so
// the window moves on by large reads; a record out of that order costs one
// read of its own.  The reads name their file position (pread): a stream
// seek would cost a system call per record, even within the stream's
// buffer.  The caller owns the window's bytes, at least WorkingRecordSize.
struct RecordReader {
	int descriptor = -1;
	std::uint64_t fileSize = 0;
	std::span<std::uint8_t> window;
	std::uint64_t start = 0;   // file position of window[0]
	std::size_t length = 0;    // bytes held
};

// A reader of the open file whose window is first filled from `firstRecord`
// on, where the first record of a database usually lies.
RecordReader recordReader(std::FILE* file, std::uint64_t fileSize, std::span<std::uint8_t> window,
                          std::uint64_t firstRecord);

// Decodes the record at `offset`: false when it is damaged or cannot be
// read.  The decoder judges the record by the bytes from the offset to the
// end of the file, at most a working record's worth.
bool decodeRecordAt(RecordReader& reader, std::uint32_t offset, ReusableRecord& record);
