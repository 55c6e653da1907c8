// Helpers shared by the tests: scratch directories, whole-file reads and
// writes, running the built tool as a real process, building database
// images byte by byte, and a plain decoder and encoder of stored records to
// check the tool's own against; the plain text reader is in
// tests/text_reference.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_file.h"
#include "database/schedule_record.h"
#include "tests/record_reference.h"
#include "tests/text_reference.h"

namespace testing_support {

// A new empty directory, removed at process exit.
std::filesystem::path scratchDirectory();

// Removes `directory` and all it holds when the process exits, also what
// was made read-only in it; each system's scratchDirectory makes the
// directory and hands it here.
void removeAtExit(const std::filesystem::path& directory);

void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);

// Everything a directory holds: each name under it, relative to it, with
// its kind and its contents ("file: ...", "directory", "link to ..."), so
// that a failed run can be shown to have changed nothing.
std::map<std::string, std::string> snapshotOf(const std::filesystem::path& directory);

using FilePointer = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// An anonymous temporary file holding exactly `bytes`, positioned at its
// start.
FilePointer textFile(std::string_view bytes);

struct RunResult {
	int status = -1;     // exit status, or -1 when the tool did not exit
	int signal = 0;      // the signal that ended it, if any
	std::string output;  // everything it wrote to standard output
};

// Runs `body` in a child process whose standard output is caught; the child
// ends with status 0 when `body` returns.
RunResult runInChild(const std::function<void()>& body);

// Runs `program` (found on PATH when it has no '/') with `argv`, program
// name first, in `directory` (the current one when empty), catching its
// standard output.  `prepare`, when given, runs in the child just before
// the exec; false ends the child with status 127.
RunResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                     const std::filesystem::path& directory = {},
                     const std::function<bool()>& prepare = {});

// The tool's argv: its name, then the arguments.
std::vector<std::string> toolArguments(const std::vector<std::string>& arguments);

// Runs build/velotab with the arguments (not counting the program name) in
// `directory` (the current one when empty).
RunResult runVelotab(const std::vector<std::string>& arguments,
                     const std::filesystem::path& directory = {});

// An instance of build/velotab started and not yet waited for: its process
// and the read end of its standard output, as the system numbers them.
struct Started {
	std::intptr_t process = -1;
	std::intptr_t output = -1;
};

// Starts build/velotab with the arguments in `directory` without waiting
// for it; finished() waits for it and gives what it wrote and its status.
Started startVelotab(const std::vector<std::string>& arguments, const std::filesystem::path& directory);
RunResult finished(const Started& started);

// Whether a started program has ended, without waiting and without taking
// its status from finished().
bool hasEnded(const Started& started);

// Ends a started program at once, as a power cut or an impatient user
// would: SIGKILL on POSIX, TerminateProcess on Windows.  finished() then
// reports it as ended by signal 9 (SIGKILL's number) on every system.
void killNow(const Started& started);
constexpr int KilledSignal = 9;

// Runs build/velotab-check with the arguments (not counting the program
// name) in `directory` (the current one when empty).
RunResult runVelotabCheck(const std::vector<std::string>& arguments,
                          const std::filesystem::path& directory = {});

// The same, with the tool's file-size limit (RLIMIT_FSIZE) set to
// `fileSizeLimit` bytes and SIGXFSZ at its default action, as under a
// shell's ulimit -f: the tool must ignore the signal while it writes, so
// that a write past the limit fails with EFBIG, a real failing write,
// instead of ending the process.
RunResult runVelotabWithFileSizeLimit(const std::vector<std::string>& arguments,
                                      const std::filesystem::path& directory,
                                      std::uint64_t fileSizeLimit);

// The same, run as the given user and group (the test must run as root).
// What runs is a copy of the tool in a fresh directory that every user may
// enter, removed afterwards, so the build tree may lie anywhere.  When the
// user can run no such copy, the test is marked skipped, saying why, and the
// result is empty: check testing::Test::IsSkipped() before the result.
RunResult runVelotabAsUser(const std::vector<std::string>& arguments,
                           const std::filesystem::path& directory, unsigned user, unsigned group);

// Whether the tests may make symbolic links here: Wine, for one, makes
// none.  A test leaves its cases with links out where they cannot be made,
// saying so (skippedForLinks).
bool symbolicLinksWork();
void skippedForLinks(const std::string& what);

