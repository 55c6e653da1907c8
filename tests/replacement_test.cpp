// The replacement of the database: each way of making the backup, every
// step of it and of its rollback failed through the file-call seam, the
// checks of the names just before, the old database's owner and permission
// bits, the signals, and two imports of one database at once.
#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#else
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/system.h"
#include "import/import.h"
#include "import/replacement.h"
#include "tests/test_support.h"

#ifdef __linux__
#include <sys/syscall.h>

// The syncs that reach the system, counted behind the seam: this program's
// own fsync stands in for the C library's (a definition in an ELF program
// wins over one in a shared library, also for the calls of the tool's code
// linked into it), tells who watches, and makes the system call itself.
namespace {
void (*watchRealSync)(int descriptor) = nullptr;
}

extern "C" int fsync(int descriptor)
{
	if (watchRealSync != nullptr)
		watchRealSync(descriptor);
	return static_cast<int>(syscall(SYS_fsync, descriptor));
}
#endif

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const std::string Old = "the old database";
const std::string New = "the new database";
const std::string Older = "an older backup";
const std::string Elsewhere = "someone else's file";

// ---------------------------------------------------------------------------
// The seam, swapped for calls that record themselves and fail when told

struct SeamCall {
	std::string call;  // the kind and the file names, as "link TRIPS.pdb TRIPS.bak"
	bool failed = false;
};

struct FaultPlan {
	std::set<std::size_t> failing;          // calls (counted from 1) that fail with `error`
	int error = EIO;
	std::map<std::string, int> unsupported;  // kinds that always fail, with this errno
	std::map<std::string, std::size_t> nthFailing;  // of a kind, the call (counted from 1) that fails with `error`
	std::function<void(const std::string& kind)> before;  // runs before each call
	// Whether the system's replacement in one call (Windows) is offered
	// through the seam; without it the import takes the steps that every
	// system has, which most tests look at.
	bool replaceInOneCall = false;
};

const FileCalls RealCalls = realFileCalls();
const FaultPlan* activePlan = nullptr;
std::vector<SeamCall>* journal = nullptr;
// The names of the files made through the seam, by their descriptors.
std::map<int, std::string> madeFiles;

std::string nameOf(const char* path)
{
	return fs::path(path).filename().string();
}

// " NAME" for a descriptor of a file made through the seam, else nothing.
std::string nameOf(int descriptor)
{
	const auto made = madeFiles.find(descriptor);
	return made == madeFiles.end() ? "" : " " + made->second;
}

// Records the call; true, with errno set, when it is to fail.
bool callFails(const std::string& kind, const std::string& names)
{
	if (activePlan->before)
		activePlan->before(kind);
	journal->push_back({kind + names});
	int error = 0;
	const auto nth = activePlan->nthFailing.find(kind);
	const auto ofKind = [&] {
		return static_cast<std::size_t>(std::count_if(journal->begin(), journal->end(), [&](const SeamCall& made) {
			return made.call.compare(0, kind.size() + 1, kind + " ") == 0 || made.call == kind;
		}));
	};
	if (const auto always = activePlan->unsupported.find(kind); always != activePlan->unsupported.end())
		error = always->second;
	else if (activePlan->failing.count(journal->size()) != 0 ||
	         (nth != activePlan->nthFailing.end() && ofKind() == nth->second))
		error = activePlan->error;
	if (error == 0)
		return false;
	journal->back().failed = true;
	errno = error;
	return true;
}

std::string twoNames(const char* first, const char* second)
{
	return " " + nameOf(first) + " " + nameOf(second);
}

std::int64_t seamPread(int descriptor, void* into, std::size_t size, std::uint64_t offset)
{
	return callFails("pread", nameOf(descriptor)) ? -1 : RealCalls.pread(descriptor, into, size, offset);
}

std::int64_t seamWrite(int descriptor, const void* bytes, std::size_t size)
{
	return callFails("write", nameOf(descriptor)) ? -1 : RealCalls.write(descriptor, bytes, size);
}

int seamFsync(int descriptor)
{
	return callFails("fsync", nameOf(descriptor)) ? -1 : RealCalls.fsync(descriptor);
}

int seamCreate(const char* path, int like)
{
	if (callFails("create", " " + nameOf(path)))
		return -1;
	const int descriptor = RealCalls.create(path, like);
	if (descriptor >= 0)
		madeFiles[descriptor] = nameOf(path);
	return descriptor;
}

// A close that fails has closed all the same, as the real ones do.
int seamClose(int descriptor)
{
	const bool fails = callFails("close", nameOf(descriptor));
	const int error = errno;
	madeFiles.erase(descriptor);
	const int closed = RealCalls.close(descriptor);
	errno = fails ? error : errno;
	return fails ? -1 : closed;
}

int seamCloseStream(std::FILE* stream)
{
	const int descriptor = descriptorOf(stream);
	const bool fails = callFails("closeStream", nameOf(descriptor));
	const int error = errno;
	madeFiles.erase(descriptor);
	const int closed = RealCalls.closeStream(stream);
	errno = fails ? error : errno;
	return fails ? -1 : closed;
}

int seamRename(const char* from, const char* to)
{
	return callFails("rename", twoNames(from, to)) ? -1 : RealCalls.rename(from, to);
}

int seamLink(const char* from, const char* to)
{
	return callFails("link", twoNames(from, to)) ? -1 : RealCalls.link(from, to);
}

int seamExchange(const char* first, const char* second)
{
	return callFails("exchange", twoNames(first, second)) ? -1 : RealCalls.exchange(first, second);
}

int seamRenameNoReplace(const char* from, const char* to)
{
	return callFails("renameNoReplace", twoNames(from, to)) ? -1 : RealCalls.renameNoReplace(from, to);
}

int seamReplace(const char* replaced, const char* replacement, const char* backup, const FileStatus& replacementIs)
{
	return callFails("replace", twoNames(replaced, replacement) + " " + nameOf(backup))
		? -1
		: RealCalls.replace(replaced, replacement, backup, replacementIs);
}

bool seamLock(int descriptor)
{
	return callFails("lock", nameOf(descriptor)) ? false : RealCalls.lock(descriptor);
}

int seamUnlink(const char* path)
{
	return callFails("unlink", " " + nameOf(path)) ? -1 : RealCalls.unlink(path);
}

int seamSyncDirectory(const char* directory)
{
	return callFails("syncDirectory", "") ? -1 : RealCalls.syncDirectory(directory);
}

// The directory of the replacement under watch, where the file that a
// sync of the file system is given is looked for by name.
fs::path watchedDirectory;

// " NAME" for the file that `descriptor` has open, where it is one of the
// watched directory's; else nothing.
std::string nameOfOpenFile(int descriptor)
{
	FileStatus open;
	if (watchedDirectory.empty() || !statusOf(descriptor, open))
		return "";
	for (const auto& item : fs::directory_iterator(watchedDirectory)) {
		FileStatus named;
		if (statusOfLink(item.path().string().c_str(), named) && named.identity == open.identity)
			return " " + item.path().filename().string();
	}
	return "";
}

int seamSyncFileSystem(int descriptor)
{
	return callFails("syncFileSystem", nameOfOpenFile(descriptor)) ? -1 : RealCalls.syncFileSystem(descriptor);
}

int seamSyncEverything()
{
	return callFails("syncEverything", "") ? -1 : RealCalls.syncEverything();
}

// The seam in place for the life of this object.
class Seam {
public:
	Seam(const FaultPlan& plan, std::vector<SeamCall>& calls)
	{
		activePlan = &plan;
		journal = &calls;
		fileCalls = {.pread = seamPread,
		             .write = seamWrite,
		             .fsync = seamFsync,
		             .create = seamCreate,
		             .close = seamClose,
		             .closeStream = seamCloseStream,
		             .rename = seamRename,
		             .link = seamLink,
		             .exchange = seamExchange,
		             .renameNoReplace = seamRenameNoReplace,
		             .unlink = seamUnlink,
		             .syncDirectory = seamSyncDirectory,
		             .syncFileSystem = seamSyncFileSystem,
		             .syncEverything = seamSyncEverything,
		             .replace = plan.replaceInOneCall && RealCalls.replace != nullptr ? seamReplace : nullptr,
		             .lock = seamLock};
	}
	~Seam()
	{
		fileCalls = RealCalls;
		activePlan = nullptr;
		journal = nullptr;
		madeFiles.clear();
	}
	Seam(const Seam&) = delete;
	Seam& operator=(const Seam&) = delete;
};

#ifndef _WIN32
// What the signals that end a process and SIGXFSZ are set to, and which of
// them are blocked.
struct SignalState {
	std::vector<void (*)(int)> handlers;
	std::vector<bool> blocked;
	bool operator==(const SignalState&) const = default;
};

constexpr int WatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

SignalState signalState()
{
	SignalState state;
	sigset_t mask;
	sigprocmask(SIG_BLOCK, nullptr, &mask);
	for (const int signalNumber : WatchedSignals) {
		struct sigaction action;
		sigaction(signalNumber, nullptr, &action);
		state.handlers.push_back(action.sa_handler);
		state.blocked.push_back(sigismember(&mask, signalNumber) == 1);
	}
	return state;
}

#endif

// ---------------------------------------------------------------------------
// A replacement as the import makes it, in this process

struct Replacement {
	bool replaced = false;
	std::string output;
	std::vector<SeamCall> calls;
};

class ReplacementTest : public ::testing::Test {
protected:
	fs::path directory = scratchDirectory();
	fs::path database = directory / "TRIPS.pdb";
	SideNames names = {(directory / "TRIPS.new").string(), (directory / "TRIPS.bak").string()};

