// Writes the benchmark's inputs into a directory:
//
//   velotab_bench_inputs DIRECTORY [SEED [DIVISOR]]
//
// For each case NAME it writes NAME.pdb (the database) and NAME.txt (a text
// whose blocks replace every schedule of it), and it lists the cases, one a
// line, in DIRECTORY/cases.txt and on standard output:
//
//   NAME SCHEDULES DEPARTURES NOTES INTO
//
// where INTO tells what the text is imported into: "merge" for the case's
// own database, "new" for a database that does not exist yet (the largest
// case's text, as that database cannot take more schedules).  A DIVISOR
// above 1 makes every case that many times smaller, for trying the
// benchmark out.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/generate.h"

namespace {

struct BenchCase {
	const char* name;
	BenchShape shape;
	const char* into;
};

// The format's limits and the scaling series.
constexpr BenchCase Cases[] = {
	{"a", {65535, 10, 5}, "new"},     // the most schedules a database holds
	{"b", {2000, 400, 400}, "merge"}, // the largest schedules
	{"c", {30000, 10, 5}, "merge"},
	{"d4000", {4000, 10, 5}, "merge"},
	{"d8000", {8000, 10, 5}, "merge"},
	{"d16000", {16000, 10, 5}, "merge"},
	{"d32000", {32000, 10, 5}, "merge"},
};

constexpr std::uint64_t DefaultSeed = 20240304;

bool readNumber(const char* text, std::uint64_t& value)
{
	char* end = nullptr;
	errno = 0;
	const unsigned long long parsed = std::strtoull(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0')
		return false;
	value = parsed;
	return true;
}

} // namespace

int main(int argc, char** argv)
{
	std::uint64_t seed = DefaultSeed;
	std::uint64_t divisor = 1;
	if (argc < 2 || argc > 4 || (argc > 2 && !readNumber(argv[2], seed)) ||
	    (argc > 3 && (!readNumber(argv[3], divisor) || divisor == 0))) {
		std::printf("Usage: velotab_bench_inputs DIRECTORY [SEED [DIVISOR]]\n");
		return 1;
	}
	const std::string directory = argv[1];
	const std::string listPath = directory + "/cases.txt";
	std::FILE* list = std::fopen(listPath.c_str(), "w");
	if (!list) {
		std::printf("Error: Unable to open %s\n", listPath.c_str());
		return 1;
	}
	bool written = true;
	for (const BenchCase& benchCase : Cases) {
		BenchShape shape = benchCase.shape;
		shape.schedules = shape.schedules / divisor == 0 ? 1 : shape.schedules / divisor;
		const std::string base = directory + "/" + benchCase.name;
		if (!writeBenchDatabase((base + ".pdb").c_str(), shape, seed) ||
		    !writeBenchText((base + ".txt").c_str(), shape, seed)) {
			written = false;
			break;
		}
		for (std::FILE* out : {stdout, list})
			std::fprintf(out, "%s %zu %zu %zu %s\n", benchCase.name, shape.schedules,
			             shape.departures, shape.notes, benchCase.into);
	}
	const bool closed = std::fclose(list) == 0;
	if (written && !closed)
		std::printf("Error: Unable to write %s\n", listPath.c_str());
	return written && closed ? 0 : 1;
}
