// The example database of examples/TripsDB.pdb, built from fixed data so that
// every build makes the same bytes.
#pragma once

#include <string>

// The whole file: header, index and records.
std::string exampleDatabaseImage();