	void write(const fs::path& path, const std::string& bytes) { writeFile(path, bytes); }
	bool exists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }
	// The contents under a name, or nothing when there is no such name.
	std::optional<std::string> contents(const fs::path& path)
	{
		return exists(path) ? std::optional(readFile(path)) : std::nullopt;
	}

	// The files before the replacement (the old database when `existing`,
	// always an older backup), and the temporary file made, written and
	// closed as the import does it.  Returns the database, open (null for a
	// new database).
	FileHandle prepare(bool existing, TemporaryFile& temporary)
	{
		for (const fs::path& path : {database, fs::path(names.temporary), fs::path(names.backup)})
			fs::remove(path);
		if (existing)
			write(database, Old);
		write(names.backup, Older);
		FileHandle opened = existing ? openForReading(database.string().c_str()) : nullptr;
		EXPECT_TRUE(createTemporaryFile(names, database.string().c_str(),
		                                opened ? descriptorOf(opened.get()) : -1, temporary));
		EXPECT_EQ(std::fwrite(New.data(), 1, New.size(), temporary.file.get()), New.size());
		EXPECT_EQ(std::fclose(temporary.file.release()), 0);
		return opened;
	}

	// Replaces the database with the seam following `plan`.  `change` runs
	// just before, as another process might meddle.
	Replacement replace(bool existing, const FaultPlan& plan, const std::function<void()>& change = {})
	{
#ifndef _WIN32
		const SignalState before = signalState();
#endif
		TemporaryFile temporary;
		FileHandle opened = prepare(existing, temporary);
		if (change)
			change();
		Replacement result;
		{
			const Seam seam(plan, result.calls);
			watchedDirectory = directory;
			const RunResult run = runCaptured([&] {
				return replaceDatabase(database.string().c_str(), names, temporary, opened) ? 0 : 1;
			});
			watchedDirectory.clear();
			result.replaced = run.status == 0;
			result.output = run.output;
		}
		EXPECT_FALSE(temporary.registered);
#ifndef _WIN32
		EXPECT_EQ(signalState(), before) << "signal actions or mask not put back";
#endif
		return result;
	}

	// Checks what every replacement must give, whatever failed: success
	// only with the new database at the database path, the old database
	// always there (under its own name, or under the name the message
	// gives), no temporary file left unless its removal itself failed.
	// Returns which of these endings it was.
	std::string expectSafeEnding(const Replacement& run, bool existing)
	{
		const auto failedCall = [&](const std::string& call) {
			for (const SeamCall& made : run.calls)
				if (made.call == call && made.failed)
					return true;
			return false;
		};
		const bool temporaryMayStay = failedCall("unlink TRIPS.new");
		// A backup copy whose removal failed after a failure of its own may
		// stay in part, beside the database, which is where it was.
		const bool partOfACopyMayStay = failedCall("unlink TRIPS.bak") &&
		                                std::find_if(run.calls.begin(), run.calls.end(), [](const SeamCall& made) {
			                                return made.call == "create TRIPS.bak" && !made.failed;
		                                }) != run.calls.end();
		if (!existing) {
			for (const SeamCall& made : run.calls)
				EXPECT_EQ(made.call.find("TRIPS.bak"), std::string::npos) << made.call;
		}
		const std::string previousIn = "Error: Unable to replace " + database.string() +
		                               "; the previous database is in ";
		if (run.replaced) {
			EXPECT_EQ(run.output, "");
			EXPECT_EQ(contents(database), New);
			EXPECT_EQ(contents(names.backup), existing ? Old : Older);
			if (!temporaryMayStay) {
				EXPECT_FALSE(exists(names.temporary));
				EXPECT_EQ(fs::hard_link_count(database), 1u);
			}
			return "replaced";
		}
		// Where the directory's sync failed and the system offers no other
		// (Windows, the portable build), the replacement stands and says
		// that a power cut may undo it.
		const std::string unsynced = "Error: Unable to sync the directory of " + database.string() +
		                             "; it holds the new database" +
		                             (existing ? ", " + names.backup + " the previous one\n" : "\n");
		if (run.output == unsynced) {
			EXPECT_EQ(contents(database), New);
			EXPECT_EQ(contents(names.backup), existing ? Old : Older);
			if (!temporaryMayStay) {
				EXPECT_FALSE(exists(names.temporary));
			}
			return "replaced, unsynced";
		}
		if (run.output == "Error: Unable to replace " + database.string() + "\n") {
			EXPECT_EQ(contents(database), existing ? std::optional(Old) : std::nullopt);
			const auto backup = contents(names.backup);
			// Until the backup name has been removed, the older backup is
			// there: after a failed removal, and after a failed replacement
			// in one call, which moves the backup name with the database's.
			const bool olderBackupKept =
				std::none_of(run.calls.begin(), run.calls.end(), [](const SeamCall& made) {
					return made.call == "unlink TRIPS.bak" && !made.failed;
				});
			if (existing && !olderBackupKept) {
				// Gone, or a second name or a copy of the old database.
				EXPECT_TRUE(!backup || backup == Old || partOfACopyMayStay);
			} else {
				EXPECT_EQ(backup, Older);
			}
			if (!temporaryMayStay) {
				EXPECT_FALSE(exists(names.temporary));
			}
			return "not replaced";
		}
		for (const std::string& holder : {names.temporary, names.backup}) {
			if (run.output != previousIn + holder + "\n")
				continue;
			EXPECT_TRUE(existing) << "a new database has no previous one";
			EXPECT_EQ(contents(holder), Old);
			const auto atTheDatabasePath = contents(database);
			EXPECT_TRUE(!atTheDatabasePath || atTheDatabasePath == New);
			if (holder != names.temporary && !temporaryMayStay) {
				EXPECT_FALSE(exists(names.temporary));
			}
			return "previous in " + nameOf(holder.c_str());
		}
		ADD_FAILURE() << "unexpected output: " << run.output;
		return "unexpected";
	}
};

std::vector<std::string> callsOf(const Replacement& run)
{
	std::vector<std::string> calls;
	for (const SeamCall& made : run.calls)
		calls.push_back(made.call + (made.failed ? " (fails)" : ""));
	return calls;
}

// Whether this system offers a call of the seam that only some systems have
// ("exchange", "renameNoReplace", "replace"): tried on two scratch files.
bool offered(const std::string& kind)
{
	const fs::path directory = scratchDirectory();
	writeFile(directory / "a", "a");
	writeFile(directory / "b", "b");
	const std::string a = (directory / "a").string();
	const std::string c = (directory / "c").string();
	const std::string b = (directory / "b").string();
	const int result = kind == "exchange"  ? RealCalls.exchange(a.c_str(), b.c_str())
	                   : kind == "replace" ? (RealCalls.replace == nullptr ? (errno = ENOSYS, -1)
	                                                                       : RealCalls.replace(b.c_str(), a.c_str(), c.c_str(), FileStatus{}))
	                                       : RealCalls.renameNoReplace(a.c_str(), c.c_str());
	return result == 0 || (errno != ENOSYS && errno != EINVAL && errno != ENOTSUP);
}

// Whether a case that needs such a call (none: nullptr) is left out here,
// saying so.
bool leftOutHere(const char* needs, const char* what)
{
	if (needs == nullptr || offered(needs))
		return false;
	std::printf("not offered here, so not tried: %s\n", what);
	return true;
}

// ---------------------------------------------------------------------------
// Every way of replacing, every step failed in turn and in pairs

struct Method {
	const char* name;
	bool existing;
	std::map<std::string, int> unsupported;  // what this system "lacks"
	std::vector<std::string> calls;          // the calls of a replacement left alone
	std::set<std::string> endings;           // every ending its faults must reach
	const char* needs = nullptr;             // a call only some systems offer
};

TEST_F(ReplacementTest, EveryStepAndEveryRollbackFailedInTurnAndInPairsKeepsTheOldDatabase)
{
	const Method methods[] = {
		{"hard link, checked swap", true, {},
		 {"unlink TRIPS.bak", "link TRIPS.pdb TRIPS.bak", "syncDirectory", "exchange TRIPS.new TRIPS.pdb",
		  "syncDirectory", "unlink TRIPS.new", "syncDirectory"},
		 {"replaced", "not replaced"}, "exchange"},
		{"hard link, one rename where there is no swap", true, {{"exchange", EINVAL}},
		 {"unlink TRIPS.bak", "link TRIPS.pdb TRIPS.bak", "syncDirectory", "exchange TRIPS.new TRIPS.pdb (fails)",
		  "rename TRIPS.new TRIPS.pdb", "syncDirectory"},
		 {"replaced", "not replaced"}},
		{"copy where links are refused, checked swap", true, {{"link", EPERM}},
		 {"unlink TRIPS.bak", "link TRIPS.pdb TRIPS.bak (fails)", "create TRIPS.bak", "pread",
		  "write TRIPS.bak", "pread", "fsync TRIPS.bak", "close TRIPS.bak", "syncDirectory",
		  "exchange TRIPS.new TRIPS.pdb", "syncDirectory", "unlink TRIPS.new", "syncDirectory"},
		 {"replaced", "not replaced"}, "exchange"},
		{"copy and one rename where neither exists", true, {{"link", EXDEV}, {"exchange", ENOSYS}},
		 {"unlink TRIPS.bak", "link TRIPS.pdb TRIPS.bak (fails)", "create TRIPS.bak", "pread",
		  "write TRIPS.bak", "pread", "fsync TRIPS.bak", "close TRIPS.bak", "syncDirectory",
		  "exchange TRIPS.new TRIPS.pdb (fails)", "rename TRIPS.new TRIPS.pdb", "syncDirectory"},
		 {"replaced", "not replaced"}},
		{"the system's replacement with its backup, in one call", true, {},
		 {"syncDirectory", "replace TRIPS.pdb TRIPS.new TRIPS.bak", "syncDirectory"},
		 {"replaced", "not replaced"}, "replace"},
		{"new database, rename without replace", false, {},
		 {"renameNoReplace TRIPS.new TRIPS.pdb", "syncDirectory"},
		 {"replaced", "not replaced"}, "renameNoReplace"},
		{"new database, link and unlink", false, {{"renameNoReplace", EINVAL}},
		 {"renameNoReplace TRIPS.new TRIPS.pdb (fails)", "link TRIPS.new TRIPS.pdb", "unlink TRIPS.new",
		  "syncDirectory"},
		 {"replaced", "not replaced"}},
		{"new database, neither", false, {{"renameNoReplace", ENOSYS}, {"link", EPERM}},
		 {"renameNoReplace TRIPS.new TRIPS.pdb (fails)", "link TRIPS.new TRIPS.pdb (fails)",
		  "rename TRIPS.new TRIPS.pdb", "syncDirectory"},
		 {"replaced", "not replaced"}},
	};
	// Where a directory's sync fails, the file system's or everything's
	// takes over where the system has them, so that the replacement
	// succeeds; where not, it stands with its message.
	// (Windows has the first alone: the new database's own flush, for which
	// a replacement in one call, having let go of that file, opens it again.)
	const bool everythingSyncs = RealCalls.syncEverything() == 0;
	bool fileSystemSyncs = false;
	{
		const auto probe = scratchDirectory() / "probe";
		writeFile(probe, "x");
		std::FILE* file = std::fopen(probe.string().c_str(), "r+b");
		ASSERT_NE(file, nullptr);
		fileSystemSyncs = RealCalls.syncFileSystem(descriptorOf(file)) == 0;
		std::fclose(file);
	}
	std::size_t runs = 0;
	for (const Method& method : methods) {
		SCOPED_TRACE(method.name);
		if (leftOutHere(method.needs, method.name))
			continue;
		FaultPlan plan;
		plan.unsupported = method.unsupported;
		plan.replaceInOneCall = method.needs != nullptr && std::string(method.needs) == "replace";
		const bool otherSyncsOffered = everythingSyncs || fileSystemSyncs;
		const Replacement alone = replace(method.existing, plan);
		EXPECT_EQ(callsOf(alone), method.calls);
		EXPECT_EQ(expectSafeEnding(alone, method.existing), "replaced");

		// Each call that did not fail by itself fails in turn; then, in the
		// run that follows from that, each later call as well.
		std::set<std::string> endings;
		for (std::size_t first = 1; first <= alone.calls.size(); first++) {
			if (alone.calls[first - 1].failed)
				continue;
			plan.failing = {first};
			SCOPED_TRACE("failing call " + std::to_string(first));
			const Replacement single = replace(method.existing, plan);
			// One failing call ends with the database replaced or not replaced,
			// never with the previous one under another name: replaced only
			// when what failed came once the database path held the new
			// database (the removal of the temporary name that is then a
			// second name, a sync of the directory).  Every other failure,
			// be it of the backup copy's last read or its close, stops it.
			const std::string ending = expectSafeEnding(single, method.existing);
			const std::string& failed = alone.calls[first - 1].call;
			const bool afterTheReplacement = failed == "unlink TRIPS.new" || failed == "syncDirectory";
			// A failed sync of the directory (after the backup, after the
			// swap or at the end) falls back on another; where there is none,
			// the replacement stands with its message.
			const std::string expected = !afterTheReplacement ? "not replaced"
			                             : failed == "syncDirectory" && !otherSyncsOffered ? "replaced, unsynced"
			                                                                               : "replaced";
			EXPECT_EQ(ending, expected) << failed;
			endings.insert(ending);
			runs++;
			for (std::size_t second = first + 1; second <= single.calls.size(); second++) {
				if (single.calls[second - 1].failed)
					continue;
				plan.failing = {first, second};
				SCOPED_TRACE("and call " + std::to_string(second));
				const Replacement pair = replace(method.existing, plan);
				endings.insert(expectSafeEnding(pair, method.existing));
				runs++;
			}
		}
		// There the failed sync is what leaves the database replaced; also
		// where a second failing sync leaves no last one to try.
		if (!everythingSyncs && endings.erase("replaced, unsynced") != 0)
			endings.insert("replaced");
		EXPECT_EQ(endings, method.endings);
	}
	std::printf("%zu replacements with failing calls\n", runs);
}

