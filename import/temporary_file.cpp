// The side names and the temporary file of an import: made exclusively,
// locked, registered with the interruption cleanup, and removed again
// after a failure (see import/temporary_file.h).
#include "import/temporary_file.h"
#include "system/system.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "database/stored_database.h"

// ---------------------------------------------------------------------------
// Side names

// The side files lie beside the database, in its directory: only the
// database's own file name is looked at (system/system.h says where it
// begins).  The temporary name is the database path with everything from
// the first '.' of the file name replaced by ".new" (".new" appended when
// there is none); the backup name is the same with ".bak".  A '.' that
// begins the name marks a hidden file and counts for none: ./.trips gives
// ./.trips.new, never a name that is only ".new".
SideNames sideNamesFor(const char* databasePath)
{
	const std::string_view path(databasePath);
	const std::size_t name = fileNameOffset(path);
	const std::size_t dot = path.find('.', name + 1);
	const std::string base(path.substr(0, dot));
	return {base + ".new", base + ".bak"};
}

bool lockFailed(const char* name)
{
	printOutput("Error: Unable to lock %s\n", name);
	return false;
}

// Where the volume gives identities, they alone decide.  Where it gives
// none, a file is taken for the one it was by what is known of it: the same
// volume, kind, size and last modification.  Every check that compares
// names with the files of an import (the database path with the file read,
// the temporary name with the file written) would otherwise fail on such a
// volume, and no import could ever succeed there; a file moved in meanwhile
// passes only if it has the same size and was modified in the same tick.
bool sameFileAsFarAsKnown(const FileStatus& first, const FileStatus& second)
{
	if (first.identity.known() || second.identity.known())
		return first.identity == second.identity;
	return first.identity.volume == second.identity.volume && first.kind == second.kind &&
	       first.size == second.size && first.modifiedSeconds == second.modifiedSeconds &&
	       first.modifiedFraction == second.modifiedFraction;
}

bool namesFile(const char* name, const FileStatus& file)
{
	FileStatus status;
	return statusOfLink(name, status) && sameFileAsFarAsKnown(status, file);
}

// Where the database path is a symbolic link, the import replaces the link
// and the backup becomes a second name of the link itself: so the link,
// not its target, is what the path is compared with.
bool databaseNameIdentity(const char* databasePath, int databaseDescriptor, FileStatus& named)
{
	FileStatus name;
	FileStatus reached;
	FileStatus read;
	if (databaseDescriptor < 0 || !statusOfLink(databasePath, name) || !statusOfName(databasePath, reached) ||
	    !statusOf(databaseDescriptor, read) || !sameFileAsFarAsKnown(reached, read))
		return false;
	named = name;
	return true;
}

// A second name of the database just opened and locked (of the link, where
// the database path is one), as an import killed while it replaced the
// database leaves it, holds nothing of its own.  Any other symbolic link is
// not taken for one: what it names is not ours to judge.
bool isLeftoverSecondName(const std::string& sideName, const char* databasePath, int databaseDescriptor)
{
	FileStatus side;
	FileStatus named;
	return sideName != databasePath && statusOfLink(sideName.c_str(), side) &&
	       (side.kind == FileKind::Regular || side.kind == FileKind::SymbolicLink) && side.links >= 2 &&
	       databaseNameIdentity(databasePath, databaseDescriptor, named) && side.identity == named.identity;
}

CutOffImport lookForCutOffImport(const char* temporaryName, const char* databasePath,
                                 const FileStatus* locked)
{
	FileStatus status;
	if (statusOfLink(databasePath, status) || errno != ENOENT)
		return CutOffImport::None;
	if (!statusOfLink(temporaryName, status) || status.kind != FileKind::Regular ||
	    (locked != nullptr && !sameFileAsFarAsKnown(status, *locked)))
		return CutOffImport::None;
	const FileHandle file = openForReading(temporaryName);
	FileStatus opened;
	if (!file || !statusOf(descriptorOf(file.get()), opened) || !sameFileAsFarAsKnown(opened, status))
		return CutOffImport::None;
	switch (wholeDatabaseIn(file.get(), temporaryName)) {
	case Wholeness::Cut:
		return CutOffImport::None;
	case Wholeness::Unknown:
		return CutOffImport::Unknown;
	case Wholeness::Whole:
		break;
	}
	printOutput(
		"Error: %s is missing, and %s holds a complete database from an import that was cut off: rename it to %s, or remove it\n",
		databasePath, temporaryName, databasePath);
	return CutOffImport::Found;
}