#ifdef _WIN32
// Windows' own attributes of a file: hidden or not; and a handle of another
// program's kind that holds the file open shared for reading and writing,
// not for deleting, closed again with closeHeld.
void setHidden(const std::filesystem::path& path);
bool isHidden(const std::filesystem::path& path);
std::intptr_t holdWithoutSharingDelete(const std::filesystem::path& path);
void closeHeld(std::intptr_t handle);
// A file's attribute bits (FILE_ATTRIBUTE_...; 0 when it cannot be read)
// and its creation time in the system's 100-nanosecond ticks (0: none),
// read and set; the volume's compression of the file asked for (false when
// the volume refuses it).
std::uint32_t attributesOf(const std::filesystem::path& path);
void setAttributes(const std::filesystem::path& path, std::uint32_t attributes);
std::uint64_t creationTimeOf(const std::filesystem::path& path);
void setCreationTime(const std::filesystem::path& path, std::uint64_t ticks);
bool compress(const std::filesystem::path& path);
// Whether the tests run under Wine rather than Windows itself.
bool underWine();
// UTF-8 text as the UTF-16 that Windows' own calls take.
std::wstring wide(const std::string& text);
#endif

// Runs `operation` in this process and catches what it prints on standard
// output: its return value as the status, and that output.
RunResult runCaptured(const std::function<int()>& operation);

// The banner line every run prints first.
std::string bannerLine();

// The plain decoder and encoder of stored records (tests/record_reference.h).
using reference::decodeScheduleRecord;
using reference::decodeStoredRecord;
using reference::encodeScheduleRecord;

// A stored record under construction, as raw bytes.
using Bytes = std::string;

inline void put16(Bytes& bytes, std::size_t at, std::uint16_t value)
{
	bytes[at] = static_cast<char>(value >> 8);
	bytes[at + 1] = static_cast<char>(value);
}

inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
	for (int i = 0; i < 4; i++)
		bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

struct TestDeparture {
	std::uint8_t departHour = NoTime, departMinute = 0;
	std::uint8_t arriveHour = NoTime, arriveMinute = 0;
	std::uint16_t note = 0;
	std::uint8_t days = 0;
	std::uint8_t byte7 = 0;
};

struct TestSchedule {
	std::string name, from, to;
	std::uint8_t defaultDays = 0;
	std::uint8_t startMonth = 0, startDay = 1, endMonth = 0, endDay = 1;
	std::uint8_t startHour = NoTime, startMinute = 0, endHour = NoTime, endMinute = 0;
	std::uint8_t byte75 = 0;
	std::vector<TestDeparture> departures;
	std::vector<std::string> notes;
};

// A weekday commute with a window of times, one departure with a note and
// one without a departure time: the tests' plain layout-4 schedule.
TestSchedule morningSchedule();

// The schedule as a stored record of the given layout (1 to 4).  Texts are
// copied into their fields and zero-filled; counts are stored as they are.
Bytes storedRecord(const TestSchedule& schedule, int layout = 4);

struct TestEntry {
	Bytes record;              // the record's bytes, placed after the index
	std::uint8_t attributes = 0;
};

// A whole database: header (creator "Rdor", a fixed date), index, records
// one after another in index order.
Bytes databaseImage(const std::vector<TestEntry>& entries);

// The same with an app-info and a sort-info block (either may be empty:
// none) directly after the index, as the import writes them.
Bytes imageWithInfoBlocks(const std::vector<TestEntry>& entries, const Bytes& appInfo,
                          const Bytes& sortInfo);

// A text of up to 60 lines drawn from lines of every kind the reader
// knows, in and near the export's own form, with carriage returns, zero
// bytes, lines longer than a piece (End where a piece starts) and byte
// order marks (at the start of the text and elsewhere).
std::string randomScheduleText(std::mt19937& random);

// Reads every block of `text` with the tool's reader through a buffer of
// `bufferSize` bytes, and again with its observed reading, with its
// measure and with the plain reader of tests/text_reference.h, and adds a
// test failure wherever they disagree: in the blocks completed, in any
// byte of a completed record, in a measured key or size, or in a source
// that failed.  Returns the records the tool's reader completed.
std::vector<ScheduleRecord> readBlocksChecked(std::string_view text,
                                              std::size_t bufferSize = 4096);

} // namespace testing_support
