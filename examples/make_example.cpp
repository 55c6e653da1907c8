// Writes the example database:  velotab_make_example examples/TripsDB.pdb
// Its export is examples/trips.txt:  velotab -e examples/TripsDB.pdb examples/trips.txt
#include <cstdio>
#include <string>

#include "examples/example_database.h"

int main(int argc, char** argv)
{
	if (argc != 2) {
		std::printf("Usage: velotab_make_example TripsDB.pdb\n");
		return 1;
	}
	const std::string image = exampleDatabaseImage();
	std::FILE* file = std::fopen(argv[1], "wb");
	if (!file) {
		std::printf("Error: Unable to open %s\n", argv[1]);
		return 1;
	}
	const bool wrote = std::fwrite(image.data(), 1, image.size(), file) == image.size();
	const bool closed = std::fclose(file) == 0;
	if (!wrote || !closed) {
		std::printf("Error: Unable to write %s\n", argv[1]);
		return 1;
	}
	return 0;
}
