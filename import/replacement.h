// The side files of an import and the replacement of the database.
//
// The new database is written to a temporary file beside the database (the
// database path with everything from the first '.' of its file name
// replaced by ".new"; see sideNamesFor) and takes the database's name only
// once it is complete and on the disk; the old database then stays behind
// under the backup name (the same base with ".bak").  Everything here
// prints its own "Error: ..." message.
//
// An import holds the database, writes the new one, and then commits it or
// rolls it back, as a lock file is taken, written and committed:
//
//   DatabaseHold hold;
//   if (!holdDatabase(databasePath, textPath, hold))
//           return failure;              // nothing created, nothing held
//   ... read hold.database, write hold.temporary.file ...
//   if (failed) {
//           rollbackDatabase(hold);      // the temporary file goes
//           return failure;
//   }
//   if (!commitDatabase(hold))           // synced, then in the database's place
//           return failure;
//
// The functions below the three are their steps, called on their own only
// by the checker (which looks at the side names as the import would) and by
// the tests; the temporary file's own steps are in import/temporary_file.h.
#pragma once

#include "import/temporary_file.h"

// "Unable to write NAME": the new database's bytes did not all reach the
// temporary file (a full disk, a file-size limit, a failed flush, sync or
// close).  Returns false.
bool writeFailed(const char* name);

// True (the message printed) when a side name is the database or the text:
// creating or deleting it would destroy an input.  A side name that is only
// a second name of the database open as `databaseDescriptor` (-1: none),
// or of the symbolic link that the database path is, is none: it holds
// nothing of its own, and the import removes it.
bool sideNamesCollide(const SideNames& names, const char* databasePath, const char* textPath,
                      int databaseDescriptor);

// The directory that holds the database and its side files, as a path to
// open: the path up to its file name ("/", "C:\" and "C:" name directories
// too), or "." for a name alone.
std::string directoryOf(const char* databasePath);

// Takes the lock that keeps a second import of the same database out, on
// the open database, held until the descriptor is closed.  False (the
// message printed) when another import holds it ("in use by another
// import") or when no lock can be had ("Unable to lock").
bool lockDatabase(int databaseDescriptor, const char* databasePath);

// Puts the closed temporary file in the database's place, with
// interruptions held back until it is done, and deregisters it.  Nothing is
// replaced unless the temporary name still names the file we made and the
// database path still names the file that was read (open as `database`) or,
// for a new database (null), nothing at all.
//
// For an existing database the old one becomes the backup: a second name
// of it (a hard link; of the symbolic link itself where the database path
// is one, whose target keeps the old contents) or, where the volume has no
// hard links, a copy; then the new database takes the database path in one
// step, by a swap of the two names that is checked on both sides and undone
// should either name have held another file, or else by one rename, for
// which `database` is closed first (Windows renames over no open file; see
// import/replacement.cpp) and before which both names are checked once more.
// A new database takes the path only if nothing has that name; the backup
// name is not touched.  The directory is synced after each step that a
// later one relies on and before success (import/replacement.cpp).  True
// when the database path holds the new database and the backup the
// previous one, on the disk.  Otherwise false with the message printed:
// "Unable to replace" when the database path still names what it named
// before, or, when the undoing of a swap failed too, the name under which
// the previous database now is; "Unable to sync the directory of" when the
// replacement stands but no way of syncing its names worked.  After a
// failure the temporary file is removed, unless it is no longer ours; a
// backup already made stays.
bool replaceDatabase(const char* databasePath, const SideNames& names, TemporaryFile& temporary,
                     FileHandle& database);

// A database held by an import, from holdDatabase to commitDatabase or
// rollbackDatabase: the old database open and locked (null when there is
// none yet), its side names, and the temporary file, open for writing.
struct DatabaseHold {
	const char* path = nullptr;
	FileHandle database;
	SideNames names;
	TemporaryFile temporary;
};

// Opens the database and locks it against a second import, derives and
// checks its side names, and creates the temporary file, printing the
// message of the first failure in that order: "in use by another import",
// "are the same file", "Unable to open temp file" or the temporary name's
// "in use" or, with no database at its path, "holds a complete database
// from an import that was cut off", then "Unable to open" for a database
// that exists but cannot be
// opened (a directory, say; only one that does not exist is new).  The
// lock comes before the side names are even looked at: while another import
// replaces the database, its backup name is for a moment a second name of
// it.  False, with nothing created and nothing held, after a failure.
bool holdDatabase(const char* databasePath, const char* textPath, DatabaseHold& hold);

// Finishes the temporary file (flushed, synced to the disk and closed, each
// checked: "Unable to write" naming it) and puts it in the database's place
// (replaceDatabase).  True when the database path holds the new database.
// After a failure the temporary file is gone as after a rollback.
bool commitDatabase(DatabaseHold& hold);

// Closes and removes the temporary file and lets the database go.
void rollbackDatabase(DatabaseHold& hold);
