#include "tests/record_reference.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace reference {

// Written for reading, not for speed: one byte at a time, straight from the
// layouts.
//
//   layout 4: size at 0, counts at 76 and 78 (16 bits), 8-byte departures
//             from 80, notes right after them, taken byte for byte
//   layout 1: name at 4 (20 bytes), counts at 24 and 25, 6-byte departures
//             from 26 (100 slots), notes at 626 read as texts
//   layout 2: name, from, to at 4, 25, 46, bytes 67..75, counts at 76 and
//             77, departures from 78 (100 slots), notes at 678 read as texts
//   layout 3 and any other: as layout 2, but the notes follow the last
//             departure directly and are taken byte for byte
//
// A record is damaged when it has fewer than 26 bytes, more departures than
// its layout has room for, a layout-4 size other than 80 + 8 x departures +
// 21 x notes, or bytes that run past the end of the file.

namespace {

unsigned storedBig16(std::span<const std::uint8_t> stored, std::size_t at)
{
	return stored[at] * 256u + stored[at + 1];
}

// A text of at most 20 characters, up to its first zero byte within `room`
// bytes; what follows in the field stays zero.
void copyPlainText(ScheduleRecord& record, std::size_t to, std::span<const std::uint8_t> stored,
                   std::size_t from, std::size_t room)
{
	for (std::size_t i = 0; i < room && i < 20 && stored[from + i] != 0; i++)
		record[to + i] = stored[from + i];
}

void putBig16(ScheduleRecord& record, std::size_t at, std::size_t value)
{
	record[at] = static_cast<std::uint8_t>(value / 256);
	record[at + 1] = static_cast<std::uint8_t>(value % 256);
}

} // namespace

bool decodeStoredRecord(std::span<const std::uint8_t> stored, std::uint64_t available,
                        ScheduleRecord& record)
{
	record.fill(0);
	if (available < 26 || stored.size() < 26)
		return false;
	const int layout = stored[2];
	if (layout != 1 && (available < 78 || stored.size() < 78))
		return false;
	if (layout == 4 && (available < 80 || stored.size() < 80))
		return false;

	std::size_t departures;
	std::size_t notes;
	std::size_t firstDeparture;
	std::size_t firstNote;
	std::size_t needed;
	if (layout == 4) {
		departures = storedBig16(stored, 76);
		notes = storedBig16(stored, 78);
		firstDeparture = 80;
		firstNote = 80 + 8 * departures;
		needed = storedBig16(stored, 0);
		if (departures > 400 || needed != 80 + 8 * departures + 21 * notes)
			return false;
	} else if (layout == 1) {
		departures = stored[24];
		notes = stored[25];
		firstDeparture = 26;
		firstNote = 626;
		needed = notes == 0 ? 26 + 6 * departures : 626 + 21 * notes;
		if (departures > 100)
			return false;
	} else {
		departures = stored[76];
		notes = stored[77];
		firstDeparture = 78;
		if (layout == 2) {
			firstNote = 678;
			needed = notes == 0 ? 78 + 6 * departures : 678 + 21 * notes;
			if (departures > 100)
				return false;
		} else {
			firstNote = 78 + 6 * departures;
			needed = firstNote + 21 * notes;
		}
	}
	if (needed > available)
		return false;
	// More than 400 notes: there are none, and nothing of them is read.
	if (notes > 400)
		notes = 0;
	const std::size_t departuresEnd = firstDeparture + (layout == 4 ? 8 : 6) * departures;
	const std::size_t used = notes == 0 ? departuresEnd : firstNote + 21 * notes;
	if (used > stored.size())
		return false;

	record[2] = 4;
	record[3] = stored[3];
	if (layout == 4) {
		for (std::size_t i = 0; i < 80 + 8 * departures; i++)
			record[i] = stored[i];
	} else {
		copyPlainText(record, 4, stored, 4, layout == 1 ? 20 : 21);
		if (layout == 1) {
			record[71] = 25;
			record[73] = 25;
		} else {
			copyPlainText(record, 25, stored, 25, 21);
			copyPlainText(record, 46, stored, 46, 21);
			for (std::size_t i = 67; i <= 75; i++)
				record[i] = stored[i];
		}
		for (std::size_t d = 0; d < departures; d++) {
			const std::size_t from = firstDeparture + 6 * d;
			const std::size_t to = 80 + 8 * d;
			for (std::size_t i = 0; i < 4; i++)
				record[to + i] = stored[from + i];
			putBig16(record, to + 4, stored[from + 4]);
			record[to + 6] = stored[3];
			record[to + 7] = stored[from + 5];
		}
	}
	putBig16(record, 76, departures);
	putBig16(record, 78, notes);
	putBig16(record, 0, 80 + 8 * departures + 21 * notes);

	for (std::size_t n = 0; n < notes; n++) {
		const std::size_t from = firstNote + 21 * n;
		const std::size_t to = NoteStagingOffset + 21 * n;
		if (layout == 1 || layout == 2) {
			copyPlainText(record, to, stored, from, 21);
		} else {
			for (std::size_t i = 0; i < 21; i++)
				record[to + i] = stored[from + i];
		}
	}
	for (std::size_t d = 0; d < departures; d++) {
		const std::size_t at = 80 + 8 * d + 4;
		if (record[at] * 256u + record[at + 1] > notes)
			putBig16(record, at, 0);
	}
	return true;
}

bool decodeScheduleRecord(std::FILE* file, std::uint32_t offset, std::uint64_t fileSize,
                          ScheduleRecord& record)
{
	record.fill(0);
	if (offset >= fileSize)
		return false;
	const std::uint64_t available = fileSize - offset;
	std::vector<std::uint8_t> stored(available < WorkingRecordSize ? available : WorkingRecordSize);
	if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
	    std::fread(stored.data(), 1, stored.size(), file) != stored.size())
		return false;
	return decodeStoredRecord(stored, available, record);
}

std::size_t encodeScheduleRecord(ScheduleRecord& record)
{
	for (std::size_t field : {4, 25, 46}) {
		bool terminated = false;
		for (std::size_t i = 0; i < 21; i++)
			terminated = terminated || record[field + i] == 0;
		if (!terminated)
			record[field + 20] = 0;
	}
	const std::size_t departures = std::min<std::size_t>(record[76] * 256u + record[77], 400);
	const std::size_t notes = std::min<std::size_t>(record[78] * 256u + record[79], 400);
	const std::size_t firstNote = 80 + 8 * departures;
	for (std::size_t n = 0; n < notes; n++) {
		const std::size_t slot = NoteStagingOffset + 21 * n;
		bool terminated = false;
		for (std::size_t i = 0; i < 21; i++)
			terminated = terminated || record[slot + i] == 0;
		if (!terminated)
			record[slot + 20] = 0;
		// Towards lower offsets, one byte after the other: a note never
		// lands on a slot that is still to be moved.
		for (std::size_t i = 0; i < 21; i++)
			record[firstNote + 21 * n + i] = record[slot + i];
	}
	const std::size_t size = firstNote + 21 * notes;
	putBig16(record, 0, size);
	return size;
}

} // namespace reference
