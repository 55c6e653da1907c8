// The model of what a power cut leaves (tests/crash_states.h), tried on
// small sequences whose states can be counted by hand: which syncs make
// what durable, the half rename of the second model, equal states merged,
// and the bound on the combinations.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash_states.h"

namespace {

using namespace crash_states;

std::set<std::string> described(const std::vector<Disk>& states)
{
	std::set<std::string> lines;
	for (const Disk& disk : states)
		lines.insert(describe(disk));
	return lines;
}

Disk files(const std::vector<std::pair<std::string, std::string>>& contents)
{
	Disk disk;
	for (const auto& [name, bytes] : contents)
		disk[name] = {disk.size(), false, bytes};
	return disk;
}

TEST(CrashStates, WhatEachSyncMakesDurable)
{
	struct Case {
		const char* what;
		Disk before;
		std::function<void(Trace&)> run;
		Model model;
		std::set<std::string> expected;  // the states of a cut after the whole run
	};
	const Disk old = files({{"db", "old"}, {"new", "NEW"}});
	const Case cases[] = {
		{"an unsynced new file may be missing, empty or whole", {},
		 [](Trace& t) { t.write(t.create("a"), 0, "x"); }, Model::Weak, {"(empty)", "a:", "a:x"}},
		{"a file's sync keeps its bytes, not its name", {},
		 [](Trace& t) {
			 const std::size_t a = t.create("a");
			 t.write(a, 0, "x");
			 t.syncFile(a);
		 },
		 Model::Weak, {"(empty)", "a:x"}},
		{"a sync of its directory keeps the name too", {},
		 [](Trace& t) {
			 const std::size_t a = t.create("a");
			 t.write(a, 0, "x");
			 t.syncFile(a);
			 t.syncDirectory("");
		 },
		 Model::Weak, {"a:x"}},
		{"a sync of the directory alone keeps the name, not the bytes", {},
		 [](Trace& t) {
			 t.write(t.create("a"), 0, "x");
			 t.syncDirectory("");
		 },
		 Model::Weak, {"a:", "a:x"}},
		{"a sync of another directory keeps nothing here", {},
		 [](Trace& t) {
			 const std::size_t a = t.create("d/a");
			 t.write(a, 0, "x");
			 t.syncFile(a);
			 t.syncDirectory("e");
		 },
		 Model::Weak, {"(empty)", "d/a:x"}},
		{"a sync of everything keeps everything", {},
		 [](Trace& t) {
			 t.write(t.create("a"), 0, "x");
			 t.link("a", "b");
			 t.syncEverything();
		 },
		 Model::Weak, {"a:x b=a"}},
		{"unsynced writes survive each on its own", files({{"f", "aaaa"}}),
		 [](Trace& t) {
			 const std::size_t f = t.fileOf("f");
			 t.write(f, 0, "X");
			 t.write(f, 2, "Y");
		 },
		 Model::Weak, {"f:aaaa", "f:Xaaa", "f:aaYa", "f:XaYa"}},
		{"a file's sync covers the writes before it only", files({{"f", "aaaa"}}),
		 [](Trace& t) {
			 const std::size_t f = t.fileOf("f");
			 t.write(f, 0, "X");
			 t.write(f, 2, "Y");
			 t.syncFile(f);
			 t.write(f, 3, "Z");
		 },
		 Model::Weak, {"f:XaYa", "f:XaYZ"}},
		{"a rename over a name is whole or not there", files({{"a", "new"}, {"b", "old"}}),
		 [](Trace& t) { t.rename("a", "b"); }, Model::Weak, {"a:new b:old", "b:new"}},
		{"on FAT it may be half there: the target gone, the source still there",
		 files({{"a", "new"}, {"b", "old"}}), [](Trace& t) { t.rename("a", "b"); }, Model::Fat,
		 {"a:new b:old", "b:new", "a:new"}},
		{"on FAT a rename onto a free name is whole or not there", files({{"a", "new"}}),
		 [](Trace& t) { t.rename("a", "b"); }, Model::Fat, {"a:new", "b:new"}},
		{"on FAT a synced rename is whole", files({{"a", "new"}, {"b", "old"}}),
		 [](Trace& t) {
			 t.rename("a", "b");
			 t.syncDirectory("");
		 },
		 Model::Fat, {"b:new"}},
		{"on FAT names reach the disk in order", {},
		 [](Trace& t) {
			 t.create("a");
			 t.create("b");
		 },
		 Model::Fat, {"(empty)", "a:", "a: b:"}},
		{"in the weak model in any order", {},
		 [](Trace& t) {
			 t.create("a");
			 t.create("b");
		 },
		 Model::Weak, {"(empty)", "a:", "b:", "a: b:"}},
		{"a swap is whole or not there", files({{"a", "1"}, {"b", "2"}}),
		 [](Trace& t) { t.exchange("a", "b"); }, Model::Fat, {"a:1 b:2", "a:2 b:1"}},
		{"a removed name may come back, and the new file of that name may not", files({{"a", "old"}}),
		 [](Trace& t) {
			 t.unlink("a");
			 const std::size_t a = t.create("a");
			 t.write(a, 0, "new");
			 t.syncFile(a);
		 },
		 Model::Weak, {"a:old", "(empty)", "a:new"}},
		{"a symbolic link is there with its target or not at all", {},
		 [](Trace& t) { t.symbolicLink("t", "l"); }, Model::Weak, {"(empty)", "l->t"}},
		// The backup's link, the swap and the removal of the temporary
		// name, none synced: keep the swap and the removal and lose the
		// link, and the old bytes are under no name.
		{"the backup's link lost while the swap stays", old,
		 [](Trace& t) {
			 t.link("db", "bak");
			 t.exchange("new", "db");
			 t.unlink("new");
		 },
		 Model::Weak,
		 {"db:old new:NEW", "bak:old db=bak new:NEW", "db:NEW new:old", "db:old", "bak:old db:NEW new=bak",
		  "bak:old db=bak", "db:NEW", "bak:old db:NEW"}},
		// Windows' replacement in one call: the old file to the backup
		// name, then the new one to its name; the second never without
		// the first (by either model), the first on FAT also half there.
		{"a replacement in one call, in the weak model", files({{"bak", "older"}, {"db", "old"}, {"new", "NEW"}}),
		 [](Trace& t) { t.replace("db", "new", "bak"); }, Model::Weak,
		 {"bak:older db:old new:NEW", "bak:old new:NEW", "bak:old db:NEW"}},
		{"a replacement in one call, on FAT", files({{"bak", "older"}, {"db", "old"}, {"new", "NEW"}}),
		 [](Trace& t) { t.replace("db", "new", "bak"); }, Model::Fat,
		 {"bak:older db:old new:NEW", "db:old new:NEW", "bak:old new:NEW", "bak:old db:NEW"}},
		{"a replacement in one call, synced", files({{"bak", "older"}, {"db", "old"}, {"new", "NEW"}}),
		 [](Trace& t) {
			 t.replace("db", "new", "bak");
			 t.syncDirectory("");
		 },
		 Model::Weak, {"bak:old db:NEW"}},
		{"the same with the directory synced after the link", old,
		 [](Trace& t) {
			 t.link("db", "bak");
			 t.syncDirectory("");
			 t.exchange("new", "db");
			 t.unlink("new");
		 },
		 Model::Weak, {"bak:old db=bak new:NEW", "bak:old db:NEW new=bak", "bak:old db=bak", "bak:old db:NEW"}},
	};
	for (const Case& test : cases) {
		SCOPED_TRACE(test.what);
		Trace trace(test.before);
		test.run(trace);
		EXPECT_EQ(described(trace.statesAt(trace.length(), test.model)), test.expected);
	}
}

TEST(CrashStates, CallsTheSystemWouldRefuseChangeNothing)
{
	Trace trace(files({{"a", "x"}}));
	EXPECT_EQ(trace.create("a"), Trace::NoFile);
	EXPECT_FALSE(trace.rename("missing", "b"));
	EXPECT_FALSE(trace.link("a", "a"));
	EXPECT_FALSE(trace.exchange("a", "missing"));
	EXPECT_FALSE(trace.unlink("missing"));
	EXPECT_EQ(trace.length(), 0u);
	EXPECT_EQ(describe(trace.live()), "a:x");
	EXPECT_TRUE(trace.rename("a", "b"));
	EXPECT_EQ(describe(trace.live()), "b:x");
}

// A write past the end of a file leaves zeros before it, on the disk as
// in the running program.
TEST(CrashStates, AWritePastTheEndLeavesZerosBeforeIt)
{
	Trace trace;
	const std::size_t a = trace.create("a");
	trace.write(a, 2, "x");
	EXPECT_EQ(trace.live().at("a").bytes, std::string("\0\0x", 3));
	std::set<std::string> contents;
	for (const Disk& disk : trace.statesAt(trace.length(), Model::Weak))
		if (disk.count("a") != 0)
			contents.insert(disk.at("a").bytes);
	EXPECT_EQ(contents, (std::set<std::string>{"", std::string("\0\0x", 3)}));
}

// Every cut's states, the equal ones merged, each with the last cut that
// leaves it.
TEST(CrashStates, EveryCutOnceEachStateWithItsLastCut)
{
	Trace trace;
	const std::size_t a = trace.create("a");
	trace.write(a, 0, "x");
	trace.syncFile(a);
	trace.syncDirectory("");
	const CrashStates states = everyCrashState(trace, Model::Weak);
	// Cut 0: empty; 1: empty or a; 2: empty, a or a:x; 3: empty or a:x; 4: a:x.
	EXPECT_EQ(states.total, 9u);
	std::set<std::string> seen;
	for (const CrashState& state : states.distinct) {
		const std::string line = describe(state.disk);
		seen.insert(line);
		const std::size_t expected = line == "(empty)" ? 3 : line == "a:" ? 2 : 4;
		EXPECT_EQ(state.lastCut, expected) << line;
	}
	EXPECT_EQ(seen, (std::set<std::string>{"(empty)", "a:", "a:x"}));

	// Names set back as they were give a state seen already.
	Trace back(files({{"a", "x"}}));
	back.rename("a", "b");
	back.rename("b", "a");
	EXPECT_EQ(described(back.statesAt(back.length(), Model::Weak)), (std::set<std::string>{"a:x", "b:x"}));
}

// With more pending items than MaxFreeChoices, the combinations kept are
// those at most two items away from all or none, and the in-order
// prefixes.  Writes to distinct bytes make every combination a state of
// its own.
TEST(CrashStates, ManyPendingItemsAreCombinedWithinTheBound)
{
	const auto statesOfWrites = [](std::size_t n) {
		Trace trace(files({{"f", std::string(n, '.')}}));
		for (std::size_t i = 0; i < n; i++)
			trace.write(trace.fileOf("f"), i, "x");
		return trace.statesAt(trace.length(), Model::Weak);
	};
	EXPECT_EQ(statesOfWrites(MaxFreeChoices).size(), std::size_t{1} << MaxFreeChoices);
	const std::size_t n = 14;
	const std::vector<Disk> states = statesOfWrites(n);
	// 1 + n + n(n-1)/2 from all, as many from none, and the prefixes of 3
	// to n - 3 items, which neither gives.
	EXPECT_EQ(states.size(), 2 * (1 + n + n * (n - 1) / 2) + (n - 5));
	std::set<std::string> contents;
	for (const Disk& disk : states)
		contents.insert(disk.at("f").bytes);
	EXPECT_EQ(contents.count(std::string(n, 'x')), 1u);
	EXPECT_EQ(contents.count(std::string(n, '.')), 1u);
	EXPECT_EQ(contents.count("xxxxxxx......."), 1u);  // a prefix
	EXPECT_EQ(contents.count("x.xxxxxxxxxx.x"), 1u);  // two lost
	EXPECT_EQ(contents.count("x.x..........."), 1u);  // two kept
	EXPECT_EQ(contents.count("x.x.x........."), 0u);  // three apart from both
}

} // namespace
