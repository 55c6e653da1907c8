// The kill test: an import of some megabytes, killed with SIGKILL (on
// Windows TerminateProcess) at many moments spread over its run, as a power cut or an impatient user would end
// it.  After every kill the database path must hold the complete old database
// or the complete new one, byte for byte, and a following import must
// succeed and give the new database.  On Windows alone a kill inside the
// system's replacement in one call may leave the path empty, with both
// databases whole under the side names: the next import says so.  The signals that ask a process to end
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT) must moreover leave no temporary file
// and end the import by that signal.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "tests/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t StoredSchedules = 5000;
constexpr std::size_t TextBlocks = 6000;
// Moments at which the import is to be found still running and killed: an
// even spread over its whole length, and more from near its end, where the
// temporary file is synced and takes the database's place, to well past it,
// since a run may take longer than the one measured.
constexpr std::size_t SpreadMoments = 45;
constexpr std::size_t LateMoments = 20;
constexpr std::size_t WantedKills = 50;

// The moment of a trial as a fraction of the length of an import left alone.
double momentOf(std::size_t trial)
{
	const std::size_t round = trial % (SpreadMoments + LateMoments);
	if (round < SpreadMoments)
		return static_cast<double>(round) / SpreadMoments;
	return 0.8 + 1.2 * static_cast<double>(round - SpreadMoments) / LateMoments;
}

TestSchedule route(std::size_t i, bool revised)
{
	TestSchedule s;
	s.name = "Route " + std::to_string(i);
	s.from = "Stop " + std::to_string(i % 97);
	s.to = "Stop " + std::to_string(i % 89);
	s.defaultDays = Monday | Wednesday | Friday;
	s.startHour = 6;
	s.endHour = 22;
	for (std::uint8_t d = 0; d < 5; d++)
		s.departures.push_back({static_cast<std::uint8_t>(6 + 3 * d), static_cast<std::uint8_t>(i % 60),
		                        static_cast<std::uint8_t>(7 + 3 * d), 5, static_cast<std::uint16_t>(d % 3),
		                        Monday, 0});
	s.notes = {revised ? "Revised" : "Express", "Platform " + std::to_string(i % 9)};
	return s;
}

// The old database: StoredSchedules routes, every tenth entry deleted.
std::string oldDatabase()
{
	std::vector<TestEntry> entries;
	for (std::size_t i = 0; i < StoredSchedules; i++)
		entries.push_back({storedRecord(route(i, false)), i % 10 == 9 ? DeletedFlag : std::uint8_t{0}});
	return databaseImage(entries);
}

// Blocks for the second half of the stored routes (which they replace) and
// as many new ones.
std::string importText()
{
	std::string text;
	for (std::size_t i = StoredSchedules / 2; i < StoredSchedules / 2 + TextBlocks; i++) {
		text += "Name: Route " + std::to_string(i) + "\nFrom: Stop " + std::to_string(i % 97) +
		        "\nTo: Stop " + std::to_string(i % 89) + "\nDefault Days: Mon Wed Fri\nTimes: 6:00 - 22:00\n";
		for (int d = 0; d < 5; d++)
			text += std::to_string(6 + 3 * d) + ":" + std::to_string(10 + i % 50) + ", " +
			        std::to_string(7 + 3 * d) + ":05, Mon" + (d % 2 ? ", Revised\n" : "\n");
		text += "End\n";
	}
	return text;
}

struct Trial {
	bool killed = false;  // ended by the signal rather than by itself
	int status = -1;
	bool temporaryFileThere = false;  // TRIPS.new existed just before the signal
};

// Starts the import and kills it after `delay` (SIGKILL, or on Windows
// TerminateProcess), unless it has ended by then.
Trial importKilledAfter(const fs::path& directory, Clock::duration delay)
{
	Trial trial;
	const Started started = startVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
	if (started.process == -1)
		return trial;
	std::this_thread::sleep_for(delay);
	if (!hasEnded(started)) {
		trial.temporaryFileThere = fs::exists(directory / "TRIPS.new");
		killNow(started);
	}
	const RunResult run = finished(started);
	trial.killed = run.signal == KilledSignal;
	trial.status = run.status;
	return trial;
}

