#include "import/replacement.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// The new database gets the old one's permissions, a new one the usual.
mode_t temporaryFileMode(int databaseDescriptor)
{
	struct stat status;
	if (databaseDescriptor >= 0 && ::fstat(databaseDescriptor, &status) == 0 &&
	    S_ISREG(status.st_mode))
		return status.st_mode & 0777;
	return 0666;
}

} // namespace

bool lockDatabase(int databaseDescriptor, const char* databasePath)
{
	if (::flock(databaseDescriptor, LOCK_EX | LOCK_NB) == 0)
		return true;
	std::printf("Error: %s is in use by another import\n", databasePath);
	return false;
}

// The temporary file is always a new file of our own: whatever has its name
// is removed first, and O_EXCL with O_NOFOLLOW makes sure that nothing else
// (a file put there meanwhile, a symbolic link) is written through.  What
// cannot be removed (a directory) makes the creation fail.
bool createTemporaryFile(const SideNames& names, int databaseDescriptor, TemporaryFile& temporary)
{
	temporary.name = names.temporary;
	const char* name = temporary.name.c_str();
	::unlink(name);
	const int descriptor = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
	                              temporaryFileMode(databaseDescriptor));
	std::FILE* file = descriptor >= 0 ? ::fdopen(descriptor, "wb") : nullptr;
	struct stat status;
	if (file == nullptr || ::fstat(descriptor, &status) != 0) {
		if (file != nullptr)
			std::fclose(file);
		else if (descriptor >= 0)
			::close(descriptor);
		if (descriptor >= 0)
			::unlink(name);
		std::printf("Error: Unable to open temp file %s\n", name);
		return false;
	}
	temporary.file.reset(file);
	temporary.device = status.st_dev;
	temporary.inode = status.st_ino;
	return true;
}

void discardTemporaryFile(TemporaryFile& temporary)
{
	temporary.file.reset();
	::unlink(temporary.name.c_str());
}

namespace {

// ---------------------------------------------------------------------------
// Replacing the database

// Whether a failed link() means that the file system has no hard links, so
// that the backup has to be made by renaming.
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

// Swaps two names in one step, where the system can: afterwards each names
// the file the other named.  False, with errno set, where it cannot.
bool exchangeNames(const char* first, const char* second)
{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
	return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) == 0;
#else
	(void)first;
	(void)second;
	errno = ENOSYS;
	return false;
#endif
}

} // namespace

// The old database becomes the backup and the new one takes its name, so
// that the database path names a complete database at every moment.
//
// Best is a swap of the temporary name and the database path: the new file
// takes the database path and the old one the temporary name in one step,
// and is then renamed to the backup name.  At no moment is the backup name a
// second name of the database, which a later import would refuse as "the
// same file"; an import cut off anywhere leaves the old or the new database
// and side files that the next import removes.
//
// Without the swap the backup is made a second name of the old file (a hard
// link), then the new file is renamed over the database path.  Without hard
// links either, the old file is renamed aside and put back if the new one
// cannot take its place.
bool replaceExistingDatabase(const char* databasePath, const char* temporaryName,
                             const char* backupName, ReplacementMethod first)
{
	if (::unlink(backupName) != 0 && errno != ENOENT)
		return false;
	if (first == ReplacementMethod::Exchange && exchangeNames(temporaryName, databasePath)) {
		if (::rename(temporaryName, backupName) == 0)
			return true;
		// The old database goes back to its name; the caller removes the
		// new one with the temporary name.
		exchangeNames(temporaryName, databasePath);
		return false;
	}
	if (first != ReplacementMethod::Rename) {
		if (::link(databasePath, backupName) == 0) {
			if (::rename(temporaryName, databasePath) == 0)
				return true;
			// The backup is only a second name of the database, which a
			// later import would refuse as the same file: take it away.
			::unlink(backupName);
			return false;
		}
		if (!hardLinksUnsupported(errno))
			return false;
	}
	if (::rename(databasePath, backupName) != 0)
		return false;
	if (::rename(temporaryName, databasePath) == 0)
		return true;
	::rename(backupName, databasePath);
	return false;
}

namespace {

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
			::fsync(descriptor);
			::close(descriptor);
		}
	}
}

} // namespace

// A new database just takes its name; the backup name is not touched, as a
// file of that name may be the user's only copy of something.
bool replaceDatabase(const char* databasePath, const SideNames& names, TemporaryFile& temporary,
                     int databaseDescriptor)
{
	const bool existing = databaseDescriptor >= 0;
	const bool replaced = existing ? replaceExistingDatabase(databasePath, temporary.name.c_str(),
	                                                         names.backup.c_str(),
	                                                         ReplacementMethod::Exchange)
	                               : ::rename(temporary.name.c_str(), databasePath) == 0;
	if (!replaced) {
		::unlink(temporary.name.c_str());
		std::printf("Error: Unable to replace %s\n", databasePath);
		return false;
	}
	syncDirectories(databasePath, names);
	return true;
}
