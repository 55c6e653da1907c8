// Large inputs for the benchmark, made from a seed with the tool's own record
// encoder and block formatter, so that every run on every machine makes the
// same bytes.
//
// A case is a number of schedules of one shape.  Its database holds them in
// layout 4, one after another in index order, as the import writes them.
// Its text holds one block per schedule, in the export's format, for the same
// name, from and to (every eighth name in capitals: the match ignores case)
// but with a new timetable, as after a user's edit; imported into the
// case's database it replaces every stored schedule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/schedule_record.h"

struct BenchShape {
	std::size_t schedules = 0;
	std::size_t departures = 0;  // per schedule, at most MaxDepartures
	std::size_t notes = 0;       // noted departures per schedule, at most departures
};

// The header date of every generated database: 2024-03-04 08:00:00 UTC.
constexpr std::int64_t BenchDatabaseDate = 1709539200;

// Schedule `number` (0-based) of a case in working form, its notes in the
// staging area.  `edited` gives the text's version of it: the same schedule
// by name, from and to, with other departures, notes and windows.
void makeBenchSchedule(std::uint64_t seed, std::size_t number, const BenchShape& shape,
                       bool edited, ScheduleRecord& record);

// The case's database and its text.  False, with a message on standard
// output, when the file cannot be written.
bool writeBenchDatabase(const char* path, const BenchShape& shape, std::uint64_t seed);
bool writeBenchText(const char* path, const BenchShape& shape, std::uint64_t seed);
