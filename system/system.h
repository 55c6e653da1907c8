// The room of the operating system: every call that the tool makes to the
// system is declared here and made in one file per system,
// system/system_posix.cpp (Linux, macOS, the BSDs) or
// system/system_windows.cpp; the build compiles one of them.  Nothing else
// in the tool includes a system header or asks which system it runs on.
//
// The room gives primitives, never policy: which call comes when, what is
// checked and what a failure means are the callers' business, the same on
// every system.  Where the systems promise different things (a sync that
// reaches the disk, a rename that replaces, a swap of two names that one of
// them lacks), the comment of the primitive says so.
//
// Open files are C runtime descriptors (int) and C streams; paths are
// UTF-8 bytes (Windows gets them as UTF-16 at this edge).  A failure returns
// -1 or false with errno set; Windows' own errors are translated into the
// errno values a POSIX system gives for the same case (ENOENT, EEXIST, EXDEV,
// EACCES, EWOULDBLOCK ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

struct FileIdentity;  // see "What the system tells of a file" below
struct FileStatus;

// ---------------------------------------------------------------------------
// The fault seam: the calls through which the tool reads its files at a
// position and makes, locks, writes, syncs and names the files of an import, one
// table of function pointers set to the real calls.  Code that reads or
// replaces files calls through the table, so that a test can swap an entry
// for one that fails a chosen call (the third rename, say, with EIO) and
// watch the failure path run for real instead of imagining it, or record
// every call that changes what a power cut would leave on the disk.  The
// entries are plain system calls, one each; what to call when is the
// callers' (import/replacement.cpp).  Nothing in the tool itself ever
// changes an entry.
struct FileCalls {
	// Up to `size` bytes at `offset`, without moving the file position
	// that a stream on the descriptor reads from: the count read, 0 at the
	// end of the file, -1 with errno (EINTR when a signal came first).
	std::int64_t (*pread)(int descriptor, void* into, std::size_t size, std::uint64_t offset);
	// Up to `size` bytes written at the file position, which moves on: the
	// count written, or -1 with errno (EINTR when a signal came first).
	std::int64_t (*write)(int descriptor, const void* bytes, std::size_t size);
	// A file's contents onto the disk.  POSIX promises no more than that the
	// device has them (fsync); where the system offers a stronger sync that
	// reaches the medium (macOS: F_FULLFSYNC) that one is used.  Windows:
	// FlushFileBuffers, which also empties the disk's own cache.
	int (*fsync)(int descriptor);
	// A new file, made exclusively: see createExclusively.
	int (*create)(const char* path, int like);
	// Closes a descriptor, which is gone afterwards even when this fails: -1
	// when the system reports a write that failed late (a network volume).
	int (*close)(int descriptor);
	// Closes a stream: what it still buffers is written, then its descriptor
	// closed; the stream is gone afterwards even when this fails (-1 when
	// that write or the close failed).
	int (*closeStream)(std::FILE* stream);
	// `to` names the file `from` named, replacing what it named.  POSIX:
	// rename(2), one atomic step.  Windows: MoveFileExW with
	// MOVEFILE_REPLACE_EXISTING, one step on NTFS (MOVEFILE_WRITE_THROUGH
	// is given too, which matters only for a move across volumes, a copy:
	// the name is durable only once its directory is synced); it refuses to
	// replace a read-only file, a file that is open (tried again for half a
	// second first), or to move across volumes (EACCES, EXDEV).
	int (*rename)(const char* from, const char* to);
	// `to` becomes a second name of the file `from` names; a symbolic link
	// is not followed, `to` then names the link itself (POSIX: linkat
	// without AT_SYMLINK_FOLLOW).  Windows: CreateHardLinkW, which FAT and
	// exFAT volumes refuse (ENOTSUP); what it makes of a symbolic link is
	// checked by the caller, as every link is (see import/replacement.cpp).
	int (*link)(const char* from, const char* to);
	// Swaps two names in one step, each then naming the other's file; -1
	// with ENOSYS, EINVAL or ENOTSUP where the system or the file system
	// cannot.  Only Linux offers it (renameat2 with RENAME_EXCHANGE); the
	// other systems and the portable build report ENOSYS, "not offered".
	int (*exchange)(const char* first, const char* second);
	// Renames only if nothing has the name `to` (EEXIST otherwise); -1 with
	// ENOSYS, EINVAL or ENOTSUP where the system or the file system cannot.
	// Linux: renameat2 with RENAME_NOREPLACE; Windows: MoveFileExW without
	// MOVEFILE_REPLACE_EXISTING; elsewhere ENOSYS.
	int (*renameNoReplace)(const char* from, const char* to);
	// Removes a name.  Windows: the name goes at once where the system
	// allows POSIX's semantics; elsewhere the file is first moved aside to
	// NAME.deleted, never over a file of that name, and deleted there (see
	// system/system_windows.cpp).
	int (*unlink)(const char* path);
	// Makes the names in a directory durable, as the sync of a file makes
	// its contents: without it a rename may not survive a power cut.  Some
	// file systems refuse it.  POSIX: fsync of the directory.  Windows:
	// FlushFileBuffers of the directory, opened with backup semantics,
	// which NTFS honours and FAT and exFAT refuse (see docs/reliability.md).
	int (*syncDirectory)(const char* directory);
	// Where a directory cannot be synced (one its user may enter but not
	// read, mode 0333, cannot be opened for it), the two ways left of
	// getting its names onto the disk.  The first makes everything of the
	// file system that holds the open file durable, names included: Linux's
	// syncfs(2).  The second does so for every file system and returns once
	// it is done: Linux's sync(2), which waits; POSIX lets sync return before
	// the writing is done, which is no promise, so other systems and the
	// portable build report ENOSYS for both.  Windows: the first is
	// FlushFileBuffers of the open file itself, which on FAT and exFAT
	// also writes the file's directory entry; the second reports ENOSYS.
	int (*syncFileSystem)(int descriptor);
	int (*syncEverything)();
	// In one call, the file `replacement` names takes the name `replaced`,
	// keeping the replaced file's creation time, short name, object
	// identifier, access control list, encryption, compression and the
	// named streams that the replacement lacks (as ReplaceFileW documents;
	// of other attributes it says nothing), and the replaced file takes the name `backup`,
	// replacing what that named.  Windows: ReplaceFileW, tried again for
	// some five seconds while another program holds either file (EBUSY
	// when it still does), each time only while `replacement` still names
	// the file `replacementIs`, where its identity is known: the same
	// identity, size and last modification, as a volume may give a removed
	// file's identity to the next file made (FAT numbers files by their
	// place in the directory; Wine passes on the inode numbers of its host,
	// which reuses them at once).  ENOENT once it does not: another program
	// removed it and may have put a file of its own there; whatever it refuses before its first step changes
	// nothing; a failure after its first step may leave the replaced file
	// under `backup` and nothing under `replaced`.  Null where the system
	// has no such call (POSIX): the caller takes its steps.
	int (*replace)(const char* replaced, const char* replacement, const char* backup,
	               const FileStatus& replacementIs);
	// Locks an open file against every other open of it: lockExclusively.
	// False with EWOULDBLOCK when another open holds the lock, or with the
	// errno of whatever else went wrong (ENOLCK where a network volume
	// keeps no locks, ENOTSUP, EBADF ...).
	bool (*lock)(int descriptor);
};

