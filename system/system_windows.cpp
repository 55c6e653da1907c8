// The room of the operating system on Windows (see system/system.h).  Paths
// arrive as UTF-8 and go to the system as UTF-16; every file is opened with
// CreateFileW, shared for reading, writing and deleting, so that a file the
// tool holds open can still be renamed over and removed (as on POSIX), and
// is then handed to the C runtime as a descriptor and a stream.  Windows'
// error codes become the errno values that the callers know from POSIX.
#include "system/system.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

const std::string_view PathSeparators = "/\\";
const std::string_view MovedAsideSuffix = ".deleted";

// A ':' elsewhere (TripsDB.pdb:extra, a stream of the file) is part of the
// name.
std::size_t fileNameOffset(std::string_view path)
{
	std::size_t start = 0;
	for (std::size_t i = 0; i < path.size(); i++) {
		const char c = path[i];
		const bool driveLetter = i + 1 < path.size() && path[i + 1] == ':' &&
		                         ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
		                         (i == 0 || PathSeparators.find(path[i - 1]) != std::string_view::npos);
		if (driveLetter)
			start = ++i + 1;
		else if (PathSeparators.find(c) != std::string_view::npos)
			start = i + 1;
	}
	return start;
}

namespace {

// ---------------------------------------------------------------------------
// Errors, paths and handles

int errnoFor(DWORD error)
{
	switch (error) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_NAME:
	case ERROR_INVALID_DRIVE:
	case ERROR_BAD_NETPATH:
	case ERROR_BAD_PATHNAME:
		return ENOENT;
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	case ERROR_ACCESS_DENIED:
	case ERROR_SHARING_VIOLATION:
	case ERROR_WRITE_PROTECT:
	case ERROR_PRIVILEGE_NOT_HELD:
		return EACCES;
	case ERROR_LOCK_VIOLATION:
		return EWOULDBLOCK;
	case ERROR_NOT_SAME_DEVICE:
		return EXDEV;
	case ERROR_INVALID_FUNCTION:
	case ERROR_NOT_SUPPORTED:
		return ENOTSUP;
	case ERROR_TOO_MANY_LINKS:
		return EMLINK;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return ENOSPC;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		return ENOMEM;
	case ERROR_DIRECTORY:
		return ENOTDIR;
	case ERROR_INVALID_HANDLE:
		return EBADF;
	default:
		return EIO;
	}
}

// -1 with errno for the thread's last error.
int failed()
{
	errno = errnoFor(GetLastError());
	return -1;
}

// Windows takes a path of MAX_PATH (260) characters or more, and a
// directory's of MAX_PATH - 12 (room for a short name inside it), only
// with the prefix \\?\ before its full form, unless the system lifts the
// limit for programs that declare long paths in their manifest (Windows 10
// and later, with LongPathsEnabled set; see packaging/windows).  The limit
// counts the full path, the current directory included, so a relative
// path is made full to be measured.  The prefixed form goes to the system
// as it stands, no '/' made '\' and no "." or ".." taken out, so it is the
// full form (GetFullPathNameW, which does all that) that follows the
// prefix; a network path \\server\share\... becomes \\?\UNC\server\share\....
// Shorter paths, and those that name the system's namespaces already
// (\\?\..., \\.\...), go as they were given.
constexpr DWORD LongPath = MAX_PATH - 12;

bool isSeparator(wchar_t c)
{
	return c == L'\\' || c == L'/';
}

bool namesNamespace(const wchar_t* path)
{
	return isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
	       isSeparator(path[3]);
}

