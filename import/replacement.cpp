// The replacement of the database: the checks of the side names, the lock,
// the backup and the one step that puts the new database in place, and the
// hold, commit and rollback the import goes through (see
// import/replacement.h).  Which call comes when, and what a failure means,
// is decided here alone, the same on every system; the calls themselves are
// the system room's (system/system.h).
#include "import/replacement.h"
#include "system/system.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

bool writeFailed(const char* name)
{
	printOutput("Error: Unable to write %s\n", name);
	return false;
}

namespace {

// The same string, or two existing names of one file.
bool isSameFile(const std::string& sideName, const char* path)
{
	if (sideName == path)
		return true;
	FileStatus side;
	FileStatus other;
	return statusOfName(sideName.c_str(), side) && statusOfName(path, other) &&
	       side.identity == other.identity;
}

} // namespace

// Creating the temporary file empties whatever has its name, and making the
// backup deletes whatever has that name: neither may be the database or the
// text.  Checked before anything is created or deleted.  A side name that
// is only a second name of the open database is no collision: an import
// killed between making the backup and putting the new database in place
// leaves the backup name so, and the next import removes it (as it removes
// any older backup) and goes on, instead of refusing every import until a
// person does.
bool sideNamesCollide(const SideNames& names, const char* databasePath, const char* textPath,
                      int databaseDescriptor)
{
	const struct {
		const std::string& sideName;
		const char* path;
	} pairs[] = {
		{names.temporary, databasePath},
		{names.temporary, textPath},
		{names.backup, databasePath},
		{names.backup, textPath},
	};
	for (const auto& pair : pairs) {
		if (pair.path == databasePath &&
		    isLeftoverSecondName(pair.sideName, databasePath, databaseDescriptor))
			continue;
		if (isSameFile(pair.sideName, pair.path)) {
			printOutput("Error: %s and %s are the same file\n", pair.sideName.c_str(),
			            pair.path);
			return true;
		}
	}
	return false;
}

// Only a lock that another open holds means another import; a lock that
// cannot be had at all (a volume that keeps no locks) says so.
bool lockDatabase(int databaseDescriptor, const char* databasePath)
{
	if (fileCalls.lock(databaseDescriptor))
		return true;
	if (errno == EWOULDBLOCK)
		printOutput("Error: %s is in use by another import\n", databasePath);
	else
		lockFailed(databasePath);
	return false;
}

// The separator kept at the end is harmless to an open, and it is all
// there is of "/" and "C:\".
std::string directoryOf(const char* path)
{
	const std::string_view whole(path);
	const std::size_t name = fileNameOffset(whole);
	return name == 0 ? std::string(".") : std::string(whole.substr(0, name));
}

// ---------------------------------------------------------------------------
// Replacing the database

