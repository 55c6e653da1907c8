#include "cli/command_line.h"
#include "database/database_file.h"
#include "system/system.h"

int main(int argc, char** argv)
{
	prepareStandardOutput();
	if (!programArguments(argc, argv)) {
		outOfMemory();
		return 1;
	}
	return runCommandLine(argc, argv);
}