// ---------------------------------------------------------------------------
// Registration
//
// While the temporary file holds a partial database, an interruption removes
// it first, so that no half-written file is left for a user to take for the
// new database.  Interruptions are held back while names move, so that one
// then takes effect only once the database path holds a complete database
// and the temporary name is gone or no longer ours.

namespace {

// Registered before the file is made, with interruptions held back until the
// file is made and its name published, so that no moment leaves a file of
// ours that an interruption would not remove, and none removes a file that
// is not ours: before ours is made, the name may hold another import's file.
// False when there is no memory for the copy of the name.
bool registerTemporaryFile(TemporaryFile& temporary)
{
	if (!registerCleanupName(temporary.name.c_str()))
		return false;
	temporary.registered = true;
	return true;
}

} // namespace

void deregisterTemporaryFile(TemporaryFile& temporary)
{
	if (!temporary.registered)
		return;
	deregisterCleanupName();
	if (temporary.held >= 0)
		closeDescriptor(temporary.held);
	temporary.held = -1;
	temporary.registered = false;
}

// What is known of the file now comes from the descriptor held open, while
// there is one: a volume without identities tells the file by its size and
// last modification, which its writing changes.
bool ourFileStatus(const TemporaryFile& temporary, FileStatus& ours)
{
	ours = FileStatus{};
	ours.identity = temporary.identity;
	return temporary.held < 0 || statusOf(temporary.held, ours);
}

bool namesOurFile(const TemporaryFile& temporary)
{
	FileStatus ours;
	return ourFileStatus(temporary, ours) && namesFile(temporary.name.c_str(), ours);
}

// ---------------------------------------------------------------------------
// Making the file