namespace {

// How a replacement ended.
struct Replacement {
	bool replaced = false;
	// After a failure: where the previous database is when it is no longer
	// under its own name (nullptr while it is).
	const char* previousDatabaseIn = nullptr;
	// Whether the temporary name still names our new file, to be removed
	// after a failure.
	bool temporaryIsOurs = true;
	// After a failure: the file that another program holds open, which
	// kept Windows from replacing the database (nullptr: none known).
	const char* heldOpenName = nullptr;
};

constexpr Replacement Replaced{true, nullptr, false, nullptr};
constexpr Replacement NotReplaced{};

// Whether a failed link() means that the file system has no hard links (or
// does not let this user make one), so that another way has to be taken.
bool hardLinksUnsupported(int error)
{
	switch (error) {
	case EPERM:
	case EXDEV:
	case EMLINK:
	case ENOSYS:
	case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
	case EOPNOTSUPP:
#endif
		return true;
	default:
		return false;
	}
}

// Whether a failed exchange or rename-without-replace means that the system
// or the file system does not offer it.
bool renameFlagsUnsupported(int error)
{
	return error == ENOSYS || error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP;
}

// Every name change that a later step relies on is on the disk before that
// step: a power cut may otherwise keep a later change and lose an earlier
// one (POSIX promises no order, and some file systems and disks keep none).
// Lose only the backup's name and keep the swap, and the old database is
// under the temporary name alone, which the next import removes as a
// leftover.  A directory's names reach the disk by its own sync; where it
// cannot be opened for that (mode 0333) or its file system refuses, by a
// sync of the file system that holds the new database, through that file's
// own descriptor, or else by a sync of everything.  Each is tried in that
// order; `failed` records that none worked.
//
// Cost: a merge syncs the directory three times instead of once.  On
// bench/run's inputs b and c (merges into 2,000 and 30,000 schedules), one
// processor (taskset), the two extra syncs took 0.3 to 1.1 ms each by
// strace's timing, beside 4 to 11 ms for the sync of the new database
// itself; the whole import's median of 11 runs, alternating with the tool
// before, went from 122.8 to 125.6 ms (b) and from 85.3 to 83.8 ms (c):
// within the noise.  A new database (input a) syncs its directory once, as
// before.
//
// Where the system's replacement in one call put the new database in place
// (Windows), the import no longer has it open: the call opens it for
// itself alone, after the import let go of it.  Where the directory cannot
// be flushed then (FAT and exFAT refuse), the new database is opened again
// by its name, now the database path (`reopen`), for the flush of its own
// that those volumes' driver makes write its directory entry too; without
// it no sync would be left, and an import that replaced the database would
// fail saying that its names may not be on the disk.
struct NameSyncs {
	int descriptor = -1;  // the new database, open
	const char* reopen = nullptr;  // where to open it again, when it is not
	int reopened = -1;
	bool failed = false;
};

void syncNames(NameSyncs& syncs, const std::string& directory)
{
	if (fileCalls.syncDirectory(directory.c_str()) == 0)
		return;
	if (syncs.descriptor < 0 && syncs.reopen != nullptr && syncs.reopened < 0)
		syncs.descriptor = syncs.reopened = openToSync(syncs.reopen);
	if (syncs.descriptor >= 0 && fileCalls.syncFileSystem(syncs.descriptor) == 0)
		return;
	if (fileCalls.syncEverything() == 0)
		return;
	syncs.failed = true;
}

// A backup copy is read and written in pieces of this size, through a
// buffer of its own, which no allocation can fail to give: a database is
// at most some megabytes, a few dozen pieces.
constexpr std::size_t CopyPiece = std::size_t{1} << 16;
std::array<unsigned char, CopyPiece> copyBuffer;

bool writeAll(int descriptor, const unsigned char* bytes, std::size_t size)
{
	while (size > 0) {
		const std::int64_t written = fileCalls.write(descriptor, bytes, size);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		bytes += written;
		size -= static_cast<std::size_t>(written);
	}
	return true;
}

// The file open as `from`, from its first byte to its end.  A read that
// fails is no end: the copy fails with it.
bool copyContents(int from, int to)
{
	for (std::uint64_t offset = 0;;) {
		const std::int64_t got = fileCalls.pread(from, copyBuffer.data(), copyBuffer.size(), offset);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return false;
		if (got == 0)
			return true;
		if (!writeAll(to, copyBuffer.data(), static_cast<std::size_t>(got)))
			return false;
		offset += static_cast<std::uint64_t>(got);
	}
}

// A copy of the file open as `from` under the new name `to`, made like it
// (its permission bits and, where the process may, its owner: see
// createExclusively and takeOwnership), written, synced and closed, each
// step checked.  After a failure the part made is removed again.
bool copyFile(int from, const char* to)
{
	const int descriptor = fileCalls.create(to, from);
	if (descriptor < 0)
		return false;
	takeOwnership(descriptor, from);
	bool copied = copyContents(from, descriptor) && fileCalls.fsync(descriptor) == 0;
	copied = fileCalls.close(descriptor) == 0 && copied;
	if (!copied)
		fileCalls.unlink(to);
	return copied;
}

// The backup: a second name of what the database path names (`named`: the
// file that was read, or the symbolic link that leads to it), where the
// volume has hard links, else a copy of the file, written and synced, made
// from the open file itself.  False when it could not be made, or when the
// link turns out to name another file (one moved onto the database path
// just before), whose extra name then goes again.  Any older backup is removed
// first; a failure afterwards leaves the backup as made, a second name or a
// copy of the database that stays where it is.
bool makeBackup(const char* databasePath, const char* backupName, int databaseDescriptor,
                const FileStatus& named)
{
	if (fileCalls.unlink(backupName) != 0 && errno != ENOENT)
		return false;
	if (fileCalls.link(databasePath, backupName) == 0) {
		if (namesFile(backupName, named))
			return true;
		fileCalls.unlink(backupName);
		return false;
	}
	if (!hardLinksUnsupported(errno))
		return false;
	return copyFile(databaseDescriptor, backupName);
}

// The new database takes the database path in one step that replaces the
// old one, so that the path names a whole database at every moment.  Where
// the system can swap two names in one step, it does so, and then checks
// what it did on both sides: the temporary name must now hold what the
// database path named (`named`: the file that was read, or the link that
// led to it), and the database path the file that was written (`written`).
// Should another file or link have been moved onto either name meanwhile,
// the swap is undone: that file is under its name again, and the import's
// own file, if still there, goes.  Where there is no swap, one rename does
// it, once the database is let go (Windows refuses to rename over a file
// that is open), after both names have been checked once more; what is
// moved onto the database path between that check and the rename is
// replaced (docs/reliability.md: no system offers a rename on the condition
// that the target names a given file).  The database's lock goes with it,
// and the temporary file's lock, held until the rename, turns away a second
// import meanwhile; one that opens the old database just then finds the
// database path changed when it comes to replace it.  The backup already
// holds the old database, so the extra name it keeps after a swap is
// removed.
Replacement putNewDatabaseInPlace(const char* databasePath, const char* temporaryName,
                                  const char* backupName, const FileStatus& named, const FileStatus& written,
                                  FileHandle& database, NameSyncs& syncs)
{
	if (fileCalls.exchange(temporaryName, databasePath) == 0) {
		if (namesFile(temporaryName, named) && namesFile(databasePath, written)) {
			// The swap on the disk before its second name of the old
			// database goes.  Should the name not go, it is a second name
			// of the backup, which the next import removes as a leftover.
			syncNames(syncs, directoryOf(databasePath));
			fileCalls.unlink(temporaryName);
			return Replaced;
		}
		if (fileCalls.exchange(temporaryName, databasePath) == 0)
			return {false, nullptr, namesFile(temporaryName, written)};
		// The previous database is the backup (and under one of the two
		// names); what appeared, or the new database, under the other.
		return {false, backupName, false};
	}
	if (!renameFlagsUnsupported(errno))
		return NotReplaced;
	database.reset();
	if (!namesFile(databasePath, named) || !namesFile(temporaryName, written))
		return {false, nullptr, namesFile(temporaryName, written)};
	return fileCalls.rename(temporaryName, databasePath) == 0 ? Replaced : NotReplaced;
}

// Where the system replaces a file and makes its backup in one call
// (Windows: ReplaceFileW, see fileCalls.replace), that call does it: the
// backup name changes only together with the database path, so that a
// replacement that cannot happen (another program holds the database, or
// the backup) leaves the database, the earlier backup and the temporary
// file as they were, and the new database keeps the old one's creation
// time, security, encryption, compression and named streams, as Windows' own
// replacements do.  A symbolic link as the database is left to the steps
// below, which replace the link itself.  After a refusal because a file
// is held, the database is let go, and the file still held is named.
// Should the call have failed after it moved the old database to the
// backup name, so that nothing has the database path, the new one is given
// the path if nothing has taken it meanwhile; otherwise the previous
// database is named where it is.  Not replaced, with errno ENOSYS, where
// there is no such call (the seam's entry is null).
//
// Once its lock is let go, another import whose database has the same side
// names (a.pdb beside a.db) may take the new database for a leftover,
// remove it and make its own under the temporary name.  The call is tried
// only while the temporary name still names the file written (`written`),
// and after a failure nothing under that name is removed or moved unless
// it still is ours: the other import's file is left to it.
Replacement replaceInOneCall(const char* databasePath, TemporaryFile& temporary, const char* backupName,
                             const FileStatus& written, FileHandle& database, NameSyncs& syncs)
{
	FileStatus status;
	if (fileCalls.replace == nullptr || !statusOfLink(databasePath, status) ||
	    status.kind == FileKind::SymbolicLink) {
		errno = ENOSYS;
		return NotReplaced;
	}
	// A backup name that is only a second name of the database (left by an
	// import of the other way that was killed) holds nothing of its own,
	// and the call would move the database onto its own second name.
	if (isLeftoverSecondName(backupName, databasePath, descriptorOf(database.get())) &&
	    fileCalls.unlink(backupName) != 0)
		return NotReplaced;
	// The new database's name on the disk before the call moves the old one
	// to the backup name: a power cut may keep that first step of the call
	// without its second, and the next import then finds the new database
	// under the temporary name and no database at its path, which it
	// refuses to take for a leftover; without its name on the disk there
	// would be no new database at all, and the next import would make one
	// from the text alone.
	syncNames(syncs, directoryOf(databasePath));
	// The call opens the new database for itself alone: the descriptor
	// that holds its lock goes first.
	if (temporary.held >= 0) {
		closeDescriptor(temporary.held);
		temporary.held = -1;
	}
	const char* temporaryName = temporary.name.c_str();
	if (fileCalls.replace(databasePath, temporaryName, backupName, written) == 0)
		return Replaced;
	const int error = errno;
	Replacement failed = NotReplaced;
	failed.temporaryIsOurs = namesFile(temporaryName, written);
	errno = error;
	if (error == ENOSYS)
		return failed;
	if (error == EBUSY) {
		database.reset();
		failed.heldOpenName = heldOpen(databasePath) ? databasePath : heldOpen(backupName) ? backupName : nullptr;
		return failed;
	}
	if (!statusOfLink(databasePath, status) && errno == ENOENT) {
		if (failed.temporaryIsOurs && fileCalls.renameNoReplace(temporaryName, databasePath) == 0)
			return Replaced;
		return {false, backupName, false, nullptr};
	}
	return failed;
}

// The old database becomes the backup and the new one takes its name.  The
// two renames that would leave a moment without any database are never
// used: a kill at any point leaves the old or the new database at the
// database path, and the previous one never only under the temporary name.
Replacement replaceExistingDatabase(const char* databasePath, TemporaryFile& temporary,
                                    const char* backupName, const FileStatus& named,
                                    const FileStatus& written, FileHandle& database, NameSyncs& syncs)
{
	const char* temporaryName = temporary.name.c_str();
	errno = 0;
	if (const Replacement replaced = replaceInOneCall(databasePath, temporary, backupName, written, database, syncs);
	    replaced.replaced || replaced.previousDatabaseIn != nullptr || replaced.heldOpenName != nullptr ||
	    errno != ENOSYS) {
		// The one call opened the new database for itself alone, after its
		// own descriptor went: the sync of the names opens it again where
		// it needs it.
		syncs.descriptor = temporary.held;
		if (replaced.replaced)
			syncs.reopen = databasePath;
		return replaced;
	}
	if (!makeBackup(databasePath, backupName, descriptorOf(database.get()), named))
		return NotReplaced;
	// The backup's name on the disk before the database path gives up the
	// old database.
	syncNames(syncs, directoryOf(backupName));
	return putNewDatabaseInPlace(databasePath, temporaryName, backupName, named, written, database, syncs);
}

// A new database takes its path only while nothing has that name: a file
// that appeared there during the import is someone's, and stays.  Where the
// rename cannot be told so, a hard link (which never replaces anything) and
// the removal of the temporary name do the same.  Where links are refused
// too, nothing had the name a moment ago (checked before, and once more
// just before the rename), and a plain rename is the one way left.
Replacement placeNewDatabase(const char* databasePath, const char* temporaryName)
{
	if (fileCalls.renameNoReplace(temporaryName, databasePath) == 0)
		return Replaced;
	if (!renameFlagsUnsupported(errno))
		return NotReplaced;
	if (fileCalls.link(temporaryName, databasePath) == 0) {
		// The database path holds the new database.  Should the temporary
		// name not go, it stays a second name of it.
		fileCalls.unlink(temporaryName);
		return Replaced;
	}
	if (!hardLinksUnsupported(errno))
		return NotReplaced;
	// Checked once more just before the rename, which would replace it.
	FileStatus there;
	if (statusOfLink(databasePath, there) || errno != ENOENT)
		return NotReplaced;
	return fileCalls.rename(temporaryName, databasePath) == 0 ? Replaced : NotReplaced;
}

// Whether the database path still leads to the file that was read (open as
// `databaseDescriptor`), its own identity (of the link, where it is a
// symbolic link) in `named`; or, for a new database (-1), whether nothing
// at all has the name.
bool databasePathUnchanged(const char* databasePath, int databaseDescriptor, FileStatus& named)
{
	FileStatus now;
	if (databaseDescriptor < 0)
		return !statusOfLink(databasePath, now) && errno == ENOENT;
	return databaseNameIdentity(databasePath, databaseDescriptor, named);
}

} // namespace