// The table every caller goes through.  Tests change entries and put the
// real ones back (realFileCalls()) when they are done.
extern FileCalls fileCalls;

// The real calls, as the table starts.
FileCalls realFileCalls();

// ---------------------------------------------------------------------------
// Paths

// The characters that end a directory's name in a path: '/' on POSIX,
// both '/' and '\\' on Windows.
extern const std::string_view PathSeparators;

// What the removal of a name adds to the name of a file that it moves
// aside to delete (see FileCalls::unlink): ".deleted" on Windows; empty
// where no name is ever moved aside (POSIX).
extern const std::string_view MovedAsideSuffix;

// Where the last component of a path, the file's own name, begins: after
// the last separator, and on Windows also after a drive's ':' (a letter
// and ':' at the start of the path or right after a separator, as in
// C:TripsDB.pdb, the file TripsDB.pdb in the current folder of drive C).
// 0 when the path is a name alone.
std::size_t fileNameOffset(std::string_view path);

// ---------------------------------------------------------------------------
// What the system tells of a file

// A file's identity, the same for every name and every open descriptor of
// it: POSIX device and inode; Windows the volume serial number and the
// 128-bit file ID (ReFS has IDs that 64 bits do not hold), or the 64-bit
// file index where the volume gives no such ID.  A volume may report none
// at all (a network redirector that gives 0 for both): the identity is then
// unknown, and two unknown identities are never the same file, since every
// file of such a volume would otherwise look like every other one.  (No
// file of a POSIX system has inode 0.)
struct FileIdentity {
	std::uint64_t volume = 0;
	std::uint64_t file = 0;
	std::uint64_t fileHigh = 0;  // the upper half of a 128-bit ID
	bool known() const { return file != 0 || fileHigh != 0; }
	// The same file, as far as the system tells: false for unknown ones.
	bool operator==(const FileIdentity& other) const
	{
		return known() && volume == other.volume && file == other.file && fileHigh == other.fileHigh;
	}
};

