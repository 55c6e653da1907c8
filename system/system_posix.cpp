// The room of the operating system on Linux, macOS and the BSDs (see
// system/system.h).  Linux's own calls (renameat2, sync_file_range) are used
// on Linux unless the build is the portable one (VELOTAB_PORTABLE), which
// takes POSIX's way everywhere, as on the other systems.
#include "system/system.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && !defined(VELOTAB_PORTABLE)
#define VELOTAB_LINUX_CALLS 1
#endif

const std::string_view PathSeparators = "/";
const std::string_view MovedAsideSuffix = "";

std::size_t fileNameOffset(std::string_view path)
{
	const std::size_t slash = path.rfind('/');
	return slash == std::string_view::npos ? 0 : slash + 1;
}

namespace {

// ---------------------------------------------------------------------------
// The seam's real calls

std::int64_t readAt(int descriptor, void* into, std::size_t size, std::uint64_t offset)
{
	return ::pread(descriptor, into, size, static_cast<off_t>(offset));
}

// fsync(2) promises that the device has the bytes, not that they left the
// disk's own cache.  macOS keeps that promise only with F_FULLFSYNC, which
// some file systems refuse; fsync is the fallback there.
int syncFile(int descriptor)
{
#ifdef F_FULLFSYNC
	if (::fcntl(descriptor, F_FULLFSYNC) == 0)
		return 0;
#endif
	return ::fsync(descriptor);
}

// Both renames with a condition exist on Linux only (renameat2); elsewhere
// they report ENOSYS, and the callers take the portable way.
#if defined(VELOTAB_LINUX_CALLS) && defined(RENAME_EXCHANGE) && defined(RENAME_NOREPLACE)
int exchangeNames(const char* first, const char* second)
{
	return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
}

int renameNoReplace(const char* from, const char* to)
{
	return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
#else
int exchangeNames(const char*, const char*)
{
	errno = ENOSYS;
	return -1;
}

int renameNoReplace(const char*, const char*)
{
	errno = ENOSYS;
	return -1;
}
#endif

std::int64_t writeSome(int descriptor, const void* bytes, std::size_t size)
{
	return ::write(descriptor, bytes, size);
}

int closeStream(std::FILE* stream)
{
	return std::fclose(stream);
}

// linkat without AT_SYMLINK_FOLLOW never follows a symbolic link, where
// link() may, as the system pleases.
int linkName(const char* from, const char* to)
{
	return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int syncDirectory(const char* directory)
{
	const int descriptor = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (descriptor < 0)
		return -1;
	const int synced = ::fsync(descriptor);
	const int error = errno;
	::close(descriptor);
	errno = error;
	return synced;
}

#ifdef VELOTAB_LINUX_CALLS
int syncFileSystem(int descriptor)
{
	return ::syncfs(descriptor);
}

// Linux's sync waits until the writing is done (since 1.3.20).
int syncEverything()
{
	::sync();
	return 0;
}
#else
int syncFileSystem(int)
{
	errno = ENOSYS;
	return -1;
}

int syncEverything()
{
	errno = ENOSYS;
	return -1;
}
#endif

} // namespace

FileCalls realFileCalls()
{
	return {.pread = readAt,
	        .write = writeSome,
	        .fsync = syncFile,
	        .create = createExclusively,
	        .close = ::close,
	        .closeStream = closeStream,
	        .rename = std::rename,
	        .link = linkName,
	        .exchange = exchangeNames,
	        .renameNoReplace = renameNoReplace,
	        .unlink = ::unlink,
	        .syncDirectory = syncDirectory,
	        .syncFileSystem = syncFileSystem,
	        .syncEverything = syncEverything,
	        .replace = nullptr,
	        .lock = lockExclusively};
}

FileCalls fileCalls = realFileCalls();

// ---------------------------------------------------------------------------
// What the system tells of a file

namespace {

void fill(const struct stat& from, FileStatus& status)
{
	status.identity = {static_cast<std::uint64_t>(from.st_dev), static_cast<std::uint64_t>(from.st_ino)};
	status.kind = S_ISREG(from.st_mode)   ? FileKind::Regular
	              : S_ISDIR(from.st_mode) ? FileKind::Directory
	              : S_ISLNK(from.st_mode) ? FileKind::SymbolicLink
	                                      : FileKind::Other;
	status.links = static_cast<std::uint64_t>(from.st_nlink);
	status.size = from.st_size > 0 ? static_cast<std::uint64_t>(from.st_size) : 0;
#ifdef __APPLE__
	status.modifiedSeconds = from.st_mtimespec.tv_sec;
	status.modifiedFraction = from.st_mtimespec.tv_nsec;
#else
	status.modifiedSeconds = from.st_mtim.tv_sec;
	status.modifiedFraction = from.st_mtim.tv_nsec;
#endif
}

} // namespace

bool statusOf(int descriptor, FileStatus& status)
{
	struct stat from;
	if (::fstat(descriptor, &from) != 0)
		return false;
	fill(from, status);
	return true;
}

bool statusOfName(const char* path, FileStatus& status)
{
	struct stat from;
	if (::stat(path, &from) != 0)
		return false;
	fill(from, status);
	return true;
}

bool statusOfLink(const char* path, FileStatus& status)
{
	struct stat from;
	if (::lstat(path, &from) != 0)
		return false;
	fill(from, status);
	return true;
}

bool heldOpen(const char*)
{
	return false;
}

// ---------------------------------------------------------------------------
// Opening and closing

std::FILE* openStreamForReading(const char* path)
{
	const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (descriptor < 0)
		return nullptr;
	struct stat status;
	int error = EISDIR;
	std::FILE* file = nullptr;
	if (::fstat(descriptor, &status) != 0) {
		error = errno;
	} else if (!S_ISDIR(status.st_mode)) {
		// Reads of a FIFO that waits for its writer block again, as usual.
		::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
		file = ::fdopen(descriptor, "rb");
		error = errno;
	}
	if (file == nullptr) {
		::close(descriptor);
		errno = error;
	}
	return file;
}

std::FILE* createStreamForWriting(const char* path)
{
	return std::fopen(path, "wb");
}

int openToInspect(const char* path)
{
	return ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int openToSync(const char* path)
{
	return openToInspect(path);
}

namespace {

bool regularStatus(int descriptor, struct stat& status)
{
	return descriptor >= 0 && ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

int createExclusively(const char* path, int like)
{
	struct stat old;
	const mode_t mode = regularStatus(like, old) ? (old.st_mode & 0777) : 0666;
	return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The owner goes first, as changing it may clear permission bits.
void takeOwnership(int descriptor, int like)
{
	struct stat old;
	if (!regularStatus(like, old))
		return;
	if (::fchown(descriptor, old.st_uid, old.st_gid) != 0) {
		// Not ours to give: the importing user keeps the file.
	}
	if (::fchmod(descriptor, old.st_mode & 0777) != 0) {
		// Left as created, which is no more than the old permissions.
	}
}

std::FILE* streamOn(int descriptor, const char* mode)
{
	return ::fdopen(descriptor, mode);
}

int descriptorOf(std::FILE* stream)
{
	return ::fileno(stream);
}

int duplicateDescriptor(int descriptor)
{
	return ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

int closeDescriptor(int descriptor)
{
	return ::close(descriptor);
}

// ---------------------------------------------------------------------------
// Locks and writing

bool lockExclusively(int descriptor)
{
	return ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
}

namespace {

struct sigaction previousFileSizeAction;

} // namespace

void ignoreFileSizeSignal()
{
	struct sigaction ignore {};
	ignore.sa_handler = SIG_IGN;
	sigemptyset(&ignore.sa_mask);
	::sigaction(SIGXFSZ, &ignore, &previousFileSizeAction);
}

void restoreFileSizeSignal()
{
	::sigaction(SIGXFSZ, &previousFileSizeAction, nullptr);
}

void startWriteback(int descriptor, std::uint64_t offset, std::uint64_t length)
{
#ifdef VELOTAB_LINUX_CALLS
	::sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(length),
	                  SYNC_FILE_RANGE_WRITE);
#else
	(void)descriptor;
	(void)offset;
	(void)length;
#endif
}

// ---------------------------------------------------------------------------
// Cleaning up after an interruption
//
// The handler does only what is safe in a handler: unlink() of a name
// copied beforehand, then the default action back and the signal raised
// again, so that the process still ends by that signal and whoever started
// it sees so.  Holding back is blocking the four signals.

namespace {

constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t CleanupSignalCount = std::size(CleanupSignals);

// The name the handler removes: a copy of our own (`registeredCopy`),
// published in a lock-free atomic, which is what a handler may read.
std::atomic<const char*> publishedName{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);
char* registeredCopy = nullptr;

// The actions in force before the name was registered.
struct sigaction previousActions[CleanupSignalCount];

// The mask before the outermost hold, and the depth of holds.
sigset_t maskBeforeHold;
int holds = 0;

void removeNameAndEnd(int signalNumber)
{
	if (const char* name = publishedName.load())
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

} // namespace

bool registerCleanupName(const char* name)
{
	const std::size_t size = std::strlen(name) + 1;
	registeredCopy = new (std::nothrow) char[size];
	if (registeredCopy == nullptr)
		return false;
	std::memcpy(registeredCopy, name, size);

	struct sigaction cleanup {};
	cleanup.sa_handler = removeNameAndEnd;
	cleanup.sa_mask = cleanupSignalSet();
	for (std::size_t i = 0; i < CleanupSignalCount; i++) {
		::sigaction(CleanupSignals[i], nullptr, &previousActions[i]);
		if (previousActions[i].sa_handler != SIG_IGN)
			::sigaction(CleanupSignals[i], &cleanup, nullptr);
	}
	ignoreFileSizeSignal();
	return true;
}

void publishCleanupName()
{
	publishedName.store(registeredCopy);
}

void withdrawCleanupName()
{
	publishedName.store(nullptr);
}

void deregisterCleanupName()
{
	withdrawCleanupName();
	for (std::size_t i = 0; i < CleanupSignalCount; i++)
		::sigaction(CleanupSignals[i], &previousActions[i], nullptr);
	restoreFileSizeSignal();
	delete[] registeredCopy;
	registeredCopy = nullptr;
}

void holdBackInterruptions()
{
	if (holds++ > 0)
		return;
	const sigset_t set = cleanupSignalSet();
	::sigprocmask(SIG_BLOCK, &set, &maskBeforeHold);
}

void releaseInterruptions()
{
	if (--holds > 0)
		return;
	::sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}

// ---------------------------------------------------------------------------
// The program's start

void prepareStandardOutput()
{
}

int printOutput(const char* format, ...)
{
	std::va_list arguments;
	va_start(arguments, format);
	const int written = std::vprintf(format, arguments);
	va_end(arguments);
	return written;
}

int putOutput(const char* text)
{
	return std::fputs(text, stdout) < 0 ? -1 : static_cast<int>(std::strlen(text));
}

bool programArguments(int&, char**&)
{
	return true;
}
