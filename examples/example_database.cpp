// The example database: a small commuter's schedule file as the handheld
// keeps it.  It shows a weekday commute with notes, an evening return inside
// a time window, a weekend trip, a summer ferry inside a date window, a
// departure known only by its arrival, a night bus stored in the older
// layout 2 (100 six-byte departure slots, notes at 678), and a deleted
// winter ferry whose record is still in the file.
//
// The records are laid out here byte by byte, in the current layout and in
// layout 2, so that the example does not depend on the tool it shows.
#include "examples/example_database.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "database/database_file.h"
#include "database/schedule_record.h"

namespace {

// 2024-03-04 08:00:00 UTC: the example always carries the same dates.
constexpr std::int64_t ExampleDate = 1709539200;

constexpr std::uint8_t Weekdays = Monday | Tuesday | Wednesday | Thursday | Friday;
constexpr std::uint8_t Weekend = Saturday | Sunday;
constexpr std::uint8_t EveryDay = Weekdays | Weekend;

struct Departure {
	std::uint8_t departHour, departMinute, arriveHour, arriveMinute;
	std::uint16_t note;  // 1-based; 0 for none
	std::uint8_t days;
};

struct Schedule {
	std::string_view name, from, to;
	std::uint8_t defaultDays;
	// Start month, start day, end month, end day, start hour, start minute,
	// end hour, end minute.
	std::uint8_t window[8];
	std::vector<Departure> departures;
	std::vector<std::string_view> notes;
};

struct Entry {
	std::uint8_t layout;
	std::uint8_t attributes;
	Schedule schedule;
};

const std::vector<Entry>& exampleEntries()
{
	static const std::vector<Entry> entries = {
		{4, 0, {"Morning", "Home", "Work", Weekdays, {0, 1, 0, 1, 6, 0, 9, 30},
		        {{6, 12, 6, 48, 1, Weekdays},
		         {6, 42, 7, 25, 0, Weekdays},
		         {7, 5, 7, 41, 1, Weekdays},
		         {7, 35, 8, 20, 2, Monday | Tuesday | Wednesday | Thursday},
		         {NoTime, 0, 8, 5, 3, Friday},
		         {8, 10, NoTime, 0, 0, Monday | Wednesday | Friday}},
		        {"Express", "Change at Central", "Via Elm, Oak St"}}},
		{4, 0, {"Evening", "Work", "Home", Weekdays, {0, 1, 0, 1, 16, 0, 19, 30},
		        {{16, 25, 17, 5, 0, Weekdays},
		         {17, 10, 17, 44, 1, Weekdays},
		         {17, 55, 18, 40, 0, Monday | Tuesday | Wednesday | Thursday},
		         {18, 30, 19, 10, 2, Friday}},
		        {"Express", "Last before 8 pm"}}},
		{4, 0, {"Weekend", "Home", "Beach", Weekend, {0, 1, 0, 1, NoTime, 0, NoTime, 0},
		        {{9, 0, 10, 15, 0, Weekend},
		         {11, 30, 12, 45, 1, Weekend},
		         {16, 0, 17, 15, 0, Sunday}},
		        {"Bikes allowed"}}},
		{4, DeletedFlag, {"Winter Ferry", "Harbour", "Island", EveryDay,
		                  {11, 1, 3, 31, NoTime, 0, NoTime, 0},
		                  {{10, 0, 10, 40, 0, EveryDay}, {15, 0, 15, 40, 0, EveryDay}},
		                  {}}},
		{4, 0, {"Summer Ferry", "Harbour", "Island", EveryDay, {6, 1, 9, 15, NoTime, 0, NoTime, 0},
		        {{8, 30, 9, 10, 0, EveryDay},
		         {12, 0, 12, 40, 0, EveryDay},
		         {17, 30, 18, 10, 1, Friday | Saturday | Sunday}},
		        {"Book ahead"}}},
		{2, 0, {"Night Bus", "City", "Home", Friday | Saturday, {0, 1, 0, 1, 23, 0, 3, 30},
		        {{23, 15, 23, 50, 0, 0}, {0, 45, 1, 20, 1, 0}, {2, 30, 3, 5, 0, 0}},
		        {"Cash only"}}},
	};
	return entries;
}

void putText(std::uint8_t* field, std::string_view text)
{
	std::memcpy(field, text.data(), text.size());
}

// A record in the current layout: the fixed part, 8-byte departures from
// 80, and the notes directly after the last departure.
std::string currentLayoutRecord(const Schedule& s)
{
	const std::size_t notesAt = DeparturesOffset + DepartureSize * s.departures.size();
	std::string bytes(notesAt + NoteSize * s.notes.size(), '\0');
	auto* record = reinterpret_cast<std::uint8_t*>(bytes.data());
	writeBigEndian16(record + RecordSizeOffset, static_cast<std::uint16_t>(bytes.size()));
	record[LayoutOffset] = CurrentLayout;
	record[DefaultDaysOffset] = s.defaultDays;
	putText(record + NameOffset, s.name);
	putText(record + FromOffset, s.from);
	putText(record + ToOffset, s.to);
	std::memcpy(record + StartMonthOffset, s.window, sizeof s.window);
	writeBigEndian16(record + DepartureCountOffset, static_cast<std::uint16_t>(s.departures.size()));
	writeBigEndian16(record + NoteCountOffset, static_cast<std::uint16_t>(s.notes.size()));
	for (std::size_t i = 0; i < s.departures.size(); i++) {
		const Departure& d = s.departures[i];
		std::uint8_t* at = record + DeparturesOffset + DepartureSize * i;
		at[DepartHourField] = d.departHour;
		at[DepartMinuteField] = d.departMinute;
		at[ArriveHourField] = d.arriveHour;
		at[ArriveMinuteField] = d.arriveMinute;
		writeBigEndian16(at + NoteNumberField, d.note);
		at[DaysField] = d.days;
	}
	for (std::size_t i = 0; i < s.notes.size(); i++)
		putText(record + notesAt + NoteSize * i, s.notes[i]);
	return bytes;
}

// Layout 2: the fixed part of the current layout up to byte 75, one-byte
// counts at 76 and 77, 100 departure slots of 6 bytes from 78 (the days are
// the schedule's), and the notes from 678.
std::string layout2Record(const Schedule& s)
{
	constexpr std::size_t Departures = 78;
	constexpr std::size_t DepartureSlot = 6;
	constexpr std::size_t Notes = Departures + 100 * DepartureSlot;
	std::string bytes(Notes + NoteSize * s.notes.size(), '\0');
	auto* record = reinterpret_cast<std::uint8_t*>(bytes.data());
	record[LayoutOffset] = 2;
	record[DefaultDaysOffset] = s.defaultDays;
	putText(record + NameOffset, s.name);
	putText(record + FromOffset, s.from);
	putText(record + ToOffset, s.to);
	std::memcpy(record + StartMonthOffset, s.window, sizeof s.window);
	record[76] = static_cast<std::uint8_t>(s.departures.size());
	record[77] = static_cast<std::uint8_t>(s.notes.size());
	for (std::size_t i = 0; i < s.departures.size(); i++) {
		const Departure& d = s.departures[i];
		std::uint8_t* at = record + Departures + DepartureSlot * i;
		at[0] = d.departHour;
		at[1] = d.departMinute;
		at[2] = d.arriveHour;
		at[3] = d.arriveMinute;
		at[4] = static_cast<std::uint8_t>(d.note);
	}
	for (std::size_t i = 0; i < s.notes.size(); i++)
		putText(record + Notes + NoteSize * i, s.notes[i]);
	return bytes;
}

} // namespace