// The prefixed full form of a long path into `wide`; false with errno
// ENOMEM when there is no memory for it.
bool makeLongForm(std::unique_ptr<wchar_t[]>& wide)
{
	if (namesNamespace(wide.get()))
		return true;
	const DWORD needed = GetFullPathNameW(wide.get(), 0, nullptr, nullptr);
	if (needed == 0 || needed - 1 < LongPath)
		return true;
	std::unique_ptr<wchar_t[]> full(new (std::nothrow) wchar_t[needed]);
	if (!full) {
		errno = ENOMEM;
		return false;
	}
	const DWORD got = GetFullPathNameW(wide.get(), needed, full.get(), nullptr);
	if (got == 0 || got >= needed)
		return true;
	const bool network = full[0] == L'\\' && full[1] == L'\\';
	const std::wstring_view prefix = network ? L"\\\\?\\UNC" : L"\\\\?\\";
	const wchar_t* const rest = full.get() + (network ? 1 : 0);
	const std::size_t restLength = got - (network ? 1 : 0);
	std::unique_ptr<wchar_t[]> prefixed(new (std::nothrow) wchar_t[prefix.size() + restLength + 1]);
	if (!prefixed) {
		errno = ENOMEM;
		return false;
	}
	std::wmemcpy(prefixed.get(), prefix.data(), prefix.size());
	std::wmemcpy(prefixed.get() + prefix.size(), rest, restLength + 1);
	wide = std::move(prefixed);
	return true;
}

// A path in UTF-16, as the system takes it (a long one prefixed, see
// above); null with errno (EINVAL for bytes that are not UTF-8, ENOMEM)
// after a failure.
std::unique_ptr<wchar_t[]> widened(const char* path)
{
	const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
	if (length <= 0) {
		errno = EINVAL;
		return nullptr;
	}
	std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[static_cast<std::size_t>(length)]);
	if (!wide) {
		errno = ENOMEM;
		return nullptr;
	}
	MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.get(), length);
	if (!makeLongForm(wide))
		return nullptr;
	return wide;
}

HANDLE handleOf(int descriptor)
{
	return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows reports a path under a file as it reports one under a missing
// directory (ERROR_PATH_NOT_FOUND); POSIX tells them apart, ENOTDIR from
// ENOENT, and so the callers do: a database under a file is no new one.
// Each directory part of the path is looked at in place, cut off for a
// moment at its separator.
void setPathErrno(wchar_t* path)
{
	const DWORD error = GetLastError();
	errno = errnoFor(error);
	if (error != ERROR_PATH_NOT_FOUND || path[0] == L'\0')
		return;
	for (wchar_t* c = path + 1; *c != L'\0'; c++) {
		if (*c != L'/' && *c != L'\\')
			continue;
		const wchar_t separator = *c;
		*c = L'\0';
		const DWORD attributes = GetFileAttributesW(path);
		*c = separator;
		if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
			errno = ENOTDIR;
			return;
		}
	}
}

// Opens a path with CreateFileW, shared for everything.
HANDLE openHandle(const char* path, DWORD access, DWORD disposition, DWORD flags)
{
	const auto wide = widened(path);
	if (!wide)
		return INVALID_HANDLE_VALUE;
	const HANDLE handle = CreateFileW(wide.get(), access, ShareAll, nullptr, disposition, flags, nullptr);
	if (handle == INVALID_HANDLE_VALUE)
		setPathErrno(wide.get());
	return handle;
}

// A descriptor that owns the handle, or -1 with the handle closed.
int descriptorFor(HANDLE handle, int flags)
{
	if (handle == INVALID_HANDLE_VALUE)
		return -1;
	const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
	if (descriptor < 0) {
		CloseHandle(handle);
		errno = EMFILE;
	}
	return descriptor;
}

// A stream that owns the handle, or null with the handle closed.
std::FILE* streamFor(HANDLE handle, int flags, const char* mode)
{
	const int descriptor = descriptorFor(handle, flags);
	if (descriptor < 0)
		return nullptr;
	std::FILE* file = _fdopen(descriptor, mode);
	if (file == nullptr) {
		const int error = errno;
		_close(descriptor);
		errno = error;
	}
	return file;
}

bool informationOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information)
{
	if (GetFileInformationByHandle(handle, &information))
		return true;
	failed();
	return false;
}

// 2^62: far beyond the end of any file, where the lock's one byte lies.
constexpr DWORD LockOffsetHigh = DWORD{1} << 30;

// ---------------------------------------------------------------------------
// The seam's real calls

