// Power cuts during real imports.  Each import runs in this process with
// the system room's seam recording its calls (creations, writes, syncs,
// links, renames, swaps, removals, and the bytes each synced file holds) into a
// trace of the crash-state model (tests/crash_states.h).  Every state that
// a power cut after any prefix of the trace may leave, by the weak model and
// by the FAT model, is then put in a scratch directory and judged:
//
//   - the database path holds the old or the new database, whole;
//   - the old database is at the database path or under the backup name;
//   - once the import has said that it succeeded, the new database is at
//     the database path;
//   - the next import works: it succeeds, or, where a rename over the
//     database was left half done (no database at its path, the whole new
//     one under the temporary name, the old one the backup), it refuses with
//     its message and changes nothing.
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "database/stored_database.h"
#include "import/import.h"
#include "system/system.h"
#include "tests/crash_states.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace crash_states;

std::size_t recordCount(const std::string& image)
{
	return image.size() < HeaderSize
		? 0
		: readBigEndian16(reinterpret_cast<const std::uint8_t*>(image.data() + HeaderRecordCountOffset));
}

const FileCalls RealCalls = realFileCalls();

// The recorded files are written in pages of this size, each of which may
// reach the disk or not on its own.
constexpr std::size_t PageSize = 4096;

// ---------------------------------------------------------------------------
// The seam, recording into a trace

struct Recorder {
	fs::path root;
	Trace trace;
	std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> files;  // identity → the trace's file
	std::map<std::string, int> refused;  // calls this volume refuses, with their errno
	std::map<std::string, std::size_t> syncs;  // the syncs of names that worked, by kind
};

Recorder* recorder = nullptr;

std::pair<std::uint64_t, std::uint64_t> keyOf(const FileIdentity& identity)
{
	return {identity.volume, identity.file};
}

std::string nameOf(const char* path)
{
	const std::string name = fs::path(path).lexically_relative(recorder->root).generic_string();
	return name == "." ? "" : name;
}

bool refuses(const std::string& kind)
{
	const auto found = recorder->refused.find(kind);
	if (found == recorder->refused.end())
		return false;
	errno = found->second;
	return true;
}

// The bytes the real file of `name` holds now, written into the trace where
// they differ from what the trace holds, page by page.
void catchUp(std::size_t file, const std::string& name)
{
	const std::string real = readFile(recorder->root / name);
	const Disk live = recorder->trace.live();
	const std::string known = live.count(name) != 0 ? live.at(name).bytes : std::string();
	for (std::size_t at = 0; at < real.size(); at += PageSize) {
		const std::string page = real.substr(at, PageSize);
		if (known.size() < at + page.size() || known.compare(at, page.size(), page) != 0)
			recorder->trace.write(file, at, page);
	}
}

// The trace's file of a name, recorded as created and written now where
// the trace has not seen it yet (the temporary file is made and written
// outside the seam).
std::size_t fileFor(const std::string& name)
{
	std::size_t file = recorder->trace.fileOf(name);
	FileStatus status;
	if (file != Trace::NoFile || !statusOfLink((recorder->root / name).string().c_str(), status))
		return file;
	file = recorder->trace.create(name);
	recorder->files[keyOf(status.identity)] = file;
	catchUp(file, name);
	return file;
}

// The name under the root that names the file of `identity`, "" for none.
std::string nameWithIdentity(const FileIdentity& identity)
{
	for (const auto& item : fs::recursive_directory_iterator(recorder->root)) {
		FileStatus status;
		if (statusOfLink(item.path().string().c_str(), status) && status.identity == identity)
			return item.path().lexically_relative(recorder->root).generic_string();
	}
	return "";
}

int recordedFsync(int descriptor)
{
	const int result = RealCalls.fsync(descriptor);
	FileStatus status;
	if (result != 0 || !statusOf(descriptor, status))
		return result;
	const std::string name = nameWithIdentity(status.identity);
	if (!name.empty()) {
		const std::size_t file = fileFor(name);
		catchUp(file, name);
		recorder->trace.syncFile(file);
	}
	return result;
}

int recordedRename(const char* from, const char* to)
{
	if (refuses("rename"))
		return -1;
	fileFor(nameOf(from));
	const int result = RealCalls.rename(from, to);
	if (result == 0)
		recorder->trace.rename(nameOf(from), nameOf(to));
	return result;
}

