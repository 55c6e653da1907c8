#include "import/replacement.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/file_calls.h"

namespace {

// A file's identity: its device and inode.
struct FileIdentity {
	dev_t device = 0;
	ino_t inode = 0;
};

bool identityOf(int descriptor, FileIdentity& identity)
{
	struct stat status;
	if (::fstat(descriptor, &status) != 0)
		return false;
	identity = {status.st_dev, status.st_ino};
	return true;
}

// Whether `name` itself (not what a symbolic link names) is that file.
bool names(const char* name, const FileIdentity& identity)
{
	struct stat status;
	return ::lstat(name, &status) == 0 && status.st_dev == identity.device &&
	       status.st_ino == identity.inode;
}

} // namespace

bool writeFailed(const char* name)
{
	std::printf("Error: Unable to write %s\n", name);
	return false;
}

// ---------------------------------------------------------------------------
// Side names

// The temporary name is the database path with everything from its first '.'
// replaced by ".new" (".new" appended when there is none); the backup name is
// made the same way from the temporary name, so both share one base.  The
// first '.' of the whole path counts, also one in a directory name.
SideNames sideNamesFor(const char* databasePath)
{
	const std::string_view path(databasePath);
	const std::string base(path.substr(0, path.find('.')));
	return {base + ".new", base + ".bak"};
}

namespace {

// The same string, or two existing names of one file.
bool isSameFile(const std::string& sideName, const char* path)
{
	if (sideName == path)
		return true;
	struct stat side;
	struct stat other;
	return ::stat(sideName.c_str(), &side) == 0 && ::stat(path, &other) == 0 &&
	       side.st_dev == other.st_dev && side.st_ino == other.st_ino;
}

// Whether a side name is only a second name of the database just opened
// and locked (`databaseDescriptor`), as an import killed while it replaced
// the database leaves it: a regular file of the same device and inode,
// with at least two names.  It holds nothing of its own.  A symbolic link
// is not taken for one: what it names is not ours to judge.
bool isLeftoverSecondName(const std::string& sideName, const char* databasePath, int databaseDescriptor)
{
	struct stat side;
	struct stat database;
	return databaseDescriptor >= 0 && sideName != databasePath &&
	       ::lstat(sideName.c_str(), &side) == 0 && S_ISREG(side.st_mode) && side.st_nlink >= 2 &&
	       ::fstat(databaseDescriptor, &database) == 0 && side.st_dev == database.st_dev &&
	       side.st_ino == database.st_ino;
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
			std::printf("Error: %s and %s are the same file\n", pair.sideName.c_str(),
			            pair.path);
			return true;
		}
	}
	return false;
}

bool lockDatabase(int databaseDescriptor, const char* databasePath)
{
	if (::flock(databaseDescriptor, LOCK_EX | LOCK_NB) == 0)
		return true;
	std::printf("Error: %s is in use by another import\n", databasePath);
	return false;
}

// ---------------------------------------------------------------------------
// Signals
//
// While the temporary file holds a partial database, the four signals that
// ask a process to end remove it first, so that no half-written file is left
// for a user to take for the new database.  The handler does only what is
// safe in a handler: unlink() of a name copied beforehand, then the default
// action back and the signal raised again, so that the process still ends
// by that signal and whoever started it sees so.  The same four signals are
// held back while names move, so that a signal then takes effect only once
// the database path holds a complete database and the temporary name is
// gone or no longer ours.