enum class FileKind { Regular, Directory, SymbolicLink, Other };

struct FileStatus {
	FileIdentity identity;
	FileKind kind = FileKind::Other;
	std::uint64_t links = 0;  // the number of names it has
	std::uint64_t size = 0;
	// The last modification, in the system's own units (seconds and
	// nanoseconds; on Windows 100-nanosecond ticks and none): only compared.
	std::int64_t modifiedSeconds = 0;
	std::int64_t modifiedFraction = 0;
};

// Of an open file (fstat; GetFileInformationByHandle).
bool statusOf(int descriptor, FileStatus& status);

// Of what a name names, through a symbolic link (stat).
bool statusOfName(const char* path, FileStatus& status);

// Of the name itself, a symbolic link not followed (lstat; Windows opens
// the name with FILE_FLAG_OPEN_REPARSE_POINT and no rights beyond its
// attributes).
bool statusOfLink(const char* path, FileStatus& status);

// Whether something holds the file open at this moment, which keeps
// Windows from replacing it or its backup: Windows opens it for deleting
// without sharing anything, which fails while any handle of it is open,
// this process's own included.  POSIX: false, as a rename replaces an
// open file.
bool heldOpen(const char* path);

// ---------------------------------------------------------------------------
// Opening and closing

// Opens a file for reading as a stream ("rb"), without waiting for a writer
// when the name is a FIFO (reads then wait again, as usual).  A directory,
// which the C library would open for reading without complaint, is refused:
// null with errno EISDIR.  Windows opens every file shared for reading,
// writing and deleting, so that the file can still be renamed over or
// removed while it is open, and no other reader is turned away.
std::FILE* openStreamForReading(const char* path);

// Creates a file or empties an existing one, as a stream for writing in
// binary ("wb"), with the usual permissions (0666 through the umask).
std::FILE* createStreamForWriting(const char* path);

// Opens a name for reading as it stands, to look at it: a symbolic link is
// not followed (POSIX fails with ELOOP; Windows opens the link itself), and
// a FIFO does not wait for a writer.  A directory opens on POSIX and not on
// Windows (EACCES); no import can remove it either way.  -1 with errno
// after a failure.
int openToInspect(const char* path);

// Opens an existing file, changing nothing, so that its contents and its
// entry can be synced through the descriptor (fileCalls.syncFileSystem):
// Windows' FlushFileBuffers needs a handle open for writing, which is
// asked for (shared for everything; a read-only file then fails, EACCES);
// POSIX's fsync and syncfs need no more than reading, as openToInspect
// opens.  -1 with errno after a failure.
int openToSync(const char* path);

// Creates a new file for writing, exclusively: -1 with EEXIST when the name
// exists, even as a symbolic link, which is never followed.  The new file is
// made like the regular file open as `like` (-1: none): with its permission
// bits (passed through the umask), where one without gets the usual ones.
// Windows has no permission bits; the new file is hidden when `like` is (a
// read-only file would stay read-only under its temporary name, which then
// could be neither renamed nor removed, so that attribute is not taken over).
// The seam's `create` (fileCalls.create), through which the tool calls it.
int createExclusively(const char* path, int like);

// Gives a file made by createExclusively the owner and group of `like`
// where the process may (as root), then its permission bits exactly, not as
// the umask left them.  A refusal is no failure: the file then has no more
// permissions than `like`.  Windows: nothing to do.
void takeOwnership(int descriptor, int like);

// A stream on an open descriptor ("rb" or "wb"); it owns the descriptor
// from then on.  Null with errno after a failure, the descriptor left open.
std::FILE* streamOn(int descriptor, const char* mode);

// The descriptor under a stream.
int descriptorOf(std::FILE* stream);

// A second descriptor of the same open file (its lock included), and the
// closing of one.
int duplicateDescriptor(int descriptor);
int closeDescriptor(int descriptor);