#ifndef _WIN32
// Starts the import and sends it `signalNumber` after `delay`, unless it has
// ended by then; with `fromTheTemporaryFile`, the delay counts from the
// moment TRIPS.new appears.  The four signals that ask a process to end act
// by default in it (whatever this process inherited), and it writes no core
// file.
Trial importSignalledAfter(const fs::path& directory, Clock::duration delay, int signalNumber,
                           bool fromTheTemporaryFile)
{
	const pid_t child = fork();
	if (child == 0) {
		const int devNull = open("/dev/null", O_WRONLY);
		if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0 || chdir(directory.c_str()) != 0)
			_exit(127);
		for (const int ending : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
			signal(ending, SIG_DFL);
		const struct rlimit noCore = {0, 0};
		setrlimit(RLIMIT_CORE, &noCore);
		char program[] = "velotab", i[] = "-i", database[] = "TRIPS.pdb", text[] = "in.txt";
		char* arguments[] = {program, i, database, text, nullptr};
		execv(VELOTAB_EXECUTABLE, arguments);
		_exit(127);
	}
	Trial trial;
	if (child < 0)
		return trial;
	int status = 0;
	bool ended = false;
	while (fromTheTemporaryFile && !ended && !fs::exists(directory / "TRIPS.new"))
		ended = waitpid(child, &status, WNOHANG) == child;
	if (!ended) {
		std::this_thread::sleep_for(delay);
		trial.temporaryFileThere = fs::exists(directory / "TRIPS.new");
		kill(child, signalNumber);
		while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
		}
	}
	trial.killed = WIFSIGNALED(status) && WTERMSIG(status) == signalNumber;
	trial.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return trial;
}

#endif

// The large import that the kill tests interrupt, in a scratch directory
// of its own with its text; reset() puts the old database back and removes
// the side files before each trial.
struct LargeImport {
	fs::path directory = scratchDirectory();
	std::string old = oldDatabase();
	std::string text = importText();

	LargeImport() { writeFile(directory / "in.txt", text); }

	void reset() const
	{
		for (const char* name : {"TRIPS.bak", "TRIPS.new"})
			fs::remove(directory / name);
		writeFile(directory / "TRIPS.pdb", old);
	}

	// How long an import left alone takes: the middle of three, as the
	// first may pay for a cold cache.  Each must succeed; the new database
	// of the last stays in the directory.
	Clock::duration lengthAlone() const
	{
		const std::string success = bannerLine() + std::to_string(TextBlocks) + " schedules imported.\n";
		std::vector<Clock::duration> lengths;
		for (int i = 0; i < 3; i++) {
			reset();
			const auto start = Clock::now();
			const RunResult run = runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
			lengths.push_back(Clock::now() - start);
			EXPECT_EQ(run.output, success);
		}
		std::sort(lengths.begin(), lengths.end());
		return lengths[1];
	}
};

