#include "database/schedule_record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/system.h"

namespace {

// Where one stored record keeps its parts, as its layout byte and counts say.
struct StoredShape {
	std::uint8_t layout = 0;
	std::size_t departures = 0;
	std::size_t notes = 0;
	std::size_t departureAt = 0;    // first departure
	std::size_t departureSize = 0;  // 8 in layout 4, 6 before
	std::size_t noteAt = 0;         // first note
	std::uint64_t needed = 0;       // bytes the record occupies in the file
	std::size_t copied = 0;         // leading bytes the decoder reads
};

// Layouts 1 and 2 have 100 fixed departure slots before their notes.
constexpr std::size_t OldLayoutDepartureSlots = 100;
constexpr std::size_t OldDepartureSize = 6;
constexpr std::size_t Layout1DepartureCount = 24;
constexpr std::size_t Layout1NoteCount = 25;
constexpr std::size_t Layout1Departures = 26;
constexpr std::size_t Layout1Notes = 626;
constexpr std::size_t Layout1NameSize = 20;
constexpr std::size_t OldDepartureCount = 76;
constexpr std::size_t OldNoteCount = 77;
constexpr std::size_t OldDepartures = 78;
constexpr std::size_t Layout2Notes = 678;
constexpr std::size_t WindowBytes = 9;  // offsets 67 to 75
// Fewer bytes than this cannot be a record of any layout.
constexpr std::size_t SmallestRecord = Layout1Departures;

// Reads the layout and counts from the first bytes of a stored record and
// works out where its parts lie.  `head` holds at least
// min(available, FixedPartSize) bytes.  False when the record is damaged:
// more departures than its layout has room for, a layout-4 size that
// disagrees with its counts, or parts that run past the end of the file.
bool measureStoredRecord(std::span<const std::uint8_t> head, std::uint64_t available,
                         StoredShape& shape)
{
	if (available < SmallestRecord || head.size() < SmallestRecord)
		return false;
	shape.layout = head[LayoutOffset];
	switch (shape.layout) {
	case 4: {
		if (available < FixedPartSize || head.size() < FixedPartSize)
			return false;
		const std::uint16_t size = readBigEndian16(head.data() + RecordSizeOffset);
		shape.departures = readBigEndian16(head.data() + DepartureCountOffset);
		shape.notes = readBigEndian16(head.data() + NoteCountOffset);
		if (shape.departures > MaxDepartures)
			return false;
		const std::int64_t expected = static_cast<std::int64_t>(
			FixedPartSize + DepartureSize * shape.departures + NoteSize * shape.notes);
		if (size != expected)
			return false;
		shape.departureAt = DeparturesOffset;
		shape.departureSize = DepartureSize;
		shape.noteAt = DeparturesOffset + DepartureSize * shape.departures;
		shape.needed = size;
		// Over 400 notes the notes are dropped, so they are not read.
		shape.copied = shape.notes > MaxNotes ? shape.noteAt : size;
		break;
	}
	case 1:
		shape.departures = head[Layout1DepartureCount];
		shape.notes = head[Layout1NoteCount];
		if (shape.departures > OldLayoutDepartureSlots)
			return false;
		shape.departureAt = Layout1Departures;
		shape.departureSize = OldDepartureSize;
		shape.noteAt = Layout1Notes;
		shape.needed = Layout1Departures + OldDepartureSize * shape.departures;
		if (shape.notes != 0)
			shape.needed = Layout1Notes + NoteSize * shape.notes;
		shape.copied = static_cast<std::size_t>(shape.needed);
		break;
	default:
		// Layouts 2 and 3 share their fixed part; any other layout byte is
		// read like layout 3, the notes following the departures.
		if (available < OldDepartures || head.size() < OldDepartures)
			return false;
		shape.departures = head[OldDepartureCount];
		shape.notes = head[OldNoteCount];
		shape.departureAt = OldDepartures;
		shape.departureSize = OldDepartureSize;
		if (shape.layout == 2) {
			if (shape.departures > OldLayoutDepartureSlots)
				return false;
			shape.noteAt = Layout2Notes;
			shape.needed = OldDepartures + OldDepartureSize * shape.departures;
			if (shape.notes != 0)
				shape.needed = Layout2Notes + NoteSize * shape.notes;
		} else {
			if (shape.departures > MaxDepartures)
				return false;
			shape.noteAt = OldDepartures + OldDepartureSize * shape.departures;
			shape.needed = shape.noteAt + NoteSize * shape.notes;
		}
		shape.copied = static_cast<std::size_t>(shape.needed);
		break;
	}
	return shape.needed <= available;
}

// Copies a stored text of at most 20 characters (up to its first zero byte)
// into a field of the cleared working record, which stays zero-filled
// behind it.
void copyStoredText(std::uint8_t* field, const std::uint8_t* stored, std::size_t room)
{
	const std::size_t limit = std::min(room, MaxTextLength);
	const void* end = std::memchr(stored, 0, limit);
	const std::size_t length =
		end ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - stored) : limit;
	std::memcpy(field, stored, length);
}