// Another process may have put files under either name meanwhile: then
// nothing is replaced, and a temporary name that is no longer ours is left
// alone.  The messages are out before the signals are let through, which
// may end the process.
bool replaceDatabase(const char* databasePath, const SideNames& names, TemporaryFile& temporary,
                     FileHandle& database)
{
	const int databaseDescriptor = database ? descriptorOf(database.get()) : -1;
	NameSyncs syncs{temporary.held};
	holdBackInterruptions();
	withdrawCleanupName();
	const char* temporaryName = temporary.name.c_str();
	Replacement result = NotReplaced;
	FileStatus named;
	FileStatus written;
	if (!ourFileStatus(temporary, written) || !namesFile(temporaryName, written))
		result.temporaryIsOurs = false;
	else if (databasePathUnchanged(databasePath, databaseDescriptor, named))
		result = databaseDescriptor >= 0
			? replaceExistingDatabase(databasePath, temporary, names.backup.c_str(), named, written,
			                          database, syncs)
			: placeNewDatabase(databasePath, temporaryName);
	// The new names on the disk before success is told.
	if (result.replaced)
		syncNames(syncs, directoryOf(databasePath));
	else if (result.temporaryIsOurs)
		fileCalls.unlink(temporaryName);
	if (syncs.reopened >= 0)
		closeDescriptor(syncs.reopened);
	deregisterTemporaryFile(temporary);

	// Where no sync worked, the replacement stands (the database path holds
	// the new database, the backup the old one) and the import fails,
	// saying that a power cut may still undo it.
	if (result.replaced && syncs.failed && databaseDescriptor >= 0)
		printOutput("Error: Unable to sync the directory of %s; it holds the new database, %s the previous one\n",
		            databasePath, names.backup.c_str());
	else if (result.replaced && syncs.failed)
		printOutput("Error: Unable to sync the directory of %s; it holds the new database\n", databasePath);
	else if (!result.replaced && result.heldOpenName != nullptr)
		printOutput("Error: Unable to replace %s: another program has %s open\n", databasePath,
		            result.heldOpenName);
	else if (!result.replaced && result.previousDatabaseIn != nullptr)
		printOutput("Error: Unable to replace %s; the previous database is in %s\n", databasePath,
		            result.previousDatabaseIn);
	else if (!result.replaced)
		printOutput("Error: Unable to replace %s\n", databasePath);
	std::fflush(stdout);
	releaseInterruptions();
	return result.replaced && !syncs.failed;
}

