#include "bench/generate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "database/database_file.h"
#include "export/export.h"

namespace {

// splitmix64: a small generator whose every output is a fixed function of
// its state, so that a schedule depends on the seed and its number alone and
// not on the order in which schedules are made.
struct Random {
	std::uint64_t state;
};

std::uint64_t next(Random& random)
{
	std::uint64_t z = (random.state += 0x9E3779B97F4A7C15u);
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
	return z ^ (z >> 31);
}

// A number in [0, bound); the tiny bias of the modulo does not matter here.
std::uint32_t below(Random& random, std::uint32_t bound)
{
	return static_cast<std::uint32_t>(next(random) % bound);
}

bool oneIn(Random& random, std::uint32_t n)
{
	return below(random, n) == 0;
}

// One stream per schedule and purpose.
Random streamFor(std::uint64_t seed, std::size_t number, std::uint64_t purpose)
{
	Random random{seed ^ (purpose * 0xD1B54A32D192ED03u)};
	random.state ^= next(random) + number * 0x9E3779B97F4A7C15u;
	next(random);
	return random;
}

constexpr std::uint64_t IdentityStream = 1;
constexpr std::uint64_t StoredStream = 2;
constexpr std::uint64_t EditedStream = 3;

constexpr std::uint8_t Weekdays = Monday | Tuesday | Wednesday | Thursday | Friday;
constexpr std::uint8_t Weekend = Saturday | Sunday;
constexpr std::uint8_t EveryDay = Weekdays | Weekend;

constexpr std::string_view Kinds[] = {
	"Morning", "Evening", "Express", "Local", "Night",
	"Weekend", "Shuttle", "School", "Airport", "Ferry",
};

constexpr std::string_view Places[] = {
	"Home", "Work", "Central", "Harbour", "Airport", "Old Town",
	"University", "Market Square", "Riverside", "North Park", "Beach", "Stadium",
};

// At most 20 characters, none leading with a blank (the reader drops it).
constexpr std::string_view NoteTexts[] = {
	"Express", "Change at Central", "Bikes allowed", "Via Elm, Oak St",
	"Platform 3", "Cash only", "Book ahead", "Request stop",
	"Quiet coach", "Step-free access", "Last before 8 pm", "Not on holidays",
};

constexpr std::size_t MinutesPerDay = 24 * 60;

void putText(ScheduleRecord& record, std::size_t offset, std::string_view text)
{
	std::memcpy(record.data() + offset, text.data(), std::min(text.size(), MaxTextLength));
}

// "Express 1234" from "Home" to "Central": the number makes every name of a
// case different, so each block matches exactly one stored schedule.
void makeIdentity(std::uint64_t seed, std::size_t number, bool edited, ScheduleRecord& record)
{
	Random random = streamFor(seed, number, IdentityStream);
	const std::string_view kind = Kinds[below(random, std::size(Kinds))];
	char name[TextFieldSize] = {};
	std::snprintf(name, sizeof name, "%.*s %zu", static_cast<int>(kind.size()), kind.data(),
	              number + 1);
	if (edited && number % 8 == 3)
		for (char& c : name)
			if (c >= 'a' && c <= 'z')
				c = static_cast<char>(c - 'a' + 'A');
	putText(record, NameOffset, name);
	const std::uint32_t from = below(random, std::size(Places));
	const std::uint32_t to = (from + 1 + below(random, std::size(Places) - 1)) % std::size(Places);
	putText(record, FromOffset, Places[from]);
	putText(record, ToOffset, Places[to]);
}

std::uint8_t someDays(Random& random)
{
	switch (below(random, 5)) {
	case 0:
	case 1:
		return Weekdays;
	case 2:
		return Weekend;
	case 3:
		return EveryDay;
	default:
		return static_cast<std::uint8_t>(1 + below(random, EveryDay));
	}
}

// `count` different minutes of the day from `first` on, in ascending order
// (selection sampling: each minute is taken with the chance still needed).
void chooseMinutes(Random& random, std::size_t first, std::size_t count, std::uint16_t* minutes)
{
	std::size_t taken = 0;
	for (std::size_t minute = first; minute < MinutesPerDay && taken < count; minute++) {
		const std::size_t left = MinutesPerDay - minute;
		if (below(random, static_cast<std::uint32_t>(left)) < count - taken)
			minutes[taken++] = static_cast<std::uint16_t>(minute);
	}
}

// Departures in departure-time order, with the record's notes on `notes` of
// them: the order the reader sorts a block into, so that a block reads back
// into the record it was written from.
void makeDepartures(Random& random, const BenchShape& shape, ScheduleRecord& record)
{
	const std::uint8_t defaultDays = record[DefaultDaysOffset];
	std::uint16_t minutes[MaxDepartures];
	chooseMinutes(random, 300 + below(random, 120), shape.departures, minutes);
	// The last departure of some schedules is known only by its arrival.
	const bool lastUntimed = shape.departures > 1 && oneIn(random, 10);
	std::size_t notesLeft = shape.notes;
	for (std::size_t i = 0; i < shape.departures; i++) {
		std::uint8_t* departure = departureAt(record, i);
		departure[DepartHourField] = static_cast<std::uint8_t>(minutes[i] / 60);
		departure[DepartMinuteField] = static_cast<std::uint8_t>(minutes[i] % 60);
		if (lastUntimed && i + 1 == shape.departures) {
			departure[DepartHourField] = NoTime;
			departure[DepartMinuteField] = 0;
		}
		const std::size_t arrival = (minutes[i] + 5 + below(random, 115)) % MinutesPerDay;
		departure[ArriveHourField] = static_cast<std::uint8_t>(arrival / 60);
		departure[ArriveMinuteField] = static_cast<std::uint8_t>(arrival % 60);
		if (oneIn(random, 25)) {
			departure[ArriveHourField] = NoTime;
			departure[ArriveMinuteField] = 0;
		}
		departure[DaysField] = oneIn(random, 4) ? someDays(random) : defaultDays;
		// The notes go to a random choice of departures, numbered in order.
		const std::size_t departuresLeft = shape.departures - i;
		if (below(random, static_cast<std::uint32_t>(departuresLeft)) < notesLeft) {
			const std::size_t slot = shape.notes - notesLeft;
			const std::string_view text = NoteTexts[below(random, std::size(NoteTexts))];
			std::memcpy(noteAt(record, slot), text.data(), text.size());
			writeBigEndian16(departure + NoteNumberField, static_cast<std::uint16_t>(slot + 1));
			notesLeft--;
		}
	}
}

// A date window on some schedules, a time window around the departures on
// others.  A time window always has its end: one without reads back with end
// hour 0, not 25.
void makeWindows(Random& random, const BenchShape& shape, ScheduleRecord& record)
{
	if (oneIn(random, 4)) {
		record[StartMonthOffset] = static_cast<std::uint8_t>(1 + below(random, 12));
		record[StartDayOffset] = static_cast<std::uint8_t>(1 + below(random, 28));
		record[EndMonthOffset] = static_cast<std::uint8_t>(1 + below(random, 12));
		record[EndDayOffset] = static_cast<std::uint8_t>(1 + below(random, 28));
	}
	record[StartHourOffset] = NoTime;
	record[EndHourOffset] = NoTime;
	if (shape.departures > 0 && !oneIn(random, 3)) {
		const std::uint8_t* first = departureAt(record, 0);
		record[StartHourOffset] = first[DepartHourField] == NoTime ? 5 : first[DepartHourField];
		record[StartMinuteOffset] = 0;
		record[EndHourOffset] = 23;
		record[EndMinuteOffset] = static_cast<std::uint8_t>(below(random, 60));
	}
}

} // namespace

