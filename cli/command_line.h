// The program's entry routine: banner, argument check, usage, dispatch.
#pragma once

// Returns the process exit status.
int runCommandLine(int argumentCount, char** arguments);
