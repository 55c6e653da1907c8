// Placeholder until the reader lands.
#include "import/text_reader.h"
bool readLinePiece(std::FILE*, char (&)[LineBufferSize]) { return false; }
bool isEndLine(const char*) { return false; }
int readScheduleBlock(std::FILE*, ScheduleRecord&) { return 0; }
int compareDepartures(const std::uint8_t*, const std::uint8_t*) { return 0; }