// ReadFile at an offset moves the file pointer of a synchronous handle; it
// is put back, so that a stream on the descriptor reads on where it was.
std::int64_t readAt(int descriptor, void* into, std::size_t size, std::uint64_t offset)
{
	const HANDLE handle = handleOf(descriptor);
	LARGE_INTEGER here{};
	if (handle == INVALID_HANDLE_VALUE || !SetFilePointerEx(handle, LARGE_INTEGER{}, &here, FILE_CURRENT))
		return failed();
	OVERLAPPED at{};
	at.Offset = static_cast<DWORD>(offset);
	at.OffsetHigh = static_cast<DWORD>(offset >> 32);
	const DWORD wanted = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
	DWORD got = 0;
	const BOOL read = ReadFile(handle, into, wanted, &got, &at);
	const DWORD error = GetLastError();
	SetFilePointerEx(handle, here, nullptr, FILE_BEGIN);
	if (read)
		return got;
	if (error == ERROR_HANDLE_EOF)
		return 0;
	errno = errnoFor(error);
	return -1;
}

// FlushFileBuffers writes the file's data and its metadata and asks the
// disk to empty its own cache, a stronger promise than POSIX's fsync.
int syncFile(int descriptor)
{
	const HANDLE handle = handleOf(descriptor);
	if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle))
		return failed();
	return 0;
}

// Windows refuses to move onto a file that any process holds open, be it
// only for a moment (another program looking at it, a virus scanner, an
// indexer); such a refusal is tried again a few times, for half a second
// in all, before it counts.
int moveFile(const char* from, const char* to, DWORD flags)
{
	const auto wideFrom = widened(from);
	const auto wideTo = widened(to);
	if (!wideFrom || !wideTo)
		return -1;
	for (DWORD wait = 1;; wait *= 2) {
		if (MoveFileExW(wideFrom.get(), wideTo.get(), flags))
			return 0;
		const DWORD error = GetLastError();
		if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || wait > 256)
			break;
		Sleep(wait);
	}
	return failed();
}

int renameReplacing(const char* from, const char* to)
{
	return moveFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

int renameNoReplace(const char* from, const char* to)
{
	return moveFile(from, to, MOVEFILE_WRITE_THROUGH);
}

// Only a refusal that is about the names themselves (one exists already,
// a directory is missing, no memory or no room on the volume) is told as
// itself.  Every other refusal of CreateHardLinkW (no links on FAT and
// exFAT, a user who may not make one, a cloud filter or a network
// redirector with errors of its own) means that no link is to be had here:
// ENOTSUP, and the caller copies instead.
int linkFile(const char* from, const char* to)
{
	const auto wideFrom = widened(from);
	const auto wideTo = widened(to);
	if (!wideFrom || !wideTo)
		return -1;
	if (CreateHardLinkW(wideTo.get(), wideFrom.get(), nullptr))
		return 0;
	switch (const DWORD error = GetLastError()) {
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
	case ERROR_TOO_MANY_LINKS:
	case ERROR_NOT_SAME_DEVICE:
		errno = errnoFor(error);
		break;
	default:
		errno = ENOTSUP;
	}
	return -1;
}

// Windows has no swap of two names in one step.
int exchangeNames(const char*, const char*)
{
	errno = ENOSYS;
	return -1;
}

// Windows 10's own names (FileDispositionInfoEx and its flags), which the
// headers declare only for a build that runs on nothing older: older
// systems refuse the request, and the other way is taken.
constexpr auto DispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD DispositionDelete = 0x1;
constexpr DWORD DispositionPosixSemantics = 0x2;

// The NT form of a path (\\??\C:\..., \\??\UNC\server\share\...), which a
// rename by handle takes; null when there is no memory for it.
std::unique_ptr<wchar_t[]> ntPathOf(const wchar_t* path)
{
	const DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
	std::unique_ptr<wchar_t[]> full(needed > 0 ? new (std::nothrow) wchar_t[needed] : nullptr);
	if (!full)
		return nullptr;
	DWORD length = GetFullPathNameW(path, needed, full.get(), nullptr);
	if (length == 0 || length >= needed)
		return nullptr;
	const wchar_t* rest = full.get();
	std::wstring_view prefix = L"\\??\\";
	if (namesNamespace(rest)) {
		rest += 4;
	} else if (rest[0] == L'\\' && rest[1] == L'\\') {
		prefix = L"\\??\\UNC";
		rest += 1;
	}
	const std::size_t restLength = std::wcslen(rest);
	std::unique_ptr<wchar_t[]> nt(new (std::nothrow) wchar_t[prefix.size() + restLength + 1]);
	if (!nt)
		return nullptr;
	std::wmemcpy(nt.get(), prefix.data(), prefix.size());
	std::wmemcpy(nt.get() + prefix.size(), rest, restLength + 1);
	return nt;
}

// Moves the file open as `handle` (with DELETE access) to the name `path`
// with ".deleted" added, in the same directory, only if nothing has that
// name: no file is ever replaced by it.
bool moveAside(HANDLE handle, const wchar_t* path)
{
	const std::unique_ptr<wchar_t[]> nt = ntPathOf(path);
	if (!nt)
		return false;
	constexpr std::wstring_view Aside = L".deleted";  // MovedAsideSuffix
	const std::size_t length = std::wcslen(nt.get()) + Aside.size();
	const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + (length + 1) * sizeof(wchar_t);
	const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]());
	if (!buffer)
		return false;
	FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
	rename->ReplaceIfExists = FALSE;
	rename->RootDirectory = nullptr;
	rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
	std::wmemcpy(rename->FileName, nt.get(), length - Aside.size());
	std::wmemcpy(rename->FileName + length - Aside.size(), Aside.data(), Aside.size() + 1);
	return SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(size)) != 0;
}