void decodeOldFixedPart(std::span<const std::uint8_t> stored, const StoredShape& shape,
                        ScheduleRecord& record)
{
	record[LayoutOffset] = CurrentLayout;
	record[DefaultDaysOffset] = stored[DefaultDaysOffset];
	if (shape.layout == 1) {
		// Layout 1 knows no places, dates or times: all dates, all times.
		copyStoredText(record.data() + NameOffset, stored.data() + NameOffset, Layout1NameSize);
		record[StartHourOffset] = NoTime;
		record[EndHourOffset] = NoTime;
	} else {
		copyStoredText(record.data() + NameOffset, stored.data() + NameOffset, TextFieldSize);
		copyStoredText(record.data() + FromOffset, stored.data() + FromOffset, TextFieldSize);
		copyStoredText(record.data() + ToOffset, stored.data() + ToOffset, TextFieldSize);
		std::memcpy(record.data() + StartMonthOffset, stored.data() + StartMonthOffset, WindowBytes);
	}
}

// Widens the old 6-byte departures: the time bytes stay, the note number
// becomes 16 bits, the days are the schedule's default days, and the sixth
// byte is carried over in byte 7.
void decodeOldDepartures(std::span<const std::uint8_t> stored, const StoredShape& shape,
                         ScheduleRecord& record)
{
	const std::uint8_t days = stored[DefaultDaysOffset];
	for (std::size_t i = 0; i < shape.departures; i++) {
		const std::uint8_t* from = stored.data() + shape.departureAt + OldDepartureSize * i;
		std::uint8_t* to = departureAt(record, i);
		std::memcpy(to, from, 4);
		writeBigEndian16(to + NoteNumberField, from[4]);
		to[DaysField] = days;
		to[DepartureByte7Field] = from[5];
	}
}

} // namespace

std::size_t storedTextLength(const char* text)
{
	const void* end = std::memchr(text, 0, MaxTextLength);
	return end ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : MaxTextLength;
}

namespace {

void putKeyText(MatchKey& key, std::size_t at, const std::uint8_t* field)
{
	const char* text = reinterpret_cast<const char*>(field);
	const std::size_t length = storedTextLength(text);
	for (std::size_t i = 0; i < length; i++) {
		auto c = static_cast<std::uint8_t>(text[i]);
		if (c >= 'a' && c <= 'z')
			c = static_cast<std::uint8_t>(c - 'a' + 'A');
		key[at + i] = c;
	}
}

} // namespace

MatchKey matchKeyOf(const std::uint8_t* name, const std::uint8_t* from, const std::uint8_t* to)
{
	MatchKey key{};
	putKeyText(key, 0, name);
	putKeyText(key, TextFieldSize, from);
	putKeyText(key, 2 * TextFieldSize, to);
	return key;
}

MatchKey matchKeyOf(const ScheduleRecord& record)
{
	return matchKeyOf(record.data() + NameOffset, record.data() + FromOffset, record.data() + ToOffset);
}

namespace {

// Decodes a measured record into an all-zero working record.  Returns the
// number of notes kept.
std::size_t decodeMeasured(std::span<const std::uint8_t> stored, const StoredShape& shape,
                           ScheduleRecord& record)
{
	std::size_t notes = shape.notes;
	if (shape.layout == CurrentLayout) {
		std::memcpy(record.data(), stored.data(), shape.noteAt);
		if (notes > MaxNotes) {
			// More notes than a record can hold: the notes are dropped and
			// the size follows the counts again.
			notes = 0;
			writeBigEndian16(record.data() + NoteCountOffset, 0);
			writeBigEndian16(record.data() + RecordSizeOffset,
			                 static_cast<std::uint16_t>(shape.noteAt));
		}
	} else {
		decodeOldFixedPart(stored, shape, record);
		decodeOldDepartures(stored, shape, record);
		writeBigEndian16(record.data() + DepartureCountOffset,
		                 static_cast<std::uint16_t>(shape.departures));
		writeBigEndian16(record.data() + NoteCountOffset, static_cast<std::uint16_t>(notes));
		writeBigEndian16(record.data() + RecordSizeOffset,
		                 static_cast<std::uint16_t>(FixedPartSize + DepartureSize * shape.departures +
		                                            NoteSize * notes));
	}

	if (shape.layout == 1 || shape.layout == 2) {
		// Notes at fixed places are read as texts.
		for (std::size_t i = 0; i < notes; i++)
			copyStoredText(record.data() + NoteStagingOffset + NoteSize * i,
			               stored.data() + shape.noteAt + NoteSize * i, NoteSize);
	} else if (notes != 0) {
		// Notes that follow the departures are taken byte for byte.
		std::memcpy(record.data() + NoteStagingOffset, stored.data() + shape.noteAt, NoteSize * notes);
	}

	// A departure may only name a note the record has.
	for (std::size_t i = 0; i < shape.departures; i++) {
		std::uint8_t* departure = departureAt(record, i);
		if (readBigEndian16(departure + NoteNumberField) > notes)
			writeBigEndian16(departure + NoteNumberField, 0);
	}
	return notes;
}

} // namespace