int recordedLink(const char* from, const char* to)
{
	if (refuses("link"))
		return -1;
	fileFor(nameOf(from));
	const int result = RealCalls.link(from, to);
	if (result == 0)
		recorder->trace.link(nameOf(from), nameOf(to));
	return result;
}

int recordedExchange(const char* first, const char* second)
{
	if (refuses("exchange"))
		return -1;
	fileFor(nameOf(first));
	fileFor(nameOf(second));
	const int result = RealCalls.exchange(first, second);
	if (result == 0)
		recorder->trace.exchange(nameOf(first), nameOf(second));
	return result;
}

int recordedRenameNoReplace(const char* from, const char* to)
{
	if (refuses("renameNoReplace"))
		return -1;
	fileFor(nameOf(from));
	const int result = RealCalls.renameNoReplace(from, to);
	if (result == 0)
		recorder->trace.rename(nameOf(from), nameOf(to));
	return result;
}

// Windows' replacement in one call: the real one where the system has it;
// elsewhere its two steps as the call takes them (the replaced file to the
// backup name, then the replacement to the replaced name) by two renames,
// so that the states of the Windows way are replayed on every system.  The
// trace gets the steps that were taken.
int recordedReplace(const char* replaced, const char* replacement, const char* backup,
                    const FileStatus& replacementIs)
{
	fileFor(nameOf(replaced));
	fileFor(nameOf(replacement));
	if (RealCalls.replace != nullptr) {
		const int result = RealCalls.replace(replaced, replacement, backup, replacementIs);
		FileStatus status;
		if (result == 0)
			recorder->trace.replace(nameOf(replaced), nameOf(replacement), nameOf(backup));
		else if (!statusOfLink(replaced, status) && errno == ENOENT && statusOfLink(backup, status))
			recorder->trace.rename(nameOf(replaced), nameOf(backup));
		return result;
	}
	if (RealCalls.rename(replaced, backup) != 0)
		return -1;
	if (RealCalls.rename(replacement, replaced) != 0) {
		recorder->trace.rename(nameOf(replaced), nameOf(backup));
		return -1;
	}
	recorder->trace.replace(nameOf(replaced), nameOf(replacement), nameOf(backup));
	return 0;
}

int recordedUnlink(const char* path)
{
	const int result = RealCalls.unlink(path);
	if (result == 0)
		recorder->trace.unlink(nameOf(path));
	return result;
}

// A file made through the seam (the backup's copy) is in the trace from
// its creation, and its writes, page by page, at the position each
// descriptor has reached.
struct Written {
	std::size_t file;
	std::uint64_t position = 0;
};
std::map<int, Written> writtenThrough;

int recordedCreate(const char* path, int like)
{
	const int descriptor = RealCalls.create(path, like);
	FileStatus status;
	if (descriptor >= 0 && statusOf(descriptor, status)) {
		const std::size_t file = recorder->trace.create(nameOf(path));
		recorder->files[keyOf(status.identity)] = file;
		writtenThrough[descriptor] = {file};
	}
	return descriptor;
}

std::int64_t recordedWrite(int descriptor, const void* bytes, std::size_t size)
{
	const std::int64_t written = RealCalls.write(descriptor, bytes, size);
	const auto found = writtenThrough.find(descriptor);
	if (written <= 0 || found == writtenThrough.end())
		return written;
	const std::string_view piece(static_cast<const char*>(bytes), static_cast<std::size_t>(written));
	for (std::size_t at = 0; at < piece.size(); at += PageSize)
		recorder->trace.write(found->second.file, found->second.position + at, piece.substr(at, PageSize));
	found->second.position += piece.size();
	return written;
}

int recordedClose(int descriptor)
{
	writtenThrough.erase(descriptor);
	return RealCalls.close(descriptor);
}

int recordedSyncDirectory(const char* directory)
{
	if (refuses("syncDirectory"))
		return -1;
	const int result = RealCalls.syncDirectory(directory);
	if (result == 0)
		recorder->syncs["syncDirectory"]++;
	if (result == 0)
		recorder->trace.syncDirectory(nameOf(directory));
	return result;
}

// One file system holds all the test's files: either sync makes all of it
// durable.
int recordedSyncFileSystem(int descriptor)
{
	if (refuses("syncFileSystem"))
		return -1;
	const int result = RealCalls.syncFileSystem(descriptor);
	if (result == 0)
		recorder->syncs["syncFileSystem"]++;
	if (result == 0)
		recorder->trace.syncEverything();
	return result;
}