// A deletion takes a name away only once the last handle of its file is
// closed: until then the file is "delete pending", and its name can be
// neither used again nor linked to.  A second name of a file that the tool
// holds open (a leftover backup name of the database) would stay.  Windows
// 10 takes the name away at once when asked for POSIX's semantics.  Where
// that is refused (older Windows, Wine), the file is moved aside on its own
// handle, to the same name with ".deleted" added where nothing has that
// name (see moveAside), and deleted there; the name is then gone, and that
// is the result, whatever becomes of the file.  Should the process be
// ended between the two, NAME.deleted stays, a file of no use, which the
// next import of the database removes.  Where even that name is taken, the
// file is deleted under its own name, which goes with its last handle.  A
// directory is refused, as POSIX's unlink refuses it, and so is a read-only
// file, which Windows does not delete.
int removeName(const char* path)
{
	const auto wide = widened(path);
	if (!wide)
		return -1;
	const HANDLE handle = CreateFileW(wide.get(), DELETE | FILE_READ_ATTRIBUTES, ShareAll, nullptr,
	                                  OPEN_EXISTING,
	                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (handle == INVALID_HANDLE_VALUE)
		return failed();
	BY_HANDLE_FILE_INFORMATION information;
	if (!informationOf(handle, information)) {
		CloseHandle(handle);
		return -1;
	}
	if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
		CloseHandle(handle);
		errno = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR : EACCES;
		return -1;
	}
	FILE_DISPOSITION_INFO_EX posix{};
	posix.Flags = DispositionDelete | DispositionPosixSemantics;
	if (SetFileInformationByHandle(handle, DispositionInfoEx, &posix, sizeof posix)) {
		CloseHandle(handle);
		return 0;
	}
	const bool aside = moveAside(handle, wide.get());
	FILE_DISPOSITION_INFO disposition{};
	disposition.DeleteFile = TRUE;
	const bool deleted = SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
	const int error = deleted ? 0 : errnoFor(GetLastError());
	CloseHandle(handle);
	if (aside || deleted)
		return 0;
	errno = error;
	return -1;
}

// WriteFile on the handle, as the C runtime's own _write would do it but
// without its translation of text; at most 2^30 bytes at a time.
std::int64_t writeSome(int descriptor, const void* bytes, std::size_t size)
{
	const HANDLE handle = handleOf(descriptor);
	const DWORD wanted = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
	DWORD written = 0;
	if (handle == INVALID_HANDLE_VALUE || !WriteFile(handle, bytes, wanted, &written, nullptr))
		return failed();
	return written;
}

int closeStream(std::FILE* stream)
{
	return std::fclose(stream);
}

