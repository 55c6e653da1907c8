// velotab-check TEXT [DATABASE]: the findings and summary of checkImport on
// standard output, and its status.  Nothing goes anywhere else, not even a
// complaint about standard output itself: a failed write there ends with
// status 2.
#include <cstdio>

#include "check/check.h"
#include "database/database_file.h"
#include "system/system.h"

int main(int argc, char** argv)
{
	prepareStandardOutput();
	int status = CheckFailed;
	if (!programArguments(argc, argv)) {
		outOfMemory();
	} else if (argc == 2 || argc == 3) {
		status = checkImport(argv[1], argc == 3 ? argv[2] : nullptr);
	} else {
		std::printf("Usage: velotab-check TEXT [DATABASE]\n"
		            "Tells what 'velotab -i DATABASE TEXT' would make of TEXT.\n");
	}
	if (std::fflush(stdout) != 0 || std::ferror(stdout))
		return CheckFailed;
	return status;
}