namespace {

constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t CleanupSignalCount = std::size(CleanupSignals);

// The name the handler removes: a copy of our own (`registeredCopy`),
// published in a lock-free atomic, which is what a handler may read.  It is
// withdrawn (null) as soon as names begin to move.
std::atomic<const char*> registeredName{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);
char* registeredCopy = nullptr;

// The actions in force before the file was registered.
struct sigaction previousActions[CleanupSignalCount];
struct sigaction previousFileSizeAction;

void removeTemporaryFileAndEnd(int signalNumber)
{
	if (const char* name = registeredName.load())
		::unlink(name);
	::signal(signalNumber, SIG_DFL);
	// Held back until the handler returns; then the default action ends
	// the process.
	::raise(signalNumber);
}

sigset_t cleanupSignalSet()
{
	sigset_t set;
	sigemptyset(&set);
	for (const int signalNumber : CleanupSignals)
		sigaddset(&set, signalNumber);
	return set;
}

// Holds the four signals back; returns the mask to put back afterwards.
sigset_t holdCleanupSignals()
{
	const sigset_t set = cleanupSignalSet();
	sigset_t previous;
	::sigprocmask(SIG_BLOCK, &set, &previous);
	return previous;
}

void releaseCleanupSignals(const sigset_t& previous)
{
	::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Registered before the file is made, with the signals held back until the
// file is made and its name published, so that no moment leaves a file of
// ours that a signal would not remove, and none removes a file that is not
// ours: before ours is made, the name may hold another import's file.  A
// signal that was ignored when the import began (as under nohup) stays
// ignored: whoever started the process asked for that.  False when there is
// no memory for the copy of the name.
bool registerTemporaryFile(TemporaryFile& temporary)
{
	registeredCopy = new (std::nothrow) char[temporary.name.size() + 1];
	if (registeredCopy == nullptr)
		return false;
	std::memcpy(registeredCopy, temporary.name.c_str(), temporary.name.size() + 1);

	struct sigaction cleanup {};
	cleanup.sa_handler = removeTemporaryFileAndEnd;
	cleanup.sa_mask = cleanupSignalSet();
	for (std::size_t i = 0; i < CleanupSignalCount; i++) {
		::sigaction(CleanupSignals[i], nullptr, &previousActions[i]);
		if (previousActions[i].sa_handler != SIG_IGN)
			::sigaction(CleanupSignals[i], &cleanup, nullptr);
	}
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	::sigaction(SIGXFSZ, &ignore, &previousFileSizeAction);
	temporary.registered = true;
	return true;
}

// The file under the temporary name is ours from now on: a signal removes it.
void publishTemporaryName()
{
	registeredName.store(registeredCopy);
}

// From here on the handler removes nothing: the temporary name is about to
// be renamed into place, may come to hold the previous database, or is
// being removed by us.
void withdrawTemporaryName()
{
	registeredName.store(nullptr);
}

// Once the import is done with the file: the previous actions back.
void deregisterTemporaryFile(TemporaryFile& temporary)
{
	if (!temporary.registered)
		return;
	withdrawTemporaryName();
	for (std::size_t i = 0; i < CleanupSignalCount; i++)
		::sigaction(CleanupSignals[i], &previousActions[i], nullptr);
	::sigaction(SIGXFSZ, &previousFileSizeAction, nullptr);
	delete[] registeredCopy;
	registeredCopy = nullptr;
	if (temporary.held >= 0)
		::close(temporary.held);
	temporary.held = -1;
	temporary.registered = false;
}

// ---------------------------------------------------------------------------
// The temporary file

// The new database gets the old one's permissions, a new one the usual.
mode_t temporaryFileMode(int databaseDescriptor)
{
	struct stat status;
	if (databaseDescriptor >= 0 && ::fstat(databaseDescriptor, &status) == 0 &&
	    S_ISREG(status.st_mode))
		return status.st_mode & 0777;
	return 0666;
}

// The new database is the old one's successor, so it gets the old one's
// owner and group where the process may give them (as root; otherwise the
// group where the user belongs to it) and then its permission bits exactly:
// open() passed them through the umask.  Neither is a failure when refused
// (some file systems have no owners): the file was created with no more
// permissions than the old one has.  The owner goes first, as changing it
// may clear permission bits.
void takeOverOwnership(int descriptor, int databaseDescriptor)
{
	struct stat old;
	if (databaseDescriptor < 0 || ::fstat(databaseDescriptor, &old) != 0 ||
	    !S_ISREG(old.st_mode))
		return;
	if (::fchown(descriptor, old.st_uid, old.st_gid) != 0) {
		// Not ours to give: the importing user keeps the file.
	}
	if (::fchmod(descriptor, old.st_mode & 0777) != 0) {
		// Left as created, which is no more than the old permissions.
	}
}

// Whether `name` still names the file we made.
bool namesOurFile(const char* name, const TemporaryFile& temporary)
{
	return names(name, {temporary.device, temporary.inode});
}

} // namespace

namespace {

enum class Leftover { Removed, InUse, Other };

// What has the temporary name before the import makes its file.  A file of
// another running import (that of a database with the same side names) is
// locked by it from its creation until its name is gone, and is left
// alone; one that nobody holds was left by an import that ended early, and
// is removed.  The lock is tried without waiting and given up at once.  A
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
	const int descriptor = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (descriptor < 0) {
		if (errno == ENOENT)
			return Leftover::Removed;
		fileCalls.unlink(name);
		return Leftover::Other;
	}
	Leftover leftover = Leftover::InUse;
	if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
		leftover = Leftover::Removed;
		struct stat opened;
		struct stat named;
		if (::fstat(descriptor, &opened) == 0 && ::lstat(name, &named) == 0 &&
		    opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
			fileCalls.unlink(name);
		else
			leftover = Leftover::Other;
	}
	::close(descriptor);
	return leftover;
}

bool temporaryFileInUse(const char* name)
{
	std::printf("Error: %s is in use by another import\n", name);
	return false;
}

// Makes the file under the temporary name, exclusively, and locks it.
// Another import may make its own file under the same name between the
// removal of a leftover and our creation: the name is then looked at once
// more.  -1 with the message printed after a failure.
int makeTemporaryFile(const char* name, const char* databasePath, int databaseDescriptor)
{
	for (int attempt = 0; attempt < 3; attempt++) {
		if (removeLeftoverTemporaryFile(name, databasePath, databaseDescriptor) == Leftover::InUse)
			return temporaryFileInUse(name), -1;
		const int descriptor = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
		                              temporaryFileMode(databaseDescriptor));
		if (descriptor < 0 && errno == EEXIST)
			continue;
		if (descriptor < 0)
			break;
		// Between the creation and the lock another import may have taken
		// the new file for a leftover and locked it, to remove it: it is
		// then that import's to remove, and this one stops.  That import
		// may even have removed it already and let go of the lock: the
		// name must still name the file once it is locked.
		if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
			const int error = errno;
			::close(descriptor);
			if (error == EWOULDBLOCK)
				return temporaryFileInUse(name), -1;
			fileCalls.unlink(name);
			break;
		}
		FileIdentity made;
		if (!identityOf(descriptor, made)) {
			::close(descriptor);
			break;
		}
		if (names(name, made))
			return descriptor;
		::close(descriptor);
		return temporaryFileInUse(name), -1;
	}
	std::printf("Error: Unable to open temp file %s\n", name);
	return -1;
}

} // namespace