int recordedSyncEverything()
{
	if (refuses("syncEverything"))
		return -1;
	const int result = RealCalls.syncEverything();
	if (result == 0)
		recorder->syncs["syncEverything"]++;
	if (result == 0)
		recorder->trace.syncEverything();
	return result;
}

// What a directory holds, as the model's disk, all of it on the disk.
Disk diskOf(const fs::path& directory)
{
	Disk disk;
	std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> number;
	for (const auto& item : fs::directory_iterator(directory)) {
		const std::string name = item.path().filename().generic_string();
		FileStatus status;
		statusOfLink(item.path().string().c_str(), status);
		const std::size_t file = number.emplace(keyOf(status.identity), number.size()).first->second;
		if (fs::is_symlink(item.symlink_status()))
			disk[name] = {file, true, fs::read_symlink(item.path()).generic_string()};
		else
			disk[name] = {file, false, readFile(item.path())};
	}
	return disk;
}

// Puts a disk's names and files into an empty directory.
void materialize(const Disk& disk, const fs::path& directory)
{
	fs::remove_all(directory);
	fs::create_directories(directory);
	std::map<std::size_t, std::string> firstName;
	for (const auto& [name, image] : disk) {
		const fs::path path = directory / name;
		fs::create_directories(path.parent_path());
		if (image.symbolicLink) {
			fs::create_symlink(image.bytes, path);
			continue;
		}
		const auto [first, isFirst] = firstName.emplace(image.file, name);
		if (isFirst)
			writeFile(path, image.bytes);
		else
			fs::create_hard_link(directory / first->second, path);
	}
}

struct RecordedImport {
	Trace trace;
	RunResult run;
	std::map<std::string, std::size_t> syncs;
};

// Runs the import of in.txt into TRIPS.pdb in `directory` through the
// recording seam, the calls in `refused` refused as a volume would, and
// with the replacement in one call where `inOneCall`.
RecordedImport recordImport(const fs::path& directory, const std::map<std::string, int>& refused,
                            bool inOneCall = false)
{
	Recorder recording{directory, Trace(diskOf(directory)), {}, refused, {}};
	for (const auto& item : fs::directory_iterator(directory)) {
		FileStatus status;
		statusOfLink(item.path().string().c_str(), status);
		recording.files[keyOf(status.identity)] =
			recording.trace.fileOf(item.path().filename().generic_string());
	}
	recorder = &recording;
	fileCalls = {.pread = RealCalls.pread,
	             .write = recordedWrite,
	             .fsync = recordedFsync,
	             .create = recordedCreate,
	             .close = recordedClose,
	             .closeStream = RealCalls.closeStream,
	             .rename = recordedRename,
	             .link = recordedLink,
	             .exchange = recordedExchange,
	             .renameNoReplace = recordedRenameNoReplace,
	             .unlink = recordedUnlink,
	             .syncDirectory = recordedSyncDirectory,
	             .syncFileSystem = recordedSyncFileSystem,
	             .syncEverything = recordedSyncEverything,
	             .replace = inOneCall ? recordedReplace : nullptr,
	             .lock = RealCalls.lock};
	const std::string database = (directory / "TRIPS.pdb").string();
	const std::string text = (directory / "in.txt").string();
	const RunResult run = runCaptured([&] { return importSchedules(database.c_str(), text.c_str()); });
	fileCalls = RealCalls;
	recorder = nullptr;
	if (run.status == 0)
		recording.trace.mark("success printed");
	return {std::move(recording.trace), run, recording.syncs};
}

// ---------------------------------------------------------------------------
// The judgement of one state

struct Expected {
	bool existing;
	std::string old;    // the database before the import (existing only)
	std::string made;   // the database the import made
	std::string older;  // the backup before the import
	std::string imported;  // what an import of the text prints
};

std::string label(const Expected& expected, const FileImage& image)
{
	if (image.symbolicLink)
		return "link to " + image.bytes;
	if (expected.existing && image.bytes == expected.old)
		return "old";
	if (image.bytes == expected.made)
		return "new";
	if (image.bytes == expected.older)
		return "older";
	return std::to_string(image.bytes.size()) + " other bytes";
}

