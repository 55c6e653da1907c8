// Import: merge schedule blocks from a text file into a database.
#pragma once

// 0 on success, 1 on failure (the message has been printed).
int importSchedules(const char* databasePath, const char* textPath);
