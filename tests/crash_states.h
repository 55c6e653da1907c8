// What a power cut may leave on the disk.  A recorded sequence of file
// operations (creations, writes at an offset, syncs of a file, of a
// directory and of everything, links, renames, exchanges and removals) over
// a small file system held in memory, and the states that a cut after any
// prefix of it may leave behind, by one of two models:
//
//   Weak  Each directory change and each write that was not yet synced
//         reaches the disk or not, on its own and in any combination: what
//         POSIX allows, and what some file systems and disks do.  A sync
//         of a file makes the writes before it durable (not its name); a
//         sync of a directory makes the name changes in it before it
//         durable; a sync of everything makes all of it durable.
//   Fat   Name changes reach the disk in order, each whole, except that a
//         rename over an existing name may be only half on the disk: the
//         target's old entry gone, the new one not yet written, so that
//         the target name is missing and the source name still there.
//         Unsynced writes as in the weak model.  (A volume that orders its
//         directory changes, as ext4 by default does, leaves a subset of
//         the weak model's states.)
//
// A directory change is recorded as the names it sets, each to the file it
// named at the time of the call (or to nothing), so that a change applies
// the same whether or not the changes before it survived: a rename that
// reached the disk while the creation of its source did not leaves the
// target naming the new file.
//
// The number of states is bounded.  At each cut, up to MaxFreeChoices
// pending items (unsynced writes and directory changes) are combined in
// every way, 2^n; with more, only the combinations that keep or lose at
// most two of them, and those that keep an in-order prefix, are built
// (n^2 + n + 2 at most), since a fault of ordering shows with one or two
// items out of place.  Equal states (the same names, naming files of the
// same bytes, linked alike) count once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crash_states {

// What one name on the disk names: a regular file's bytes, or a symbolic
// link's target.  Names of one file share `file`, numbered in name order in
// a state that was built, so that equal states compare equal.
struct FileImage {
	std::size_t file = 0;
	bool symbolicLink = false;
	std::string bytes;
	bool operator==(const FileImage&) const = default;
};

// The names of the file system, each with a directory part up to its last
// '/' ("" for the top directory), and what they name.
using Disk = std::map<std::string, FileImage>;

// A disk in one line, to compare and to show: names in order, each as
// `name:bytes`, a further name of a file as `name=first name`, a symbolic
// link as `name->target`.  An empty disk is "(empty)".
std::string describe(const Disk& disk);

// The directory part of a name: up to its last '/', "" for none.
std::string directoryOf(const std::string& name);

enum class Model { Weak, Fat };

constexpr std::size_t MaxFreeChoices = 10;

// A recorded sequence.  Each call changes the live file system as the
// system would and records the change; one that the system would refuse
// (a name that does not exist, a creation over an existing name) changes
// and records nothing and returns false or NoFile.
class Trace {
public:
	static constexpr std::size_t NoFile = static_cast<std::size_t>(-1);

	// Starts from `before`, all of it on the disk.
	explicit Trace(const Disk& before = {});

	// A new empty regular file under `name`, which must not exist.
	std::size_t create(const std::string& name);
	// A new symbolic link to `target` under `name`.
	std::size_t symbolicLink(const std::string& target, const std::string& name);
	// The file a name names, NoFile when none.
	std::size_t fileOf(const std::string& name) const;

	void write(std::size_t file, std::uint64_t offset, std::string_view bytes);
	void syncFile(std::size_t file);
	void syncDirectory(const std::string& directory);
	void syncEverything();

	bool link(const std::string& from, const std::string& to);
	bool rename(const std::string& from, const std::string& to);
	bool exchange(const std::string& first, const std::string& second);
	// Windows' replacement with a backup in one call (ReplaceFileW): the
	// replaced file takes the backup name (replacing what that named), then
	// the replacement takes the replaced name, two renames in that order,
	// as the call documents its failures between them.  A cut may keep the
	// first without the second, never the second without the first; each
	// reaches the disk as a rename does otherwise.
	bool replace(const std::string& replaced, const std::string& replacement, const std::string& backup);
	bool unlink(const std::string& name);
	// A point of the run without effect on the disk (a close, a message
	// printed): it counts as a cut of its own.
	void mark(const std::string& what);

	// The operations recorded so far; the cuts are 0 to length().
	std::size_t length() const { return operations.size(); }
	// What the operation at `index` was, as "rename a b".
	const std::string& what(std::size_t index) const { return operations[index].what; }
	// The file system as the running program sees it now.
	Disk live() const;

	// Every state a power cut after the first `cut` operations may leave,
	// each once.
	std::vector<Disk> statesAt(std::size_t cut, Model model) const;

private:
	enum class Kind { Names, Write, SyncFile, SyncDirectory, SyncEverything, Mark };
	using Assignment = std::pair<std::string, std::optional<std::size_t>>;
	struct Operation {
		Kind kind = Kind::Mark;
		std::string what;
		std::vector<Assignment> names;  // Names: what each name is set to
		std::vector<Assignment> half;   // Names, a rename over a name: the half that may be all
		bool afterPrevious = false;     // Names: on the disk only if the operation before it is
		std::size_t file = NoFile;      // Write, SyncFile
		std::uint64_t offset = 0;       // Write
		std::string bytes;              // Write
		std::string directory;          // SyncDirectory
	};
	struct File {
		bool symbolicLink = false;
		std::string bytes;  // the live bytes, or the target of a link
	};

	std::size_t newFile(bool symbolicLink, std::string bytes);
	void changeNames(std::string what, std::vector<Assignment> names, std::vector<Assignment> half = {});
	bool renameAfter(const std::string& from, const std::string& to, bool afterPrevious);
	bool durable(std::size_t index, std::size_t cut) const;
	Disk build(const std::vector<bool>& survives, std::size_t cut, std::size_t halfOf) const;

	std::map<std::string, std::size_t> initialNames;
	std::vector<std::string> initialBytes;  // by file: the bytes on the disk at the start
	std::vector<File> files;
	std::map<std::string, std::size_t> names;
	std::vector<Operation> operations;
};

// Every state of every cut of a trace, each distinct one once with the last
// cut that leaves it (a state that a later cut leaves has to meet the later
// cut's conditions), and how many states the cuts gave before the equal
// ones were merged.
struct CrashState {
	Disk disk;
	std::size_t lastCut = 0;
};

struct CrashStates {
	std::vector<CrashState> distinct;
	std::size_t total = 0;
};

CrashStates everyCrashState(const Trace& trace, Model model);

} // namespace crash_states