// The names of a directory onto the disk: FlushFileBuffers on the
// directory itself, opened with backup semantics (the one way to open a
// directory) and for writing (which the flush needs), as NTFS documents
// it: the directory's entries and the log of the volume's metadata reach
// the disk.  A volume that cannot (FAT and exFAT refuse to flush a
// directory, as do some network volumes) fails it, with errno.
int syncDirectory(const char* directory)
{
	const HANDLE handle =
		openHandle(directory, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
	if (handle == INVALID_HANDLE_VALUE)
		return -1;
	const bool flushed = FlushFileBuffers(handle) != 0;
	const int error = flushed ? 0 : errnoFor(GetLastError());
	CloseHandle(handle);
	if (flushed)
		return 0;
	errno = error;
	return -1;
}

// ReplaceFileW refuses while another program holds the database without
// sharing its deletion, or holds the backup open at all (ERROR_SHARING_
// VIOLATION, ERROR_ACCESS_DENIED, ERROR_UNABLE_TO_REMOVE_REPLACED), having
// changed nothing.  Such a program is most often one that looks at the
// file for a moment (a virus scanner, an indexer, a sync client, a
// preview), so the call is tried again, waiting longer each time, for
// some five seconds in all; then it fails with EBUSY.
constexpr DWORD ReplaceRetryMilliseconds = 5000;

bool heldByAnother(DWORD error)
{
	return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
	       error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_LOCK_VIOLATION;
}

// Whether `path` itself still names `file`, where the volume gives
// identities (else nothing can be told, and it counts as still there): its
// identity, size and last modification, as an identity alone may have
// passed to a file made since (see system.h).
bool stillNames(const char* path, const FileStatus& file)
{
	FileStatus status;
	return !file.identity.known() ||
	       (statusOfLink(path, status) && status.identity == file.identity && status.size == file.size &&
	        status.modifiedSeconds == file.modifiedSeconds && status.modifiedFraction == file.modifiedFraction);
}

// Each try only while the replacement is still the caller's file: once the
// caller let go of it, another program may remove it and make a file of
// its own under that name, which no try may put in the replaced file's
// place.
int replaceFile(const char* replaced, const char* replacement, const char* backup, const FileStatus& replacementIs)
{
	const auto wideReplaced = widened(replaced);
	const auto wideReplacement = widened(replacement);
	const auto wideBackup = widened(backup);
	if (!wideReplaced || !wideReplacement || !wideBackup)
		return -1;
	const ULONGLONG start = GetTickCount64();
	for (DWORD wait = 10;; wait = std::min<DWORD>(2 * wait, 500)) {
		if (!stillNames(replacement, replacementIs)) {
			errno = ENOENT;
			return -1;
		}
		if (ReplaceFileW(wideReplaced.get(), wideReplacement.get(), wideBackup.get(),
		                 REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr))
			return 0;
		const DWORD error = GetLastError();
		if (!heldByAnother(error)) {
			errno = errnoFor(error);
			return -1;
		}
		if (GetTickCount64() - start >= ReplaceRetryMilliseconds) {
			errno = EBUSY;
			return -1;
		}
		Sleep(wait);
	}
}

// Where a directory cannot be flushed (FAT and exFAT refuse it), the flush
// of the new database itself, which those volumes' driver makes write the
// file's directory entry too.
int syncFileSystem(int descriptor)
{
	const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
	if (handle == INVALID_HANDLE_VALUE)
		return -1;
	if (FlushFileBuffers(handle))
		return 0;
	errno = errnoFor(GetLastError());
	return -1;
}

int syncEverything()
{
	errno = ENOSYS;
	return -1;
}

} // namespace

FileCalls realFileCalls()
{
	return {.pread = readAt,
	        .write = writeSome,
	        .fsync = syncFile,
	        .create = createExclusively,
	        .close = _close,
	        .closeStream = closeStream,
	        .rename = renameReplacing,
	        .link = linkFile,
	        .exchange = exchangeNames,
	        .renameNoReplace = renameNoReplace,
	        .unlink = removeName,
	        .syncDirectory = syncDirectory,
	        .syncFileSystem = syncFileSystem,
	        .syncEverything = syncEverything,
	        .replace = replaceFile,
	        .lock = lockExclusively};
}

FileCalls fileCalls = realFileCalls();

// ---------------------------------------------------------------------------
// What the system tells of a file

namespace {

// The 128-bit file ID (FileIdInfo, Windows 8 and later), where the volume
// gives one; the 64-bit file index of `from` otherwise.
FileIdentity identityOf(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& from)
{
	FILE_ID_INFO id{};
	if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
		std::uint64_t halves[2] = {0, 0};
		static_assert(sizeof halves == sizeof id.FileId.Identifier);
		std::memcpy(halves, id.FileId.Identifier, sizeof halves);
		if (halves[0] != 0 || halves[1] != 0)
			return {id.VolumeSerialNumber, halves[0], halves[1]};
	}
	return {from.dwVolumeSerialNumber, (std::uint64_t{from.nFileIndexHigh} << 32) | from.nFileIndexLow, 0};
}

