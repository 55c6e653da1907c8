// Interoperability with an independent implementation of the PDB container,
// the Perl modules Palm::PDB and Palm::Raw (Debian's libpalm-perl), driven
// through the scripts in tests/interop/:
//
//   - databases that Palm::PDB writes (records of all four layouts, a deleted
//     entry, app-info and sort-info blocks, the two padding bytes it puts
//     after the index, deleted records moved to the end) export to exactly
//     the expected text;
//   - databases that velotab writes (a merge into such a database, a new
//     database, the example) load in Palm::PDB with the header fields, the
//     record count, the record bytes and the app-info and sort-info blocks
//     that the file holds.
//
// Without the modules the tests are skipped, except under CI (CI set in the
// environment), where a missing package is a failure.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database_file.h"
#include "tests/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const fs::path Scripts = fs::path(VELOTAB_SOURCE_DIR) / "tests" / "interop";

using PerlRun = RunResult;

// Runs a script of tests/interop with perl; its standard output is caught,
// its errors go to the test's log.
PerlRun runScript(const char* script, const std::vector<std::string>& arguments)
{
	std::vector<std::string> argv = {"perl", (Scripts / script).string()};
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	return runProgram("perl", argv);
}

[[maybe_unused]] bool palmModulesPresent()
{
	return std::system("perl -MPalm::PDB -MPalm::Raw -e 1 >/dev/null 2>&1") == 0;
}

// Perl runs on the build machine; a Windows build's tests run under Wine,
// where there is none.
#ifdef _WIN32
#define REQUIRE_PALM_MODULES() GTEST_SKIP() << "Palm::PDB runs under perl on the build machine, not under Windows"
#else
#define REQUIRE_PALM_MODULES()                                                                     \
	do {                                                                                           \
		if (!palmModulesPresent()) {                                                               \
			if (std::getenv("CI") != nullptr)                                                      \
				FAIL() << "Palm::PDB is missing: install libpalm-perl";                            \
			GTEST_SKIP() << "Palm::PDB is missing (package libpalm-perl)";                         \
		}                                                                                          \
	} while (false)
#endif

std::string hexOf(std::string_view bytes)
{
	static const char digits[] = "0123456789abcdef";
	if (bytes.empty())
		return "-";
	std::string hex;
	for (const char c : bytes) {
		hex += digits[static_cast<std::uint8_t>(c) >> 4];
		hex += digits[static_cast<std::uint8_t>(c) & 15];
	}
	return hex;
}

// ---------------------------------------------------------------------------
// Databases written by Palm::PDB

struct PalmRecord {
	Bytes bytes;
	int attributes = 0;
	int id = 0;
};

struct PalmDatabase {
	std::vector<PalmRecord> records;
	Bytes appInfo;
	Bytes sortInfo;
};

// Writes the database with write_database.pl.
void writeWithPalm(const PalmDatabase& database, const fs::path& directory, const fs::path& out)
{
	std::string list;
	for (std::size_t i = 0; i < database.records.size(); i++) {
		const fs::path file = directory / ("record" + std::to_string(i));
		writeFile(file, database.records[i].bytes);
		list += file.string() + " " + std::to_string(database.records[i].attributes) + " " +
		        std::to_string(database.records[i].id) + "\n";
	}
	for (const auto& [name, bytes] : {std::pair{"appinfo", &database.appInfo},
	                                  std::pair{"sortinfo", &database.sortInfo}}) {
		if (bytes->empty())
			continue;
		writeFile(directory / name, *bytes);
		list += std::string(name) + " " + (directory / name).string() + "\n";
	}
	writeFile(directory / "list", list);
	const PerlRun run = runScript("write_database.pl", {(directory / "list").string(), out.string()});
	ASSERT_EQ(run.status, 0) << run.output;
}

TestSchedule layout1Schedule()
{
	TestSchedule s;
	s.name = "Old Layout";
	s.defaultDays = Monday | Tuesday;
	s.departures = {{6, 5, 6, 50, 1, 0, 9}, {NoTime, 0, 8, 0, 0, 0, 0}};
	s.notes = {"First slot"};
	return s;
}

TestSchedule layout2Schedule()
{
	TestSchedule s;
	s.name = "Night Bus";
	s.from = "Central";
	s.to = "Harbour";
	s.defaultDays = Friday | Saturday;
	s.startHour = 22;
	s.startMinute = 30;
	s.endHour = 2;
	s.departures = {{22, 40, 23, 10, 1, 0, 0}, {1, 15, 1, 45, 2, 0, 0}};
	s.notes = {"Last", "Owl service"};
	return s;
}