// Where a directory cannot be flushed (FAT and exFAT refuse it), the names
// reach the disk by the new database's own flush, which on those volumes
// writes its directory entry.  The replacement in one call (Windows) has let
// go of the new database, and opens it again by its name for that: the
// import succeeds, the flush given the file at the database path.
TEST_F(ReplacementTest, WhereTheDirectoryCannotBeFlushedTheNewDatabaseIsFlushedByItsName)
{
	if (leftOutHere("replace", "the system's replacement in one call"))
		return;
	FaultPlan plan;
	plan.unsupported = {{"syncDirectory", ENOTSUP}};
	plan.replaceInOneCall = true;
	const Replacement run = replace(true, plan);
	EXPECT_EQ(callsOf(run), (std::vector<std::string>{"syncDirectory (fails)", "syncFileSystem TRIPS.new",
	                                                  "replace TRIPS.pdb TRIPS.new TRIPS.bak", "syncDirectory (fails)",
	                                                  "syncFileSystem TRIPS.pdb"}));
	EXPECT_EQ(expectSafeEnding(run, true), "replaced");
}

// Another process may have put files under either name while the import
// wrote: nothing is replaced, and a name that is no longer ours keeps what
// it holds.  The later cases move a file or a symbolic link onto the
// database path after the check, just before a step of the replacement:
// each step checks what it did, and a swap that took in another file is
// undone.
TEST_F(ReplacementTest, NothingIsReplacedWhenTheNamesNoLongerNameTheFilesOfTheImport)
{
	enum class Moved { Nothing, File, SymbolicLink };
	struct Case {
		const char* what;
		bool existing;
		std::function<void()> change;  // before the replacement
		std::string moveBefore;        // the call before which something is moved onto the database path
		Moved moved;
		std::map<std::string, int> unsupported;
		std::set<std::size_t> failing;
		std::optional<std::string> database, temporary, backup;
		const char* previousIn;  // the name the message gives, if any
		bool ontoTemporary = false;  // moved onto the temporary name instead
	};
	// Another process's changes.  A name goes through the seam's own
	// removal, which takes it away at once also while this process holds
	// its file open (on Windows a plain removal leaves the name until the
	// file is closed, and nothing can be renamed onto it).
	const auto removeName = [](const fs::path& path) { RealCalls.unlink(path.string().c_str()); };
	const auto replaceWith = [&](const fs::path& path) {
		return [path, removeName, this] {
			removeName(path);
			write(path, Elsewhere);
		};
	};
	const auto moveOnto = [&](const fs::path& from, const fs::path& to) {
		removeName(to);
		fs::rename(from, to);
	};
	const std::string bak = names.backup;
	const Case cases[] = {
		{"another file under the temporary name", true, replaceWith(names.temporary), "", Moved::Nothing, {},
		 {}, Old, Elsewhere, Older, nullptr},
		{"the temporary file gone", true, [&] { removeName(names.temporary); }, "", Moved::Nothing, {}, {},
		 Old, std::nullopt, Older, nullptr},
		{"another file at the database path", true, replaceWith(database), "", Moved::Nothing, {}, {},
		 Elsewhere, std::nullopt, Older, nullptr},
		{"the database gone", true, [&] { removeName(database); }, "", Moved::Nothing, {}, {}, std::nullopt,
		 std::nullopt, Older, nullptr},
		{"a file at a new database's path", false, replaceWith(database), "", Moved::Nothing, {}, {},
		 Elsewhere, std::nullopt, Older, nullptr},
		{"a file appears before the rename", false, {}, "renameNoReplace", Moved::File, {}, {}, Elsewhere,
		 std::nullopt, Older, nullptr},
		{"a file appears before the link", false, {}, "link", Moved::File, {{"renameNoReplace", EINVAL}}, {},
		 Elsewhere, std::nullopt, Older, nullptr},
		{"a file moved there before the backup's link", true, {}, "link", Moved::File, {}, {}, Elsewhere,
		 std::nullopt, std::nullopt, nullptr},
		{"a symbolic link moved there before the backup's link", true, {}, "link", Moved::SymbolicLink, {}, {},
		 Elsewhere, std::nullopt, std::nullopt, nullptr},
		{"a file moved there before the swap", true, {}, "exchange", Moved::File, {}, {}, Elsewhere,
		 std::nullopt, Old, nullptr},
		{"a symbolic link moved there before the swap", true, {}, "exchange", Moved::SymbolicLink, {}, {},
		 Elsewhere, std::nullopt, Old, nullptr},
		{"a file moved there before the swap, the backup a copy", true, {}, "exchange", Moved::File,
		 {{"link", EPERM}}, {}, Elsewhere, std::nullopt, Old, nullptr},
		// Two faults at once: the swap back fails too.  The file that
		// appeared is under the temporary name, and the message says where
		// the previous database is.
		{"a file moved there before the swap, and the swap back fails", true, {}, "exchange", Moved::File, {},
		 {5}, New, Elsewhere, Old, bak.c_str()},
		// The other side of the swap: what is moved onto the temporary
		// name would take the database path in the swap.
		{"a file moved onto the temporary name before the swap", true, {}, "exchange", Moved::File, {}, {}, Old,
		 Elsewhere, Old, nullptr, true},
		{"a symbolic link moved onto the temporary name before the swap", true, {}, "exchange",
		 Moved::SymbolicLink, {}, {}, Old, Elsewhere, Old, nullptr, true},
		// Without a swap both names are checked once more just before the
		// one rename (here before the swap that is refused).
		{"a file moved there before the one rename, where there is no swap", true, {}, "exchange", Moved::File,
		 {{"exchange", ENOSYS}}, {}, Elsewhere, std::nullopt, Old, nullptr},
		{"a file moved onto the temporary name before the one rename", true, {}, "exchange", Moved::File,
		 {{"exchange", ENOSYS}}, {}, Old, Elsewhere, Old, nullptr, true},
		{"a file appears before a new database's one rename", false, {}, "link", Moved::File,
		 {{"renameNoReplace", ENOSYS}, {"link", EPERM}}, {}, Elsewhere, std::nullopt, Older, nullptr},
		// The replacement in one call lets go of the new database first:
		// another import (of a database with the same side names) may
		// remove it and make its own.  That file is neither put in the
		// database's place nor removed.
		{"another import's file under the temporary name before the replacement in one call", true, {},
		 "replace", Moved::File, {}, {}, Old, Elsewhere, Older, nullptr, true},
	};
	const bool exchangeOffered = offered("exchange");
	for (const Case& test : cases) {
		SCOPED_TRACE(test.what);
		// Without a swap, one rename puts the new database in place,
		// unchecked: what is moved there just before it is replaced.
		if (test.moveBefore == "exchange" && !exchangeOffered && test.unsupported.count("exchange") == 0) {
			std::printf("no swap here, so not tried: %s\n", test.what);
			continue;
		}
		if (test.moved == Moved::SymbolicLink && !symbolicLinksWork()) {
			skippedForLinks(test.what);
			continue;
		}
		if (test.moveBefore == "replace" && leftOutHere("replace", test.what))
			continue;
		FaultPlan plan;
		plan.replaceInOneCall = test.moveBefore == "replace";
		plan.unsupported = test.unsupported;
		plan.failing = test.failing;
		bool moved = false;
		plan.before = [&](const std::string& kind) {
			if (kind != test.moveBefore || moved)
				return;
			moved = true;
			const fs::path other = directory / "other";
			write(other, Elsewhere);
			const fs::path onto = test.ontoTemporary ? fs::path(names.temporary) : database;
			if (test.moved == Moved::SymbolicLink) {
				fs::create_symlink("other", directory / "link");
				moveOnto(directory / "link", onto);
			} else {
				moveOnto(other, onto);
			}
		};
		const Replacement run = replace(test.existing, plan, test.change);
		EXPECT_FALSE(run.replaced);
		EXPECT_EQ(run.output, test.previousIn == nullptr
		                          ? "Error: Unable to replace " + database.string() + "\n"
		                          : "Error: Unable to replace " + database.string() +
		                                "; the previous database is in " + test.previousIn + "\n");
		EXPECT_EQ(contents(database), test.database);
		EXPECT_EQ(contents(names.temporary), test.temporary);
		EXPECT_EQ(contents(names.backup), test.backup);
		if (test.moved == Moved::SymbolicLink) {
			EXPECT_TRUE(fs::is_symlink(test.ontoTemporary ? fs::path(names.temporary) : database))
				<< "the link is not under its name again";
		}
		fs::remove(directory / "other");
	}
}

