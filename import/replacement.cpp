#include "import/replacement.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/file_calls.h"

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

} // namespace

// Creating the temporary file empties whatever has its name, and making the
// backup deletes whatever has that name: neither may be the database or the
// text.  Checked before anything is created or deleted.
bool sideNamesCollide(const SideNames& names, const char* databasePath, const char* textPath)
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

// Registered before the file is made, so that no moment leaves a file of
// ours that a signal would not remove (what the handler might remove before
// then is what has the temporary name anyway, which the creation removes).
// A signal that was ignored when the import began (as under nohup) stays
// ignored: whoever started the process asked for that.
void registerTemporaryFile(TemporaryFile& temporary)
{
	registeredCopy = new char[temporary.name.size() + 1];
	std::memcpy(registeredCopy, temporary.name.c_str(), temporary.name.size() + 1);
	registeredName.store(registeredCopy);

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
	struct stat status;
	return ::lstat(name, &status) == 0 && status.st_dev == temporary.device &&
	       status.st_ino == temporary.inode;
}

} // namespace

// The temporary file is always a new file of our own: whatever has its name
// is removed first, and O_EXCL with O_NOFOLLOW makes sure that nothing else
// (a file put there meanwhile, a symbolic link) is written through.  What
// cannot be removed (a directory) makes the creation fail.
bool createTemporaryFile(const SideNames& names, int databaseDescriptor, TemporaryFile& temporary)
{
	temporary.name = names.temporary;
	const char* name = temporary.name.c_str();
	registerTemporaryFile(temporary);
	fileCalls.unlink(name);
	const int descriptor = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
	                              temporaryFileMode(databaseDescriptor));
	std::FILE* file = descriptor >= 0 ? ::fdopen(descriptor, "wb") : nullptr;
	temporary.held = file != nullptr ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
	struct stat status;
	if (temporary.held < 0 || ::fstat(descriptor, &status) != 0) {
		if (file != nullptr)
			std::fclose(file);
		else if (descriptor >= 0)
			::close(descriptor);
		if (descriptor >= 0)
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
constexpr Replacement Kept{};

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

// The backup is already a second name of the old database; the new one
// takes the database path in one step.
Replacement renameOverTheLinkedDatabase(const char* databasePath, const char* temporaryName,
                                        const char* backupName)
{
	if (fileCalls.rename(temporaryName, databasePath) == 0)
		return Replaced;
	// The old database is still under its own name.  The backup is only a
	// second name of it, which a later import would refuse as the same
	// file: take it away.  Should that fail, the extra name holds the same
	// old database and does it no harm.
	fileCalls.unlink(backupName);
	return Kept;
}

// The new database is at the database path and the old one under the
// temporary name, which now goes to the backup name.
Replacement backUpAfterTheExchange(const char* databasePath, const char* temporaryName,
                                   const char* backupName)
{
	if (fileCalls.rename(temporaryName, backupName) == 0)
		return Replaced;
	// Swapped back, the old database has its own name again and the new
	// one the temporary name.
	if (fileCalls.exchange(temporaryName, databasePath) == 0)
		return Kept;
	return {false, temporaryName, false};
}

// Where neither links nor the exchange exist: the old database goes to the
// backup name and comes back should the new one not take its place.
Replacement replaceByTwoRenames(const char* databasePath, const char* temporaryName,
                                const char* backupName)
{
	if (fileCalls.rename(databasePath, backupName) != 0)
		return Kept;
	if (fileCalls.rename(temporaryName, databasePath) == 0)
		return Replaced;
	if (fileCalls.rename(backupName, databasePath) == 0)
		return Kept;
	return {false, backupName, true};
}

// The old database becomes the backup and the new one takes its name, so
// that the database path names a complete database at every moment.  Best
// is a hard link: the backup becomes a second name of the old database,
// then the new one is renamed over the database path, and nothing ever
// names less than a whole database.  Where links are refused, the names of
// the new and the old database are swapped in one step and the old one then
// renamed to the backup name; where that is not offered either, two renames.
Replacement replaceExistingDatabase(const char* databasePath, const char* temporaryName,
                                    const char* backupName)
{
	if (fileCalls.unlink(backupName) != 0 && errno != ENOENT)
		return Kept;
	if (fileCalls.link(databasePath, backupName) == 0)
		return renameOverTheLinkedDatabase(databasePath, temporaryName, backupName);
	if (!hardLinksUnsupported(errno))
		return Kept;
	if (fileCalls.exchange(temporaryName, databasePath) == 0)
		return backUpAfterTheExchange(databasePath, temporaryName, backupName);
	if (!renameFlagsUnsupported(errno))
		return Kept;
	return replaceByTwoRenames(databasePath, temporaryName, backupName);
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
		return Kept;
	if (fileCalls.link(temporaryName, databasePath) == 0) {
		// The database path holds the new database.  Should the temporary
		// name not go, it stays a second name of it.
		fileCalls.unlink(temporaryName);
		return Replaced;
	}
	if (!hardLinksUnsupported(errno))
		return Kept;
	return fileCalls.rename(temporaryName, databasePath) == 0 ? Replaced : Kept;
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
	Replacement result = Kept;
	if (!namesOurFile(temporaryName, temporary))
		result.temporaryIsOurs = false;
	else if (databasePathUnchanged(databasePath, databaseDescriptor))
		result = databaseDescriptor >= 0
			? replaceExistingDatabase(databasePath, temporaryName, names.backup.c_str())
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