TestSchedule layout3Schedule()
{
	TestSchedule s;
	s.name = "Ferry";
	s.from = "Pier 1";
	s.to = "Isle";
	s.defaultDays = Sunday;
	s.startMonth = 6;
	s.startDay = 1;
	s.endMonth = 9;
	s.endDay = 15;
	s.departures = {{9, 0, 9, 40, 0, 0, 0}, {NoTime, 0, NoTime, 0, 1, 0, 0}};
	s.notes = {"Weather, tide"};
	return s;
}

const char ExpectedBlocks[] =
	"Name: Old Layout\nFrom: \nTo: \nDefault Days: Mon; Tue\nDates: All\nTimes: All\n"
	"* Departs, Arrives, DOW, Note\n"
	"06:05, 06:50, Mon; Tue, First slot\n , 08:00, Mon; Tue\nEnd\n\n"
	"Name: Night Bus\nFrom: Central\nTo: Harbour\nDefault Days: Fri; Sat\nDates: All\n"
	"Times: 22:30 - 02:00\n* Departs, Arrives, DOW, Note\n"
	"22:40, 23:10, Fri; Sat, Last\n01:15, 01:45, Fri; Sat, Owl service\nEnd\n\n"
	"Name: Ferry\nFrom: Pier 1\nTo: Isle\nDefault Days: Sun\nDates: 06/01 - 09/15\nTimes: All\n"
	"* Departs, Arrives, DOW, Note\n"
	"09:00, 09:40, Sun\n ,  , Sun, Weather, tide\nEnd\n\n"
	"Name: Morning\nFrom: Home\nTo: Work\nDefault Days: Mon; Tue; Wed; Thu; Fri\nDates: All\n"
	"Times: 06:00 - 09:00\n* Departs, Arrives, DOW, Note\n"
	"06:15, 06:45, Mon; Tue; Wed; Thu; Fri, Express\n , 07:30, Sat\nEnd\n\n";

// All four layouts, a deleted entry among them (Palm::PDB moves it to the
// end of the index), a live entry with other attribute bits and a category,
// and both info blocks.
PalmDatabase everyLayout()
{
	TestSchedule gone = morningSchedule();
	gone.name = "Gone";
	PalmDatabase database;
	database.records = {
		{storedRecord(layout1Schedule(), 1), 0, 101},
		{storedRecord(layout2Schedule(), 2), 0x40 | 0x05, 102},
		{storedRecord(gone, 4), DeletedFlag, 103},
		{storedRecord(layout3Schedule(), 3), 0x10, 104},
		{storedRecord(morningSchedule(), 4), 0, 105},
	};
	database.appInfo = Bytes("categories\0\0\0\x01" "Buses\0", 20);
	database.sortInfo = "SORT";
	return database;
}

TEST(Interop, DatabasesWrittenByPalmPdbExport)
{
	REQUIRE_PALM_MODULES();
	PalmDatabase withoutBlocks = everyLayout();
	withoutBlocks.appInfo.clear();
	withoutBlocks.sortInfo.clear();
	PalmDatabase appInfoOnly = everyLayout();
	appInfoOnly.sortInfo.clear();
	PalmDatabase onlyDeleted;
	onlyDeleted.records = {{storedRecord(morningSchedule()), DeletedFlag, 7}};
	onlyDeleted.appInfo = "info";

	const struct {
		const char* what;
		PalmDatabase database;
		const char* text;
		int count;
	} cases[] = {
		{"every layout, a deleted entry, both blocks", everyLayout(), ExpectedBlocks, 4},
		{"no info blocks", withoutBlocks, ExpectedBlocks, 4},
		{"app info only", appInfoOnly, ExpectedBlocks, 4},
		{"only a deleted entry", onlyDeleted, "", 0},
		{"no records at all", PalmDatabase{}, "", 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		const fs::path directory = scratchDirectory();
		writeWithPalm(c.database, directory, directory / "palm.pdb");
		const RunResult run = runVelotab({"-e", "palm.pdb", "out.txt"}, directory);
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.output, bannerLine() + std::to_string(c.count) + " schedules exported.\n");
		EXPECT_EQ(readFile(directory / "out.txt"), c.text);
	}
}

// ---------------------------------------------------------------------------
// Databases written by velotab, loaded by Palm::PDB

// What read_database.pl printed: "key value" lines and the records.
struct PalmView {
	std::map<std::string, std::string> fields;
	std::vector<std::string> records;  // "ATTRIBUTES ID HEX"
};