// ---------------------------------------------------------------------------
// Who may read the new database

TEST_F(ReplacementTest, TheNewDatabaseHasTheOldOnesPermissionsAndOwner)
{
#ifdef _WIN32
	GTEST_SKIP() << "needs POSIX permission bits, owners and umask";
#else
	struct Case {
		const char* what;
		bool existing;
		mode_t mode;   // the old database's
		mode_t umask;  // the importing process's
		bool otherOwner;
		mode_t expected;
	};
	const Case cases[] = {
		{"private, no umask", true, 0600, 0, false, 0600},
		{"readable by all, strict umask", true, 0644, 077, false, 0644},
		{"group-writable, usual umask", true, 0664, 022, false, 0664},
		{"another user's, as root", true, 0640, 022, true, 0640},
		{"new database, usual umask", false, 0, 022, false, 0644},
	};
	const passwd* nobody = getpwnam("nobody");
	const Bytes old = databaseImage({{storedRecord(morningSchedule())}});
	writeFile(directory / "in.txt", "Name: Evening\nFrom: Work\nTo: Home\n18:00, 18:40, Mon\nEnd\n");
	for (const Case& test : cases) {
		SCOPED_TRACE(test.what);
		if (test.otherOwner && (geteuid() != 0 || nobody == nullptr))
			continue;
		for (const char* name : {"TRIPS.pdb", "TRIPS.bak", "TRIPS.new"})
			fs::remove(directory / name);
		if (test.existing) {
			write(database, old);
			ASSERT_EQ(chmod(database.c_str(), test.mode), 0);
			if (test.otherOwner) {
				ASSERT_EQ(chown(database.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
			}
		}
		struct stat before {};
		stat(database.c_str(), &before);
		const mode_t mask = test.umask;
		const RunResult run = runProgram(VELOTAB_EXECUTABLE, {"velotab", "-i", "TRIPS.pdb", "in.txt"},
		                                 directory, [mask] {
			                                 umask(mask);
			                                 return true;
		                                 });
		ASSERT_EQ(run.output, bannerLine() + "1 schedules imported.\n");
		struct stat after {};
		ASSERT_EQ(stat(database.c_str(), &after), 0);
		EXPECT_EQ(after.st_mode & 07777, test.expected);
		EXPECT_EQ(after.st_uid, test.existing ? before.st_uid : geteuid());
		EXPECT_EQ(after.st_gid, test.existing ? before.st_gid : getegid());
	}
#endif
}

// Windows' counterparts of permission bits: a hidden database stays hidden
// in its successor; one that another program holds open without sharing
// it for deleting (and, on Windows itself, one that is read-only) cannot be
// replaced, and the import says so and loses nothing: the database as it
// was, the backup a second name of it, no temporary file.
TEST_F(ReplacementTest, AHiddenDatabaseStaysHiddenAndOneThatCannotBeReplacedSaysSo)
{
#ifndef _WIN32
	GTEST_SKIP() << "hidden files, read-only attributes and sharing modes are Windows' own";
#else
	const Bytes old = databaseImage({{storedRecord(morningSchedule())}});
	write(directory / "in.txt", "Name: Evening\nFrom: Work\nTo: Home\nEnd\n");
	const auto fresh = [&] {
		for (const fs::path& path : {database, fs::path(names.temporary), fs::path(names.backup)}) {
			if (exists(path))
				fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
			fs::remove(path);
		}
		write(database, old);
	};
	const auto import = [&] { return runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory).output; };

	fresh();
	setHidden(database);
	EXPECT_EQ(import(), bannerLine() + "1 schedules imported.\n");
	EXPECT_TRUE(isHidden(database));
	EXPECT_NE(readFile(database), old);
	EXPECT_EQ(readFile(names.backup), old);

	// Windows refuses to rename over a read-only file; Wine does not, and
	// the import then succeeds as for any file.
	const std::string refused = bannerLine() + "Error: Unable to replace TRIPS.pdb\n";
	fresh();
	fs::permissions(database, fs::perms::owner_write, fs::perm_options::remove);
	const std::string readOnly = import();
	EXPECT_TRUE(readOnly == refused || readOnly == bannerLine() + "1 schedules imported.\n") << readOnly;
	EXPECT_EQ(readFile(database) == old, readOnly == refused);
	if (readOnly == refused) {
		EXPECT_FALSE(exists(names.backup));
	} else {
		EXPECT_EQ(readFile(names.backup), old);
	}
	EXPECT_FALSE(exists(names.temporary));

	// Held by another program for longer than the import waits: the
	// message names it, and the earlier backup stays as it was.
	fresh();
	write(names.backup, Older);
	const std::intptr_t held = holdWithoutSharingDelete(database);
	EXPECT_EQ(import(), bannerLine() + "Error: Unable to replace TRIPS.pdb: another program has TRIPS.pdb open\n");
	closeHeld(held);
	EXPECT_EQ(readFile(database), old);
	EXPECT_EQ(readFile(names.backup), Older);
	EXPECT_FALSE(exists(names.temporary));
#endif
}

// What the new database keeps of the old one, as Windows' own replacement
// (ReplaceFileW) merges it.  Its documentation promises the creation time,
// the compression (and, out of the tests' sight, the access control list,
// the encryption and the named streams that the new file lacks); of the
// attributes hidden, system, archive and not-content-indexed it says
// nothing, and the test tells which were kept.  Hidden is the tool's own
// doing (its temporary file is made hidden like the database), so it is
// kept everywhere.  Under Wine the test says which were seen kept and
// skips the others, saying so.  A read-only backup either is replaced
// (Wine) or stops the import with the earlier backup byte for byte
// (Windows).
TEST_F(ReplacementTest, TheNewDatabaseKeepsTheOldOnesAttributesAndCreationTime)
{
#ifndef _WIN32
	GTEST_SKIP() << "attributes, compression and creation times are Windows' own";
#else
	const Bytes old = databaseImage({{storedRecord(morningSchedule())}});
	write(directory / "in.txt", "Name: Evening\nFrom: Work\nTo: Home\nEnd\n");
	const std::string imported = bannerLine() + "1 schedules imported.\n";
	const auto import = [&] { return runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory).output; };
	write(database, old);
	const bool compressed = compress(database);
	constexpr std::uint64_t Created = 126'000'000'000'000'000;  // 2000-04-13, in ticks since 1601
	setCreationTime(database, Created);
	const struct {
		const char* name;
		std::uint32_t bit;
	} attributes[] = {
		{"hidden", FILE_ATTRIBUTE_HIDDEN},
		{"system", FILE_ATTRIBUTE_SYSTEM},
		{"archive", FILE_ATTRIBUTE_ARCHIVE},
		{"not content indexed", FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
	};
	std::uint32_t set = 0;
	for (const auto& attribute : attributes)
		set |= attribute.bit;
	setAttributes(database, set);
	// What the volume holds of them (Wine keeps no not-content-indexed).
	const std::uint32_t held = attributesOf(database) & set;
	ASSERT_NE(held & FILE_ATTRIBUTE_HIDDEN, 0u);

	EXPECT_EQ(import(), imported);
	EXPECT_NE(readFile(database), old);
	EXPECT_EQ(readFile(names.backup), old);
	EXPECT_FALSE(exists(names.temporary));
	const std::uint32_t now = attributesOf(database);
	std::string kept;
	std::string lost;
	const auto tell = [&](const std::string& what, bool isKept) { (isKept ? kept : lost) += " " + what + ";"; };
	for (const auto& attribute : attributes) {
		if ((held & attribute.bit) != 0)
			tell(attribute.name, (now & attribute.bit) != 0);
		else
			std::printf("the volume does not hold the attribute %s: not tried\n", attribute.name);
	}
	if (compressed) {
		tell("compressed", (now & FILE_ATTRIBUTE_COMPRESSED) != 0);
	} else {
		std::printf("the volume does not compress files here: the compression not tried\n");
	}
	tell("creation time", creationTimeOf(database) == Created);
	std::printf("kept:%s\nnot kept:%s\n", kept.c_str(), lost.c_str());
	EXPECT_TRUE((now & FILE_ATTRIBUTE_HIDDEN) != 0) << "a hidden database's successor is not hidden";
	// What ReplaceFileW's documentation promises to keep, of what is tried
	// here: the creation time and the compression.
	const bool wine = underWine();
	if (!wine) {
		EXPECT_EQ(creationTimeOf(database), Created);
		if (compressed) {
			EXPECT_NE(now & FILE_ATTRIBUTE_COMPRESSED, 0u);
		}
	}

	// A read-only backup: replaced, or the import stops and keeps it.
	setAttributes(database, FILE_ATTRIBUTE_NORMAL);
	setAttributes(names.backup, FILE_ATTRIBUTE_NORMAL);
	write(database, old);
	write(names.backup, Older);
	setAttributes(names.backup, FILE_ATTRIBUTE_READONLY);
	const std::string readOnly = import();
	setAttributes(names.backup, FILE_ATTRIBUTE_NORMAL);
	if (readOnly == imported) {
		EXPECT_EQ(readFile(names.backup), old);
		std::printf("a read-only backup was replaced\n");
	} else {
		EXPECT_EQ(readOnly, bannerLine() + "Error: Unable to replace TRIPS.pdb\n");
		EXPECT_EQ(readFile(database), old);
		EXPECT_EQ(readFile(names.backup), Older);
		std::printf("a read-only backup stopped the import, kept byte for byte\n");
	}
	EXPECT_FALSE(exists(names.temporary));
	if (wine && !lost.empty())
		GTEST_SKIP() << "Wine's ReplaceFileW does not merge what Windows' does; not kept here:" << lost;
#endif
}

// With protected hard links, a user may not link a file of root's that it
// cannot write: for such a user link() fails with EPERM, as on a file
// system without hard links, and the backup is a copy instead.
TEST_F(ReplacementTest, AUserWhoMayNotLinkTheDatabaseBacksItUpByACopy)
{
#ifdef _WIN32
	GTEST_SKIP() << "needs root, a user nobody and protected hard links";
#else
	const passwd* nobody = getpwnam("nobody");
	if (geteuid() != 0 || nobody == nullptr || readFile("/proc/sys/fs/protected_hardlinks") != "1\n")
		GTEST_SKIP() << "needs root, a user nobody and protected hard links";
	fs::permissions(directory, fs::perms::all);

	// In this process, with the calls watched: the files are root's, the
	// replacement runs as nobody, the link is refused for real, and the
	// swap (or, where there is none, one rename) does the work.
	const Replacement run = replace(true, {}, [&] { ASSERT_EQ(seteuid(nobody->pw_uid), 0); });
	ASSERT_EQ(seteuid(0), 0);
	// Where there is no swap, one rename puts the new database in place.
	const std::vector<std::string> inPlace =
		offered("exchange") ? std::vector<std::string>{"syncDirectory", "unlink TRIPS.new"}
		                    : std::vector<std::string>{"rename TRIPS.new TRIPS.pdb"};
	std::vector<std::string> calls = {"unlink TRIPS.bak", "link TRIPS.pdb TRIPS.bak", "create TRIPS.bak",
	                                  "pread", "write TRIPS.bak", "pread", "fsync TRIPS.bak",
	                                  "close TRIPS.bak", "syncDirectory", "exchange TRIPS.new TRIPS.pdb"};
	calls.insert(calls.end(), inPlace.begin(), inPlace.end());
	calls.push_back("syncDirectory");
	EXPECT_EQ(callsOf(run), calls);
	EXPECT_EQ(expectSafeEnding(run, true), "replaced");

	// The whole import as that user.
	const Bytes old = databaseImage({{storedRecord(morningSchedule())}});
	write(database, old);
	write(names.backup, Older);
	write(directory / "in.txt", "Name: Evening\nFrom: Work\nTo: Home\nEnd\n");
	const RunResult tool = runVelotabAsUser({"-i", "TRIPS.pdb", "in.txt"}, directory, nobody->pw_uid,
	                                        nobody->pw_gid);
	if (IsSkipped())
		return;
	ASSERT_EQ(tool.output, bannerLine() + "1 schedules imported.\n");
	EXPECT_NE(readFile(database), old);
	EXPECT_EQ(readFile(names.backup), old);
	EXPECT_FALSE(exists(names.temporary));
	EXPECT_EQ(fs::hard_link_count(database), 1u);
#endif
}

// A database path that is a symbolic link, by every way of replacing: the
// link gives way to the new database, and the backup is the link itself
// (where links are refused, a copy of its target); the target keeps the
// old database.  A file moved onto the path just before the backup's link
// or the swap is still told from the link, which is what was checked.
TEST_F(ReplacementTest, ASymbolicLinkAsTheDatabaseBecomesTheBackupByEveryWay)
{
	if (!symbolicLinksWork())
		GTEST_SKIP() << "no symbolic links can be made here (Wine makes none; Windows only with a privilege)";
	const struct {
		const char* name;
		std::map<std::string, int> unsupported;
		bool linked;  // the backup is the link, not a copy
		const char* needs;
		const char* moveBefore;  // a file is moved onto the database path before this call
	} methods[] = {
		{"hard link, checked swap", {}, true, "exchange", nullptr},
		{"hard link, one rename", {{"exchange", EINVAL}}, true, nullptr, nullptr},
		{"copy, checked swap", {{"link", EPERM}}, false, "exchange", nullptr},
		{"copy, one rename", {{"link", EXDEV}, {"exchange", ENOSYS}}, false, nullptr, nullptr},
		{"a file moved there before the backup's link", {}, true, nullptr, "link"},
		{"a file moved there before the swap", {}, true, "exchange", "exchange"},
	};
	const fs::path target = directory / "target.pdb";
	for (const auto& method : methods) {
		SCOPED_TRACE(method.name);
		if (leftOutHere(method.needs, method.name))
			continue;
		FaultPlan plan;
		plan.unsupported = method.unsupported;
		bool moved = false;
		plan.before = [&](const std::string& kind) {
			if (method.moveBefore == nullptr || kind != method.moveBefore || moved)
				return;
			moved = true;
			write(directory / "other", Elsewhere);
			fs::rename(directory / "other", database);
		};
		const Replacement run = replace(true, plan, [&] {
			// The database as the import opened it, through the link.
			fs::rename(database, target);
			fs::create_symlink("target.pdb", database);
		});
		EXPECT_EQ(contents(target), Old);
		if (method.moveBefore != nullptr) {
			EXPECT_FALSE(run.replaced);
			EXPECT_EQ(run.output, "Error: Unable to replace " + database.string() + "\n");
			EXPECT_EQ(contents(database), Elsewhere);
			EXPECT_FALSE(exists(names.temporary));
			continue;
		}
		EXPECT_TRUE(run.replaced);
		EXPECT_EQ(run.output, "");
		EXPECT_FALSE(fs::is_symlink(database));
		EXPECT_EQ(contents(database), New);
		EXPECT_EQ(fs::is_symlink(names.backup), method.linked);
		if (method.linked) {
			EXPECT_EQ(fs::read_symlink(names.backup), "target.pdb");
		}
		EXPECT_EQ(contents(names.backup), Old);
		EXPECT_FALSE(exists(names.temporary));
		fs::remove(target);
	}
}

// A rollback removes the temporary file only while its name still names
// the file the import made: a file that someone put under that name
// meanwhile stays, as the rollback of a whole import leaves it.
TEST_F(ReplacementTest, ARollbackLeavesAFileThatSomeoneElsePutUnderTheTemporaryName)
{
	for (const bool meddled : {false, true}) {
		SCOPED_TRACE(meddled ? "another file under the name" : "our own file");
		fs::remove(names.temporary);
		write(database, Old);
		write(directory / "in.txt", "Name: A\nEnd\n");
		DatabaseHold hold;
		ASSERT_TRUE(holdDatabase(database.string().c_str(), (directory / "in.txt").string().c_str(), hold));
		ASSERT_EQ(std::fwrite(New.data(), 1, New.size(), hold.temporary.file.get()), New.size());
		if (meddled) {
			RealCalls.unlink(names.temporary.c_str());
			write(names.temporary, Elsewhere);
		}
		rollbackDatabase(hold);
		EXPECT_FALSE(hold.temporary.registered);
		EXPECT_EQ(contents(names.temporary), meddled ? std::optional(Elsewhere) : std::nullopt);
		EXPECT_EQ(contents(database), Old);
	}
	// The temporary file alone, discarded.
	fs::remove(names.temporary);
	TemporaryFile temporary;
	ASSERT_TRUE(createTemporaryFile(names, database.string().c_str(), -1, temporary));
	RealCalls.unlink(names.temporary.c_str());
	write(names.temporary, Elsewhere);
	discardTemporaryFile(temporary);
	EXPECT_EQ(contents(names.temporary), Elsewhere);
}

// Where links are refused, the backup is a copy, made with the database's
// permission bits exactly, whatever the umask, and, as root, its owner.
TEST_F(ReplacementTest, ABackupCopyHasTheDatabasesPermissionsAndOwner)
{
#ifdef _WIN32
	GTEST_SKIP() << "needs POSIX permission bits, owners and umask";
#else
	const struct {
		mode_t mode;
		mode_t umask;
		bool otherOwner;
	} cases[] = {
		{0664, 022, false},
		{0600, 0, false},
		{0644, 077, false},
		{0640, 022, true},
	};
	const passwd* nobody = getpwnam("nobody");
	for (const auto& c : cases) {
		SCOPED_TRACE(std::to_string(c.mode) + " under umask " + std::to_string(c.umask));
		if (c.otherOwner && (geteuid() != 0 || nobody == nullptr))
			continue;
		FaultPlan plan;
		plan.unsupported = {{"link", EPERM}};
		const mode_t saved = umask(c.umask);
		const Replacement run = replace(true, plan, [&] {
			ASSERT_EQ(chmod(database.c_str(), c.mode), 0);
			if (c.otherOwner) {
				ASSERT_EQ(chown(database.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
			}
		});
		umask(saved);
		EXPECT_TRUE(run.replaced);
		EXPECT_EQ(contents(names.backup), Old);
		struct stat backup {};
		ASSERT_EQ(stat(names.backup.c_str(), &backup), 0);
		EXPECT_EQ(backup.st_mode & 07777, c.mode);
		EXPECT_EQ(backup.st_uid, c.otherOwner ? nobody->pw_uid : geteuid());
	}
#endif
}

// A backup name that cannot be deleted (a directory that is not empty)
// stops the replacement before anything moves.
TEST_F(ReplacementTest, ABackupNameThatCannotBeDeletedStopsItBeforeAnythingMoves)
{
	const Replacement run = replace(true, {}, [&] {
		fs::remove(names.backup);
		fs::create_directories(fs::path(names.backup) / "full");
	});
	EXPECT_FALSE(run.replaced);
	EXPECT_EQ(run.output, "Error: Unable to replace " + database.string() + "\n");
	EXPECT_EQ(callsOf(run), (std::vector<std::string>{"unlink TRIPS.bak", "unlink TRIPS.new"}));
	EXPECT_EQ(contents(database), Old);
	EXPECT_FALSE(exists(names.temporary));
	EXPECT_TRUE(fs::is_directory(fs::path(names.backup) / "full"));
}

// ---------------------------------------------------------------------------
// Signals, in a child process of this one

#ifdef _WIN32
// Windows has no signals and no fork; its console events are sent to the
// tool as a whole program (tests/kill_test.cpp).
constexpr const char* NoSignals = "needs POSIX signals and fork";
TEST_F(ReplacementTest, ASignalWhileTheFileIsWrittenRemovesItAndEndsTheProcessByThatSignal)
{
	GTEST_SKIP() << NoSignals;
}
TEST_F(ReplacementTest, ASignalDuringTheReplacementTakesEffectOnceItIsDone)
{
	GTEST_SKIP() << NoSignals;
}
TEST_F(ReplacementTest, SignalActionsAndMaskArePutBackWhenTheImportIsDoneWithItsFile)
{
	GTEST_SKIP() << NoSignals;
}
#else

constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs `body` in a child whose four signals that end a process act by
// default and which writes no core file; the child ends with status 0 when
// `body` returns.  Catches what it writes on standard output.
RunResult inChild(const std::function<void()>& body)
{
	return runInChild([&] {
		for (const int signalNumber : EndingSignals)
			signal(signalNumber, SIG_DFL);
		const struct rlimit noCore = {0, 0};
		setrlimit(RLIMIT_CORE, &noCore);
		body();
	});
}

TEST_F(ReplacementTest, ASignalWhileTheFileIsWrittenRemovesItAndEndsTheProcessByThatSignal)
{
	for (const int signalNumber : EndingSignals) {
		SCOPED_TRACE(strsignal(signalNumber));
		const RunResult run = inChild([&] {
			TemporaryFile temporary;
			if (createTemporaryFile(names, database.c_str(), -1, temporary) &&
			    std::fwrite(New.data(), 1, New.size(), temporary.file.get()) == New.size() &&
			    std::fflush(temporary.file.get()) == 0)
				raise(signalNumber);
		});
		EXPECT_EQ(run.signal, signalNumber);
		EXPECT_FALSE(exists(names.temporary));
		EXPECT_FALSE(exists(database));
	}
	// A signal the process was started with ignored (as under nohup) stays
	// ignored, and the import goes on with its file.
	const RunResult ignored = inChild([&] {
		signal(SIGHUP, SIG_IGN);
		TemporaryFile temporary;
		if (createTemporaryFile(names, database.c_str(), -1, temporary))
			raise(SIGHUP);
		std::printf("went on\n");
	});
	EXPECT_EQ(ignored.status, 0);
	EXPECT_EQ(ignored.output, "went on\n");
	EXPECT_TRUE(exists(names.temporary));
}

// A signal while names move waits until they have moved: the process then
// ends by it, with the new database in place, or, when a step failed, with
// the message out.
TEST_F(ReplacementTest, ASignalDuringTheReplacementTakesEffectOnceItIsDone)
{
	struct Case {
		int signalNumber;
		FaultPlan plan;
		std::string output;
		std::optional<std::string> database, temporary, backup;
	};
	FaultPlan swapFails;
	swapFails.failing = {4};  // the swap, after the backup's link and its sync
	const std::vector<Case> cases = {
		{SIGINT, {}, "", New, std::nullopt, Old},
		{SIGTERM, {}, "", New, std::nullopt, Old},
		{SIGHUP, {}, "", New, std::nullopt, Old},
		{SIGQUIT, {}, "", New, std::nullopt, Old},
		{SIGTERM, swapFails, "Error: Unable to replace " + database.string() + "\n", Old, std::nullopt, Old},
	};
	for (Case test : cases) {
		SCOPED_TRACE(strsignal(test.signalNumber));
		const int signalNumber = test.signalNumber;
		test.plan.before = [signalNumber](const std::string&) { raise(signalNumber); };
		const RunResult run = inChild([&] {
			TemporaryFile temporary;
			FileHandle opened = prepare(true, temporary);
			std::vector<SeamCall> calls;
			const Seam seam(test.plan, calls);
			replaceDatabase(database.c_str(), names, temporary, opened);
			std::printf("not ended\n");
		});
		EXPECT_EQ(run.signal, signalNumber);
		EXPECT_EQ(run.output, test.output);
		EXPECT_EQ(contents(database), test.database);
		EXPECT_EQ(contents(names.temporary), test.temporary);
		EXPECT_EQ(contents(names.backup), test.backup);
	}
}

void ownHandler(int) {}

// The import runs in-process in tests (and could in any program): once it
// is done with its file, the signal actions and the mask are what they
// were, whatever they were.
TEST_F(ReplacementTest, SignalActionsAndMaskArePutBackWhenTheImportIsDoneWithItsFile)
{
	struct sigaction own {};
	own.sa_handler = ownHandler;
	sigemptyset(&own.sa_mask);
	struct sigaction savedInt, savedTerm;
	sigaction(SIGINT, &own, &savedInt);
	sigaction(SIGTERM, nullptr, &savedTerm);
	signal(SIGTERM, SIG_IGN);
	sigset_t hup, savedMask;
	sigemptyset(&hup);
	sigaddset(&hup, SIGHUP);
	sigprocmask(SIG_BLOCK, &hup, &savedMask);

	const SignalState before = signalState();
	for (const bool replaceIt : {false, true}) {
		SCOPED_TRACE(replaceIt ? "replaced" : "discarded");
		TemporaryFile temporary;
		ASSERT_TRUE(createTemporaryFile(names, database.c_str(), -1, temporary));
		const SignalState during = signalState();
		EXPECT_NE(during.handlers[0], ownHandler);   // SIGINT: ours now
		EXPECT_NE(during.handlers[0], SIG_DFL);
		EXPECT_EQ(during.handlers[1], SIG_IGN);      // SIGTERM: stays ignored
		EXPECT_EQ(during.handlers[4], SIG_IGN);      // SIGXFSZ
		EXPECT_EQ(during.blocked, before.blocked);   // nothing held back while writing
		if (replaceIt) {
			ASSERT_EQ(std::fclose(temporary.file.release()), 0);
			FileHandle none;
			EXPECT_EQ(runCaptured([&] { return replaceDatabase(database.c_str(), names, temporary, none); })
			              .status,
			          1);
			fs::remove(database);
		} else {
			discardTemporaryFile(temporary);
		}
		EXPECT_EQ(signalState(), before);
		EXPECT_FALSE(exists(names.temporary));
	}
	sigaction(SIGINT, &savedInt, nullptr);
	sigaction(SIGTERM, &savedTerm, nullptr);
	sigprocmask(SIG_SETMASK, &savedMask, nullptr);
}

#endif

// ---------------------------------------------------------------------------
// The real tool

const fs::path Examples = fs::path(VELOTAB_SOURCE_DIR) / "examples";


// A sync of the new database that fails, or its final close (which may
// report a write that failed late), is a failed write: the import stops
// before anything is replaced and removes its file.
TEST(ReplacementFaults, AFailedSyncOrFinalCloseOfTheNewDatabaseIsAFailedWrite)
{
	const fs::path directory = scratchDirectory();
	const fs::path database = directory / "TRIPS.pdb";
	const fs::path text = directory / "in.txt";
	writeFile(database, readFile(Examples / "TripsDB.pdb"));
	writeFile(text, readFile(Examples / "trips.txt"));
	const auto before = snapshotOf(directory);
	for (const char* failing : {"fsync", "closeStream"}) {
		SCOPED_TRACE(failing);
		FaultPlan plan;
		plan.unsupported = {{failing, EIO}};
		std::vector<SeamCall> calls;
		RunResult run;
		{
			const Seam seam(plan, calls);
			run = runCaptured([&] { return importSchedules(database.string().c_str(), text.string().c_str()); });
		}
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.output, "Error: Unable to write " + sideNamesFor(database.string().c_str()).temporary + "\n");
		EXPECT_EQ(snapshotOf(directory), before);
		EXPECT_NE(std::find_if(calls.begin(), calls.end(),
		                       [&](const SeamCall& made) { return made.call == std::string(failing) + " TRIPS.new"; }),
		          calls.end());
	}
}

// A creation that is to be exclusive makes a new file or nothing: what has
// the name already (a file, a symbolic link, even one that leads nowhere)
// is neither emptied nor written through.
TEST(ReplacementFaults, AnExclusiveCreationTouchesNothingThatHasTheName)
{
	const fs::path directory = scratchDirectory();
	writeFile(directory / "file", Elsewhere);
	const struct {
		const char* name;
		bool link;
		const char* to;  // the link's target
	} cases[] = {
		{"file", false, nullptr},
		{"link", true, "file"},
		{"dangling", true, "nowhere"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		if (c.link && !symbolicLinksWork()) {
			skippedForLinks(c.name);
			continue;
		}
		if (c.link)
			fs::create_symlink(c.to, directory / c.name);
		errno = 0;
		const int made = RealCalls.create((directory / c.name).string().c_str(), -1);
		EXPECT_EQ(made, -1);
		EXPECT_EQ(errno, EEXIST);
		if (made >= 0)
			closeDescriptor(made);
		EXPECT_EQ(readFile(directory / "file"), Elsewhere);
		EXPECT_FALSE(fs::exists(directory / "nowhere"));
	}
	const int made = RealCalls.create((directory / "new").string().c_str(), -1);
	ASSERT_GE(made, 0);
	EXPECT_EQ(RealCalls.write(made, "x", 1), 1);
	EXPECT_EQ(RealCalls.close(made), 0);
	EXPECT_EQ(readFile(directory / "new"), "x");
}

// The syncs that the system makes, by every way of replacing, in a whole
// import: the new database's contents before it takes the database path,
// a backup copy's before the swap or the rename, and the directory's names
// once they have moved.  Each real fsync(2) is in the journal among the
// seam's calls, as "sync NAME" (or "sync directory" for the database's).
#ifdef __linux__
std::string syncedDirectory;

void noteRealSync(int descriptor)
{
	if (journal == nullptr)
		return;
	const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor));
	journal->push_back({fs::is_directory(path)
	                        ? (path == syncedDirectory ? "sync directory" : "sync directory " + path.string())
	                        : "sync " + path.filename().string()});
}
#endif

TEST(ReplacementSyncs, TheNewDatabaseItsBackupCopyAndTheDirectoryReachTheDisk)
{
#ifndef __linux__
	GTEST_SKIP() << "counts the system's own syncs by standing in for fsync(2), which only a Linux "
	                "(ELF) program can do";
#else
	const fs::path directory = fs::canonical(scratchDirectory());
	const fs::path database = directory / "TRIPS.pdb";
	const fs::path text = directory / "in.txt";
	syncedDirectory = directory.string();
	const struct {
		const char* name;
		bool existing;
		std::map<std::string, int> unsupported;
		std::vector<std::string> steps;
		const char* needs = nullptr;
	} ways[] = {
		{"hard link, checked swap", true, {},
		 {"create TRIPS.new", "sync TRIPS.new", "link TRIPS.pdb TRIPS.bak", "sync directory",
		  "exchange TRIPS.new TRIPS.pdb", "sync directory", "sync directory"},
		 "exchange"},
		{"hard link, one rename", true, {{"exchange", ENOSYS}},
		 {"create TRIPS.new", "sync TRIPS.new", "link TRIPS.pdb TRIPS.bak", "sync directory",
		  "exchange TRIPS.new TRIPS.pdb (fails)", "rename TRIPS.new TRIPS.pdb", "sync directory"}},
		{"copy, checked swap", true, {{"link", EPERM}},
		 {"create TRIPS.new", "sync TRIPS.new", "link TRIPS.pdb TRIPS.bak (fails)", "create TRIPS.bak",
		  "sync TRIPS.bak", "sync directory", "exchange TRIPS.new TRIPS.pdb", "sync directory", "sync directory"},
		 "exchange"},
		{"copy, one rename", true, {{"link", EXDEV}, {"exchange", ENOSYS}},
		 {"create TRIPS.new", "sync TRIPS.new", "link TRIPS.pdb TRIPS.bak (fails)", "create TRIPS.bak",
		  "sync TRIPS.bak", "sync directory", "exchange TRIPS.new TRIPS.pdb (fails)", "rename TRIPS.new TRIPS.pdb",
		  "sync directory"}},
		{"new database, rename without replace", false, {},
		 {"create TRIPS.new", "sync TRIPS.new", "renameNoReplace TRIPS.new TRIPS.pdb", "sync directory"},
		 "renameNoReplace"},
		{"new database, link", false, {{"renameNoReplace", EINVAL}},
		 {"create TRIPS.new", "sync TRIPS.new", "renameNoReplace TRIPS.new TRIPS.pdb (fails)",
		  "link TRIPS.new TRIPS.pdb", "sync directory"}},
		{"new database, one rename", false, {{"renameNoReplace", ENOSYS}, {"link", EPERM}},
		 {"create TRIPS.new", "sync TRIPS.new", "renameNoReplace TRIPS.new TRIPS.pdb (fails)",
		  "link TRIPS.new TRIPS.pdb (fails)", "rename TRIPS.new TRIPS.pdb", "sync directory"}},
	};
	const std::set<std::string> naming = {"create", "link", "exchange", "rename", "renameNoReplace", "sync"};
	for (const auto& way : ways) {
		SCOPED_TRACE(way.name);
		if (leftOutHere(way.needs, way.name))
			continue;
		for (const char* name : {"TRIPS.pdb", "TRIPS.bak", "TRIPS.new"})
			fs::remove(directory / name);
		if (way.existing)
			writeFile(database, readFile(Examples / "TripsDB.pdb"));
		writeFile(text, readFile(Examples / "trips.txt"));
		FaultPlan plan;
		plan.unsupported = way.unsupported;
		std::vector<SeamCall> calls;
		RunResult run;
		{
			const Seam seam(plan, calls);
			watchRealSync = noteRealSync;
			run = runCaptured([&] { return importSchedules(database.string().c_str(), text.string().c_str()); });
			watchRealSync = nullptr;
		}
		EXPECT_EQ(run.status, 0) << run.output;
		std::vector<std::string> steps;
		for (const SeamCall& made : calls) {
			if (naming.count(made.call.substr(0, made.call.find(' '))) != 0)
				steps.push_back(made.call + (made.failed ? " (fails)" : ""));
		}
		EXPECT_EQ(steps, way.steps);
	}
#endif
}

TestSchedule stop(std::size_t i)
{
	TestSchedule schedule = morningSchedule();
	schedule.name = "Stop " + std::to_string(i);
	return schedule;
}

// Where links are refused the backup is a copy, and a copy can fail like
// any write: here past a file-size limit that the new database (the old
// one purged of its deleted records) stays under.  The import stops before
// anything moves, and leaves no part of a copy under the backup name.
TEST(ReplacementFaults, AFailedCopyOfTheBackupLeavesNoPartOfIt)
{
#ifdef _WIN32
	GTEST_SKIP() << "Windows has no file-size limit to make the copy fail";
#else
	const fs::path directory = scratchDirectory();
	const fs::path database = directory / "TRIPS.pdb";
	const fs::path text = directory / "in.txt";
	std::vector<TestEntry> entries;
	for (std::size_t i = 0; i < 50; i++)
		entries.push_back({storedRecord(stop(i)), i == 0 ? std::uint8_t{0} : DeletedFlag});
	const Bytes old = databaseImage(entries);
	writeFile(database, old);
	writeFile(text, "Name: Added\nFrom: Here\nTo: There\nEnd\n");
	const RunResult run = runInChild([&] {
		const struct rlimit limit = {old.size() / 2, RLIM_INFINITY};
		FaultPlan plan;
		plan.unsupported = {{"link", EPERM}};
		std::vector<SeamCall> calls;
		const Seam seam(plan, calls);
		if (setrlimit(RLIMIT_FSIZE, &limit) == 0)
			importSchedules(database.c_str(), text.c_str());
	});
	EXPECT_EQ(run.signal, 0);
	EXPECT_EQ(run.output, "Error: Unable to replace " + database.string() + "\n");
	EXPECT_EQ(readFile(database), old);
	EXPECT_FALSE(fs::exists(directory / "TRIPS.bak"));
	EXPECT_FALSE(fs::exists(directory / "TRIPS.new"));
#endif
}

// While another import holds the database, an import changes nothing.
TEST(ReplacementRace, AnImportOfADatabaseInUseChangesNothing)
{
	const fs::path directory = scratchDirectory();
	writeFile(directory / "TRIPS.pdb", readFile(Examples / "TripsDB.pdb"));
	writeFile(directory / "in.txt", readFile(Examples / "trips.txt"));
	const auto before = snapshotOf(directory);
	FileHandle held = openForReading((directory / "TRIPS.pdb").string().c_str());
	ASSERT_TRUE(held);
	ASSERT_TRUE(lockExclusively(descriptorOf(held.get())));
	const RunResult run = runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
	held.reset();
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.output, bannerLine() + "Error: TRIPS.pdb is in use by another import\n");
	EXPECT_EQ(snapshotOf(directory), before);
}