void fill(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& from, FileStatus& status)
{
	status.identity = identityOf(handle, from);
	status.kind = (from.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0       ? FileKind::Directory
	              : (from.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::SymbolicLink
	                                                                            : FileKind::Regular;
	status.links = from.nNumberOfLinks;
	status.size = (std::uint64_t{from.nFileSizeHigh} << 32) | from.nFileSizeLow;
	status.modifiedSeconds = static_cast<std::int64_t>(
		(std::uint64_t{from.ftLastWriteTime.dwHighDateTime} << 32) | from.ftLastWriteTime.dwLowDateTime);
	status.modifiedFraction = 0;
}

bool statusOfPath(const char* path, DWORD flags, FileStatus& status)
{
	const HANDLE handle = openHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
	                                 FILE_FLAG_BACKUP_SEMANTICS | flags);
	if (handle == INVALID_HANDLE_VALUE)
		return false;
	BY_HANDLE_FILE_INFORMATION information;
	const bool known = informationOf(handle, information);
	CloseHandle(handle);
	if (known)
		fill(handle, information, status);
	return known;
}

} // namespace

// A pipe or a console has no file information: it is no regular file.
bool statusOf(int descriptor, FileStatus& status)
{
	const HANDLE handle = handleOf(descriptor);
	if (handle == INVALID_HANDLE_VALUE) {
		errno = EBADF;
		return false;
	}
	if (GetFileType(handle) != FILE_TYPE_DISK) {
		status = FileStatus{};
		return true;
	}
	BY_HANDLE_FILE_INFORMATION information;
	if (!informationOf(handle, information))
		return false;
	fill(handle, information, status);
	return true;
}

bool statusOfName(const char* path, FileStatus& status)
{
	return statusOfPath(path, 0, status);
}

bool statusOfLink(const char* path, FileStatus& status)
{
	return statusOfPath(path, FILE_FLAG_OPEN_REPARSE_POINT, status);
}