PalmView loadWithPalm(const fs::path& path)
{
	PalmView view;
	const PerlRun run = runScript("read_database.pl", {path.string()});
	EXPECT_EQ(run.status, 0) << "Palm::PDB cannot load " << path;
	std::istringstream lines(run.output);
	std::string line;
	while (std::getline(lines, line)) {
		const std::size_t blank = line.find(' ');
		const std::string key = line.substr(0, blank);
		const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
		if (key == "record")
			view.records.push_back(value.substr(value.find(' ') + 1));
		else
			view.fields[key] = value;
	}
	return view;
}

std::uint32_t field32(const std::string& file, std::size_t at)
{
	return readBigEndian32(reinterpret_cast<const std::uint8_t*>(file.data()) + at);
}

std::uint16_t field16(const std::string& file, std::size_t at)
{
	return readBigEndian16(reinterpret_cast<const std::uint8_t*>(file.data()) + at);
}

// Palm::PDB's view of a file that velotab wrote must be the file itself, as
// read here from its bytes: the header fields, every entry's attributes, ID
// and record bytes (velotab writes each record whole, in index order, one
// after another, so that the bytes up to the next record are the record
// size), and the info blocks.
void expectPalmSeesTheFile(const fs::path& path, const PalmView& view)
{
	const std::string file = readFile(path);
	ASSERT_GE(file.size(), HeaderSize);
	const std::string name = file.substr(0, file.find('\0'));
	EXPECT_EQ(view.fields.at("name"), name);
	EXPECT_EQ(view.fields.at("attributes"), std::to_string(field16(file, HeaderAttributesOffset)));
	EXPECT_EQ(view.fields.at("version"), std::to_string(field16(file, HeaderVersionOffset)));
	EXPECT_EQ(view.fields.at("ctime"), std::to_string(field32(file, HeaderCreationDateOffset)));
	EXPECT_EQ(view.fields.at("mtime"), std::to_string(field32(file, HeaderModificationDateOffset)));
	EXPECT_EQ(view.fields.at("baktime"), std::to_string(field32(file, HeaderBackupDateOffset)));
	EXPECT_EQ(view.fields.at("modnum"), std::to_string(field32(file, HeaderModificationNumberOffset)));
	EXPECT_EQ(view.fields.at("type"), file.substr(HeaderTypeOffset, 4));
	EXPECT_EQ(view.fields.at("creator"), file.substr(HeaderCreatorOffset, 4));
	EXPECT_EQ(view.fields.at("uniqueIDseed"), std::to_string(field32(file, HeaderUniqueIdSeedOffset)));

	const std::size_t count = field16(file, HeaderRecordCountOffset);
	EXPECT_EQ(view.fields.at("records"), std::to_string(count));
	ASSERT_EQ(view.records.size(), count);
	std::size_t firstRecord = file.size();
	for (std::size_t i = 0; i < count; i++) {
		SCOPED_TRACE("record " + std::to_string(i + 1));
		const std::size_t entry = HeaderSize + IndexEntrySize * i;
		const std::size_t offset = field32(file, entry);
		const std::size_t next = i + 1 < count ? field32(file, entry + IndexEntrySize) : file.size();
		ASSERT_LE(offset, next);
		firstRecord = std::min(firstRecord, offset);
		const auto attributes = static_cast<std::uint8_t>(file[entry + EntryAttributesOffset]);
		const std::uint32_t id = field32(file, entry + EntryAttributesOffset) & 0xFFFFFF;
		EXPECT_EQ(next - offset, field16(file, offset + RecordSizeOffset));
		EXPECT_EQ(view.records[i], std::to_string(attributes) + " " + std::to_string(id) + " " +
		                               hexOf(std::string_view(file).substr(offset, next - offset)));
	}
	const std::uint32_t appInfo = field32(file, HeaderAppInfoOffset);
	const std::uint32_t sortInfo = field32(file, HeaderSortInfoOffset);
	const std::size_t appEnd = sortInfo != 0 ? sortInfo : firstRecord;
	EXPECT_EQ(view.fields.at("appinfo"),
	          appInfo == 0 ? "-" : hexOf(std::string_view(file).substr(appInfo, appEnd - appInfo)));
	EXPECT_EQ(view.fields.at("sortinfo"),
	          sortInfo == 0 ? "-" : hexOf(std::string_view(file).substr(sortInfo, firstRecord - sortInfo)));
}

const char MergeText[] =
	"Name: NIGHT BUS\nFrom: central\nTo: Harbour\nDefault Days: Fri Sat\nTimes: 23:00 - 1:00\n"
	"23:15, 23:50, Fri Sat, Replaces both\nEnd\n"
	"Name: Late\nFrom: Work\nTo: Home\n21:00,21:40,mon\nEnd\n";

