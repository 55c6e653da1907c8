// Fault injection: real failing writes and a directory that refuses new
// files, against the example database and a real text.
//
// The file-size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) makes every write
// past the limit fail with EFBIG, the way a full disk fails it.  Each import
// under a limit below the size of the new database must fail with "Unable to
// write" and leave every file of the directory byte for byte as it was; from
// that size on it must succeed with the same database as an import without
// a limit.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "database/database_file.h"
#include "tests/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const fs::path Examples = fs::path(VELOTAB_SOURCE_DIR) / "examples";

// The example's own export with one schedule changed and one added: every
// stored schedule is replaced, the deleted one purged, one appended.
std::string realText()
{
	std::string text = readFile(Examples / "trips.txt");
	const std::string from = "18:30, 19:10, Fri, Last before 8 pm\n";
	const std::size_t at = text.find(from);
	EXPECT_NE(at, std::string::npos);
	if (at != std::string::npos)
		text.replace(at, from.size(), "18:30, 19:10, Fri, Last before 8 pm\n19:45, 20:20, Fri\n");
	return text + "Name: Night Owl\nFrom: Central\nTo: Home\nDefault Days: Fri Sat\n"
	              "Times: 23:00 - 2:00\n23:40, 0:15, Fri Sat, Request stop\n0:40,1:15,sat\nEnd\n";
}

std::map<std::string, std::string> snapshotOf(const fs::path& directory)
{
	std::map<std::string, std::string> files;
	for (const auto& entry : fs::directory_iterator(directory))
		files[entry.path().filename().string()] = readFile(entry.path());
	return files;
}

// Limits worth trying below `size`: nothing, around the end of the header,
// the index and every record of the new database, and a step through the
// rest that is aligned to none of them.
std::vector<std::uint64_t> limitsFor(const std::string& database)
{
	const auto* bytes = reinterpret_cast<const std::uint8_t*>(database.data());
	const std::size_t count = readBigEndian16(bytes + HeaderRecordCountOffset);
	std::set<std::uint64_t> ends = {0, 1, HeaderSize, HeaderSize + IndexEntrySize * count};
	for (std::size_t i = 0; i < count; i++)
		ends.insert(readBigEndian32(bytes + HeaderSize + IndexEntrySize * i));
	std::set<std::uint64_t> limits;
	for (const std::uint64_t end : ends)
		for (const std::uint64_t near : {end - 1, end, end + 1})
			if (end != 0 || near == 0)
				limits.insert(near);
	for (std::uint64_t limit = 0; limit < database.size(); limit += 13)
		limits.insert(limit);
	limits.insert(database.size() - 1);
	limits.insert(database.size());
	limits.insert(database.size() + 1);
	return {limits.begin(), limits.end()};
}

// A new database's header carries the time of its making.
std::string withoutDates(std::string database)
{
	std::fill(database.begin() + HeaderCreationDateOffset, database.begin() + HeaderBackupDateOffset, '\0');
	return database;
}

TEST(FaultInjection, ImportUnderEveryFileSizeLimitFailsCleanlyOrSucceedsWhole)
{
	const std::string example = readFile(Examples / "TripsDB.pdb");
	const std::string text = realText();
	std::size_t points = 0;
	for (const bool existing : {true, false}) {
		SCOPED_TRACE(existing ? "into the example database" : "into a new database");
		const fs::path directory = scratchDirectory();
		const auto setUp = [&] {
			for (const char* name : {"TRIPS.pdb", "TRIPS.bak", "TRIPS.new"})
				fs::remove(directory / name);
			if (existing)
				writeFile(directory / "TRIPS.pdb", example);
			writeFile(directory / "in.txt", text);
		};
		setUp();
		const RunResult free = runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
		ASSERT_EQ(free.output, bannerLine() + "6 schedules imported.\n");
		const std::string merged = readFile(directory / "TRIPS.pdb");

		for (const std::uint64_t limit : limitsFor(merged)) {
			SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(merged.size()));
			setUp();
			const auto before = snapshotOf(directory);
			const RunResult run =
				runVelotabWithFileSizeLimit({"-i", "TRIPS.pdb", "in.txt"}, directory, limit);
			points++;
			if (limit < merged.size()) {
				EXPECT_EQ(run.status, 1);
				EXPECT_EQ(run.output, bannerLine() + "Error: Unable to write TRIPS.new\n");
				EXPECT_EQ(snapshotOf(directory), before);
				continue;
			}
			EXPECT_EQ(run.status, 0);
			EXPECT_EQ(run.output, free.output);
			EXPECT_EQ(withoutDates(readFile(directory / "TRIPS.pdb")), withoutDates(merged));
			EXPECT_EQ(readFile(directory / "in.txt"), text);
			EXPECT_EQ(fs::exists(directory / "TRIPS.bak"), existing);
			if (existing) {
				EXPECT_EQ(readFile(directory / "TRIPS.bak"), example);
			}
			EXPECT_FALSE(fs::exists(directory / "TRIPS.new"));
		}
	}
	std::printf("%zu import runs under file-size limits\n", points);
}

TEST(FaultInjection, TemporaryFileInAReadOnlyDirectory)
{
	// Permission bits do not stop root, so as root the tool runs as the
	// user nobody, for whom the directory is read-only like for anyone.
	const passwd* nobody = getpwnam("nobody");
	if (geteuid() == 0 && nobody == nullptr)
		GTEST_SKIP() << "running as root and there is no user nobody to run the tool as";
	const fs::path directory = scratchDirectory();
	const fs::path readOnly = directory / "ro";
	fs::create_directory(readOnly);
	const std::string example = readFile(Examples / "TripsDB.pdb");
	writeFile(readOnly / "TRIPS.pdb", example);
	writeFile(directory / "in.txt", realText());
	fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
	                                   fs::perms::others_read | fs::perms::others_exec);
	fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
	                                  fs::perms::group_exec | fs::perms::others_read |
	                                  fs::perms::others_exec);
	const std::vector<std::string> arguments = {"-i", "ro/TRIPS.pdb", "in.txt"};
	const RunResult run = geteuid() == 0
		? runVelotabAsUser(arguments, directory, nobody->pw_uid, nobody->pw_gid)
		: runVelotab(arguments, directory);
	if (IsSkipped())
		return;
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.output, bannerLine() + "Error: Unable to open temp file ro/TRIPS.new\n");
	EXPECT_EQ(readFile(readOnly / "TRIPS.pdb"), example);
	EXPECT_EQ(std::distance(fs::directory_iterator(readOnly), fs::directory_iterator()), 1);
}

} // namespace
