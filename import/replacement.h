// The side files of an import and the replacement of the database.
//
// The new database is written to a temporary file beside the database (the
// database path with everything from its first '.' replaced by ".new") and
// takes the database's name only once it is complete and on the disk; the
// old database then stays behind under the backup name (the same base with
// ".bak").  Everything here prints its own "Error: ..." message.
#pragma once

#include <string>

#include <sys/types.h>

#include "database/database_file.h"

struct SideNames {
	std::string temporary;
	std::string backup;
};

// The temporary and backup names of a database path.  The first '.' of the
// whole path counts, also one in a directory name.
SideNames sideNamesFor(const char* databasePath);

// True (the message printed) when a side name is the database or the text:
// creating or deleting it would destroy an input.
bool sideNamesCollide(const SideNames& names, const char* databasePath, const char* textPath);

// Takes the lock that keeps a second import of the same database out, on
// the open database, held until the descriptor is closed.  False (the
// message printed) when another import holds it.
bool lockDatabase(int databaseDescriptor, const char* databasePath);

// The temporary file while the import writes it.
struct TemporaryFile {
	FileHandle file;       // open for writing; released by the caller to close it
	std::string name;
	dev_t device = 0;      // what the name named when we made it
	ino_t inode = 0;
};

// Creates the temporary file anew, with the permissions (and, where the
// process may, the owner) of the old database open as `databaseDescriptor`
// (-1 for a new database).  False (the message printed) when it cannot be
// made.
bool createTemporaryFile(const SideNames& names, int databaseDescriptor, TemporaryFile& temporary);

// Closes the temporary file if it is still open and removes it, after a
// failure.
void discardTemporaryFile(TemporaryFile& temporary);

// Puts the closed temporary file in the database's place.  For an existing
// database (`databaseDescriptor` open on the file that was read) the old
// database becomes the backup; a new database takes the path only if
// nothing has that name.  False (the message printed) when the database
// could not be replaced; the temporary file is then gone too.
bool replaceDatabase(const char* databasePath, const SideNames& names, TemporaryFile& temporary,
                     int databaseDescriptor);

// How the old database makes way for the new one.  Each method falls back
// to the next where the file system lacks it; the import starts with the
// first, and the later ones are named so that each can be tried on its own.
enum class ReplacementMethod { Exchange, HardLink, Rename };

// Deletes any file of the backup name, makes the database the backup and
// puts the temporary file in its place.  False when any step fails; the
// database path then still names the old database.
bool replaceExistingDatabase(const char* databasePath, const char* temporaryName,
                             const char* backupName, ReplacementMethod first);
