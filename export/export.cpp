// Placeholder until the export lands.
#include "export/export.h"
std::size_t formatScheduleBlock(const ScheduleRecord&, char*) { return 0; }
int exportSchedules(const char*, const char*) { return 1; }
