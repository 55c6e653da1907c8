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

// How the old database makes way for the new one.  Each method falls back
// to the next where the file system lacks it: a swap of the two names, a
// hard link to the backup name, two renames.  The import always starts with
// the swap; the later ones are named so that each can be tried on its own.
enum class ReplacementMethod { Exchange, HardLink, Rename };

// Deletes any file of the backup name, makes the database the backup and
// puts the temporary file in its place.  False when any step fails; the
// database path then still names the old database.
bool replaceExistingDatabase(const char* databasePath, const char* temporaryName,
                             const char* backupName, ReplacementMethod first);