std::string exampleDatabaseImage()
{
	const std::vector<Entry>& entries = exampleEntries();
	DatabaseHeader header = newDatabaseHeaderAt(ExampleDate);
	writeBigEndian16(header.data() + HeaderRecordCountOffset, static_cast<std::uint16_t>(entries.size()));

	std::string records;
	std::string index;
	std::size_t offset = HeaderSize + IndexEntrySize * entries.size();
	for (std::size_t i = 0; i < entries.size(); i++) {
		const Entry& entry = entries[i];
		const std::string record = entry.layout == CurrentLayout ? currentLayoutRecord(entry.schedule)
		                                                         : layout2Record(entry.schedule);
		IndexEntry item{};
		writeBigEndian32(item.data() + EntryRecordOffset, static_cast<std::uint32_t>(offset));
		item[EntryAttributesOffset] = entry.attributes;
		// Unique IDs as the handheld hands them out; the tool reads none.
		const auto uniqueId = static_cast<std::uint32_t>(0x6A3001 + i);
		item[EntryUniqueIdOffset] = static_cast<std::uint8_t>(uniqueId >> 16);
		item[EntryUniqueIdOffset + 1] = static_cast<std::uint8_t>(uniqueId >> 8);
		item[EntryUniqueIdOffset + 2] = static_cast<std::uint8_t>(uniqueId);
		index.append(reinterpret_cast<const char*>(item.data()), item.size());
		records += record;
		offset += record.size();
	}
	std::string image(reinterpret_cast<const char*>(header.data()), header.size());
	return image + index + records;
}