// The temporary file is always a new file of our own: a leftover under its
// name is removed first (a file another import is writing is left alone),
// and O_EXCL with O_NOFOLLOW makes sure that nothing else (a file put there
// meanwhile, a symbolic link) is written through.  What cannot be removed (a
// directory) makes the creation fail.  The lock on the file is held, through
// the descriptor `held`, until the name is no longer ours.
bool createTemporaryFile(const SideNames& names, const char* databasePath, int databaseDescriptor,
                         TemporaryFile& temporary)
{
	temporary.name = names.temporary;
	const char* name = temporary.name.c_str();
	if (!registerTemporaryFile(temporary)) {
		std::printf("Error: Unable to open temp file %s\n", name);
		return false;
	}
	const sigset_t previousMask = holdCleanupSignals();
	const int descriptor = makeTemporaryFile(name, databasePath, databaseDescriptor);
	if (descriptor >= 0)
		publishTemporaryName();
	releaseCleanupSignals(previousMask);
	if (descriptor < 0) {
		deregisterTemporaryFile(temporary);
		return false;
	}
	std::FILE* file = ::fdopen(descriptor, "wb");
	temporary.held = file != nullptr ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
	struct stat status;
	if (temporary.held < 0 || ::fstat(descriptor, &status) != 0) {
		if (file != nullptr)
			std::fclose(file);
		else
			::close(descriptor);
		fileCalls.unlink(name);
		deregisterTemporaryFile(temporary);
		std::printf("Error: Unable to open temp file %s\n", name);
		return false;
	}
	takeOverOwnership(descriptor, databaseDescriptor);
	temporary.file.reset(file);
	temporary.device = status.st_dev;
	temporary.inode = status.st_ino;
	return true;
}