std::string shown(const Expected& expected, const Disk& disk)
{
	std::string line;
	for (const auto& [name, image] : disk)
		line += (line.empty() ? "" : ", ") + name + ": " + label(expected, image);
	return line;
}

const FileImage* at(const Disk& disk, const std::string& name)
{
	const auto found = disk.find(name);
	return found == disk.end() ? nullptr : &found->second;
}

bool holds(const FileImage* image, const std::string& bytes)
{
	return image != nullptr && !image->symbolicLink && image->bytes == bytes;
}

// What is wrong with a state ("" when nothing is), the next import run in
// `scratch` included.
std::string judge(const Expected& expected, const CrashState& state, bool succeeded, std::size_t end,
                  const fs::path& scratch)
{
	const Disk& disk = state.disk;
	const FileImage* database = at(disk, "TRIPS.pdb");
	const FileImage* temporary = at(disk, "TRIPS.new");
	const FileImage* backup = at(disk, "TRIPS.bak");
	// The one state that may hold no database at its path although there
	// was one: a rename over it half done, which the next import refuses.
	const bool halfRename = database == nullptr && holds(temporary, expected.made) &&
	                        (!expected.existing || holds(backup, expected.old));
	if (database == nullptr && expected.existing && !halfRename)
		return "no database at its path";
	if (database != nullptr && !(expected.existing && holds(database, expected.old)) &&
	    !holds(database, expected.made))
		return "the database path holds neither the old nor the new database";
	if (expected.existing && !holds(database, expected.old) && !holds(backup, expected.old))
		return "the old database is neither at its path nor the backup";
	if (succeeded && state.lastCut == end && !holds(database, expected.made))
		return "success was printed, and the new database is not at its path";

	materialize(disk, scratch);
	const auto before = snapshotOf(scratch);
	const std::string path = (scratch / "TRIPS.pdb").string();
	const std::string text = (scratch / "in.txt").string();
	const RunResult next = runCaptured([&] { return importSchedules(path.c_str(), text.c_str()); });
	if (database == nullptr && holds(temporary, expected.made)) {
		const std::string refusal = "Error: " + path + " is missing, and " + (scratch / "TRIPS.new").string() +
		                            " holds a complete database from an import that was cut off: rename it "
		                            "to " + path + ", or remove it\n";
		if (next.status != 1 || next.output != refusal)
			return "the next import did not refuse: " + next.output;
		if (snapshotOf(scratch) != before)
			return "the next import's refusal changed the directory";
		return "";
	}
	if (next.status != 0 || next.output != expected.imported)
		return "the next import failed: " + next.output;
	const FileHandle result = openForReading(path.c_str());
	testing::internal::CaptureStdout();
	const bool whole = result && wholeDatabaseIn(result.get(), path.c_str()) == Wholeness::Whole;
	testing::internal::GetCapturedStdout();
	if (!whole)
		return "the next import left no whole database";
	if (database != nullptr && readFile(scratch / "TRIPS.bak") != database->bytes)
		return "the next import's backup is not the database it replaced";
	return "";
}

// ---------------------------------------------------------------------------
// The cases

struct Case {
	const char* what;
	bool existing;
	std::map<std::string, int> refused;
	const char* needs = nullptr;  // a sync only some systems offer, and the one that must do the work
	bool inOneCall = false;       // Windows' replacement with its backup in one call
};

const Case Cases[] = {
	{"an existing database, the backup a link, the swap", true, {}},
	{"a new database", false, {}},
	{"links refused: the backup a copy", true, {{"link", EPERM}}},
	{"the swap refused: one rename", true, {{"exchange", ENOSYS}}},
	{"neither links nor the swap, as on FAT", true, {{"link", EPERM}, {"exchange", ENOSYS}}},
	{"a new database without a rename that cannot replace, nor links", false,
	 {{"renameNoReplace", ENOSYS}, {"link", EPERM}}},
	// The directory's own sync refused, as for one of mode 0333: the names
	// reach the disk by the sync of the file system, or of everything.
	{"a directory that cannot be opened for its sync", true, {{"syncDirectory", EACCES}}, "syncFileSystem"},
	{"the same, a new database", false, {{"syncDirectory", EACCES}}, "syncFileSystem"},
	{"the same without a sync of the file system", true, {{"syncDirectory", EACCES}, {"syncFileSystem", ENOSYS}},
	 "syncEverything"},
	// Windows: the backup and the replacement in one call (ReplaceFileW),
	// on NTFS, and on FAT or exFAT, which refuse to flush a directory: there
	// the new database, opened again by its name, is flushed instead.
	{"the replacement in one call", true, {}, nullptr, true},
	{"the same where the directory cannot be flushed", true, {{"syncDirectory", ENOTSUP}}, "syncFileSystem", true},
};