TEST(KillTest, DatabaseIsAlwaysTheWholeOldOrTheWholeNewOne)
{
	const LargeImport scene;
	const fs::path& directory = scene.directory;
	const std::string& old = scene.old;
	const std::string& text = scene.text;
	const auto setUp = [&] { scene.reset(); };

	// Imports left alone: the new database, and how long one takes.
	const Clock::duration length = scene.lengthAlone();
	ASSERT_FALSE(HasFailure());
	const std::string wholeOutput = bannerLine() + std::to_string(TextBlocks) + " schedules imported.\n";
	const std::string merged = readFile(directory / "TRIPS.pdb");
	ASSERT_NE(merged, old);
	// Bytes the import reads and writes: the old database, the text (read
	// up to twice) and the new database.
	const std::size_t moved = old.size() + 2 * text.size() + merged.size();
	ASSERT_GT(moved, std::size_t{4} << 20);

	// One round of moments, and more rounds should too few of them find the
	// import still running.
	std::size_t kills = 0;
	std::size_t foundOld = 0;
	std::size_t foundNew = 0;
	std::size_t killedAfterReplacing = 0;
	std::size_t killedBetweenLinkAndRename = 0;
	std::size_t killedInsideTheOneCall = 0;  // Windows only, see below
	const std::size_t moments = SpreadMoments + LateMoments;
	for (std::size_t trial = 0; trial < 4 * moments && (trial < moments || kills < WantedKills); trial++) {
		const auto delay = std::chrono::duration_cast<Clock::duration>(length * momentOf(trial));
		SCOPED_TRACE("trial " + std::to_string(trial) + ", kill after " +
		             std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) +
		             " us");
		setUp();
		const Trial ended = importKilledAfter(directory, delay);
		if (!ended.killed) {
			ASSERT_EQ(ended.status, 0);
		} else {
			kills++;
		}

#ifdef _WIN32
		// Windows' replacement in one call (ReplaceFileW) is two renames
		// inside: the old database to the backup name, then the new one to
		// the database name.  A kill between them leaves no file at the
		// database path, the old database whole under the backup name and
		// the new one whole under the temporary name.  Nothing is lost, but
		// no import may guess which of the two the user wants: the next one
		// names the file and asks, and once it is renamed as told, imports
		// go through again.
		if (ended.killed && !fs::exists(directory / "TRIPS.pdb")) {
			EXPECT_EQ(readFile(directory / "TRIPS.bak"), old);
			ASSERT_EQ(readFile(directory / "TRIPS.new"), merged);
			const RunResult asked = runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
			ASSERT_EQ(asked.output, bannerLine() +
			                            "Error: TRIPS.pdb is missing, and TRIPS.new holds a complete database from "
			                            "an import that was cut off: rename it to TRIPS.pdb, or remove it\n");
			ASSERT_EQ(readFile(directory / "TRIPS.new"), merged);
			fs::rename(directory / "TRIPS.new", directory / "TRIPS.pdb");
			killedInsideTheOneCall++;
		}
#endif
		const std::string database = readFile(directory / "TRIPS.pdb");
		const bool isOld = database == old;
		const bool isNew = database == merged;
		ASSERT_TRUE(isOld || isNew) << "the database is neither the old nor the new one ("
		                            << database.size() << " bytes)";
		foundOld += isOld ? 1 : 0;
		foundNew += isNew ? 1 : 0;
		killedAfterReplacing += ended.killed && isNew ? 1 : 0;
		EXPECT_EQ(readFile(directory / "in.txt"), text);
		// A backup, if made, is the old database.
		if (fs::exists(directory / "TRIPS.bak")) {
			EXPECT_EQ(readFile(directory / "TRIPS.bak"), old);
		}

		// A kill between the link of the backup and the swap leaves the
		// backup a second name of the old database; the next import removes
		// that name and goes through like the others.
		if (fs::exists(directory / "TRIPS.bak") &&
		    fs::equivalent(directory / "TRIPS.bak", directory / "TRIPS.pdb"))
			killedBetweenLinkAndRename++;
		// Whatever the kill left (a partial temporary file, a backup), the
		// next import goes through, and gives the same database: the merged
		// database merged with the same text again is itself.
		const RunResult again = runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
		ASSERT_EQ(again.output, wholeOutput);
		ASSERT_EQ(readFile(directory / "TRIPS.pdb"), merged);
		EXPECT_FALSE(fs::exists(directory / "TRIPS.new"));
	}
	EXPECT_GE(kills, WantedKills);
	EXPECT_GT(foundOld, 0u);
	std::printf("%zu kills of an import of %zu bytes (%zu in, %zu out) taking %lld ms:"
	            " old database %zu times, new %zu times"
	            " (%zu of them killed after the replacement), %zu between link and swap,"
	            " %zu inside Windows' replacement in one call\n",
	            kills, moved, old.size() + text.size(), merged.size(),
	            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(length).count()),
	            foundOld, foundNew, killedAfterReplacing, killedBetweenLinkAndRename, killedInsideTheOneCall);
}