void discardTemporaryFile(TemporaryFile& temporary)
{
	const sigset_t previousMask = holdCleanupSignals();
	temporary.file.reset();
	if (temporary.registered && namesOurFile(temporary.name.c_str(), temporary))
		fileCalls.unlink(temporary.name.c_str());
	deregisterTemporaryFile(temporary);
	releaseCleanupSignals(previousMask);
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
};

constexpr Replacement Replaced{true, nullptr, false};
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

// The backup: a second name of the file that was read (`read`), where the
// volume has hard links, else a copy of it, written and synced, made from
// the open file itself.  False when it could not be made, or when the link
// turns out to name another file (one moved onto the database path just
// before), whose extra name then goes again.  Any older backup is removed
// first; a failure afterwards leaves the backup as made, a second name or a
// copy of the database that stays where it is.
bool makeBackup(const char* databasePath, const char* backupName, int databaseDescriptor,
                const FileIdentity& read)
{
	if (fileCalls.unlink(backupName) != 0 && errno != ENOENT)
		return false;
	if (fileCalls.link(databasePath, backupName) == 0) {
		if (names(backupName, read))
			return true;
		fileCalls.unlink(backupName);
		return false;
	}
	if (!hardLinksUnsupported(errno))
		return false;
	return fileCalls.copy(databaseDescriptor, backupName) == 0;
}

// The new database takes the database path in one step that replaces the
// old one, so that the path names a whole database at every moment.  Where
// the system can swap two names in one step, it does so, and then checks
// what it did: the temporary name must now hold the file that was read.
// Should another file have been moved onto the database path meanwhile,
// the swap is undone and that file is at the database path again.  Where
// there is no swap, one rename does it, unchecked.  The backup already holds
// the old database, so the extra name it keeps after a swap is removed.
Replacement putNewDatabaseInPlace(const char* databasePath, const char* temporaryName,
                                  const char* backupName, const FileIdentity& read)
{
	if (fileCalls.exchange(temporaryName, databasePath) == 0) {
		if (names(temporaryName, read)) {
			// Should the name not go, it is a second name of the backup,
			// which the next import removes as a leftover.
			fileCalls.unlink(temporaryName);
			return Replaced;
		}
		if (fileCalls.exchange(temporaryName, databasePath) == 0)
			return NotReplaced;
		// The file that appeared is under the temporary name and the new
		// database at the database path; the previous one is the backup.
		return {false, backupName, false};
	}
	if (!renameFlagsUnsupported(errno))
		return NotReplaced;
	return fileCalls.rename(temporaryName, databasePath) == 0 ? Replaced : NotReplaced;
}

// The old database becomes the backup and the new one takes its name.  The
// two renames that would leave a moment without any database are never
// used: a kill at any point leaves the old or the new database at the
// database path, and the previous one never only under the temporary name.
Replacement replaceExistingDatabase(const char* databasePath, const char* temporaryName,
                                    const char* backupName, int databaseDescriptor)
{
	FileIdentity read;
	if (!identityOf(databaseDescriptor, read) ||
	    !makeBackup(databasePath, backupName, databaseDescriptor, read))
		return NotReplaced;
	return putNewDatabaseInPlace(databasePath, temporaryName, backupName, read);
}

// A new database takes its path only while nothing has that name: a file
// that appeared there during the import is someone's, and stays.  Where the
// rename cannot be told so, a hard link (which never replaces anything) and
// the removal of the temporary name do the same.  Where links are refused
// too, nothing had the name a moment ago (checked before), and a plain
// rename is the one way left.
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
	return fileCalls.rename(temporaryName, databasePath) == 0 ? Replaced : NotReplaced;
}

