#include "database/file_calls.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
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

} // namespace

FileCalls realFileCalls()
{
	return {::pread, ::fsync, std::rename, ::link, exchangeNames, renameNoReplace, ::unlink};
}

FileCalls fileCalls = realFileCalls();
