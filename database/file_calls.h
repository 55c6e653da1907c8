// The system calls through which the tool reads its files at a position and
// puts a new database in place: one table of function pointers, set to the
// real calls.  Code that reads or replaces files calls through the table, so
// that a test can swap an entry for one that fails a chosen call (the third
// rename, say, with EIO) and watch the failure path run for real instead of
// imagining it.  Nothing in the tool itself ever changes an entry.
#pragma once

#include <cstddef>

#include <sys/types.h>

struct FileCalls {
	// pread(2): up to `size` bytes at `offset`, without moving the file
	// position.
	ssize_t (*pread)(int descriptor, void* into, std::size_t size, off_t offset);
	// fsync(2): a file's (or a directory's) contents onto the disk.
	int (*fsync)(int descriptor);
	// rename(2): `to` names the file `from` named, replacing what it named.
	int (*rename)(const char* from, const char* to);
	// link(2): `to` becomes a second name of the file `from` names.
	int (*link)(const char* from, const char* to);
	// Swaps two names in one step, each then naming the other's file;
	// -1 with ENOSYS, EINVAL or ENOTSUP where the system or the file system
	// cannot.
	int (*exchange)(const char* first, const char* second);
	// Renames only if nothing has the name `to` (EEXIST otherwise); -1 with
	// ENOSYS, EINVAL or ENOTSUP where the system or the file system cannot.
	int (*renameNoReplace)(const char* from, const char* to);
	// unlink(2): removes a name.
	int (*unlink)(const char* path);
	// Copies the whole file open as `from`, from its first byte, to a new
	// file `to`, created exclusively with the same permission bits, then
	// synced and closed.  -1 with errno after a failure, which leaves
	// nothing under the name `to` that the copy made.
	int (*copy)(int from, const char* to);
};

// The table every caller goes through.  Tests change entries and put the
// real ones back (realFileCalls()) when they are done.
extern FileCalls fileCalls;

// The real calls, as the table starts.
FileCalls realFileCalls();