void makeBenchSchedule(std::uint64_t seed, std::size_t number, const BenchShape& shape,
                       bool edited, ScheduleRecord& record)
{
	record.fill(0);
	record[LayoutOffset] = CurrentLayout;
	makeIdentity(seed, number, edited, record);
	Random random = streamFor(seed, number, edited ? EditedStream : StoredStream);
	record[DefaultDaysOffset] = someDays(random);
	const std::size_t departures = std::min(shape.departures, MaxDepartures);
	const BenchShape clamped{shape.schedules, departures, std::min(shape.notes, departures)};
	makeDepartures(random, clamped, record);
	makeWindows(random, clamped, record);
	writeBigEndian16(record.data() + DepartureCountOffset, static_cast<std::uint16_t>(departures));
	writeBigEndian16(record.data() + NoteCountOffset, static_cast<std::uint16_t>(clamped.notes));
	writeBigEndian16(record.data() + RecordSizeOffset,
	                 static_cast<std::uint16_t>(FixedPartSize + DepartureSize * departures +
	                                            NoteSize * clamped.notes));
}

namespace {

constexpr std::size_t OutputBufferSize = std::size_t{1} << 20;

// Opens `path` for writing with a large buffer; the buffer outlives the file.
struct OutputFile {
	std::unique_ptr<char[]> buffer{new char[OutputBufferSize]};
	FileHandle file;
};

bool openOutput(const char* path, OutputFile& output)
{
	output.file.reset(std::fopen(path, "wb"));
	if (!output.file) {
		std::printf("Error: Unable to open %s\n", path);
		return false;
	}
	std::setvbuf(output.file.get(), output.buffer.get(), _IOFBF, OutputBufferSize);
	return true;
}

bool closeOutput(const char* path, OutputFile& output, bool written)
{
	written = std::ferror(output.file.get()) == 0 && written;
	written = std::fclose(output.file.release()) == 0 && written;
	if (!written)
		std::printf("Error: Unable to write %s\n", path);
	return written;
}

} // namespace