bool heldOpen(const char* path)
{
	const auto wide = widened(path);
	if (!wide)
		return false;
	const HANDLE handle = CreateFileW(wide.get(), DELETE, 0, nullptr, OPEN_EXISTING,
	                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (handle != INVALID_HANDLE_VALUE) {
		CloseHandle(handle);
		return false;
	}
	return GetLastError() == ERROR_SHARING_VIOLATION;
}

// ---------------------------------------------------------------------------
// Opening and closing

// A directory opens only with FILE_FLAG_BACKUP_SEMANTICS, which lets it be
// told apart and refused as on POSIX.
std::FILE* openStreamForReading(const char* path)
{
	const HANDLE handle = openHandle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
	if (handle == INVALID_HANDLE_VALUE)
		return nullptr;
	BY_HANDLE_FILE_INFORMATION information;
	if (GetFileType(handle) == FILE_TYPE_DISK && informationOf(handle, information) &&
	    (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
		CloseHandle(handle);
		errno = EISDIR;
		return nullptr;
	}
	return streamFor(handle, _O_RDONLY, "rb");
}

// Opened as it is and emptied, rather than created anew (CREATE_ALWAYS),
// which Windows refuses for a hidden file.
std::FILE* createStreamForWriting(const char* path)
{
	const HANDLE handle = openHandle(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
	if (handle == INVALID_HANDLE_VALUE)
		return nullptr;
	if (!SetEndOfFile(handle)) {
		failed();
		const int error = errno;
		CloseHandle(handle);
		errno = error;
		return nullptr;
	}
	return streamFor(handle, _O_WRONLY, "wb");
}

// Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open (EACCES):
// it is no file of an import to look at.
int openToInspect(const char* path)
{
	return descriptorFor(openHandle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT),
	                     _O_RDONLY);
}

int openToSync(const char* path)
{
	return descriptorFor(openHandle(path, GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT), _O_WRONLY);
}

int createExclusively(const char* path, int like)
{
	DWORD attributes = FILE_ATTRIBUTE_NORMAL;
	BY_HANDLE_FILE_INFORMATION old;
	if (like >= 0 && GetFileInformationByHandle(handleOf(like), &old) &&
	    (old.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0)
		attributes = FILE_ATTRIBUTE_HIDDEN;
	return descriptorFor(openHandle(path, GENERIC_WRITE, CREATE_NEW, attributes), _O_WRONLY);
}

// Windows gives a new file the owner and the access rules of its folder.
void takeOwnership(int, int)
{
}

std::FILE* streamOn(int descriptor, const char* mode)
{
	return _fdopen(descriptor, mode);
}

int descriptorOf(std::FILE* stream)
{
	return _fileno(stream);
}

int duplicateDescriptor(int descriptor)
{
	return _dup(descriptor);
}

int closeDescriptor(int descriptor)
{
	return _close(descriptor);
}

// ---------------------------------------------------------------------------
// Locks and writing

bool lockExclusively(int descriptor)
{
	const HANDLE handle = handleOf(descriptor);
	OVERLAPPED at{};
	at.OffsetHigh = LockOffsetHigh;
	if (handle != INVALID_HANDLE_VALUE &&
	    LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
		return true;
	failed();
	return false;
}

void ignoreFileSizeSignal()
{
}

void restoreFileSizeSignal()
{
}

void startWriteback(int, std::uint64_t, std::uint64_t)
{
}

// ---------------------------------------------------------------------------
// Cleaning up after an interruption
//
// The console handler runs on a thread of its own that the system starts
// for each event.  One state, changed only by atomic exchanges, says what
// the main thread allows: Free (the handler removes the published name and
// ends the process), Held (names move: the handler leaves a note and waits,
// and the release ends the process on the main thread) or Ending (one of
// them is ending the process; the other waits for the end).  The handler is
// put in place at the first registration and stays: outside a registration
// it removes nothing and ends the process as Windows' own handler does.

namespace {

enum : int { Free, Held, Ending };
std::atomic<int> interruptState{Free};
std::atomic<bool> interruptPending{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
int holds = 0;

std::atomic<const wchar_t*> publishedName{nullptr};
static_assert(std::atomic<const wchar_t*>::is_always_lock_free);
std::unique_ptr<wchar_t[]> registeredCopy;
bool handlerInstalled = false;

// No exit handlers run, no streams are flushed: the main thread may be in
// the middle of a write, and the process ends as Ctrl-C ends it.
[[noreturn]] void removeNameAndEnd()
{
	if (const wchar_t* name = publishedName.load())
		DeleteFileW(name);
	TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
	for (;;)
		Sleep(INFINITE);
}

bool takeTheEnd()
{
	int expected = Free;
	return interruptState.compare_exchange_strong(expected, Ending);
}

BOOL WINAPI onConsoleEvent(DWORD)
{
	if (takeTheEnd())
		removeNameAndEnd();
	interruptPending.store(true);
	// The main thread may have let go between the two looks.
	if (takeTheEnd())
		removeNameAndEnd();
	for (;;)
		Sleep(INFINITE);
}

} // namespace

bool registerCleanupName(const char* name)
{
	registeredCopy = widened(name);
	if (!registeredCopy)
		return false;
	if (!handlerInstalled)
		handlerInstalled = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
	return true;
}

void publishCleanupName()
{
	publishedName.store(registeredCopy.get());
}

void withdrawCleanupName()
{
	publishedName.store(nullptr);
}

// Within a hold, so that a handler never reads the copy while it goes: one
// that has begun to end the process by then ends it first.
void deregisterCleanupName()
{
	holdBackInterruptions();
	withdrawCleanupName();
	registeredCopy.reset();
	releaseInterruptions();
}

// When the handler has begun to end the process, the main thread moves
// nothing more and waits for the end.
void holdBackInterruptions()
{
	if (holds++ > 0)
		return;
	int expected = Free;
	if (!interruptState.compare_exchange_strong(expected, Held))
		for (;;)
			Sleep(INFINITE);
}

void releaseInterruptions()
{
	if (--holds > 0)
		return;
	interruptState.store(Free);
	if (interruptPending.load()) {
		if (takeTheEnd())
			removeNameAndEnd();
		for (;;)
			Sleep(INFINITE);
	}
}

// ---------------------------------------------------------------------------
// The program's start

namespace {

// Standard output's console, or null where it is a file, a pipe or nothing.
HANDLE outputConsole = nullptr;

// The text in UTF-16 to the console, in pieces cut between characters and
// converted on the stack, so that even the message of a lack of memory
// gets through.
int writeToConsole(const char* text, std::size_t size)
{
	if (std::fflush(stdout) != 0)
		return -1;
	constexpr std::size_t Piece = 2048;
	wchar_t wide[Piece];
	for (std::size_t done = 0; done < size;) {
		std::size_t length = std::min(Piece, size - done);
		// Not inside a character: back to its first byte (a UTF-8
		// character has at most three bytes after its first).
		if (done + length < size)
			for (int back = 0; back < 3 && length > 1 &&
			                   (static_cast<unsigned char>(text[done + length]) & 0xC0) == 0x80;
			     back++)
				length--;
		const int units = MultiByteToWideChar(CP_UTF8, 0, text + done, static_cast<int>(length), wide,
		                                      static_cast<int>(Piece));
		for (int written = 0; written < units;) {
			DWORD now = 0;
			if (!WriteConsoleW(outputConsole, wide + written, static_cast<DWORD>(units - written), &now,
			                   nullptr) ||
			    now == 0)
				return -1;
			written += static_cast<int>(now);
		}
		done += length;
	}
	return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

} // namespace

void prepareStandardOutput()
{
	_setmode(_fileno(stdout), _O_BINARY);
	const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
	DWORD mode = 0;
	if (output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode))
		outputConsole = output;
}

// A message fits the buffer on the stack; a longer text (a usage text, a
// line quoted from a text) is formatted on the heap.
int printOutput(const char* format, ...)
{
	std::va_list arguments;
	va_start(arguments, format);
	int written = -1;
	if (outputConsole == nullptr) {
		written = std::vprintf(format, arguments);
	} else {
		std::va_list again;
		va_copy(again, arguments);
		char small[1024];
		const int size = std::vsnprintf(small, sizeof small, format, arguments);
		if (size >= 0 && static_cast<std::size_t>(size) < sizeof small) {
			written = writeToConsole(small, static_cast<std::size_t>(size));
		} else if (size >= 0) {
			const std::size_t room = static_cast<std::size_t>(size) + 1;
			const std::unique_ptr<char[]> text(new (std::nothrow) char[room]);
			if (text && std::vsnprintf(text.get(), room, format, again) == size)
				written = writeToConsole(text.get(), static_cast<std::size_t>(size));
		}
		va_end(again);
	}
	va_end(arguments);
	return written;
}

int putOutput(const char* text)
{
	if (outputConsole != nullptr)
		return writeToConsole(text, std::strlen(text));
	return std::fputs(text, stdout) < 0 ? -1 : static_cast<int>(std::strlen(text));
}

namespace {

// The arguments in UTF-8, kept for the life of the process.
std::unique_ptr<char*[]> argumentList;
std::unique_ptr<char[]> argumentBytes;

} // namespace

bool programArguments(int& argc, char**& argv)
{
	int count = 0;
	wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
	if (wide == nullptr)
		return false;
	std::size_t bytes = 0;
	for (int i = 0; i < count; i++) {
		// An argument that cannot be converted becomes an empty one.
		const int length = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
		bytes += length > 0 ? static_cast<std::size_t>(length) : 1;
	}
	argumentList.reset(new (std::nothrow) char*[static_cast<std::size_t>(count) + 1]);
	argumentBytes.reset(new (std::nothrow) char[bytes]);
	if (!argumentList || !argumentBytes) {
		LocalFree(wide);
		return false;
	}
	char* next = argumentBytes.get();
	for (int i = 0; i < count; i++) {
		const auto room = static_cast<int>(bytes - static_cast<std::size_t>(next - argumentBytes.get()));
		const int written = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, next, room, nullptr, nullptr);
		argumentList[static_cast<std::size_t>(i)] = next;
		if (written <= 0)
			*next = '\0';
		next += written > 0 ? written : 1;
	}
	argumentList[static_cast<std::size_t>(count)] = nullptr;
	LocalFree(wide);
	argc = count;
	argv = argumentList.get();
	return true;
}
