// The side names of an import and its temporary file: created anew,
// locked, registered for removal on an interruption, and discarded after a
// failure.  The replacement (import/replacement.h) puts the file in the
// database's place; the import goes through that header's hold, commit and
// rollback.  Everything here prints its own "Error: ..." message.
#pragma once

#include <string>

#include "database/database_file.h"
#include "system/system.h"

struct SideNames {
	std::string temporary;
	std::string backup;
};

// The temporary and backup names of a database path, beside it: the path
// with everything from the first '.' of its file name (one that begins the
// name aside) replaced by ".new" and ".bak", or followed by them when the
// name has no such '.'.  TRIPS.pdb gives TRIPS.new and TRIPS.bak,
// sub.d/trips gives sub.d/trips.new, a.b.pdb gives a.new.
SideNames sideNamesFor(const char* databasePath);

// The temporary file while the import writes it.
//
// From its creation until replaceDatabase or discardTemporaryFile is done
// with it, the file is registered: an interruption (SIGINT, SIGTERM, SIGHUP
// and SIGQUIT; on Windows Ctrl-C, Ctrl-Break and the closing of the
// console) removes it and then ends the process as that interruption does
// (a signal the process was started with ignored stays ignored), and
// SIGXFSZ is ignored, so that a write past a file-size limit fails (EFBIG)
// and is reported like any failed write instead of ending the process with
// the file left behind.  Those two functions put back what was there.
struct TemporaryFile {
	FileHandle file;       // open for writing; released by the caller to close it
	std::string name;
	// The file we made, to tell it from one put in its place, and a
	// descriptor of it held open until the replacement, so that no other
	// file can get the same identity meanwhile and the lock stays.
	FileIdentity identity;
	int held = -1;
	bool registered = false;
};

// Creates the temporary file anew, locks it and registers it.  The lock,
// held until the name is no longer ours, keeps every other import off the
// file: one of a database with the same side names finds it in use.  A
// leftover file under the name that nobody holds is removed first.  For an
// existing database (`databasePath`, open as `databaseDescriptor`, -1 for
// a new one) the file gets the database's permission bits exactly and,
// where the process may (as root), its owner and group.  False (the message
// printed, nothing registered) when it cannot be made ("Unable to open temp
// file") or another running import holds a file of that name ("... is in
// use by another import", naming the temporary name; nothing is then
// created or removed), or when, with no database at its path, the name
// holds the whole database of an import that was cut off (see
// lookForCutOffImport; nothing is created or removed either).
bool createTemporaryFile(const SideNames& names, const char* databasePath, int databaseDescriptor,
                         TemporaryFile& temporary);

// After a failure: closes the temporary file if it is still open, removes
// it if its name still names the file we made, and deregisters it.
void discardTemporaryFile(TemporaryFile& temporary);

// After a rename over the database that was only half done (on FAT, a power
// cut can leave the database's old entry gone and the new one not yet
// written): no database at its path, and under the temporary name the
// whole new database, synced before it was to take the name.  A completed
// import never leaves that, and the file is the only copy of its result, so
// an import refuses to go on rather than remove it as a leftover.
enum class CutOffImport { None, Found, Unknown };

// Looks for it, the temporary name being `temporaryName` and, where the
// caller holds it locked, the file `locked` (null: whatever it names).  Found with "Error: DATABASE is missing, and TEMPORARY holds a
// complete database from an import that was cut off: rename it to
// DATABASE, or remove it" printed; Unknown when the file could not be
// judged (its message printed); None otherwise: a database path that names
// anything, a temporary name that names no regular file or one that is cut
// short or foreign, which stays a leftover.
CutOffImport lookForCutOffImport(const char* temporaryName, const char* databasePath,
                                 const FileStatus* locked);

// The steps the replacement shares.

// "Unable to lock NAME": the lock of an import could not be had for
// another reason than another open holding it.  Returns false.
bool lockFailed(const char* name);

// Whether two statuses are of one file: by their identities where the
// volume gives them, else by what is known (volume, kind, size, last
// modification).  Only checks that must pass for an import to go on at
// all use it; those that would remove or refuse something on sameness
// alone compare identities, which are never the same when unknown.
bool sameFileAsFarAsKnown(const FileStatus& first, const FileStatus& second);

// Whether `name` itself (not what a symbolic link names) is the file of
// that status, as far as known.
bool namesFile(const char* name, const FileStatus& file);

// The status of the database path itself (the symbolic link, where it is
// one), provided that the path still leads to the file open as
// `databaseDescriptor` (-1: none, and false).
bool databaseNameIdentity(const char* databasePath, int databaseDescriptor, FileStatus& named);

// Whether a side name is only a second name of the database open as
// `databaseDescriptor` (-1: none), or of the symbolic link that the
// database path is: a file or link with at least two names.
bool isLeftoverSecondName(const std::string& sideName, const char* databasePath, int databaseDescriptor);

// What is known of the file we made, now (false when that cannot be had).
bool ourFileStatus(const TemporaryFile& temporary, FileStatus& ours);

// Whether the temporary name still names the file we made.
bool namesOurFile(const TemporaryFile& temporary);

// Once the import is done with the file, its name withdrawn from the
// interruption cleanup: what was there before back, the held descriptor
// closed.
void deregisterTemporaryFile(TemporaryFile& temporary);
