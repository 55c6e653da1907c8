// Import: merge schedule blocks from a text file into a database.
#pragma once

#include <cstddef>

// 0 on success, 1 on failure (the message has been printed).
int importSchedules(const char* databasePath, const char* textPath);

// The same with the text read in `textParts` parts (at most 64) by as many
// threads (at most 16), which also share out the stored records; 0: as many
// as suit the sizes of the text and the database and the processors.  Every
// number of parts gives the same database; tests try several on small texts.
int importSchedules(const char* databasePath, const char* textPath, std::size_t textParts);