TEST(KillTest, ImportAfterAKillDuringTheReplacementSucceeds)
{
	// The backup is made a second name of the old database (a hard link),
	// or, where links are refused, a copy of it; then the new database and
	// the old one swap names in one step, and the extra name of the old one
	// goes.  A kill leaves one of the states below.  None loses a database,
	// none leaves the previous database only under the temporary name, and
	// in each the next import succeeds without a person's help: a side name
	// that is only a second name of the database is removed.
	const fs::path directory = scratchDirectory();
	const Bytes old = databaseImage({{storedRecord(route(1, false))}, {storedRecord(route(2, false))}});
	writeFile(directory / "TRIPS.pdb", old);
	writeFile(directory / "in.txt", "Name: Route 2\nFrom: Stop 2\nTo: Stop 2\nEnd\n");
	const RunResult first = runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
	ASSERT_EQ(first.output, bannerLine() + "1 schedules imported.\n");
	const std::string merged = readFile(directory / "TRIPS.pdb");
	EXPECT_EQ(readFile(directory / "TRIPS.bak"), old);
	EXPECT_EQ(fs::hard_link_count(directory / "TRIPS.pdb"), 1u);

	enum class Backup { None, Link, Copy };
	struct Leftover {
		const char* moment;
		std::string database;   // at the database path
		std::string temporary;  // under the temporary name
		Backup backup;          // what the backup name holds
		bool temporaryLinked;   // the temporary name a second name of the backup
	};
	const Leftover leftovers[] = {
		{"before the backup", old, merged, Backup::None, false},
		{"after the backup's link", old, merged, Backup::Link, false},
		{"after the backup's copy", old, merged, Backup::Copy, false},
		{"after the swap, the backup a link", merged, old, Backup::Link, true},
		{"after the swap, the backup a copy", merged, old, Backup::Copy, false},
	};
	for (const Leftover& left : leftovers) {
		SCOPED_TRACE(left.moment);
		for (const char* name : {"TRIPS.bak", "TRIPS.pdb", "TRIPS.new"})
			fs::remove(directory / name);
		writeFile(directory / "TRIPS.pdb", left.database);
		if (left.temporaryLinked)
			writeFile(directory / "TRIPS.bak", old);
		writeFile(directory / (left.temporaryLinked ? "TRIPS.tmp" : "TRIPS.new"), left.temporary);
		if (left.temporaryLinked) {
			fs::remove(directory / "TRIPS.tmp");
			fs::create_hard_link(directory / "TRIPS.bak", directory / "TRIPS.new");
		} else if (left.backup == Backup::Link) {
			fs::create_hard_link(directory / "TRIPS.pdb", directory / "TRIPS.bak");
		} else if (left.backup == Backup::Copy) {
			writeFile(directory / "TRIPS.bak", old);
		}
		const RunResult again = runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
		EXPECT_EQ(again.output, first.output);
		EXPECT_EQ(readFile(directory / "TRIPS.pdb"), merged);
		EXPECT_EQ(readFile(directory / "TRIPS.bak"), left.database);
		EXPECT_FALSE(fs::exists(directory / "TRIPS.new"));
	}
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT at moments spread over the import and
// past its end, and at moments counted from the appearance of the temporary
// file: the import ends by that signal (or has finished), the database is
// the whole old or the whole new one, a backup is the old one, and no
// temporary file is left, also when the signal came while it was written.
TEST(KillTest, SignalsThatAskTheImportToEndLeaveNoTemporaryFile)
{
#ifdef _WIN32
	GTEST_SKIP() << "sends POSIX signals, which Windows has not; their counterparts, the console's Ctrl-C "
	                "and Ctrl-Break, are sent by console_test (tests/console_windows.cpp)";
#else
	const LargeImport scene;
	const fs::path& directory = scene.directory;
	const std::string& old = scene.old;
	const std::string& text = scene.text;
	const auto setUp = [&] { scene.reset(); };
	const Clock::duration length = scene.lengthAlone();
	ASSERT_FALSE(HasFailure());
	const std::string merged = readFile(directory / "TRIPS.pdb");

	struct Moment {
		double part;  // of the length of an import left alone
		bool fromTheTemporaryFile;
	};
	std::vector<Moment> moments;
	for (const double part : {0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.9, 0.95, 1.0, 1.1, 1.3})
		moments.push_back({part, false});
	for (const double part : {0.0, 0.05, 0.15, 0.3})
		moments.push_back({part, true});
	for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
		SCOPED_TRACE(strsignal(signalNumber));
		std::size_t ended = 0;
		std::size_t whileWriting = 0;
		for (const Moment& moment : moments) {
			SCOPED_TRACE("at " + std::to_string(moment.part) + " of the import's length" +
			             (moment.fromTheTemporaryFile ? " after the temporary file appeared" : ""));
			setUp();
			const Trial trial = importSignalledAfter(
				directory, std::chrono::duration_cast<Clock::duration>(length * moment.part),
				signalNumber, moment.fromTheTemporaryFile);
			const std::string database = readFile(directory / "TRIPS.pdb");
			if (trial.killed) {
				ended++;
				whileWriting += trial.temporaryFileThere ? 1 : 0;
				EXPECT_TRUE(database == old || database == merged) << database.size() << " bytes";
			} else {
				EXPECT_EQ(trial.status, 0);
				EXPECT_EQ(database, merged);
			}
			if (fs::exists(directory / "TRIPS.bak")) {
				EXPECT_EQ(readFile(directory / "TRIPS.bak"), old);
			}
			EXPECT_FALSE(fs::exists(directory / "TRIPS.new"));
			EXPECT_EQ(readFile(directory / "in.txt"), text);
		}
		EXPECT_GE(whileWriting, 1u) << "no signal came while the temporary file was there";
		std::printf("%s: %zu of %zu imports ended by it, %zu while the temporary file was there\n",
		            strsignal(signalNumber), ended, moments.size(), whileWriting);
	}
#endif
}

} // namespace