bool writeBenchDatabase(const char* path, const BenchShape& shape, std::uint64_t seed)
{
	if (shape.schedules > MaxRecords) {
		std::printf("Error: %s would hold more than 65535 schedules\n", path);
		return false;
	}
	OutputFile output;
	if (!openOutput(path, output))
		return false;
	std::FILE* file = output.file.get();

	DatabaseHeader header = newDatabaseHeaderAt(BenchDatabaseDate);
	writeBigEndian16(header.data() + HeaderRecordCountOffset,
	                 static_cast<std::uint16_t>(shape.schedules));
	std::vector<IndexEntry> index(shape.schedules);
	bool written = std::fwrite(header.data(), 1, HeaderSize, file) == HeaderSize &&
	               std::fwrite(index.data(), IndexEntrySize, index.size(), file) == index.size();

	// The records follow the index directly, in index order; each entry
	// gets its record's offset and a unique ID as the handheld hands them out.
	std::uint64_t offset = HeaderSize + IndexEntrySize * shape.schedules;
	ScheduleRecord record;
	for (std::size_t i = 0; i < shape.schedules && written; i++) {
		makeBenchSchedule(seed, i, shape, false, record);
		writeBigEndian32(index[i].data() + EntryRecordOffset, static_cast<std::uint32_t>(offset));
		const auto uniqueId = static_cast<std::uint32_t>(0x100001 + i);
		index[i][EntryUniqueIdOffset] = static_cast<std::uint8_t>(uniqueId >> 16);
		index[i][EntryUniqueIdOffset + 1] = static_cast<std::uint8_t>(uniqueId >> 8);
		index[i][EntryUniqueIdOffset + 2] = static_cast<std::uint8_t>(uniqueId);
		// Stored in layout 4: the fixed part and the departures, then the
		// notes from the staging area (every text is terminated already).
		const std::size_t front = DeparturesOffset + DepartureSize * departureCount(record);
		const std::size_t notes = NoteSize * noteCount(record);
		written = std::fwrite(record.data(), 1, front, file) == front &&
		          std::fwrite(record.data() + NoteStagingOffset, 1, notes, file) == notes;
		offset += front + notes;
	}
	written = written && offset <= UINT32_MAX &&
	          fseeko(file, static_cast<off_t>(HeaderSize), SEEK_SET) == 0 &&
	          std::fwrite(index.data(), IndexEntrySize, index.size(), file) == index.size();
	return closeOutput(path, output, written);
}

bool writeBenchText(const char* path, const BenchShape& shape, std::uint64_t seed)
{
	OutputFile output;
	if (!openOutput(path, output))
		return false;
	const std::unique_ptr<char[]> block(new char[MaxBlockSize]);
	ScheduleRecord record;
	bool written = true;
	for (std::size_t i = 0; i < shape.schedules && written; i++) {
		makeBenchSchedule(seed, i, shape, true, record);
		const std::size_t length = formatScheduleBlock(record, block.get());
		written = std::fwrite(block.get(), 1, length, output.file.get()) == length;
	}
	return closeOutput(path, output, written);
}