// Whether this system offers one of the syncs that only some have.
bool offered(const std::string& kind)
{
	const fs::path path = scratchDirectory() / "probe";
	writeFile(path, "probe");
	const FileHandle file = openForReading(path.string().c_str());
	const int result = kind == "syncFileSystem" ? RealCalls.syncFileSystem(descriptorOf(file.get()))
	                                            : RealCalls.syncEverything();
	return result == 0 || errno != ENOSYS;
}

const std::string Text = "Name: New\nFrom: A\nTo: B\nEnd\n";

// A text of `blocks` blocks.  A new database is made of 150, some pages,
// so that a page in the middle may be lost and read as zeros; a merge
// writes the old database's pages already, and takes 20.
std::string textOf(int blocks)
{
	std::string text;
	for (int i = 0; i < blocks; i++)
		text += "Name: New " + std::to_string(i) + "\nFrom: A\nTo: B\n07:15, 07:50, Mon; Fri, note " +
		        std::to_string(i) + "\nEnd\n";
	return text;
}

// An old database of some pages, so that its new file and its copy are
// written in several pages, each of which a power cut may keep or lose.
Bytes severalPages()
{
	std::vector<TestEntry> entries;
	for (int i = 0; i < 100; i++) {
		TestSchedule schedule = morningSchedule();
		schedule.name = "Trip " + std::to_string(i);
		entries.push_back({storedRecord(schedule)});
	}
	return databaseImage(entries);
}

TEST(PowerCut, EveryStateOfEveryCutOfARealImportLeavesADatabase)
{
	const Bytes old = severalPages();
	const Bytes older = databaseImage({});
	std::size_t allStates = 0;
	std::size_t allDistinct = 0;
	for (const Case& test : Cases) {
		SCOPED_TRACE(test.what);
		if (test.needs != nullptr && !offered(test.needs)) {
			std::printf("not offered here, so not tried: %s\n", test.what);
			continue;
		}
		const fs::path directory = scratchDirectory();
		const int blocks = test.existing ? 20 : 150;
		const std::string imported = std::to_string(blocks) + " schedules imported.\n";
		writeFile(directory / "in.txt", textOf(blocks));
		writeFile(directory / "TRIPS.bak", older);
		if (test.existing)
			writeFile(directory / "TRIPS.pdb", old);
		const RecordedImport recorded = recordImport(directory, test.refused, test.inOneCall);
		ASSERT_EQ(recorded.run.output, imported);
		// The first way that works is taken: the directory's own sync, else
		// the file system's, else everything.
		const std::string used = test.needs != nullptr ? test.needs : "syncDirectory";
		EXPECT_NE(recorded.syncs.count(used), 0u) << "no " << used;
		EXPECT_EQ(recorded.syncs.size(), 1u) << "a later way taken where an earlier one works";
		const Expected expected{test.existing, old, readFile(directory / "TRIPS.pdb"), older, imported};
		std::string steps;
		for (std::size_t i = 0; i < recorded.trace.length(); i++)
			steps += (i == 0 ? "" : "; ") + recorded.trace.what(i);
		SCOPED_TRACE("the steps: " + steps);
		const fs::path scratch = scratchDirectory();
		for (const Model model : {Model::Weak, Model::Fat}) {
			const char* modelName = model == Model::Weak ? "weak" : "FAT";
			const CrashStates states = everyCrashState(recorded.trace, model);
			std::size_t wrong = 0;
			for (const CrashState& state : states.distinct) {
				const std::string fault =
					judge(expected, state, recorded.run.status == 0, recorded.trace.length(), scratch);
				if (fault.empty())
					continue;
				wrong++;
				ADD_FAILURE() << modelName << " model, after " << state.lastCut << " of "
				              << recorded.trace.length() << " steps (the last "
				              << (state.lastCut == 0 ? "none" : recorded.trace.what(state.lastCut - 1))
				              << "): " << shown(expected, state.disk) << ": " << fault;
			}
			std::printf("%s, %s model: %zu steps, %zu states (%zu distinct), %zu wrong\n", test.what,
			            modelName, recorded.trace.length(), states.total, states.distinct.size(), wrong);
			allStates += states.total;
			allDistinct += states.distinct.size();
		}
	}
	std::printf("in all: %zu states (%zu distinct)\n", allStates, allDistinct);
}

