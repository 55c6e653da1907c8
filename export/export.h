// Export: a database's live schedules to a text file.
#pragma once

#include <cstddef>
#include <cstdio>

#include "database/schedule_record.h"

// The largest block one schedule can give: the keyword lines and 400
// departure lines of at most "255:255, 255:255, " plus 33 characters of days
// and ", " plus a 20-character note.
constexpr std::size_t MaxBlockSize = 512 + MaxDepartures * 80;

// Formats the text block of a decoded record into `out` (MaxBlockSize bytes
// at least) and returns its length.
std::size_t formatScheduleBlock(const ScheduleRecord& record, char* out);

// Writes the text of every live schedule of the database to the text file.
// 0 on success, 1 on failure (the message has been printed).
int exportSchedules(const char* databasePath, const char* textPath);

