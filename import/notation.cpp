// Placeholder until the notation lands.
#include "import/notation.h"
void parseTimeField(char*, std::uint8_t* d) { d[0] = 25; }
void parseTime(char*, std::uint8_t* d) { d[0] = 25; d[1] = 0; }
void parseDate(char*, std::uint8_t* d) { d[0] = 0; d[1] = 1; }