// Only a lock that another open holds is another import's; one that
// cannot be had at all (a network volume that keeps no locks: ENOLCK, or
// ENOTSUP) is told as such, for the database, for the temporary file just
// made and for a leftover under its name, and nothing changes: the
// database, the backup and the leftover stay byte for byte, and no
// temporary file is left.
TEST(ReplacementFaults, ALockThatCannotBeHadIsToldByItsCause)
{
	const fs::path directory = scratchDirectory();
	const fs::path database = directory / "TRIPS.pdb";
	const fs::path text = directory / "in.txt";
	const fs::path temporary = directory / "TRIPS.new";
	writeFile(text, readFile(Examples / "trips.txt"));
	const std::string inUse = " is in use by another import\n";
	const std::string unable = "Error: Unable to lock ";
	const std::string d = database.string();
	const std::string t = temporary.string();
	const struct {
		const char* what;
		bool leftover;        // a file that nobody holds under the temporary name
		std::size_t failing;  // the lock (counted from 1) that fails
		int error;
		std::string message;
		// The file just made, found locked: another import has taken it
		// for a leftover and removes it, so it is left to that one.
		bool leftToTheOther = false;
	} cases[] = {
		{"the database, held by another import", false, 1, EWOULDBLOCK, "Error: " + d + inUse},
		{"the database, no locks on the volume", false, 1, ENOLCK, unable + d + "\n"},
		{"the database, locks not supported", false, 1, ENOTSUP, unable + d + "\n"},
		{"the temporary file made, held by another import", false, 2, EWOULDBLOCK, "Error: " + t + inUse, true},
		{"the temporary file made, no locks", false, 2, ENOLCK, unable + t + "\n"},
		{"a leftover, held by another import", true, 2, EWOULDBLOCK, "Error: " + t + inUse},
		{"a leftover, no locks", true, 2, ENOLCK, unable + t + "\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		fs::remove(temporary);
		writeFile(database, readFile(Examples / "TripsDB.pdb"));
		writeFile(directory / "TRIPS.bak", Older);
		if (c.leftover)
			writeFile(temporary, "left by an import that was killed");
		const auto before = snapshotOf(directory);
		FaultPlan plan;
		plan.nthFailing = {{"lock", c.failing}};
		plan.error = c.error;
		std::vector<SeamCall> calls;
		RunResult run;
		{
			const Seam seam(plan, calls);
			run = runCaptured([&] { return importSchedules(d.c_str(), text.string().c_str()); });
		}
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.output, c.message);
		if (c.leftToTheOther) {
			EXPECT_EQ(readFile(temporary), "");
			fs::remove(temporary);
		}
		EXPECT_EQ(snapshotOf(directory), before);
		const auto locks = std::count_if(calls.begin(), calls.end(),
		                                 [](const SeamCall& made) { return made.call.rfind("lock", 0) == 0; });
		EXPECT_EQ(static_cast<std::size_t>(locks), c.failing) << "the import went on after the failed lock";
	}
}

