// Placeholder until the import lands.
#include "import/import.h"
int importSchedules(const char*, const char*) { return 1; }