// Where no sync gets the names onto the disk, the replacement stands (the
// new database at its path, the old one the backup) and the import fails,
// saying so.
TEST(PowerCut, WhereNoSyncWorksTheImportFailsAfterTheReplacementSayingSo)
{
	const Bytes old = databaseImage({{storedRecord(morningSchedule())}});
	const std::map<std::string, int> refused = {
		{"syncDirectory", EACCES}, {"syncFileSystem", ENOSYS}, {"syncEverything", ENOSYS}};
	for (const bool existing : {true, false}) {
		SCOPED_TRACE(existing ? "an existing database" : "a new database");
		const fs::path directory = scratchDirectory();
		writeFile(directory / "in.txt", Text);
		if (existing)
			writeFile(directory / "TRIPS.pdb", old);
		const RecordedImport recorded = recordImport(directory, refused);
		const std::string path = (directory / "TRIPS.pdb").string();
		EXPECT_EQ(recorded.run.status, 1);
		EXPECT_EQ(recorded.run.output,
		          "Error: Unable to sync the directory of " + path + "; it holds the new database" +
		              (existing ? ", " + (directory / "TRIPS.bak").string() + " the previous one\n" : "\n"));
		EXPECT_EQ(recordCount(readFile(directory / "TRIPS.pdb")), existing ? 2u : 1u);
		EXPECT_EQ(fs::exists(directory / "TRIPS.bak"), existing);
		if (existing) {
			EXPECT_EQ(readFile(directory / "TRIPS.bak"), old);
		}
		EXPECT_FALSE(fs::exists(directory / "TRIPS.new"));
	}
}

// A real directory of mode 0333, which its user may enter and write but
// not read, so that it cannot be opened for its sync: the import succeeds
// where the system has another sync (the file system's, through the new
// database), and says that the names may not be on the disk where not.
TEST(PowerCut, ADirectoryThatCannotBeReadIsSyncedAnotherWay)
{
#ifdef _WIN32
	GTEST_SKIP() << "needs the permission bits of a directory, which Windows does not have";
#else
	const passwd* nobody = getpwnam("nobody");
	if (geteuid() == 0 && nobody == nullptr)
		GTEST_SKIP() << "running as root and there is no user nobody to run the tool as";
	const fs::path directory = scratchDirectory();
	const fs::path unreadable = directory / "d";
	fs::create_directory(unreadable);
	const Bytes old = databaseImage({{storedRecord(morningSchedule())}});
	writeFile(unreadable / "TRIPS.pdb", old);
	writeFile(directory / "in.txt", Text);
	fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
	                                   fs::perms::others_read | fs::perms::others_exec);
	fs::permissions(unreadable / "TRIPS.pdb", fs::perms::owner_read | fs::perms::owner_write |
	                                                  fs::perms::group_read | fs::perms::others_read);
	fs::permissions(unreadable, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
	                                    fs::perms::group_exec | fs::perms::others_write |
	                                    fs::perms::others_exec);
	const std::vector<std::string> arguments = {"-i", "d/TRIPS.pdb", "in.txt"};
	const RunResult run = geteuid() == 0 ? runVelotabAsUser(arguments, directory, nobody->pw_uid, nobody->pw_gid)
	                                     : runVelotab(arguments, directory);
	if (IsSkipped())
		return;
	fs::permissions(unreadable, fs::perms::owner_all);
	if (offered("syncFileSystem") || offered("syncEverything")) {
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.output, bannerLine() + "1 schedules imported.\n");
	} else {
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.output, bannerLine() + "Error: Unable to sync the directory of d/TRIPS.pdb; it holds the new "
		                                     "database, d/TRIPS.bak the previous one\n");
	}
	EXPECT_EQ(recordCount(readFile(unreadable / "TRIPS.pdb")), 2u);
	EXPECT_EQ(readFile(unreadable / "TRIPS.bak"), old);
	EXPECT_FALSE(fs::exists(unreadable / "TRIPS.new"));
#endif
}

} // namespace