// A volume that reports no file IDs (a network redirector that gives 0)
// leaves every identity unknown.  Such identities are never the same file
// (else a backup, a text, a leftover would all be "the same file" as the
// database, and removed or refused as such); the checks without which no
// import could go on take a file for the one it was by what is known of it.
TEST(FileIdentities, UnknownOnesAreNeverTheSameAndTheChecksOfAnImportUseWhatIsKnown)
{
	const auto status = [](FileIdentity identity, std::uint64_t size, std::int64_t modified,
	                       FileKind kind = FileKind::Regular) {
		FileStatus made;
		made.identity = identity;
		made.size = size;
		made.modifiedSeconds = modified;
		made.kind = kind;
		return made;
	};
	const FileIdentity known{7, 42, 0};
	const FileIdentity unknown{7, 0, 0};
	const struct {
		const char* what;
		FileStatus first, second;
		bool same, asFarAsKnown;
	} cases[] = {
		{"one file", status(known, 10, 5), status(known, 20, 6), true, true},
		{"another file", status(known, 10, 5), status({7, 43, 0}, 10, 5), false, false},
		{"another volume", status(known, 10, 5), status({8, 42, 0}, 10, 5), false, false},
		{"a 128-bit ID that differs in its upper half", status({7, 42, 1}, 10, 5), status({7, 42, 2}, 10, 5),
		 false, false},
		{"only the upper half", status({7, 0, 9}, 10, 5), status({7, 0, 9}, 10, 5), true, true},
		{"unknown, alike", status(unknown, 10, 5), status(unknown, 10, 5), false, true},
		{"unknown, another size", status(unknown, 10, 5), status(unknown, 11, 5), false, false},
		{"unknown, modified otherwise", status(unknown, 10, 5), status(unknown, 10, 6), false, false},
		{"unknown, another kind", status(unknown, 10, 5), status(unknown, 10, 5, FileKind::SymbolicLink), false,
		 false},
		{"unknown, on another volume", status(unknown, 10, 5), status({8, 0, 0}, 10, 5), false, false},
		{"one known, one not", status(known, 10, 5), status(unknown, 10, 5), false, false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.first.identity == c.second.identity, c.same);
		EXPECT_EQ(c.second.identity == c.first.identity, c.same);
		EXPECT_EQ(sameFileAsFarAsKnown(c.first, c.second), c.asFarAsKnown);
		EXPECT_EQ(sameFileAsFarAsKnown(c.second, c.first), c.asFarAsKnown);
	}
	EXPECT_FALSE(unknown == unknown);
}

