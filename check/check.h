// velotab-check: what an import would make of a text, told before it runs.
//
// The text format forgives a great deal and says nothing about it: a line
// it does not know is ignored, a 401st departure is dropped, a long note is
// cut, a line such as "Endpoint" ends a block, a last block without its End
// line is lost.  The checker reads the text with the import's own reader,
// which tells an observer each time it forgives something, and prints each
// such finding as a compiler prints a warning:
//
//   trips.txt:12: warning: note cut to its first 20 characters
//
// It also takes its own look at each line (check/line_rules.h) for what
// the reader takes without a word although the text most likely meant
// something else, such as "4pm" read as 04:00.  Given the database, it
// then tells what each block would do to it (a note for each schedule
// added, a warning for one whose name differs from a stored one only in
// its spelling), leaves out the findings of a block that would store
// exactly what it replaces, names the stored schedules that stay, and ends
// with one summary line: the number of schedules the import would report,
// how many of them add one, what would become of the stored schedules, and
// the number of warnings.  It writes nothing but its standard output.
#pragma once

// The checker's exit statuses.
constexpr int CheckClean = 0;     // no warning
constexpr int CheckWarned = 1;    // at least one warning
constexpr int CheckFailed = 2;    // a file cannot be opened or read, or the import would refuse it

// Checks the text at `textPath` and, when `databasePath` is not null, the
// database it would be imported into, printing the findings in line order
// and the summary on standard output; with a database, among the findings
// a note for each block that adds a schedule (a warning for one spelt
// otherwise than a stored one), then a note for each stored schedule kept
// when the text replaces any, and with `verbose` also for each block that
// replaces one and for the kept ones in any case.  Returns CheckClean,
// CheckWarned or CheckFailed; after a failure its message has been printed
// in place of the summary (for a database the import refuses, before the
// findings).
// With `generalReading`, every line is read the general way, none in place
// (reading/text_reader.h): the output is the same, as the tests and the
// check fuzzer compare.
int checkImport(const char* textPath, const char* databasePath, bool verbose = false,
                bool generalReading = false);