// ---------------------------------------------------------------------------
// Locks

// Locks an open file exclusively without waiting, against every other open
// of it: false with EWOULDBLOCK when another open holds the lock (Windows:
// ERROR_LOCK_VIOLATION), with another errno when the lock could not be had
// for another reason (the seam's `lock`, through which the tool calls it).  The lock
// lasts until every descriptor of this open is closed.  Locks are advisory:
// they keep out only whoever asks for them, never a reader.  POSIX: flock.
// Windows: LockFileEx on one byte at 2^62, far beyond any file's end, so
// that no read or write of the file's bytes ever meets it.
bool lockExclusively(int descriptor);

// ---------------------------------------------------------------------------
// Writing

// A hint that the `length` bytes from `offset` on, written already, may go
// to the disk now, without waiting for them: the final sync then has less
// left to do.  Linux: sync_file_range; elsewhere nothing.
void startWriteback(int descriptor, std::uint64_t offset, std::uint64_t length);

// A write past a file-size limit (ulimit -f) raises SIGXFSZ, whose default
// action ends the process, silently, with the file cut at the limit.
// Ignored while a file is written, the write fails instead (EFBIG) and is
// reported like any failed write.  A signal that whoever started us
// ignored already stays so.  The second call puts back what was there.
// Windows has no such limit and no such signal: both do nothing.
void ignoreFileSizeSignal();
void restoreFileSizeSignal();

// ---------------------------------------------------------------------------
// Cleaning up after an interruption
//
// While a temporary file holds a partial result, an interruption (POSIX:
// SIGINT, SIGTERM, SIGHUP and SIGQUIT; Windows: Ctrl-C, Ctrl-Break and the
// closing of the console window, logoff and shutdown) removes it first, and
// the process then ends as that interruption ends it: POSIX by the same
// signal, its default action back and raised again (a signal the process
// was started with ignored stays ignored); Windows with the status of a
// Ctrl-C (STATUS_CONTROL_C_EXIT).  The handler removes only a published
// name, prepared beforehand.  On Windows the system runs the handler on a
// thread of its own; it never returns, so that the main thread cannot go
// on as though nothing happened.

// Prepares the removal of `name` (a copy is kept), puts the handler in
// place and ignores the file-size signal (see ignoreFileSizeSignal).  Nothing is removed until the name is published.
// False when there is no memory for the copy (nothing is then registered).
bool registerCleanupName(const char* name);

// The name names our file from now on: an interruption removes it.
void publishCleanupName();

// From now on an interruption removes nothing.
void withdrawCleanupName();

// Withdraws the name and puts back what was there before registering.
void deregisterCleanupName();

// Holds interruptions back until released, while names move: one that comes
// meanwhile takes effect at the release, so that it never finds a name half
// moved.  Holds nest; the outermost release lets them through.  Windows:
// the handler waits for the release, and the main thread then ends the
// process itself.
void holdBackInterruptions();
void releaseInterruptions();

// ---------------------------------------------------------------------------
// The program's start

// Sets standard output to write bytes as they are: Windows would turn every
// "\n" into "\r\n" (binary mode, _setmode); POSIX does nothing.  On
// Windows it also looks whether standard output is a console (see
// printOutput).
void prepareStandardOutput();

// The tool's messages on standard output, UTF-8 text formatted as printf
// formats it (printOutput) or as it stands (putOutput); the count of bytes
// written, or a negative number after a failure.  Where standard output is
// a file or a pipe, the bytes go through the C stream stdout as they are,
// on every system.  A Windows console shows bytes in its own code page
// (cmd's default is not UTF-8, so "Fahrpläne" would come out as
// "Fahrpl├ñne"): there the text goes to the console as its characters
// (WriteConsoleW), after whatever the stream holds; a byte that is no
// UTF-8 shows as U+FFFD.
#ifdef __MINGW_PRINTF_FORMAT
[[gnu::format(__MINGW_PRINTF_FORMAT, 1, 2)]]
#else
[[gnu::format(printf, 1, 2)]]
#endif
int printOutput(const char* format, ...);
int putOutput(const char* text);

// The program's arguments as UTF-8: on Windows taken from the wide command
// line, since main's argv holds them in the console's code page, which
// cannot hold every letter of a path; elsewhere main's own.  False when
// there is no memory for them.
bool programArguments(int& argc, char**& argv);