void clearReusableRecord(ReusableRecord& reusable)
{
	std::memset(reusable.record.data(), 0, reusable.frontUsed);
	std::memset(reusable.record.data() + NoteStagingOffset, 0, reusable.stagingUsed);
	reusable.frontUsed = 0;
	reusable.stagingUsed = 0;
}

bool decodeStoredRecord(std::span<const std::uint8_t> stored, std::uint64_t available,
                        ReusableRecord& reusable)
{
	StoredShape shape;
	if (!measureStoredRecord(stored, available, shape) || stored.size() < shape.copied)
		return false;
	clearReusableRecord(reusable);
	const std::size_t notes = decodeMeasured(stored, shape, reusable.record);
	// The decoder writes the fixed part, the departures and the notes kept.
	reusable.frontUsed = DeparturesOffset + DepartureSize * shape.departures;
	reusable.stagingUsed = NoteSize * notes;
	return true;
}

namespace {

// The layout-4 form of a working record, in place.
std::size_t encodeInPlace(ScheduleRecord& record)
{
	// A text without a terminator inside its 21 bytes is cut to 20.
	for (std::size_t field : {NameOffset, FromOffset, ToOffset})
		if (std::memchr(record.data() + field, 0, TextFieldSize) == nullptr)
			record[field + TextFieldSize - 1] = 0;

	// The working record cannot hold more than 400 of either.
	const std::size_t departures = std::min<std::size_t>(departureCount(record), MaxDepartures);
	const std::size_t notes = std::min<std::size_t>(noteCount(record), MaxNotes);
	for (std::size_t i = 0; i < notes; i++) {
		char* note = noteAt(record, i);
		if (std::memchr(note, 0, NoteSize) == nullptr)
			note[NoteSize - 1] = 0;
	}

	// The notes follow the departures directly; with 400 departures the
	// staging area is already there.  The areas may overlap.
	const std::size_t noteTarget = DeparturesOffset + DepartureSize * departures;
	if (notes != 0 && noteTarget != NoteStagingOffset)
		std::memmove(record.data() + noteTarget, record.data() + NoteStagingOffset, NoteSize * notes);

	const std::size_t size = noteTarget + NoteSize * notes;
	writeBigEndian16(record.data() + RecordSizeOffset, static_cast<std::uint16_t>(size));
	return size;
}

} // namespace

std::size_t encodeScheduleRecord(ReusableRecord& reusable)
{
	// The notes move next to the departures, inside the record's size.
	const std::size_t size = encodeInPlace(reusable.record);
	reusable.frontUsed = std::max(reusable.frontUsed, size);
	return size;
}

namespace {

// Reads up to `size` bytes at `position`; fewer only at the end of the file
// or on an error.
std::size_t readAt(int descriptor, std::uint8_t* into, std::size_t size, std::uint64_t position)
{
	std::size_t got = 0;
	while (got < size) {
		const std::int64_t now = fileCalls.pread(descriptor, into + got, size - got, position + got);
		if (now < 0 && errno == EINTR)
			continue;
		if (now <= 0)
			break;
		got += static_cast<std::size_t>(now);
	}
	return got;
}

// Makes the `wanted` bytes from `offset` on available in the window and
// points `bytes` at them.  False when they cannot be read.
bool windowBytes(RecordReader& reader, std::uint64_t offset, std::size_t wanted,
                 std::span<const std::uint8_t>& bytes)
{
	std::uint8_t* const window = reader.window.data();
	const std::uint64_t end = reader.start + reader.length;
	if (offset < reader.start || offset > end) {
		// Out of order: read only this record, so that an index in no
		// particular order does not cost a whole window per record.
		reader.start = offset;
		reader.length = readAt(reader.descriptor, window, wanted, offset);
	} else if (offset + wanted > end) {
		// Keep what is held from the record on, and read on from there.
		const auto kept = static_cast<std::size_t>(end - offset);
		std::memmove(window, window + (offset - reader.start), kept);
		reader.start = offset;
		reader.length = kept + readAt(reader.descriptor, window + kept, reader.window.size() - kept, end);
	}
	if (offset + wanted > reader.start + reader.length)
		return false;
	bytes = {window + (offset - reader.start), wanted};
	return true;
}

} // namespace

RecordReader recordReader(std::FILE* file, std::uint64_t fileSize, std::span<std::uint8_t> window,
                          std::uint64_t firstRecord)
{
	RecordReader reader;
	reader.descriptor = descriptorOf(file);
	reader.fileSize = fileSize;
	reader.window = window;
	// An empty window "ends" at the first record, so that reading there
	// fills the whole window.
	reader.start = firstRecord;
	return reader;
}

bool decodeRecordAt(RecordReader& reader, std::uint32_t offset, ReusableRecord& record)
{
	if (offset >= reader.fileSize)
		return false;
	const std::uint64_t available = reader.fileSize - offset;
	const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(available, WorkingRecordSize));
	std::span<const std::uint8_t> bytes;
	return windowBytes(reader, offset, wanted, bytes) && decodeStoredRecord(bytes, available, record);
}