namespace {

enum class Leftover { Removed, InUse, Unlockable, Other, Kept };

// What has the temporary name before the import makes its file.  A file of
// another running import (that of a database with the same side names) is
// locked by it from its creation until its name is gone, and is left
// alone; one that nobody holds was left by an import that ended early, and
// is removed, unless it is the whole result of an import cut off in the
// middle of its rename, with no database left at its path (Kept: the
// message printed).  The lock is tried without waiting and given up at once;
// one that cannot be had for another reason than another's hold
// (Unlockable) leaves the file alone, as nobody can tell whose it is.  A
// name that is no plain file of ours to open (a symbolic link, a file we
// may not read) is removed as it stands; a second name of the database
// itself holds nothing of its own.  The file is removed only while the name
// still names the file that was looked at.
Leftover removeLeftoverTemporaryFile(const char* name, const char* databasePath, int databaseDescriptor)
{
	if (isLeftoverSecondName(name, databasePath, databaseDescriptor)) {
		fileCalls.unlink(name);
		return Leftover::Removed;
	}
	const int descriptor = openToInspect(name);
	if (descriptor < 0) {
		if (errno == ENOENT)
			return Leftover::Removed;
		fileCalls.unlink(name);
		return Leftover::Other;
	}
	Leftover leftover = Leftover::InUse;
	if (fileCalls.lock(descriptor)) {
		leftover = Leftover::Removed;
		FileStatus opened;
		if (!statusOf(descriptor, opened) || !namesFile(name, opened))
			leftover = Leftover::Other;
		else if (databaseDescriptor < 0 &&
		         lookForCutOffImport(name, databasePath, &opened) != CutOffImport::None)
			leftover = Leftover::Kept;
		else
			fileCalls.unlink(name);
	} else if (errno != EWOULDBLOCK) {
		leftover = Leftover::Unlockable;
	}
	closeDescriptor(descriptor);
	return leftover;
}

bool temporaryFileInUse(const char* name)
{
	printOutput("Error: %s is in use by another import\n", name);
	return false;
}

// Makes the file under the temporary name, exclusively, and locks it.
// Another import may make its own file under the same name between the
// removal of a leftover and our creation: the name is then looked at once
// more.  -1 with the message printed after a failure.
int makeTemporaryFile(const char* name, const char* databasePath, int databaseDescriptor)
{
	for (int attempt = 0; attempt < 3; attempt++) {
		const Leftover leftover = removeLeftoverTemporaryFile(name, databasePath, databaseDescriptor);
		if (leftover == Leftover::InUse)
			return temporaryFileInUse(name), -1;
		if (leftover == Leftover::Unlockable)
			return lockFailed(name), -1;
		if (leftover == Leftover::Kept)
			return -1;
		const int descriptor = fileCalls.create(name, databaseDescriptor);
		if (descriptor < 0 && errno == EEXIST)
			continue;
		if (descriptor < 0)
			break;
		// Between the creation and the lock another import may have taken
		// the new file for a leftover and locked it, to remove it: it is
		// then that import's to remove, and this one stops, also when that
		// import has removed it already and let go of its lock.
		FileStatus made;
		if (fileCalls.lock(descriptor)) {
			if (statusOf(descriptor, made) && namesFile(name, made))
				return descriptor;
			closeDescriptor(descriptor);
			return temporaryFileInUse(name), -1;
		}
		const int error = errno;
		closeDescriptor(descriptor);
		if (error == EWOULDBLOCK)
			return temporaryFileInUse(name), -1;
		fileCalls.unlink(name);
		return lockFailed(name), -1;
	}
	printOutput("Error: Unable to open temp file %s\n", name);
	return -1;
}

} // namespace

// The temporary file is always a new file of our own: a leftover under its
// name is removed first (a file another import is writing is left alone),
// and the exclusive creation makes sure that nothing else (a file put there
// meanwhile, a symbolic link) is written through.  What cannot be removed (a
// directory) makes the creation fail.  The new database gets the old one's
// permissions and owner (see createExclusively), a new one the usual.  The
// lock on the file is held, through the descriptor `held`, until the name is
// no longer ours.
bool createTemporaryFile(const SideNames& names, const char* databasePath, int databaseDescriptor,
                         TemporaryFile& temporary)
{
	temporary.name = names.temporary;
	const char* name = temporary.name.c_str();
	if (!registerTemporaryFile(temporary)) {
		printOutput("Error: Unable to open temp file %s\n", name);
		return false;
	}
	holdBackInterruptions();
	const int descriptor = makeTemporaryFile(name, databasePath, databaseDescriptor);
	if (descriptor >= 0)
		publishCleanupName();
	releaseInterruptions();
	if (descriptor < 0) {
		deregisterTemporaryFile(temporary);
		return false;
	}
	std::FILE* file = streamOn(descriptor, "wb");
	temporary.held = file != nullptr ? duplicateDescriptor(descriptor) : -1;
	FileStatus status;
	if (temporary.held < 0 || !statusOf(descriptor, status)) {
		if (file != nullptr)
			std::fclose(file);
		else
			closeDescriptor(descriptor);
		fileCalls.unlink(name);
		deregisterTemporaryFile(temporary);
		printOutput("Error: Unable to open temp file %s\n", name);
		return false;
	}
	takeOwnership(descriptor, databaseDescriptor);
	temporary.file.reset(file);
	temporary.identity = status.identity;
	return true;
}

void discardTemporaryFile(TemporaryFile& temporary)
{
	holdBackInterruptions();
	temporary.file.reset();
	if (temporary.registered && namesOurFile(temporary))
		fileCalls.unlink(temporary.name.c_str());
	deregisterTemporaryFile(temporary);
	releaseInterruptions();
}
