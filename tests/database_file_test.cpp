#include "database/database_file.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "system/system.h"
#include "tests/test_support.h"

using namespace testing_support;

namespace {

TEST(ByteOrder, ReadsStoredFieldsOnAnyAlignment)
{
	// The fields sit at odd offsets in real images: read them from there.
	const std::uint8_t bytes[] = {0xFF, 0x00, 0x00, 0x0A, 0x24, 0x01, 0x2C};
	EXPECT_EQ(readBigEndian32(bytes + 1), 2596u);
	EXPECT_EQ(readBigEndian16(bytes + 5), 300u);
	EXPECT_EQ(readBigEndian32(bytes), 0xFF00000Au);
}

TEST(ByteOrder, StoresAndReadsBack)
{
	std::uint8_t bytes[7] = {};
	writeBigEndian32(bytes + 1, 0xDEADBEEF);
	writeBigEndian16(bytes + 5, 0xA55A);
	const std::uint8_t expected[7] = {0, 0xDE, 0xAD, 0xBE, 0xEF, 0xA5, 0x5A};
	EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
	EXPECT_EQ(readBigEndian32(bytes + 1), 0xDEADBEEFu);
	EXPECT_EQ(readBigEndian16(bytes + 5), 0xA55Au);
}

TEST(NewDatabaseHeader, HasTheFixedFieldsAndTodaysDate)
{
	const std::time_t before = std::time(nullptr);
	const DatabaseHeader header = newDatabaseHeader();
	const std::time_t after = std::time(nullptr);

	const std::uint32_t created = readBigEndian32(header.data() + 36);
	EXPECT_EQ(created, readBigEndian32(header.data() + 40));
	EXPECT_GE(created, static_cast<std::uint32_t>(before + 2082844800u));
	EXPECT_LE(created, static_cast<std::uint32_t>(after + 2082844800u));

	DatabaseHeader expected{};
	std::memcpy(expected.data(), "TripsDB", 7);
	expected[33] = 0x08;
	std::memcpy(expected.data() + 36, header.data() + 36, 8);
	const std::uint8_t modificationNumber[] = {0x00, 0x00, 0x0A, 0x24};
	std::memcpy(expected.data() + 48, modificationNumber, 4);
	std::memcpy(expected.data() + 60, "dataRdor", 8);
	EXPECT_EQ(header, expected);
}

TEST(NewDatabaseHeader, CountsFrom1904)
{
	const DatabaseHeader header = newDatabaseHeaderAt(0);
	EXPECT_EQ(readBigEndian32(header.data() + 36), 2082844800u);
	const DatabaseHeader later = newDatabaseHeaderAt(1800000000);
	EXPECT_EQ(readBigEndian32(later.data() + 40), 1800000000u + 2082844800u);
}

// What counts as a schedule database when a text path names one: a regular
// file of at least 78 bytes with the creator "Rdor" at 64, whatever else it
// holds.
TEST(ScheduleDatabaseFile, IsTellsByTheHeadersSizeAndCreator)
{
	const auto directory = scratchDirectory();
	const Bytes header = databaseImage({});
	Bytes lowerCase = header;
	std::memcpy(lowerCase.data() + 64, "rdor", 4);
	Bytes typeOnly = header;
	std::memcpy(typeOnly.data() + 60, "Rdor", 4);
	std::memcpy(typeOnly.data() + 64, "data", 4);
	const struct {
		const char* what;
		Bytes bytes;
		bool holds;
	} cases[] = {
		{"a whole database", databaseImage({{storedRecord(morningSchedule())}}), true},
		{"a header of 78 bytes", header, true},
		{"a header with its index cut", databaseImage({{"x"}, {"y"}}).substr(0, 82), true},
		{"77 bytes", header.substr(0, 77), false},
		{"empty", "", false},
		{"creator in another case", lowerCase, false},
		{"Rdor as the type", typeOnly, false},
		{"a text", std::string(200, 'x'), false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		const auto path = directory / "file";
		writeFile(path, c.bytes);
		EXPECT_EQ(namesScheduleDatabase(path.string().c_str()), c.holds);
		// On an open file, with its position left where it was.
		FileHandle file(std::fopen(path.string().c_str(), "rb"));
		ASSERT_TRUE(file);
		std::setvbuf(file.get(), nullptr, _IONBF, 0);
		ASSERT_EQ(std::fseek(file.get(), 0, SEEK_END), 0);
		const long end = std::ftell(file.get());
		EXPECT_EQ(holdsScheduleDatabase(descriptorOf(file.get())), c.holds);
		EXPECT_EQ(std::ftell(file.get()), end);
		// The descriptor's own position, under the stream's.
		FileHandle again(streamOn(duplicateDescriptor(descriptorOf(file.get())), "rb"));
		ASSERT_TRUE(again);
		EXPECT_EQ(std::ftell(again.get()), end);
	}
}

// Names of things that are no regular file, or of nothing, hold no
// database; a FIFO is judged without waiting for a writer.
TEST(ScheduleDatabaseFile, OtherKindsOfNamesHoldNone)
{
	const auto directory = scratchDirectory();
	writeFile(directory / "db.pdb", databaseImage({}));
	if (symbolicLinksWork()) {
		std::filesystem::create_symlink("db.pdb", directory / "link");
		std::filesystem::create_symlink("missing", directory / "dangling");
		EXPECT_TRUE(namesScheduleDatabase((directory / "link").string().c_str()));
		EXPECT_FALSE(namesScheduleDatabase((directory / "dangling").string().c_str()));
	} else {
		skippedForLinks("a link to a database, a dangling link");
	}
	std::filesystem::create_directory(directory / "dir");
	EXPECT_FALSE(namesScheduleDatabase((directory / "missing").string().c_str()));
	EXPECT_FALSE(namesScheduleDatabase((directory / "dir").string().c_str()));
#ifdef _WIN32
	EXPECT_FALSE(namesScheduleDatabase("NUL"));
#else
	EXPECT_FALSE(namesScheduleDatabase("/dev/null"));
	ASSERT_EQ(mkfifo((directory / "fifo").c_str(), 0600), 0);
	EXPECT_FALSE(namesScheduleDatabase((directory / "fifo").c_str()));

	// An open FIFO, too: the check reads by position, which a FIFO refuses.
	const int fifo = open((directory / "fifo").c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_GE(fifo, 0);
	EXPECT_FALSE(holdsScheduleDatabase(fifo));
	close(fifo);
#endif
}

} // namespace