// Windows' replacement in one call takes the replacement only while its
// name still names the file written: a file made since under that name may
// have been given the removed file's identity (Wine passes on its host's
// inode numbers, which are reused at once; FAT numbers files by their place
// in the directory), so its size and last modification must match as well.
TEST(ReplacementInOneCall, RefusesAnotherFileThatHasTheIdentityOfTheOneWritten)
{
	if (RealCalls.replace == nullptr)
		GTEST_SKIP() << "the system has no replacement in one call (POSIX): the import takes its steps";
	const fs::path directory = scratchDirectory();
	const std::string database = (directory / "TRIPS.pdb").string();
	const std::string temporary = (directory / "TRIPS.new").string();
	const std::string backup = (directory / "TRIPS.bak").string();
	writeFile(directory / "TRIPS.pdb", "old database");
	writeFile(directory / "TRIPS.bak", "earlier backup");
	writeFile(directory / "TRIPS.new", "new database");
	FileStatus written;
	ASSERT_TRUE(statusOfLink(temporary.c_str(), written));
	ASSERT_TRUE(written.identity.known());
	const struct {
		const char* what;
		std::uint64_t FileStatus::*size;
		std::int64_t FileStatus::*modified;
	} changes[] = {
		{"another size", &FileStatus::size, nullptr},
		{"modified at another moment", nullptr, &FileStatus::modifiedFraction},
	};
	for (const auto& change : changes) {
		SCOPED_TRACE(change.what);
		FileStatus other = written;
		if (change.size != nullptr)
			other.*change.size += 1;
		if (change.modified != nullptr)
			other.*change.modified += 1;
		errno = 0;
		EXPECT_EQ(RealCalls.replace(database.c_str(), temporary.c_str(), backup.c_str(), other), -1);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_EQ(readFile(directory / "TRIPS.pdb"), "old database");
		EXPECT_EQ(readFile(directory / "TRIPS.bak"), "earlier backup");
		EXPECT_EQ(readFile(directory / "TRIPS.new"), "new database");
	}
	// The file written itself is taken.
	ASSERT_EQ(RealCalls.replace(database.c_str(), temporary.c_str(), backup.c_str(), written), 0);
	EXPECT_EQ(readFile(directory / "TRIPS.pdb"), "new database");
	EXPECT_EQ(readFile(directory / "TRIPS.bak"), "old database");
}