// Whether the database path still names the file that was read (open as
// `databaseDescriptor`), or, for a new database (-1), nothing at all.
bool databasePathUnchanged(const char* databasePath, int databaseDescriptor)
{
	struct stat now;
	if (databaseDescriptor < 0)
		return ::lstat(databasePath, &now) != 0 && errno == ENOENT;
	struct stat read;
	return ::fstat(databaseDescriptor, &read) == 0 && ::stat(databasePath, &now) == 0 &&
	       now.st_dev == read.st_dev && now.st_ino == read.st_ino;
}

std::string directoryOf(const std::string& path)
{
	const std::size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the renames themselves durable: without a sync of the directory
// the new names may not survive a power cut.  The database path already
// holds the new database, so this is done as far as the file system allows
// (some refuse to sync a directory) and is not a failure of the import.
void syncDirectories(const char* databasePath, const SideNames& names)
{
	const std::string directories[] = {directoryOf(databasePath), directoryOf(names.backup)};
	for (std::size_t i = 0; i < 2; i++) {
		if (i == 1 && directories[1] == directories[0])
			break;
		const int descriptor = ::open(directories[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (descriptor >= 0) {
			fileCalls.fsync(descriptor);
			::close(descriptor);
		}
	}
}

} // namespace

// Another process may have put files under either name meanwhile: then
// nothing is replaced, and a temporary name that is no longer ours is left
// alone.  The messages are out before the signals are let through, which
// may end the process.
bool replaceDatabase(const char* databasePath, const SideNames& names, TemporaryFile& temporary,
                     int databaseDescriptor)
{
	const sigset_t previousMask = holdCleanupSignals();
	withdrawTemporaryName();
	const char* temporaryName = temporary.name.c_str();
	Replacement result = NotReplaced;
	if (!namesOurFile(temporaryName, temporary))
		result.temporaryIsOurs = false;
	else if (databasePathUnchanged(databasePath, databaseDescriptor))
		result = databaseDescriptor >= 0
			? replaceExistingDatabase(databasePath, temporaryName, names.backup.c_str(),
			                          databaseDescriptor)
			: placeNewDatabase(databasePath, temporaryName);
	if (result.replaced)
		syncDirectories(databasePath, names);
	else if (result.temporaryIsOurs)
		fileCalls.unlink(temporaryName);
	deregisterTemporaryFile(temporary);

	if (!result.replaced && result.previousDatabaseIn != nullptr)
		std::printf("Error: Unable to replace %s; the previous database is in %s\n", databasePath,
		            result.previousDatabaseIn);
	else if (!result.replaced)
		std::printf("Error: Unable to replace %s\n", databasePath);
	std::fflush(stdout);
	releaseCleanupSignals(previousMask);
	return result.replaced;
}

// ---------------------------------------------------------------------------
// Hold, commit, roll back

bool holdDatabase(const char* databasePath, const char* textPath, DatabaseHold& hold)
{
	hold.path = databasePath;
	hold.database = openForReading(databasePath);
	const bool unopened = !hold.database && errno != ENOENT;
	const int descriptor = hold.database ? ::fileno(hold.database.get()) : -1;
	if (descriptor >= 0 && !lockDatabase(descriptor, databasePath))
		return false;
	hold.names = sideNamesFor(databasePath);
	if (sideNamesCollide(hold.names, databasePath, textPath, descriptor) ||
	    !createTemporaryFile(hold.names, databasePath, descriptor, hold.temporary))
		return false;
	if (unopened) {
		discardTemporaryFile(hold.temporary);
		std::printf("Error: Unable to open %s\n", databasePath);
		return false;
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
	bool written = std::fflush(file) == 0 && fileCalls.fsync(::fileno(file)) == 0;
	written = std::fclose(temporary.file.release()) == 0 && written;
	return written || writeFailed(temporary.name.c_str());
}

} // namespace

bool commitDatabase(DatabaseHold& hold)
{
	if (!finishTemporaryFile(hold.temporary)) {
		rollbackDatabase(hold);
		return false;
	}
	const int descriptor = hold.database ? ::fileno(hold.database.get()) : -1;
	const bool replaced = replaceDatabase(hold.path, hold.names, hold.temporary, descriptor);
	hold.database.reset();
	return replaced;
}

void rollbackDatabase(DatabaseHold& hold)
{
	discardTemporaryFile(hold.temporary);
	hold.database.reset();
}