// ---------------------------------------------------------------------------
// Hold, commit, roll back

namespace {

// Where the system removes a name by moving its file aside first (see
// fileCalls.unlink), an import ended between the move and the deletion
// leaves the side file under its name with MovedAsideSuffix added, held by
// nobody: such a regular file goes, unless it is the database or the text.
// Nothing happens where no name is ever moved aside.
void removeMovedAsideLeftovers(const SideNames& names, const char* databasePath, const char* textPath)
{
	if (MovedAsideSuffix.empty())
		return;
	for (const std::string* name : {&names.temporary, &names.backup}) {
		const std::string aside = *name + std::string(MovedAsideSuffix);
		FileStatus status;
		if (statusOfLink(aside.c_str(), status) && status.kind == FileKind::Regular &&
		    !isSameFile(aside, databasePath) && !isSameFile(aside, textPath))
			fileCalls.unlink(aside.c_str());
	}
}

} // namespace

bool holdDatabase(const char* databasePath, const char* textPath, DatabaseHold& hold)
{
	hold.path = databasePath;
	hold.database = openForReading(databasePath);
	const int openError = errno;
	const bool unopened = !hold.database && openError != ENOENT;
	const int descriptor = hold.database ? descriptorOf(hold.database.get()) : -1;
	if (descriptor >= 0 && !lockDatabase(descriptor, databasePath))
		return false;
	hold.names = sideNamesFor(databasePath);
	removeMovedAsideLeftovers(hold.names, databasePath, textPath);
	if (sideNamesCollide(hold.names, databasePath, textPath, descriptor) ||
	    !createTemporaryFile(hold.names, databasePath, descriptor, hold.temporary))
		return false;
	if (unopened) {
		discardTemporaryFile(hold.temporary);
		return openFailed(databasePath, openError);
	}
	return true;
}

namespace {

// The temporary file's contents must be safe on the disk before it replaces
// anything.  Close runs even after a failed sync, and can itself report a
// write that failed late.
bool finishTemporaryFile(TemporaryFile& temporary)
{
	std::FILE* file = temporary.file.get();
	bool written = std::fflush(file) == 0 && fileCalls.fsync(descriptorOf(file)) == 0;
	written = fileCalls.closeStream(temporary.file.release()) == 0 && written;
	return written || writeFailed(temporary.name.c_str());
}

} // namespace

bool commitDatabase(DatabaseHold& hold)
{
	if (!finishTemporaryFile(hold.temporary)) {
		rollbackDatabase(hold);
		return false;
	}
	const bool replaced = replaceDatabase(hold.path, hold.names, hold.temporary, hold.database);
	hold.database.reset();
	return replaced;
}

void rollbackDatabase(DatabaseHold& hold)
{
	discardTemporaryFile(hold.temporary);
	hold.database.reset();
}
