// The states a power cut may leave: see tests/crash_states.h.
#include "tests/crash_states.h"

#include <set>
#include <utility>

namespace crash_states {

std::string directoryOf(const std::string& name)
{
	const std::size_t slash = name.rfind('/');
	return slash == std::string::npos ? "" : name.substr(0, slash);
}

std::string describe(const Disk& disk)
{
	if (disk.empty())
		return "(empty)";
	std::map<std::size_t, std::string> firstNameOf;
	std::string line;
	for (const auto& [name, image] : disk) {
		if (!line.empty())
			line += ' ';
		if (image.symbolicLink) {
			line += name + "->" + image.bytes;
			continue;
		}
		const auto [first, isFirst] = firstNameOf.emplace(image.file, name);
		line += isFirst ? name + ":" + image.bytes : name + "=" + first->second;
	}
	return line;
}

namespace {

// A key that tells two disks apart exactly, whatever bytes they hold.
std::string keyOf(const Disk& disk)
{
	std::string key;
	for (const auto& [name, image] : disk) {
		key += name;
		key += '\0';
		key += std::to_string(image.file) + (image.symbolicLink ? "l" : "f") +
		       std::to_string(image.bytes.size());
		key += '\0';
		key += image.bytes;
	}
	return key;
}

void applyWrite(std::string& bytes, std::uint64_t offset, const std::string& written)
{
	const std::size_t at = static_cast<std::size_t>(offset);
	if (bytes.size() < at + written.size())
		bytes.resize(at + written.size(), '\0');
	bytes.replace(at, written.size(), written);
}

// The combinations of `n` pending items to build: all of them while there
// are few, else those at most two items away from all or from none, and
// the in-order prefixes (see the header).
std::vector<std::vector<bool>> combinations(std::size_t n)
{
	std::vector<std::vector<bool>> chosen;
	if (n <= MaxFreeChoices) {
		for (std::size_t bits = 0; bits < (std::size_t{1} << n); bits++) {
			std::vector<bool> survives(n);
			for (std::size_t i = 0; i < n; i++)
				survives[i] = ((bits >> i) & 1) != 0;
			chosen.push_back(survives);
		}
		return chosen;
	}
	std::set<std::vector<bool>> seen;
	const auto add = [&](std::vector<bool> survives) {
		if (seen.insert(survives).second)
			chosen.push_back(std::move(survives));
	};
	for (const bool base : {true, false}) {
		for (std::size_t i = 0; i <= n; i++) {
			for (std::size_t j = i; j <= n; j++) {
				std::vector<bool> survives(n, base);
				if (i < n)
					survives[i] = !base;
				if (j < n && j != i)
					survives[j] = !base;
				add(survives);
			}
		}
	}
	for (std::size_t kept = 0; kept <= n; kept++) {
		std::vector<bool> survives(n, false);
		for (std::size_t i = 0; i < kept; i++)
			survives[i] = true;
		add(survives);
	}
	return chosen;
}

} // namespace

Trace::Trace(const Disk& before)
{
	std::map<std::size_t, std::size_t> fileFor;
	for (const auto& [name, image] : before) {
		auto found = fileFor.find(image.file);
		if (found == fileFor.end())
			found = fileFor.emplace(image.file, newFile(image.symbolicLink, image.bytes)).first;
		names[name] = found->second;
	}
	initialNames = names;
	for (const File& file : files)
		initialBytes.push_back(file.bytes);
}

std::size_t Trace::newFile(bool symbolicLink, std::string bytes)
{
	files.push_back({symbolicLink, std::move(bytes)});
	return files.size() - 1;
}

std::size_t Trace::fileOf(const std::string& name) const
{
	const auto found = names.find(name);
	return found == names.end() ? NoFile : found->second;
}

void Trace::changeNames(std::string what, std::vector<Assignment> assignments, std::vector<Assignment> half)
{
	for (const auto& [name, file] : assignments) {
		if (file)
			names[name] = *file;
		else
			names.erase(name);
	}
	Operation operation;
	operation.kind = Kind::Names;
	operation.what = std::move(what);
	operation.names = std::move(assignments);
	operation.half = std::move(half);
	operations.push_back(std::move(operation));
}

std::size_t Trace::create(const std::string& name)
{
	if (fileOf(name) != NoFile)
		return NoFile;
	const std::size_t file = newFile(false, "");
	changeNames("create " + name, {{name, file}});
	return file;
}

std::size_t Trace::symbolicLink(const std::string& target, const std::string& name)
{
	if (fileOf(name) != NoFile)
		return NoFile;
	// A link's target is written with its name: it is in the one change.
	const std::size_t file = newFile(true, target);
	changeNames("symlink " + target + " " + name, {{name, file}});
	return file;
}

void Trace::write(std::size_t file, std::uint64_t offset, std::string_view bytes)
{
	Operation operation;
	operation.kind = Kind::Write;
	operation.what = "write " + std::to_string(file) + " at " + std::to_string(offset) + ", " +
	                 std::to_string(bytes.size()) + " bytes";
	operation.file = file;
	operation.offset = offset;
	operation.bytes = std::string(bytes);
	applyWrite(files[file].bytes, offset, operation.bytes);
	operations.push_back(std::move(operation));
}

void Trace::syncFile(std::size_t file)
{
	Operation operation;
	operation.kind = Kind::SyncFile;
	operation.what = "fsync " + std::to_string(file);
	operation.file = file;
	operations.push_back(std::move(operation));
}

void Trace::syncDirectory(const std::string& directory)
{
	Operation operation;
	operation.kind = Kind::SyncDirectory;
	operation.what = "syncDirectory " + (directory.empty() ? std::string(".") : directory);
	operation.directory = directory;
	operations.push_back(std::move(operation));
}

void Trace::syncEverything()
{
	Operation operation;
	operation.kind = Kind::SyncEverything;
	operation.what = "sync";
	operations.push_back(std::move(operation));
}

bool Trace::link(const std::string& from, const std::string& to)
{
	const std::size_t file = fileOf(from);
	if (file == NoFile || fileOf(to) != NoFile)
		return false;
	changeNames("link " + from + " " + to, {{to, file}});
	return true;
}

bool Trace::rename(const std::string& from, const std::string& to)
{
	return renameAfter(from, to, false);
}

bool Trace::renameAfter(const std::string& from, const std::string& to, bool afterPrevious)
{
	const std::size_t file = fileOf(from);
	if (file == NoFile)
		return false;
	if (from == to)
		return true;
	std::vector<Assignment> half;
	if (fileOf(to) != NoFile)
		half.push_back({to, std::nullopt});
	changeNames("rename " + from + " " + to, {{to, file}, {from, std::nullopt}}, std::move(half));
	operations.back().afterPrevious = afterPrevious;
	return true;
}

bool Trace::replace(const std::string& replaced, const std::string& replacement, const std::string& backup)
{
	if (fileOf(replaced) == NoFile || fileOf(replacement) == NoFile || replaced == backup)
		return false;
	renameAfter(replaced, backup, false);
	operations.back().what = "replace " + replaced + " " + replacement + " " + backup + ": " + operations.back().what;
	renameAfter(replacement, replaced, true);
	operations.back().what = "replace, then: " + operations.back().what;
	return true;
}

bool Trace::exchange(const std::string& first, const std::string& second)
{
	const std::size_t a = fileOf(first);
	const std::size_t b = fileOf(second);
	if (a == NoFile || b == NoFile)
		return false;
	changeNames("exchange " + first + " " + second, {{first, b}, {second, a}});
	return true;
}

bool Trace::unlink(const std::string& name)
{
	if (fileOf(name) == NoFile)
		return false;
	changeNames("unlink " + name, {{name, std::nullopt}});
	return true;
}

void Trace::mark(const std::string& what)
{
	Operation operation;
	operation.what = what;
	operations.push_back(std::move(operation));
}

Disk Trace::live() const
{
	Disk disk;
	std::map<std::size_t, std::size_t> number;
	for (const auto& [name, file] : names) {
		const std::size_t canonical = number.emplace(file, number.size()).first->second;
		disk[name] = {canonical, files[file].symbolicLink, files[file].bytes};
	}
	return disk;
}

// Whether the operation at `index` is on the disk whatever a cut after the
// first `cut` operations does: a later sync covers it.  A change of names
// in several directories needs a sync of each of them.
bool Trace::durable(std::size_t index, std::size_t cut) const
{
	const Operation& operation = operations[index];
	std::set<std::string> directories;
	for (const auto& [name, file] : operation.names)
		directories.insert(directoryOf(name));
	for (std::size_t later = index + 1; later < cut; later++) {
		const Operation& sync = operations[later];
		if (sync.kind == Kind::SyncEverything)
			return true;
		if (operation.kind == Kind::Write && sync.kind == Kind::SyncFile && sync.file == operation.file)
			return true;
		if (operation.kind == Kind::Names && sync.kind == Kind::SyncDirectory)
			directories.erase(sync.directory);
	}
	return operation.kind == Kind::Names && directories.empty();
}

// The disk when the operations marked in `survives` reached it and the
// others did not; the change at `halfOf` (NoFile: none) reached it only in
// its half.
Disk Trace::build(const std::vector<bool>& survives, std::size_t cut, std::size_t halfOf) const
{
	std::map<std::string, std::size_t> onDisk = initialNames;
	std::vector<std::string> bytes(files.size());
	for (std::size_t file = 0; file < files.size(); file++)
		bytes[file] = files[file].symbolicLink ? files[file].bytes
		              : file < initialBytes.size() ? initialBytes[file]
		                                           : std::string();
	for (std::size_t index = 0; index < cut; index++) {
		const Operation& operation = operations[index];
		if (operation.kind == Kind::Write && survives[index])
			applyWrite(bytes[operation.file], operation.offset, operation.bytes);
		if (operation.kind != Kind::Names || (!survives[index] && index != halfOf))
			continue;
		for (const auto& [name, file] : survives[index] ? operation.names : operation.half) {
			if (file)
				onDisk[name] = *file;
			else
				onDisk.erase(name);
		}
	}
	Disk disk;
	std::map<std::size_t, std::size_t> number;
	for (const auto& [name, file] : onDisk) {
		const std::size_t canonical = number.emplace(file, number.size()).first->second;
		disk[name] = {canonical, files[file].symbolicLink, bytes[file]};
	}
	return disk;
}

std::vector<Disk> Trace::statesAt(std::size_t cut, Model model) const
{
	std::vector<bool> survives(cut, false);
	std::vector<std::size_t> pendingNames;
	std::vector<std::size_t> pendingWrites;
	for (std::size_t index = 0; index < cut; index++) {
		const Kind kind = operations[index].kind;
		if (kind != Kind::Names && kind != Kind::Write)
			continue;
		if (durable(index, cut))
			survives[index] = true;
		else
			(kind == Kind::Names ? pendingNames : pendingWrites).push_back(index);
	}
	// The weak model chooses among names and writes alike; the other keeps
	// the names in order and chooses among the writes.
	std::vector<std::size_t> free = pendingWrites;
	if (model == Model::Weak)
		free.insert(free.end(), pendingNames.begin(), pendingNames.end());
	struct NameOutcome {
		std::size_t kept;    // pending name changes that reached the disk, in order
		std::size_t halfOf;  // the one after them, only half there (NoFile: none)
	};
	std::vector<NameOutcome> nameOutcomes = {{0, NoFile}};
	if (model == Model::Fat) {
		nameOutcomes.clear();
		for (std::size_t kept = 0; kept <= pendingNames.size(); kept++) {
			nameOutcomes.push_back({kept, NoFile});
			if (kept < pendingNames.size() && !operations[pendingNames[kept]].half.empty())
				nameOutcomes.push_back({kept, pendingNames[kept]});
		}
	}
	std::vector<Disk> states;
	std::set<std::string> seen;
	for (const NameOutcome& outcome : nameOutcomes) {
		for (const std::vector<bool>& chosen : combinations(free.size())) {
			std::vector<bool> these = survives;
			for (std::size_t i = 0; i < free.size(); i++)
				these[free[i]] = chosen[i];
			if (model == Model::Fat) {
				for (std::size_t i = 0; i < pendingNames.size(); i++)
					these[pendingNames[i]] = i < outcome.kept;
			}
			// The second step of one call is not on the disk without its first.
			for (const std::size_t index : pendingNames)
				if (operations[index].afterPrevious && !these[index - 1])
					these[index] = false;
			Disk disk = build(these, cut, outcome.halfOf);
			if (seen.insert(keyOf(disk)).second)
				states.push_back(std::move(disk));
		}
	}
	return states;
}

CrashStates everyCrashState(const Trace& trace, Model model)
{
	CrashStates result;
	std::map<std::string, std::size_t> where;
	for (std::size_t cut = 0; cut <= trace.length(); cut++) {
		for (Disk& disk : trace.statesAt(cut, model)) {
			result.total++;
			const auto [found, isNew] = where.emplace(keyOf(disk), result.distinct.size());
			if (isNew)
				result.distinct.push_back({std::move(disk), cut});
			else
				result.distinct[found->second].lastCut = cut;
		}
	}
	return result;
}

} // namespace crash_states
