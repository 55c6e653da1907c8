#include "database/file_calls.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both renames with a condition exist on Linux only (renameat2); elsewhere
// they report ENOSYS, and the callers take the portable way.
#if defined(__linux__) && defined(RENAME_EXCHANGE) && defined(RENAME_NOREPLACE)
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

// Reads and writes in pieces of this size: a backup copy is the size of a
// database, at most some megabytes.
constexpr std::size_t CopyPiece = std::size_t{1} << 20;

bool writeAll(int descriptor, const char* bytes, std::size_t size)
{
	while (size > 0) {
		const ssize_t written = ::write(descriptor, bytes, size);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		bytes += written;
		size -= static_cast<std::size_t>(written);
	}
	return true;
}

bool copyContents(int from, int to)
{
	const std::unique_ptr<char[]> buffer(new (std::nothrow) char[CopyPiece]);
	if (!buffer) {
		errno = ENOMEM;
		return false;
	}
	for (off_t offset = 0;;) {
		const ssize_t got = ::pread(from, buffer.get(), CopyPiece, offset);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return false;
		if (got == 0)
			return true;
		if (!writeAll(to, buffer.get(), static_cast<std::size_t>(got)))
			return false;
		offset += got;
	}
}

int copyFile(int from, const char* to)
{
	struct stat status;
	if (::fstat(from, &status) != 0)
		return -1;
	const int descriptor =
	    ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, status.st_mode & 0777);
	if (descriptor < 0)
		return -1;
	// A backup as the old database's own: its owner and group where the
	// process may give them (as root), then its permission bits exactly,
	// not as the umask left them.  Neither is a failure when refused.
	if (::fchown(descriptor, status.st_uid, status.st_gid) != 0) {
		// The importing user keeps the copy.
	}
	if (::fchmod(descriptor, status.st_mode & 0777) != 0) {
		// Left as created, which is no more than the old permissions.
	}
	bool copied = copyContents(from, descriptor) && ::fsync(descriptor) == 0;
	int error = errno;
	if (::close(descriptor) != 0 && copied) {
		copied = false;
		error = errno;
	}
	if (copied)
		return 0;
	::unlink(to);
	errno = error;
	return -1;
}

} // namespace

FileCalls realFileCalls()
{
	return {::pread, ::fsync, std::rename, ::link, exchangeNames, renameNoReplace, ::unlink, copyFile};
}

FileCalls fileCalls = realFileCalls();