// Two imports of one database started together, many times: each either
// succeeds with its result in the database, or fails saying so (the other
// holds the database or its temporary file, or replaced it under its feet);
// the old database is never lost, and no temporary file is left.
TEST(ReplacementRace, TwoImportsOfOneDatabaseAtOnce)
{
	constexpr int Trials = 100;
	const fs::path directory = scratchDirectory();
	std::vector<TestEntry> entries;
	for (std::size_t i = 0; i < 3000; i++)
		entries.push_back({storedRecord(stop(i))});
	const Bytes old = databaseImage(entries);
	const char* texts[] = {"a.txt", "b.txt"};
	writeFile(directory / texts[0], "Name: Added by A\nFrom: Here\nTo: There\nEnd\n");
	writeFile(directory / texts[1], "Name: Added by B\nFrom: Here\nTo: There\nEnd\n");
	const std::string success = bannerLine() + "1 schedules imported.\n";
	const auto setUp = [&] {
		fs::remove(directory / "TRIPS.bak");
		fs::remove(directory / "TRIPS.new");
		writeFile(directory / "TRIPS.pdb", old);
	};

	// The database after A, after B, after A then B and after B then A.
	std::map<std::string, std::string> results;
	for (const std::string order : {"a", "b", "ab", "ba"}) {
		setUp();
		for (const char import : order)
			ASSERT_EQ(runVelotab({"-i", "TRIPS.pdb", texts[import - 'a']}, directory).output, success);
		results[order] = readFile(directory / "TRIPS.pdb");
	}

	std::map<std::string, int> seen;
	for (int trial = 0; trial < Trials; trial++) {
		SCOPED_TRACE("trial " + std::to_string(trial));
		setUp();
		const Started a = startVelotab({"-i", "TRIPS.pdb", texts[0]}, directory);
		const Started b = startVelotab({"-i", "TRIPS.pdb", texts[1]}, directory);
		const RunResult runs[] = {finished(a), finished(b)};
		std::string succeeded;
		for (int i = 0; i < 2; i++) {
			const RunResult& run = runs[i];
			if (run.output == success) {
				EXPECT_EQ(run.status, 0);
				succeeded += static_cast<char>('a' + i);
				continue;
			}
			EXPECT_EQ(run.status, 1);
			// Where one rename puts the new database in place, the other
			// import lets the database go just before it, and may then
			// find only the temporary file held.
			EXPECT_TRUE(run.output == bannerLine() + "Error: TRIPS.pdb is in use by another import\n" ||
			            run.output == bannerLine() + "Error: TRIPS.new is in use by another import\n" ||
			            run.output == bannerLine() + "Error: Unable to replace TRIPS.pdb\n")
				<< run.output;
			seen[run.output.substr(bannerLine().size(), run.output.size() - bannerLine().size() - 1)]++;
		}
		seen[succeeded.empty() ? "none succeeded" : succeeded.size() == 1 ? "one succeeded" : "both succeeded"]++;
		const std::string database = readFile(directory / "TRIPS.pdb");
		const std::string backup = readFile(directory / "TRIPS.bak");
		if (succeeded.size() == 2) {
			EXPECT_TRUE((database == results["ab"] && backup == results["a"]) ||
			            (database == results["ba"] && backup == results["b"]));
		} else if (succeeded.size() == 1) {
			EXPECT_EQ(database, results[succeeded]);
			EXPECT_EQ(backup, old);
		} else {
			EXPECT_EQ(database, old);
		}
		EXPECT_FALSE(fs::exists(directory / "TRIPS.new"));
	}
	for (const auto& [ending, count] : seen)
		std::printf("%d x %s\n", count, ending.c_str());
}

// ---------------------------------------------------------------------------
// Databases whose side names are the same

// The side names are the database's file name cut at its first '.', so
// that my.docs/a.pdb and my.docs/a.db both use my.docs/a.new and
// my.docs/a.bak.
struct SharedSideNames {
	fs::path directory = scratchDirectory();
	fs::path documents = directory / "my.docs";
	Bytes oldA = databaseImage({{storedRecord(stop(1))}});
	Bytes oldB = databaseImage({{storedRecord(stop(2))}, {storedRecord(stop(3))}});

	SharedSideNames()
	{
		fs::create_directories(documents);
		writeFile(directory / "a.txt", "Name: Added to A\nFrom: Here\nTo: There\nEnd\n");
		writeFile(directory / "b.txt", "Name: Added to B\nFrom: Here\nTo: There\n"
		                               "End\nName: Also to B\nFrom: Here\nTo: There\nEnd\n");
		reset();
	}
	void reset() const
	{
		for (const char* name : {"a.new", "a.bak"})
			fs::remove(documents / name);
		writeFile(documents / "a.pdb", oldA);
		writeFile(documents / "a.db", oldB);
	}
};

// A file under the temporary name that another running import holds (it
// keeps it locked from its creation on) is not touched: the import stops,
// naming the temporary name, and changes nothing.  One that nobody holds is
// a leftover, and is removed.
TEST(ReplacementRace, ATemporaryFileThatAnotherImportHoldsIsLeftAlone)
{
	const SharedSideNames scene;
	const fs::path temporary = scene.documents / "a.new";
	writeFile(temporary, "another import's new database");
	FileHandle held = openForReading(temporary.string().c_str());
	ASSERT_TRUE(held);
	ASSERT_TRUE(lockExclusively(descriptorOf(held.get())));
	const auto before = snapshotOf(scene.documents);
	const RunResult refused = runVelotab({"-i", "my.docs/a.db", "b.txt"}, scene.directory);
	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.output, bannerLine() + "Error: my.docs/a.new is in use by another import\n");
	EXPECT_EQ(readFile(temporary), "another import's new database");
	EXPECT_EQ(snapshotOf(scene.documents), before);

	held.reset();
	const RunResult imported = runVelotab({"-i", "my.docs/a.db", "b.txt"}, scene.directory);
	EXPECT_EQ(imported.output, bannerLine() + "2 schedules imported.\n");
	EXPECT_EQ(readFile(scene.documents / "a.bak"), scene.oldB);
	EXPECT_FALSE(fs::exists(temporary));
}

// Imports of two databases with the same side names, started together many
// times: each ends with its own result in its own database, or stops saying
// that the other holds the temporary name; never does one database get the
// other's schedules, and no temporary file is left.
TEST(ReplacementRace, ImportsOfTwoDatabasesWithTheSameSideNamesAtOnce)
{
	constexpr int Trials = 100;
	const SharedSideNames scene;
	const char* files[] = {"a.pdb", "a.db"};
	std::map<std::string, Bytes> results;
	for (int i = 0; i < 2; i++) {
		const std::string name(1, static_cast<char>('a' + i));
		ASSERT_EQ(runVelotab({"-i", std::string("my.docs/") + files[i], name + ".txt"}, scene.directory).status, 0);
		results[name] = readFile(scene.documents / files[i]);
	}
	const std::string inUse = bannerLine() + "Error: my.docs/a.new is in use by another import\n";
	std::map<std::string, int> seen;
	for (int trial = 0; trial < Trials; trial++) {
		SCOPED_TRACE("trial " + std::to_string(trial));
		scene.reset();
		const Started a = startVelotab({"-i", "my.docs/a.pdb", "a.txt"}, scene.directory);
		const Started b = startVelotab({"-i", "my.docs/a.db", "b.txt"}, scene.directory);
		const RunResult runs[] = {finished(a), finished(b)};
		const Bytes databases[] = {readFile(scene.documents / files[0]), readFile(scene.documents / files[1])};
		const Bytes olds[] = {scene.oldA, scene.oldB};
		const char* successes[] = {"1 schedules imported.\n", "2 schedules imported.\n"};
		for (int i = 0; i < 2; i++) {
			const std::string name(1, static_cast<char>('a' + i));
			if (runs[i].output == bannerLine() + successes[i]) {
				EXPECT_EQ(runs[i].status, 0);
				EXPECT_EQ(databases[i], results[name]) << name << " reported success without its result";
				seen[name + " imported"]++;
			} else {
				EXPECT_EQ(runs[i].status, 1);
				// On Windows the replacement in one call (ReplaceFileW)
				// opens the new database for itself alone, so the import
				// lets go of its lock on it just before.  The other import,
				// starting in that moment, finds my.docs/a.new unlocked and
				// takes it for the leftover of a killed import (nothing
				// tells the two apart), removes it and makes its own.  The
				// replacement is tried only while the temporary name still
				// names the file written, so it stops, changing nothing:
				// the database is its own old one, and the other's file is
				// left to the other, which may still succeed.  Only that
				// ending is "Unable to replace", and only where the lock is
				// let go: elsewhere the lock is held through the rename.
				const std::string unreplaced =
					bannerLine() + "Error: Unable to replace my.docs/" + files[i] + "\n";
				const bool lockLetGo = RealCalls.replace != nullptr && runs[i].output == unreplaced;
				if (!lockLetGo) {
					EXPECT_EQ(runs[i].output, inUse);
				}
				EXPECT_EQ(databases[i], olds[i]) << name << " changed though its import stopped";
				seen[name + (lockLetGo ? " lost its new database to the other" : " found my.docs/a.new in use")]++;
			}
		}
		EXPECT_FALSE(fs::exists(scene.documents / "a.new"));
	}
	for (const auto& [ending, count] : seen)
		std::printf("%d x %s\n", count, ending.c_str());
}

} // namespace