TEST(Interop, MergeIntoAPalmDatabaseLoadsInPalmWithItsHeaderAndBlocks)
{
	REQUIRE_PALM_MODULES();
	const fs::path directory = scratchDirectory();
	const PalmDatabase palm = everyLayout();
	writeWithPalm(palm, directory, directory / "TRIPS.pdb");
	const PalmView before = loadWithPalm(directory / "TRIPS.pdb");
	writeFile(directory / "in.txt", MergeText);

	const RunResult run = runVelotab({"-i", "TRIPS.pdb", "in.txt"}, directory);
	ASSERT_EQ(run.output, bannerLine() + "2 schedules imported.\n");
	const PalmView after = loadWithPalm(directory / "TRIPS.pdb");
	expectPalmSeesTheFile(directory / "TRIPS.pdb", after);

	// The old header passes through but for the count; the info blocks
	// keep their bytes; the deleted entry and the replaced schedule are gone,
	// the other three are kept, the two blocks appended.
	for (const auto& [key, value] : before.fields) {
		if (key != "records") {
			EXPECT_EQ(after.fields.at(key), value) << key;
		}
	}
	EXPECT_EQ(after.fields.at("appinfo"), hexOf(palm.appInfo));
	EXPECT_EQ(after.fields.at("sortinfo"), hexOf(palm.sortInfo));
	EXPECT_EQ(after.fields.at("records"), "5");

	// And velotab reads back what it wrote.
	const RunResult exported = runVelotab({"-e", "TRIPS.pdb", "out.txt"}, directory);
	EXPECT_EQ(exported.output, bannerLine() + "5 schedules exported.\n");
	const std::string text = readFile(directory / "out.txt");
	EXPECT_NE(text.find("Name: Old Layout\n"), std::string::npos);
	EXPECT_NE(text.find("Name: NIGHT BUS\nFrom: central\n"), std::string::npos);
	EXPECT_EQ(text.find("Owl service"), std::string::npos);
	EXPECT_TRUE(text.ends_with("Name: Late\nFrom: Work\nTo: Home\nDefault Days: \nDates: All\nTimes: All\n"
	                           "* Departs, Arrives, DOW, Note\n21:00, 21:40, Mon\nEnd\n\n"));
}

TEST(Interop, NewDatabaseAndTheExampleLoadInPalm)
{
	REQUIRE_PALM_MODULES();
	const fs::path directory = scratchDirectory();
	writeFile(directory / "in.txt", MergeText);
	const RunResult run = runVelotab({"-i", "NEW.pdb", "in.txt"}, directory);
	ASSERT_EQ(run.output, bannerLine() + "2 schedules imported.\n");
	const PalmView made = loadWithPalm(directory / "NEW.pdb");
	expectPalmSeesTheFile(directory / "NEW.pdb", made);
	EXPECT_EQ(made.fields.at("name"), "TripsDB");
	EXPECT_EQ(made.fields.at("attributes"), "8");
	EXPECT_EQ(made.fields.at("modnum"), "2596");
	EXPECT_EQ(made.fields.at("ctime"), made.fields.at("mtime"));
	EXPECT_EQ(made.fields.at("baktime"), "0");
	EXPECT_EQ(made.fields.at("type"), "data");
	EXPECT_EQ(made.fields.at("creator"), "Rdor");
	EXPECT_EQ(made.fields.at("records"), "2");
	EXPECT_EQ(made.fields.at("appinfo"), "-");

	// The example is laid out by the project's own code, one older-layout
	// record among them, so only the header and index reading is compared.
	const fs::path example = fs::path(VELOTAB_SOURCE_DIR) / "examples" / "TripsDB.pdb";
	const std::string file = readFile(example);
	const PalmView view = loadWithPalm(example);
	EXPECT_EQ(view.fields.at("records"), std::to_string(field16(file, HeaderRecordCountOffset)));
	EXPECT_EQ(view.fields.at("creator"), "Rdor");
	ASSERT_EQ(view.records.size(), field16(file, HeaderRecordCountOffset));
	for (std::size_t i = 0; i < view.records.size(); i++) {
		const std::size_t offset = field32(file, HeaderSize + IndexEntrySize * i);
		const std::size_t next = i + 1 < view.records.size()
			? field32(file, HeaderSize + IndexEntrySize * (i + 1))
			: file.size();
		const std::string& record = view.records[i];
		EXPECT_EQ(record.substr(record.rfind(' ') + 1), hexOf(std::string_view(file).substr(offset, next - offset)));
	}
}

} // namespace
