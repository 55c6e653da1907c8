// velotab-check: the findings of texts with known faults, line for line; the
// summary with and without a database; the exit statuses; and that it
// leaves every file as it found it.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "check/check.h"
#include "system/system.h"
#include "tests/test_support.h"

using namespace testing_support;

namespace {

const std::filesystem::path SourceDirectory = VELOTAB_SOURCE_DIR;

std::string repeated(const std::string& text, std::size_t times)
{
	std::string result;
	for (std::size_t i = 0; i < times; i++)
		result += text;
	return result;
}

// A block of `count` departure lines, each at another time, and an End
// line.
std::string departures(std::size_t count)
{
	std::string block;
	for (std::size_t i = 0; i < count; i++) {
		const std::size_t minutes = i % (24 * 60);
		block += std::to_string(minutes / 60) + ":" + (minutes % 60 < 10 ? "0" : "") +
		         std::to_string(minutes % 60) + ", 23:59, Mon\n";
	}
	return block + "End\n";
}

struct CheckRun {
	int status = -1;
	std::string output;
};

// The checker run in-process on `text`, written to a file "in.txt" of a new
// directory, whose path `path` receives.
CheckRun checkText(const std::string& text, const char* databasePath = nullptr,
                   std::string* path = nullptr)
{
	const std::filesystem::path file = scratchDirectory() / "in.txt";
	writeFile(file, text);
	if (path != nullptr)
		*path = file.string();
	CheckRun run;
	const RunResult captured = runCaptured(
		[&] { return checkImport(file.string().c_str(), databasePath); });
	run.status = captured.status;
	run.output = captured.output;
	return run;
}

// The finding lines of an output, with "PATH:" taken off their starts; the
// summary (the last line) is left out.
std::vector<std::string> findings(const std::string& output, const std::string& path)
{
	std::vector<std::string> lines;
	std::size_t start = 0;
	while (start < output.size()) {
		const std::size_t end = output.find('\n', start);
		lines.push_back(output.substr(start, end - start));
		start = end == std::string::npos ? output.size() : end + 1;
	}
	if (!lines.empty())
		lines.pop_back();
	for (std::string& line : lines)
		if (line.rfind(path + ":", 0) == 0)
			line.erase(0, path.size() + 1);
	return lines;
}

// The number of schedules the summary (the last line) begins with; -1 when
// it does not begin with one.
long long summaryCount(const std::string& output)
{
	const std::size_t last = output.rfind('\n', output.size() < 2 ? 0 : output.size() - 2);
	const std::string summary = last == std::string::npos ? output : output.substr(last + 1);
	std::size_t digits = 0;
	while (digits < summary.size() && summary[digits] >= '0' && summary[digits] <= '9')
		digits++;
	if (digits == 0 || (summary.compare(digits, 15, " schedules woul") != 0 &&
	                    summary.compare(digits, 14, " schedule woul") != 0))
		return -1;
	return std::stoll(summary.substr(0, digits));
}

// "1 warning", "2 warnings": the summary's count of warnings.
std::string warningCount(std::size_t count)
{
	return std::to_string(count) + (count == 1 ? " warning" : " warnings");
}

constexpr char Ignored[] = ": warning: line ignored: not a keyword, a departure or a comment";
constexpr char IgnoredTab[] = ": warning: line ignored: it begins with a tab, and only blanks may come first";
constexpr char IgnoredNoBreakSpace[] =
	": warning: line ignored: it begins with a no-break space, which looks like a blank; type a blank";
constexpr char IgnoredLatin1NoBreakSpace[] =
	": warning: line ignored: it begins with a no-break space (Latin-1), which looks like a blank; type a blank";
constexpr char OverLimit[] = ": warning: departure ignored: a schedule holds at most 400 departures";
constexpr char LongLine[] = ": warning: line longer than 254 characters: read in pieces";
constexpr char TakenAsEnd[] = ": warning: line taken as End: it begins with the letters End";
constexpr char NotImported[] = ": warning: schedule not imported: the text ends before its End line";
constexpr char NoDays[] = ": warning: departure without days: it runs on no day, not on the default days";
constexpr char AllTimes[] = ": warning: line read as all times: it has no start time";
constexpr char CarriageReturnInside[] =
	": warning: carriage return inside the line: what follows it is ignored";
constexpr char CarriageReturnsAlone[] =
	": warning: lines end in a carriage return alone: save the text with line feeds";

std::string cut(const char* field)
{
	return std::string(": warning: ") + field + " cut to its first 20 characters";
}

std::string cutBytes(const char* field, const std::string& kept, bool split = false)
{
	return std::string(": warning: ") + field + " cut to its first 20 bytes" +
	       (split ? ", inside a character" : "") + ": '" + kept + "' is kept";
}

std::string ignoredByte(const char* byte)
{
	return std::string(": warning: line ignored: it begins with the byte ") + byte + ", outside ASCII";
}

std::string noKeyword(const char* word)
{
	return std::string(": warning: line ignored: '") + word + "' is no keyword";
}

std::string beginsWithTab(const char* field)
{
	return std::string(": warning: ") + field + " begins with a tab, which is kept as part of it";
}

std::string endsWithBlanks(const char* field, const std::string& value)
{
	return std::string(": warning: ") + field + " '" + value +
	       "' ends in blanks or tabs, which make it another schedule";
}

std::string secondName(const char* name, const char* earlier)
{
	return std::string(": warning: second Name line: '") + name + "' replaces '" + earlier +
	       "'; End line missing?";
}

// A time or date field's finding: its field, its text, what it is read as
// and why.
std::string readAs(const char* field, const char* text, const char* read, const std::string& why)
{
	return std::string(": warning: ") + field + " '" + text + "' read as " + read + ": " + why;
}

const std::string MarkerIgnored = "am or pm counts only after a colon";
const std::string TimeLetters = "write a time as 6:30 or 6:30 pm";
const std::string MinuteBlanks = "without a colon its last two are the minute";
const std::string DateLetters = "write a date as month/day, as in 3/20";
const std::string DayBlanks = "without a slash its last two are the day";
const std::string NoDayDigits = "its day has no digits";

std::string outOfRange(const char* field, const char* text, const char* read)
{
	return std::string(": warning: ") + field + " '" + text + "' out of range: read as " + read;
}

std::string allDates(const char* start)
{
	return std::string(": warning: line read as all dates: its start date '") + start +
	       "' reads as month 0";
}

std::string allInside(const char* what, const char* word)
{
	return std::string(": warning: line read as all ") + what + ": 'all' is found inside '" + word + "'";
}

std::string namesNoDay(const char* field, const char* value)
{
	return std::string(": warning: ") + field + " '" + value + "' name no day: none of Sun to Sat is in them";
}

std::string dayRange(const char* field, const char* value, const char* days, const char* all)
{
	return std::string(": warning: ") + field + " '" + value + "' set only " + days +
	       ": a range names its ends; write " + all;
}

std::string allDatesValue(const char* word)
{
	return std::string(": warning: line read as all dates: '") + word + "' is no number and no All";
}

std::string longRest(const char* kind)
{
	return std::string(": warning: rest of a long line read as ") + kind + " line of its own";
}

std::string lookAlike(const char* field, const char* text, const char* read, const char* character,
                      const char* instead)
{
	return std::string(": warning: ") + field + " '" + text + "' read as " + read + ": it holds " + character +
	       "; " + instead;
}

std::string noDayWord(const char* field, const char* value, const char* days, const char* word)
{
	return std::string(": warning: ") + field + " '" + value + "' set " + days + ": '" + word +
	       "' names no day and is ignored";
}

std::string otherComment(const char* mark)
{
	return std::string(": warning: line ignored: '") + mark + "' begins no comment, '*' in the first column does";
}

std::string sameName(const char* name)
{
	return std::string(": warning: second Name line, with the same name '") + name + "': End line missing?";
}

std::string looseDeparture(const char* name, int line)
{
	return std::string(": warning: departure outside a block: it joins the schedule '") + name +
	       "' of line " + std::to_string(line);
}

std::string secondWindow(const char* keyword, const char* what, int line)
{
	return std::string(": warning: second ") + keyword + " line: it replaces the " + what + " of line " +
	       std::to_string(line);
}

std::string repeatedDeparture(int line)
{
	return ": warning: departure repeats the one at line " + std::to_string(line) + ": both are stored";
}

std::string inQuotes(const char* field, const char* value)
{
	return std::string(": warning: ") + field + " '" + value +
	       "' is in double quotes, '\"', which are kept as part of it; delete them";
}

std::string commentInValue(const char* field, const char* value, const char* mark)
{
	return std::string(": warning: ") + field + " '" + value + "' holds '" + mark +
	       "', which begins no comment inside a line: it is kept as part of it; put a comment on a line of its "
	       "own, with '*' in its first column";
}

std::string controlFirst(const char* byte)
{
	return std::string(": warning: line ignored: it begins with the control character ") + byte +
	       ", which most editors do not show; delete it";
}

std::string noComma(const char* read)
{
	return std::string(": warning: no comma in a departure line: all of it is its departure time, ") + read;
}

std::string utf16(const char* order)
{
	return std::string(": warning: text is UTF-16 (") + order + "): save it as UTF-8, which the import reads";
}

std::string repeats(int line)
{
	return ": warning: schedule repeats the one at line " + std::to_string(line) +
	       ": both are added";
}

std::string at(int line, const std::string& warning)
{
	return std::to_string(line) + warning;
}

// The text in UTF-16 of the given byte order, each byte of an ASCII text
// beside a zero byte.
std::string utf16Of(const std::string& text, bool littleEndian)
{
	std::string result;
	for (char c : text)
		result += littleEndian ? std::string(1, c) + '\0' : std::string(1, '\0') + c;
	return result;
}

struct TextCase {
	const char* what;
	std::string text;
	std::vector<std::string> expected;  // LINE: warning: MESSAGE, in order
	std::uint64_t schedules;
};

const std::string TwentyOne = "abcdefghijklmnopqrstu";
const std::string LongComment = "*" + std::string(299, 'x') + "\n";
const std::string EAcute = "\xC3\xA9";  // in UTF-8
// 20 letters, three of them of two bytes in UTF-8.
const std::string TwentyLetters = "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e express";

// A block written by hand, as the format allows: comments, blank lines,
// indents of blanks, keywords in any case, times with markers and without
// leading zeros, day names in any form.
const std::string HandWritten =
	"* Morning runs, typed in by hand\n"
	"\n"
	"Name: Morning\n"
	"  from: Home\n"
	"TO: Work\n"
	"Default Days: Mon Tue Wed Thu Fri\n"
	"Dates: 1/15 - 3/20\n"
	"Times: 6:00 am - 9:30 am\n"
	"* departs, arrives, days, note\n"
	"\n"
	"6:15, 6:45, mon tue wed, Express, platform 2\n"
	"  6:30 pm, 7:00 PM, Thursday; Friday, Late one\n"
	",07:30,SAT\n"
	"18:05, 18:50, Sun; Sat\n"
	"12:15 am, 6.30 p.m., Mon\n"
	"End\n"
	"\n"
	" \t \n"
	"* and the way back\n"
	"Name: Evening\n"
	"Dates: all year\n"
	"Times: ALL\n"
	"Default Days: Sat; Sun\n"
	"1645, 1715, Sat\n"
	"16:45 ,17:15 , Sun\n"
	"end\n";

const std::vector<TextCase>& textCases()
{
	static const std::vector<TextCase> cases = {
		// Lines the reader ignores, with their causes where they are plain.
		{"misspelt keyword", "Nmae: Morning\nEnd\n", {at(1, noKeyword("Nmae:"))}, 1},
		{"a keyword the format does not have", "Name: A\nTime: 6:00 - 9:00\nEnd\n",
		 {at(2, noKeyword("Time:"))}, 1},
		{"keyword after a tab", "Name: A\n\tFrom: Home\nEnd\n", {at(2, IgnoredTab)}, 1},
		{"departure after blanks and a tab", "Name: A\n  \t6:15, 6:45, Mon\nEnd\n", {at(2, IgnoredTab)}, 1},
		{"no-break space in UTF-8 and in Latin-1", "Name: A\n\xC2\xA0To: Work\n\xA0To: Work\nEnd\n",
		 {at(2, IgnoredNoBreakSpace), at(3, IgnoredLatin1NoBreakSpace)}, 1},
		{"a letter outside ASCII first", "Name: A\n" + EAcute + "t\xC3\xA9\nEnd\n", {at(2, ignoredByte("0xC3"))}, 1},
		{"junk after the last End", "Name: A\nEnd\nthe end?\n", {at(3, Ignored)}, 1},
		{"blank, tab-only and comment lines", "* c\n\n \t \nName: A\n\t\nEnd\n*\n", {}, 1},
		// Departures past the limit.
		{"400 departures", departures(400), {}, 1},
		{"402 departures", "Name: A\n" + departures(402), {at(402, OverLimit), at(403, OverLimit)}, 1},
		// Values cut, in characters for ASCII, in bytes otherwise.
		{"long name", "Name: " + TwentyOne + "\nEnd\n", {at(1, cut("name"))}, 1},
		{"long from and to", "From:" + TwentyOne + "\nTo:   " + TwentyOne + "\nEnd\n",
		 {at(1, cut("from")), at(2, cut("to"))}, 1},
		{"long note", "Name: A\n6:15, 6:45, Mon,  " + TwentyOne + "\nEnd\n", {at(2, cut("note"))}, 1},
		{"twenty characters after blanks", "Name:    " + TwentyOne.substr(0, 20) +
		 "\n6:15, 6:45, Mon, " + TwentyOne.substr(1) + "\nEnd\n", {}, 1},
		{"twenty letters in more bytes", "Name: A\n6:15, 6:45, Mon, " + TwentyLetters + "\nEnd\n",
		 {at(2, cutBytes("note", TwentyLetters.substr(0, 20)))}, 1},
		{"a cut inside a character", "Name: a" + repeated(EAcute, 10) + "\nEnd\n",
		 {at(1, cutBytes("name", "a" + repeated(EAcute, 9) + "\xC3", true))}, 1},
		// Long lines: the warning comes once; a piece that is a departure
		// line is no ignored line.
		{"two long comments", "Name: A\n" + LongComment + LongComment + "End\n",
		 {at(2, LongLine), at(2, Ignored), at(3, Ignored)}, 1},
		{"a piece read as a departure",
		 "Name: A\n*" + std::string(253, 'x') + "6:15, 6:45, Mon\nEnd\n", {at(2, LongLine), at(2, longRest("a departure"))}, 1},
		{"a line of 254 characters", "Name: A\n*" + std::string(253, 'x') + "\nEnd\n", {}, 1},
		// End lines.
		{"Endpoint", "Name: A\nEndpoint\nName: B\nEND of it\n", {at(2, TakenAsEnd), at(4, TakenAsEnd)}, 2},
		{"plain End lines", "Name: A\n  end \t\nName: B\nEnd\r\nName: C\nEND", {}, 3},
		// Tabs and blanks that a value keeps.
		{"tabs after the colons", "Name:\tMorning\nFrom: \tHome\nTo:\tWork\n6:15, 6:45, Mon,\tExpress\nEnd\n",
		 {at(1, beginsWithTab("name")), at(2, beginsWithTab("from")), at(3, beginsWithTab("to")),
		  at(4, beginsWithTab("note"))}, 1},
		{"blanks after the values", "Name: Morning \nFrom: Home\t\nTo: Work\nEnd\n",
		 {at(1, endsWithBlanks("name", "Morning ")), at(2, endsWithBlanks("from", "Home\t"))}, 1},
		{"a blank past the 20th byte, and the last Name line's value",
		 "Name: Early \nName: " + TwentyOne.substr(0, 20) + " x\nTo: Work \nTo: Work\nEnd\n",
		 {at(2, cut("name")), at(2, secondName(TwentyOne.substr(0, 20).c_str(), "Early "))}, 1},
		// A missing End line: the next block's Name replaces this one's.
		{"End line deleted", "Name: Morning\n6:15, 6:45, Mon\n\nName: Evening\n17:15, 17:45, Mon\nEnd\n",
		 {at(4, secondName("Evening", "Morning"))}, 1},
		{"the same Name twice", "Name: A\nname: A\nEnd\n", {at(2, sameName("A"))}, 1},
		// Times whose letters the notation ignores or whose marker it does
		// not honour, and dates and times whose blanks it counts.
		{"markers the notation does not honour", "Name: A\n4pm, 5 pm, Mon\n7p, 6 p.m., Mon\nEnd\n",
		 {at(2, readAs("departure time", "4pm", "04:00", MarkerIgnored)),
		  at(2, readAs("arrival time", "5 pm", "05:00", MarkerIgnored)),
		  at(3, readAs("departure time", "7p", "07:00", MarkerIgnored)),
		  at(3, readAs("arrival time", "6 p.m.", "06:00", MarkerIgnored))}, 1},
		{"letters beside a time", "Name: A\nTimes: 6:00 - 9:00 (peak)\n12 noon, 12:30, Mon\nEnd\n",
		 {at(2, readAs("end time", "9:00 (peak)", "21:00", TimeLetters)),
		  at(3, readAs("departure time", "12 noon", "12:00", TimeLetters))}, 1},
		{"blanks counted in times", "Name: A\nTimes: 1845 - 900\n630 , 700, Mon\nEnd\n",
		 {at(2, readAs("start time", "1845 ", "00:05", MinuteBlanks)),
		  at(3, readAs("departure time", "630 ", "00:00", MinuteBlanks))}, 1},
		{"blanks counted in dates", "Name: A\nDates: 0115 - 0320\nEnd\n",
		 {at(2, readAs("start date", "0115 ", "11/5", DayBlanks))}, 1},
		{"times and dates without blanks", "Name: A\nTimes: 630-900\nDates: 0115-0320\n630, 700, Mon\nEnd\n",
		 {}, 1},
		{"a date's letters", "Name: A\nDates: 1/15 - Mar 20\nEnd\n",
		 {at(2, readAs("end date", "Mar 20", "month 0 (no end date)", DateLetters))}, 1},
		// Numbers out of range, and days without digits.
		{"hour past 23", "Name: A\n24:00, 06:45, Mon\nEnd\n", {at(2, outOfRange("departure time", "24:00", "00:00"))}, 1},
		{"minute past 59", "Name: A\nTimes: 6:00 - 9:75\nEnd\n", {at(2, outOfRange("end time", "9:75", "09:00"))}, 1},
		{"month past 12", "Name: A\nDates: 13/5 - 3/20\nEnd\n",
		 {at(2, readAs("start date", "13/5 ", "month 0 (all dates)", "a date is month/day, as in 5/13"))}, 1},
		{"day 0", "Name: A\nDates: 1/15 - 3/0\nEnd\n", {at(2, outOfRange("end date", "3/0", "3/1"))}, 1},
		{"days without digits", "Name: A\nDates: 1/15 - 5/\nDates: 1/15 - 3/x20\nEnd\n",
		 {at(2, readAs("end date", "5/", "5/1", NoDayDigits)), at(3, readAs("end date", "3/x20", "3/1", NoDayDigits)),
		  at(3, secondWindow("Dates", "dates", 2))},
		 1},
		{"times and dates in range", "Name: A\nDates: 12/31 - 1/1\nTimes: 0:00 - 23:59\n"
		 "23:59, 0:00, Sun\n,,Mon\nEnd\n", {}, 1},
		// Windows read as all dates or all times.
		{"dates by month names", "Name: A\nDates: Jan 15 - Mar 20\nEnd\nName: B\nDates: Dec 1 - Feb 28\nEnd\n",
		 {at(2, allDatesValue("Jan")), at(5, allDatesValue("Dec"))}, 2},
		{"all inside a word", "Name: A\nDates: 9/1 - 11/30 (fall)\nTimes: 6:00 - 9:00 small\nEnd\n",
		 {at(2, allInside("dates", "fall")), at(3, allInside("times", "small"))}, 1},
		{"dates like 3 - 5", "Name: A\nDates: 3 - 5\nEnd\n", {at(2, allDates("3 "))}, 1},
		{"a window without a start time", "Name: A\nTimes: - 9:00\nEnd\n", {at(2, AllTimes)}, 1},
		{"all as a word", "Name: A\nDates: All\nDates: all year\nTimes: ALL\nDates:\nEnd\n", {}, 1},
		// Days.
		{"days that name no day", "Name: A\nDefault Days: weekdays\n6:15, 6:45, daily\nEnd\n",
		 {at(2, namesNoDay("default days", "weekdays")), at(3, namesNoDay("days", "daily"))}, 1},
		{"departures without days", "Name: A\nDefault Days: Mon\n6:15, 6:45\n6:20, 6:50, \n7:15\nEnd\n",
		 {at(3, NoDays), at(5, NoDays)}, 1},
		{"ranges of days", "Name: A\nDefault Days: Mon-Fri\n6:15, 6:45, Monday - Friday\n7:15, 7:45, fri to mon\nEnd\n",
		 {at(2, dayRange("default days", "Mon-Fri", "Mon; Fri", "Mon; Tue; Wed; Thu; Fri")),
		  at(3, dayRange("days", "Monday - Friday", "Mon; Fri", "Mon; Tue; Wed; Thu; Fri")),
		  at(4, dayRange("days", "fri to mon", "Mon; Fri", "Fri; Sat; Sun; Mon"))}, 1},
		{"ranges that lose no day", "Name: A\nDefault Days: Sat-Sun\n6:15, 6:45, Mon-Tue\n"
		 "6:20, 6:50, Mon-Wed; Tue\n6:25, 6:55, Mon - Wed Tue\nEnd\n", {}, 1},
		// Departure lines without commas.
		{"tabs for commas", "Name: A\n6:15\t6:45\tMon\tExpress\n6:15 6:45 Mon\nEnd\n",
		 {at(2, noComma("18:15")), at(3, noComma("06:15"))}, 1},
		// Repeated schedules: a block's line is its first keyword or
		// departure line, or its End line when it has none.
		{"same name, from and to in another case",
		 "Name: Morning\nFrom: Home\nTo: Work\nEnd\n\n* again\nname: MORNING\nFROM: home\nto: work\nEnd\n",
		 {at(7, repeats(1))}, 2},
		{"three of a kind", "Name: A\nEnd\n6:15, 6:45, Mon\nName: a\nEnd\nName: A\nEnd\n",
		 {at(3, looseDeparture("a", 4)), at(3, repeats(1)), at(6, repeats(1))}, 3},
		{"blocks of an End line alone", "* first\n\nEnd\n* second\nEnd\n", {at(5, repeats(3))}, 2},
		{"names equal in their first 20 characters",
		 "Name: " + TwentyOne + "\nEnd\nName: " + TwentyOne.substr(0, 20) + "v\nEnd\n",
		 {at(1, cut("name")), at(3, cut("name")), at(3, repeats(1))}, 2},
		{"differing in to only", "Name: A\nTo: B\nEnd\nName: A\nTo: C\nEnd\n", {}, 2},
		// The last block without its End line.
		{"unfinished block", "Name: A\nEnd\n\n* next\nName: B\n6:15, 6:45, Mon\n",
		 {at(5, NotImported)}, 1},
		{"unfinished block with findings", "Name: A\nEnd\nName: B\nfoo\n",
		 {at(3, NotImported), at(4, Ignored)}, 1},
		{"repeat before a finding of its block", "Name: A\nEnd\nName: A\nfoo\nEnd\n",
		 {at(3, repeats(1)), at(4, Ignored)}, 2},
		// Texts the import refuses: no schedule in them.
		{"no End line at all", "Name: A\n", {at(1, NotImported)}, 0},
		{"empty text", "", {}, 0},
		{"comments only", "* nothing yet\n\n", {}, 0},
		// Texts in another encoding or with other line ends: one finding
		// for all of it.
		{"UTF-16 with its byte order mark", "\xFF\xFE" + utf16Of("Name: A\r\nEnd\r\n", true),
		 {at(1, utf16("little-endian"))}, 0},
		{"UTF-16 without one", utf16Of("Name: A\n\tjunk\nEnd\n", false), {at(1, utf16("big-endian"))}, 0},
		{"carriage returns alone", "Name: A\r" + repeated("6:15, 6:45, Mon\r", 20) + "End\r",
		 {at(1, CarriageReturnsAlone)}, 0},
		{"a carriage return inside a line", "Name: A\rB\nEnd\n", {at(1, CarriageReturnInside)}, 1},
		// The byte order mark some editors write is no text.
		{"byte order mark", "\xEF\xBB\xBFName: A\nEnd\nName: a\nEnd\n", {at(3, repeats(1))}, 2},
		{"byte order mark later on", "Name: A\n\xEF\xBB\xBFName: B\nEnd\n",
		 {at(2, ": warning: line ignored: it begins with a zero-width no-break space, which most editors do not show; delete it")}, 1},
		// Characters that look like the ones the notation reads, as word
		// processors and web pages give them.
		{"ranges with an en dash and an em dash",
		 "Name: A\nTimes: 6:00 \xE2\x80\x93 9:00\nDates: 1/15 \xE2\x80\x94 3/20\nEnd\n",
		 {at(2, lookAlike("start time", "6:00 \xE2\x80\x93 9:00", "06:00", "an en dash, '\xE2\x80\x93'", "type '-'")),
		  at(3, lookAlike("start date", "1/15 \xE2\x80\x94 3/20", "1/15", "an em dash, '\xE2\x80\x94'", "type '-'"))}, 1},
		{"a no-break space after a comma, a zero-width space in a time",
		 "Name: A\n6:15,\xC2\xA0" "6:40, Mon\n16:\xE2\x80\x8B" "40, 17:00, Mon\n",
		 {at(1, NotImported),
		  at(2, lookAlike("arrival time", "\xC2\xA0" "6:40", "00:40", "a no-break space, which looks like a blank", "type a blank")),
		  at(3, lookAlike("departure time", "16:\xE2\x80\x8B" "40", "16:00",
		                  "a zero-width space, which most editors do not show", "delete it"))}, 0},
		// A0 continues a character in UTF-8 (C3 A0 is a-grave): no Latin-1
		// no-break space.
		{"a range written in French", "Name: A\nTimes: 6:00 \xC3\xA0 9:00\nEnd\n",
		 {at(2, readAs("start time", "6:00 \xC3\xA0 9:00", "06:00", "'\xC3\xA0 9:00' is ignored"))}, 1},
		{"a range written with a word", "Name: A\nTimes: 6:00 to 9:00\nDates: 1/15 thru 3/20\nEnd\n",
		 {at(2, readAs("start time", "6:00 to 9:00", "06:00", "a range takes '-', not 'to'")),
		  at(3, readAs("start date", "1/15 thru 3/20", "1/15", "a range takes '-', not 'thru'"))}, 1},
		{"a value after a no-break space", "Name:\xC2\xA0Morning\n6:15, 6:45, Mon,\xC2\xA0" "Express\nEnd\n",
		 {at(1, ": warning: name begins with a no-break space, which looks like a blank, which is kept as "
		        "part of it; type a blank"),
		  at(2, ": warning: note begins with a no-break space, which looks like a blank, which is kept as "
		        "part of it; type a blank")}, 1},
		// What the notation drops or passes over.
		{"a range in a departure's time field, and a field that begins with '-'",
		 "Name: A\n7:00-8:00, 9:00, Mon\n6:00, -7:00, Mon\nEnd\n",
		 {at(2, readAs("departure time", "7:00-8:00", "07:00", "what follows its first '-' is dropped")),
		  at(3, readAs("arrival time", "-7:00", "no time", "what follows its first '-' is dropped"))}, 1},
		{"seconds and a year", "Name: A\nDates: 1/15/2027 - 3/20\n6:30:15, 7:00, Mon\nEnd\n",
		 {at(2, readAs("start date", "1/15/2027 ", "1/15", "'/2027' is ignored")),
		  at(3, readAs("departure time", "6:30:15", "06:30", "':15' is ignored"))}, 1},
		{"a notation read as meant, with one finding", "Name: A\n16h25, 17:00, Mon\nEnd\n",
		 {at(2, readAs("departure time", "16h25", "16:25", TimeLetters))}, 1},
		// Dates written day first.
		{"day-first dates", "Name: A\nDates: 01.06. - 12.09.\nDates: 25/12 - 31/12\nEnd\n",
		 {at(2, readAs("start date", "01.06. ", "1/6", "a date is month/day, as in 6/1")),
		  at(2, readAs("end date", "12.09.", "12/9", "a date is month/day, as in 9/12")),
		  at(3, readAs("start date", "25/12 ", "month 0 (all dates)", "a date is month/day, as in 12/25")),
		  at(3, readAs("end date", "31/12", "month 0 (no end date)", "a date is month/day, as in 12/31")),
		  at(3, secondWindow("Dates", "dates", 2))}, 1},
		{"a Dates line that begins with a word", "Name: A\nDates: from 1/15 - 3/20\nEnd\n",
		 {at(2, allDatesValue("from"))}, 1},
		// Words of days fields.
		// Windows-1252's dashes, from a text that is not UTF-8; in UTF-8 the
		// same bytes only continue a character ("\xC3\x96" is O with
		// diaeresis).
		{"ranges with the dashes of Windows-1252",
		 "Name: \xC3\x96sterreich\nTimes: 16:00 \x96 19:30\nDefault Days: Thu\x97Sat\nEnd\n",
		 {at(2, lookAlike("start time", "16:00 \x96 19:30", "16:00", "an en dash (Windows-1252, the byte 0x96)", "type '-'")),
		  at(3, ": warning: default days 'Thu\x97Sat' set only Thu; Sat: an em dash (Windows-1252, the byte 0x97), "
		        "names no days; write Thu; Fri; Sat")}, 1},
		{"a range of days with an en dash", "Name: A\n6:15, 6:45, Mon\xE2\x80\x93" "Fri\nEnd\n",
		 {at(2, ": warning: days 'Mon\xE2\x80\x93" "Fri' set only Mon; Fri: an en dash, '\xE2\x80\x93', names no "
		        "days; write Mon; Tue; Wed; Thu; Fri")}, 1},
		{"words that name no day", "Name: A\n6:15, 6:45, Mon Tue (not Sat or Sun)\n6:15, 6:45, Mon Mittwoch\nEnd\n",
		 {at(2, noDayWord("days", "Mon Tue (not Sat or Sun)", "Sun; Mon; Tue; Sat", "not")),
		  at(3, noDayWord("days", "Mon Mittwoch", "Mon", "Mittwoch"))}, 1},
		{"a day's letters inside a word", "Name: A\nDefault Days: Salmon-Fri\n6:15, 6:45, Montag\nEnd\n",
		 {at(2, ": warning: default days 'Salmon-Fri' set Mon; Fri: 'Salmon' is read as Mon, for the letters in it"),
		  at(3, ": warning: days 'Montag' set Mon: 'Montag' is read as Mon, for the letters in it")}, 1},
		{"day names written in full and cut short", "Name: A\nDefault Days: Mondays; Tues; Weds; Thurs\n"
		 "6:15, 6:45, Sunday Saturday\n6:15, 6:45, Mon and Wed\nEnd\n", {}, 1},
		{"days separated by commas", "Name: A\n6:15, 6:45, Mon, Tue, Wed\nEnd\n",
		 {at(2, ": warning: note 'Tue, Wed' names days: only ';' separates days, a comma ends them")}, 1},
		{"a note of three letters that name no day", "Name: A\n6:15, 6:45, Mon, Bus\n6:20, 6:50, Mon, Tue Bus\nEnd\n",
		 {}, 1},
		// A spreadsheet's commas.
		{"a spreadsheet's empty cells",
		 "Name: A\n6:15,6:45,Mon,,\n6:15,6:45,Mon,Express,,\n,,,\nName: B,,\nEnd\n",
		 {at(2, ": warning: note ',' holds only separators, and is stored as it is: delete them"),
		  at(3, ": warning: note 'Express,,' ends in a spreadsheet's empty cells: delete the commas"),
		  at(4, ": warning: line ',,,' read as a departure with no time and no day: delete it"),
		  at(5, ": warning: name 'B,,' ends in a spreadsheet's empty cells: delete the commas"),
		  at(5, secondName("B,,", "A"))}, 1},
		// Departure lines outside a block.
		{"departures between End and Name",
		 "Name: A\nEnd\n6:15, 6:45, Mon\n6:30, 7:00, Mon\nName: B\nEnd\n7:15, 7:45, Mon\nFrom: Home\nEnd\n",
		 {at(3, looseDeparture("B", 5)),
		  at(7, ": warning: departure outside a block: it joins the schedule of line 8")}, 3},
		{"departures of a block without keyword lines", "6:15, 6:45, Mon\nEnd\n", {}, 1},
		// Comments as other formats write them.
		{"comments not in the first column", "Name: A\n  * a note to self\n# hash\n// slashes\nEnd\n",
		 {at(2, ": warning: line ignored: a comment needs '*' in its first column"),
		  at(3, otherComment("#")), at(4, otherComment("//"))}, 1},
		{"a zero byte inside a line", std::string("Name: A\n6:15, 6:45, Mon\0, Express\nEnd\n", 37),
		 {at(2, ": warning: zero byte inside the line: what follows it is ignored")}, 1},
		// The rest of a long line read as a line of its own.
		{"the rest of a long comment read as an End line",
		 "Name: A\n*" + std::string(253, 'x') + "End\n6:15, 6:45, Mon\nEnd\n",
		 {at(2, LongLine), at(2, longRest("an End"))}, 2},
		// Lines pasted twice, and lines a block has twice.
		{"a departure line pasted twice",
		 "Name: A\n6:15, 6:45, Mon, Express\n6:20, 6:50, Mon\n6:15, 6:45, Mon, Express\n6:15, 6:45, Mon, Local\n"
		 "6:15, 6:45, Mon; Tue, Express\n , 7:30, Sat\n , 7:30, SAT\nEnd\nName: B\n6:15, 6:45, Mon, Express\nEnd\n",
		 {at(4, repeatedDeparture(2)), at(8, repeatedDeparture(7))}, 2},
		{"departures without times pasted twice", "Name: X\n6:01, 6:45, Mon\n6:02, 6:45, Mon\nEnd\nName: Y\n"
		 " , 7:30, Sat\n , 7:30, Sat\n6:03, , Sat\n6:03, , Sat\nEnd\n",
		 {at(7, repeatedDeparture(6)), at(9, repeatedDeparture(8))}, 2},
		{"a block pasted twice without its End line", "Name: A\n6:15, 6:45, Mon\nTimes: All\nName: A\n6:15, 6:45, Mon\n"
		 "Times: 6:00 - 9:00\nEnd\n", {at(4, sameName("A"))}, 1},
		{"a second Default Days line", "Name: A\nDefault Days: Sun; Sat\nDefault Days: Sat; Sun\nDefault Days: Sat\nEnd\n",
		 {at(4, ": warning: second Default Days line: its days join those of line 2, and the schedule runs on Sun; Sat; "
		        "keep one line")}, 1},
		{"second From, To, Dates and Times lines",
		 "Name: A\nFrom: Work\nTo: Home\nFrom: Office\nTo: Home \nDates: All\nDates:\nTimes: 6:00 - 9:00\n"
		 "Times: 06:00-9:00\nTimes: 7:00 - 9:00\nDates: 1/15 - 3/20\nEnd\n",
		 {at(4, ": warning: second From line: 'Office' replaces 'Work' of line 2"), at(5, endsWithBlanks("to", "Home ")),
		  at(10, secondWindow("Times", "times", 9)), at(11, secondWindow("Dates", "dates", 7))}, 1},
		{"an empty Name line", "Name:\nFrom: A\nEnd\nName:  \nName: B\nEnd\n",
		 {at(1, ": warning: name empty: the import names the schedule '*No name'")}, 2},
		// What a spreadsheet and a web page leave in values.
		{"values in double quotes",
		 "Name: \"Morning\"\n6:15, 6:45, Mon, \"Via Elm, Oak St\"\n\"6:20, 6:50, Mon\"\n"
		 "6:25, 6:55, \"Mon; Tue\", \"Express\" 2\n6:30, 7:00, Mon, \"Change at Central Station\"\nEnd\n",
		 {at(1, inQuotes("name", "\"Morning\"")), at(2, inQuotes("note", "\"Via Elm, Oak St\"")),
		  at(3, ": warning: line ignored: it begins with a double quote, '\"', as a spreadsheet writes a cell; delete the quotes"),
		  at(5, inQuotes("note", "\"Change at Central Station\"")), at(5, cut("note"))}, 1},
		{"spaces that are no blanks inside a name, from or to",
		 "Name: Night\xC2\xA0" "Bus\nFrom: Home\xE2\x80\x8B\nTo: Caf\xC3\xA0 Nord\n6:15, 6:45, Mon, Via\xC2\xA0" "Elm\nEnd\n",
		 {at(1, ": warning: name 'Night\xC2\xA0" "Bus' holds a no-break space, which looks like a blank, which is kept as "
		        "part of it; type a blank"),
		  at(2, ": warning: from 'Home\xE2\x80\x8B' holds a zero-width space, which most editors do not show, which is "
		        "kept as part of it; delete it")}, 1},
		{"comments after a value", "Name: Weekend # sat+sun\nFrom: Home //\nTo: Line #5\n"
		 "6:15, 6:45, Mon, Book ahead  * phone\n6:25, 6:55, Mon, *Express*\n6:30, 7:00, Mon, Platform # 2\nEnd\n",
		 {at(1, commentInValue("name", "Weekend # sat+sun", "#")), at(2, commentInValue("from", "Home //", "//")),
		  at(4, commentInValue("note", "Book ahead  * phone", "*"))}, 1},
		{"a note that begins with days", "Name: A\n6:15, 6:45, Sun, Sat, Book ahead\n6:20, 6:50, Sun, Sat only\nEnd\n",
		 {at(2, ": warning: note 'Sat, Book ahead' names days: only ';' separates days, a comma ends them")}, 1},
		{"no time written as dashes", "Name: A\n6:15, - , Mon\n6:20, --, Mon\nEnd\n", {}, 1},
		{"control characters first", "Name: A\n\f\nEnd\n\x1A",
		 {at(2, controlFirst("0x0C")), at(4, controlFirst("0x1A"))}, 1},
		// Texts written cleanly.
		{"written by hand", HandWritten, {}, 2},
		{"written by hand, with CR LF", [] {
			 std::string crlf;
			 for (char c : HandWritten)
				 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
			 return crlf;
		 }(), {}, 2},
	};
	return cases;
}

TEST(CheckFindings, EachRuleGivesItsWarningsAtTheirLines)
{
	for (const TextCase& c : textCases()) {
		SCOPED_TRACE(c.what);
		std::string path;
		const CheckRun run = checkText(c.text, nullptr, &path);
		EXPECT_EQ(findings(run.output, path), c.expected) << run.output;
		if (c.schedules == 0) {
			// The import's own refusal, after the findings.
			EXPECT_TRUE(run.output.ends_with("Error: No schedules found in " + path + "\n")) << run.output;
			EXPECT_EQ(run.status, CheckFailed);
			continue;
		}
		EXPECT_EQ(summaryCount(run.output), static_cast<long long>(c.schedules)) << run.output;
		EXPECT_TRUE(run.output.ends_with("; " + warningCount(c.expected.size()) + ".\n"))
			<< run.output;
		EXPECT_EQ(run.status, c.expected.empty() ? CheckClean : CheckWarned);
	}
}

// The number the checker reports is the number the import reports, case by
// case: the import of each text into a new database.
TEST(CheckFindings, CountsTheSchedulesTheImportCounts)
{
	for (const TextCase& c : textCases()) {
		SCOPED_TRACE(c.what);
		const std::filesystem::path directory = scratchDirectory();
		writeFile(directory / "in.txt", c.text);
		const RunResult imported = runVelotab({"-i", "db.pdb", "in.txt"}, directory);
		std::string path;
		const CheckRun checked = checkText(c.text, nullptr, &path);
		if (c.schedules == 0) {
			// Both refuse the text, with the same message.
			EXPECT_EQ(imported.output, bannerLine() + "Error: No schedules found in in.txt\n");
			EXPECT_EQ(checked.status, CheckFailed);
			EXPECT_TRUE(checked.output.ends_with("Error: No schedules found in " + path + "\n"))
				<< checked.output;
		} else {
			EXPECT_EQ(imported.output,
			          bannerLine() + std::to_string(summaryCount(checked.output)) + " schedules imported.\n");
			EXPECT_EQ(summaryCount(checked.output), static_cast<long long>(c.schedules));
		}
	}
}

TEST(CheckFindings, TheExportsOwnTextIsClean)
{
	// The example database exported afresh; it is the example text.
	const std::filesystem::path directory = scratchDirectory();
	const RunResult exported = runVelotab(
		{"-e", (SourceDirectory / "examples" / "TripsDB.pdb").string(), "out.txt"}, directory);
	ASSERT_EQ(exported.output, bannerLine() + "5 schedules exported.\n");
	const std::string text = readFile(directory / "out.txt");
	EXPECT_EQ(text, readFile(SourceDirectory / "examples" / "trips.txt"));

	const CheckRun run = checkText(text);
	EXPECT_EQ(run.output, "5 schedules would be imported; 0 warnings.\n");
	EXPECT_EQ(run.status, CheckClean);

	// The same text with carriage returns before its line feeds.
	std::string crlf;
	for (char c : text)
		crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
	EXPECT_EQ(checkText(crlf).output, "5 schedules would be imported; 0 warnings.\n");
}

// The lines of the export's own form are read and told in place, the rest
// the general way; read all the general way, every text of the findings
// table and the example's text give the same output and status, without a
// database and with the one each imports into.
TEST(CheckFindings, TheReadingInPlaceFindsWhatTheGeneralReadingFinds)
{
	std::vector<std::string> texts = {readFile(SourceDirectory / "examples" / "trips.txt")};
	for (const TextCase& c : textCases())
		texts.push_back(c.text);
	std::size_t compared = 0;
	for (const std::string& text : texts) {
		SCOPED_TRACE(text.substr(0, 200));
		const std::filesystem::path directory = scratchDirectory();
		const std::string path = (directory / "in.txt").string();
		const std::string database = (directory / "db.pdb").string();
		writeFile(path, text);
		const bool imported = runVelotab({"-i", "db.pdb", "in.txt"}, directory).status == 0;
		for (const char* against : {static_cast<const char*>(nullptr), database.c_str()}) {
			if (against != nullptr && !imported)
				continue;
			const RunResult inPlace = runCaptured([&] { return checkImport(path.c_str(), against, true); });
			const RunResult general =
			    runCaptured([&] { return checkImport(path.c_str(), against, true, true); });
			EXPECT_EQ(inPlace.output, general.output);
			EXPECT_EQ(inPlace.status, general.status);
			compared++;
		}
	}
	// Nearly every text was imported and compared against its database too.
	EXPECT_GT(compared, texts.size() * 3 / 2);
}

// ---------------------------------------------------------------------------
// The summary with a database

struct DatabaseFiles {
	std::filesystem::path directory;
	std::string text;
	std::string database;
};

// A text of two blocks, Morning (in another case) and Late, beside a
// database of Morning, Evening and a deleted record.
DatabaseFiles morningAndLate()
{
	DatabaseFiles files;
	files.directory = scratchDirectory();
	files.text = (files.directory / "in.txt").string();
	files.database = (files.directory / "db.pdb").string();
	writeFile(files.text, "name: MORNING\nfrom: home\nto: WORK\nEnd\nName: Late\nEnd\n");
	TestSchedule evening = morningSchedule();
	evening.name = "Evening";
	writeFile(files.database, databaseImage({{storedRecord(morningSchedule())},
	                                         {storedRecord(evening)},
	                                         {storedRecord(evening, 2), DeletedFlag}}));
	return files;
}

TEST(CheckFindings, AnUneditedExportIsSilentWithAndWithoutItsDatabase)
{
	// Schedules with what an export writes in its own odd ways: a departure
	// without days, absent times, a note with a comma, a schedule without
	// default days, departures or a from and to.
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "odd.txt",
	          "Name: Odd\nFrom: A\nTo: B\nDefault Days: Mon\nDates: 1/15 - 3/20\nTimes: 6:00 - 9:00\n"
	          "6:15, 6:45, \n , 7:30, Sat, Express, platform 2\n7:00, , Sun; Sat\n"
	          "8:00, 8:30, Thursday, Tue and more\nEnd\nName: None\nEnd\n");
	ASSERT_EQ(runVelotab({"-i", "db.pdb", "odd.txt"}, directory).status, 0);
	ASSERT_EQ(runVelotab({"-e", "db.pdb", "out.txt"}, directory).status, 0);
	const std::string exported = (directory / "out.txt").string();
	const std::string database = (directory / "db.pdb").string();
	RunResult run = runCaptured([&] { return checkImport(exported.c_str(), nullptr); });
	EXPECT_EQ(run.output, "2 schedules would be imported; 0 warnings.\n");
	EXPECT_EQ(run.status, CheckClean);
	run = runCaptured([&] { return checkImport(exported.c_str(), database.c_str()); });
	EXPECT_EQ(run.status, CheckClean) << run.output;
	EXPECT_EQ(run.output.find("warning"), run.output.rfind("warnings.")) << run.output;
}

TEST(CheckSummary, CountsReplacedKeptAndPurgedRecords)
{
	const DatabaseFiles files = morningAndLate();
	const RunResult run =
		runCaptured([&] { return checkImport(files.text.c_str(), files.database.c_str()); });
	EXPECT_EQ(run.output, files.text + ":5: note: adds 'Late': no stored schedule has its name, from and to\n" +
	                          files.database + ": note: the stored 'Evening' from 'Home' to 'Work' stays: no "
	                          "block names it (an import never deletes)\n"
	                          "2 schedules would be imported into " + files.database +
	                          ", 1 of them adding a schedule: 1 stored schedule replaced, 1 kept, 1 deleted "
	                          "record purged; 0 warnings.\n");
	EXPECT_EQ(run.status, CheckClean);

	// The import does what the summary says: Evening kept, then the two
	// blocks.
	const RunResult imported = runVelotab({"-i", files.database, files.text});
	EXPECT_EQ(imported.output, bannerLine() + "2 schedules imported.\n");
	const std::string written = readFile(files.database);
	ASSERT_GE(written.size(), HeaderSize);
	EXPECT_EQ(readBigEndian16(reinterpret_cast<const std::uint8_t*>(written.data()) +
	                          HeaderRecordCountOffset),
	          3u);
}

// What each block would do to a database, told in notes: a rename, a name
// with a blank at its end, a name re-saved in UTF-8 from Latin-1 and a
// deleted block all add a schedule or leave one behind without a word from
// the import.  The database holds Morning (Home to Work), "Evening " with a
// blank at its end, and "Caf\xE9" in Latin-1.
TEST(CheckSummary, NotesTellWhatEachBlockDoes)
{
	TestSchedule evening = morningSchedule();
	evening.name = "Evening ";
	TestSchedule cafe = morningSchedule();
	cafe.name = "Caf\xE9";
	cafe.from = "";
	cafe.to = "";
	const Bytes database =
		databaseImage({{storedRecord(morningSchedule())}, {storedRecord(evening)}, {storedRecord(cafe)}});
	const std::string addsMorning = "note: adds 'Mornings' from 'Home' to 'Work': no stored schedule "
	                                "has its name, from and to";
	const std::string stays = ": no block names it (an import never deletes)";
	const std::string keeps = "db.pdb: note: the stored ";
	const struct {
		const char* what;
		std::string text;
		bool verbose;
		std::vector<std::string> expected;  // the lines before the summary
		int status;
	} cases[] = {
		{"a rename", "Name: Mornings\nFrom: Home\nTo: Work\nEnd\n", false,
		 {"in.txt:1: " + addsMorning}, 0},
		{"a rename, told in full", "Name: Mornings\nFrom: Home\nTo: Work\nEnd\n", true,
		 {"in.txt:1: " + addsMorning, keeps + "'Morning' from 'Home' to 'Work' stays" + stays,
		  keeps + "'Evening ' from 'Home' to 'Work' stays" + stays, keeps + "'Caf\xE9' stays" + stays},
		 0},
		{"a blank after the name", "Name: Morning \nFrom: Home\nTo: Work\nEnd\n", false,
		 {"in.txt:1: warning: adds 'Morning ' from 'Home' to 'Work' beside the stored 'Morning' from "
		  "'Home' to 'Work': they differ only in blanks at an end"},
		 1},
		{"a blank after the name, beside the block that replaces the stored one",
		 "Name: Morning\nFrom: Home\nTo: Work\nEnd\nName: Morning \nFrom: Home\nTo: Work\nEnd\n", false,
		 {"in.txt:5: warning: adds 'Morning ' from 'Home' to 'Work' beside the stored 'Morning' from "
		  "'Home' to 'Work': they differ only in blanks at an end",
		  keeps + "'Evening ' from 'Home' to 'Work' stays" + stays, keeps + "'Caf\xE9' stays" + stays},
		 1},
		{"a blank that the stored name has too", "Name: evening \nFrom: Home\nTo: Work\nEnd\n", false,
		 {keeps + "'Morning' from 'Home' to 'Work' stays" + stays, keeps + "'Caf\xE9' stays" + stays}, 0},
		{"re-saved in UTF-8", "Name: Caf\xC3\xA9\nEnd\n", false,
		 {"in.txt:1: warning: adds 'Caf\xC3\xA9' beside the stored 'Caf\xE9': they differ only in character "
		  "set (Latin-1 and UTF-8)"},
		 1},
		{"a deleted block", "Name: Morning\nFrom: Home\nTo: Work\nEnd\nName: Caf\xE9\nEnd\n", true,
		 {"in.txt:1: note: replaces the stored 'Morning' from 'Home' to 'Work'",
		  "in.txt:5: note: replaces the stored 'Caf\xE9'", keeps + "'Evening ' from 'Home' to 'Work' stays" + stays},
		 0},
		{"a deleted block, told briefly", "Name: Morning\nFrom: Home\nTo: Work\nEnd\n", false,
		 {keeps + "'Evening ' from 'Home' to 'Work' stays" + stays, keeps + "'Caf\xE9' stays" + stays}, 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		const std::filesystem::path directory = scratchDirectory();
		writeFile(directory / "in.txt", c.text);
		writeFile(directory / "db.pdb", database);
		std::vector<std::string> arguments = {"in.txt", "db.pdb"};
		if (c.verbose)
			arguments.insert(arguments.begin(), "-v");
		const RunResult run = runVelotabCheck(arguments, directory);
		std::vector<std::string> lines = findings(run.output, "");
		EXPECT_EQ(lines, c.expected) << run.output;
		EXPECT_EQ(run.status, c.status);
	}
}

// A database whose schedules hold values that the rules warn about in any
// text: a name that begins with a tab, a name with a blank at its end.  Each block of its export stores exactly what
// it replaces, so that against the database the export is silent; every
// edit of a block brings its findings back, and what lies between blocks
// is no part of either.
TEST(CheckSummary, AnUnchangedBlockHasNoFindingAgainstItsDatabase)
{
	TestSchedule tabbed = morningSchedule();
	tabbed.name = "\tTabbed";
	tabbed.departures = {{7, 0, 7, 30, 0, 0, 0}};
	tabbed.notes = {};
	TestSchedule late = morningSchedule();
	late.name = "Late ";
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "db.pdb", databaseImage({{storedRecord(tabbed)}, {storedRecord(late)},
	                                               {storedRecord(morningSchedule())}}));
	ASSERT_EQ(runVelotab({"-e", "db.pdb", "out.txt"}, directory).output,
	          bannerLine() + "3 schedules exported.\n");
	const std::string exported = readFile(directory / "out.txt");
	const std::size_t second = exported.find("Name: Late");
	const std::size_t third = exported.find("Name: Morning");
	ASSERT_NE(third, std::string::npos) << exported;
	const std::string silent =
		"3 schedules would be imported into db.pdb, 0 of them adding a schedule: 3 stored schedules "
		"replaced, 0 kept, 0 deleted records purged; 0 warnings.\n";

	// Without the database the odd values are warned about; with it, not.
	writeFile(directory / "in.txt", exported);
	const RunResult alone = runVelotabCheck({"in.txt"}, directory);
	EXPECT_EQ(alone.status, 1) << alone.output;
	EXPECT_NE(alone.output.find("in.txt:1: warning: name begins with a tab"), std::string::npos)
		<< alone.output;
	const RunResult against = runVelotabCheck({"in.txt", "db.pdb"}, directory);
	EXPECT_EQ(against.output, silent);
	EXPECT_EQ(against.status, 0);

	std::string crlf;
	for (char c : exported)
		crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
	const struct {
		const char* what;
		std::string text;
		std::vector<std::string> expected;  // the findings at the first block's lines
	} edits[] = {
		{"saved with CR LF", crlf, {}},
		{"a departure time changed",
		 std::string(exported).replace(exported.find("07:00"), 5, "07:05"),
		 {"in.txt:1: warning: name begins with a tab, which is kept as part of it"}},
		{"a misspelt keyword line added, which changes nothing stored",
		 exported.substr(0, second) .insert(exported.find("Dates:"), "Tmes: 6:00 - 9:00\n") +
		     exported.substr(second),
		 {"in.txt:1: warning: name begins with a tab, which is kept as part of it",
		  "in.txt:5" + noKeyword("Tmes:")}},
		{"a comment and junk before an unchanged block",
		 exported.substr(0, third) + "* the last one\nfoo\n" + exported.substr(third),
		 {}},
	};
	for (const auto& edit : edits) {
		SCOPED_TRACE(edit.what);
		writeFile(directory / "in.txt", edit.text);
		const RunResult run = runVelotabCheck({"in.txt", "db.pdb"}, directory);
		std::vector<std::string> lines = findings(run.output, "");
		std::vector<std::string> first;
		for (const std::string& line : lines)
			if (line.find(": warning: line ignored: not a keyword") == std::string::npos)
				first.push_back(line);
		EXPECT_EQ(first, edit.expected) << run.output;
		// The comment's junk line is told wherever it is.
		EXPECT_EQ(lines.size() - first.size(), edit.text.find("\nfoo\n") != std::string::npos ? 1u : 0u)
			<< run.output;
	}

	// A schedule stored twice exports as two equal blocks, which repeat each
	// other and put back what was stored; one of them alone would leave
	// one schedule where there were two, and is told.
	writeFile(directory / "db.pdb", databaseImage({{storedRecord(tabbed)}, {storedRecord(tabbed)}}));
	ASSERT_EQ(runVelotab({"-e", "db.pdb", "in.txt"}, directory).output,
	          bannerLine() + "2 schedules exported.\n");
	const RunResult twice = runVelotabCheck({"in.txt", "db.pdb"}, directory);
	EXPECT_EQ(findings(twice.output, ""), std::vector<std::string>{}) << twice.output;
	EXPECT_EQ(twice.status, 0);
	const std::string both = readFile(directory / "in.txt");
	writeFile(directory / "in.txt", both.substr(0, both.find("Name:", 1)));
	const RunResult once = runVelotabCheck({"in.txt", "db.pdb"}, directory);
	EXPECT_EQ(findings(once.output, ""),
	          std::vector<std::string>{"in.txt:1: warning: name begins with a tab, which is kept as part of it"})
		<< once.output;

	// A stored window of times with a start and no end is exported as such
	// and read back with the end 00:00: the unedited export changes it, so
	// its block's findings stand.
	TestSchedule window = tabbed;
	window.startHour = 6;
	window.endHour = NoTime;
	writeFile(directory / "db.pdb", databaseImage({{storedRecord(window)}}));
	ASSERT_EQ(runVelotab({"-e", "db.pdb", "in.txt"}, directory).output,
	          bannerLine() + "1 schedules exported.\n");
	const RunResult changed = runVelotabCheck({"in.txt", "db.pdb"}, directory);
	EXPECT_NE(changed.output.find("in.txt:1: warning: name begins with a tab"), std::string::npos)
		<< changed.output;
	EXPECT_EQ(changed.status, 1);
}

// A block that adds a schedule beside a stored one that it names but for
// its spelling: the warning names the stored schedule and how the two
// differ.  Each text is one block against the same database.
TEST(CheckSummary, ANameSpeltOtherwiseThanAStoredOneIsWarnedAbout)
{
	const auto stored = [](const char* name, const char* from) {
		TestSchedule schedule = morningSchedule();
		schedule.name = name;
		schedule.from = from;
		schedule.to = "";
		return TestEntry{storedRecord(schedule)};
	};
	const Bytes database = databaseImage({
		stored("\xC3\x9C" "ber", ""),       // Über in UTF-8
		stored("\xC9t\xE9", ""),            // Été in Latin-1
		stored(" Early", "Home"),           // a blank before it, which no block can give
		stored("Caf\xE9", ""),              // Café in Latin-1
		stored("Night", "M\xFCnchen"),      // from München in Latin-1
		stored("\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", ""),  // Москва
		stored(" caf\xE9s", ""),
	});
	const std::string beside = "in.txt:1: warning: adds ";
	const struct {
		const char* what;
		std::string text;
		std::string expected;  // the one line before the summary
	} cases[] = {
		{"a capital beyond ASCII in UTF-8", "Name: \xC3\xBC" "ber\nEnd\n",
		 beside + "'\xC3\xBC" "ber' beside the stored '\xC3\x9C" "ber': they differ only in case"},
		{"a capital beyond ASCII in Latin-1", "Name: \xE9t\xE9\nEnd\n",
		 beside + "'\xE9t\xE9' beside the stored '\xC9t\xE9': they differ only in case"},
		{"a stored blank at the start", "Name: Early\nFrom: Home\nEnd\n",
		 beside + "'Early' from 'Home' beside the stored ' Early' from 'Home': they differ only in blanks "
		          "at an end"},
		{"another character set and case", "Name: CAF\xC3\x89\nEnd\n",
		 beside + "'CAF\xC3\x89' beside the stored 'Caf\xE9': they differ only in case and character set "
		          "(Latin-1 and UTF-8)"},
		{"a from in another character set", "Name: NIGHT\nFrom: M\xC3\xBCnchen\nEnd\n",
		 beside + "'NIGHT' from 'M\xC3\xBCnchen' beside the stored 'Night' from 'M\xFCnchen': they differ "
		          "only in character set (Latin-1 and UTF-8)"},
		{"Cyrillic capitals", "Name: \xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90\nEnd\n",
		 beside + "'\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90' beside the stored "
		          "'\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0': they differ only in case"},
		{"all three at once", "Name: CAF\xC3\x89S \nEnd\n",
		 beside + "'CAF\xC3\x89S ' beside the stored ' caf\xE9s': they differ only in case, blanks at an "
		          "end and character set (Latin-1 and UTF-8)"},
		// Names that differ in more than their spelling are new names.
		{"another letter", "Name: \xC3\xA9t\xC3\xA0\nEnd\n",
		 "in.txt:1: note: adds '\xC3\xA9t\xC3\xA0': no stored schedule has its name, from and to"},
		{"another to", "Name: \xC3\xBC" "ber\nTo: Work\nEnd\n",
		 "in.txt:1: note: adds '\xC3\xBC" "ber' to 'Work': no stored schedule has its name, from and to"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		const std::filesystem::path directory = scratchDirectory();
		writeFile(directory / "in.txt", c.text);
		writeFile(directory / "db.pdb", database);
		const RunResult run = runVelotabCheck({"in.txt", "db.pdb"}, directory);
		EXPECT_EQ(findings(run.output, ""), std::vector<std::string>{c.expected}) << run.output;
		EXPECT_EQ(run.status, c.expected.find(": warning: ") != std::string::npos ? 1 : 0);
		EXPECT_TRUE(run.output.ends_with(", 1 of them adding a schedule: 0 stored schedules replaced, 7 "
		                                 "kept, 0 deleted records purged; " +
		                                 warningCount(static_cast<std::size_t>(run.status)) + ".\n"))
			<< run.output;
	}
}

// The summary counts the blocks that add a schedule: a new name, and a
// block that repeats one that replaces (the import keeps both blocks);
// every count of 1 in the singular.
TEST(CheckSummary, CountsTheBlocksThatAddASchedule)
{
	TestSchedule evening = morningSchedule();
	evening.name = "Evening";
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "db.pdb", databaseImage({{storedRecord(morningSchedule())}, {storedRecord(evening)},
	                                               {storedRecord(evening), DeletedFlag}}));
	const std::string morning = "Name: Morning\nFrom: Home\nTo: Work\nEnd\n";
	const struct {
		std::string text;
		std::string summary;
	} cases[] = {
		{morning, "1 schedule would be imported into db.pdb, 0 of them adding a schedule: 1 stored schedule "
		          "replaced, 1 kept, 1 deleted record purged; 0 warnings."},
		{morning + morning + "Name: New\nEnd\n",
		 "3 schedules would be imported into db.pdb, 2 of them adding a schedule: 1 stored schedule "
		 "replaced, 1 kept, 1 deleted record purged; 1 warning."},
		{"Name: New\nEnd\nName: Newer\nEnd\n",
		 "2 schedules would be imported into db.pdb, 2 of them adding a schedule: 0 stored schedules "
		 "replaced, 2 kept, 1 deleted record purged; 0 warnings."},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.text);
		writeFile(directory / "in.txt", c.text);
		const std::string output = runVelotabCheck({"in.txt", "db.pdb"}, directory).output;
		EXPECT_TRUE(output.ends_with("\n" + c.summary + "\n") || output == c.summary + "\n") << output;
	}
}

TEST(CheckSummary, ADatabaseThatIsMissingWouldBeCreated)
{
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "in.txt", "Name: A\nEnd\n");
	const RunResult run = runVelotabCheck({"in.txt", "new.pdb"}, directory);
	EXPECT_EQ(run.output, "in.txt:1: note: adds 'A': no stored schedule has its name, from and to\n"
	                      "1 schedule would be imported into new.pdb, a new database; 0 warnings.\n");
	EXPECT_EQ(run.status, 0);
	EXPECT_FALSE(std::filesystem::exists(directory / "new.pdb"));
}

TEST(CheckSummary, ATextWithoutASchedulePassesTheDatabaseBy)
{
	// The import stops at such a text before it opens the database, so not
	// even a damaged one is reported.
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "in.txt", "* nothing here\n");
	writeFile(directory / "db.pdb", "not a database");
	const RunResult run = runVelotabCheck({"in.txt", "db.pdb"}, directory);
	EXPECT_EQ(run.output, "Error: No schedules found in in.txt\n");
	EXPECT_EQ(run.status, 2);
	const RunResult imported = runVelotab({"-i", "db.pdb", "in.txt"}, directory);
	EXPECT_EQ(imported.output, bannerLine() + run.output);
}

// Databases the import refuses: the checker prints the import's own message
// in place of the summary, then the text's findings (the database is opened
// before they are told, as what it holds can leave some of them unsaid),
// with status 2.
TEST(CheckSummary, ADatabaseTheImportRefusesGivesItsMessage)
{
	const Bytes good = databaseImage({{storedRecord(morningSchedule())}});
	Bytes otherCreator = good;
	otherCreator.replace(HeaderCreatorOffset, 4, "Xdor");
	Bytes infoPastTheEnd = good;
	put32(infoPastTheEnd, HeaderAppInfoOffset, 100000);
	Bytes damagedRecord = good;
	put16(damagedRecord, HeaderSize + IndexEntrySize + 76, 401);  // departure count
	const struct {
		const char* what;
		Bytes database;
		std::string message;
	} cases[] = {
		{"header too small", good.substr(0, HeaderSize - 1), "Error: db.pdb header is too small\n"},
		{"other creator", otherCreator, "Error: db.pdb not created by Ridora\n"},
		{"info block past the end", infoPastTheEnd, "Error: db.pdb header is damaged\n"},
		{"index cut short", good.substr(0, HeaderSize + 4), "Error: db.pdb record index is too small\n"},
		{"damaged record", damagedRecord, "Error: db.pdb record 1 is damaged\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		const std::filesystem::path directory = scratchDirectory();
		writeFile(directory / "in.txt", "Nmae: A\nEnd\n");
		writeFile(directory / "db.pdb", c.database);
		const RunResult run = runVelotabCheck({"in.txt", "db.pdb"}, directory);
		EXPECT_EQ(run.output, c.message + "in.txt:1" + noKeyword("Nmae:") + "\n");
		EXPECT_EQ(run.status, 2);
		const RunResult imported = runVelotab({"-i", "db.pdb", "in.txt"}, directory);
		EXPECT_EQ(imported.output, bannerLine() + c.message);
	}
}

TEST(CheckSummary, MoreSchedulesThanADatabaseHoldsAreRefusedAsTheImportRefusesThem)
{
	const std::filesystem::path directory = scratchDirectory();
	std::string text;
	for (std::size_t i = 0; i <= MaxRecords; i++)
		text += "Name: " + std::to_string(i) + "\nEnd\n";
	writeFile(directory / "in.txt", text);
	const std::string message = "Error: db.pdb would hold more than 65535 schedules\n";

	// A new database, and one whose stored schedule would be kept.
	for (const bool existing : {false, true}) {
		SCOPED_TRACE(existing ? "existing database" : "new database");
		if (existing)
			writeFile(directory / "db.pdb", databaseImage({{storedRecord(morningSchedule())}}));
		const RunResult run = runVelotabCheck({"in.txt", "db.pdb"}, directory);
		EXPECT_EQ(run.output, message);
		EXPECT_EQ(run.status, 2);
		const RunResult imported = runVelotab({"-i", "db.pdb", "in.txt"}, directory);
		EXPECT_EQ(imported.output, bannerLine() + message);
	}
	// One block fewer fits a new database.
	text.erase(text.rfind("Name: "));
	writeFile(directory / "in.txt", text);
	std::filesystem::remove(directory / "db.pdb");
	const std::string output = runVelotabCheck({"in.txt", "db.pdb"}, directory).output;
	EXPECT_TRUE(output.ends_with("\n65535 schedules would be imported into db.pdb, a new database; "
	                             "0 warnings.\n"))
		<< output.substr(output.size() - std::min<std::size_t>(output.size(), 200));
}

// A full database: one block more is refused with the import's message,
// after which come the text's findings; a block that replaces one of the
// stored schedules keeps the count at the limit.
TEST(CheckSummary, AFullDatabaseTakesNoNewScheduleAsTheImportTakesNone)
{
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "db.pdb",
	          databaseImage(std::vector<TestEntry>(MaxRecords, {storedRecord(morningSchedule())})));
	const std::string message = "Error: db.pdb would hold more than 65535 schedules\n";
	writeFile(directory / "in.txt", "Name: Another\nEnd\nNmae: x\n");
	const RunResult run = runVelotabCheck({"in.txt", "db.pdb"}, directory);
	EXPECT_EQ(run.output, message + "in.txt:3" + noKeyword("Nmae:") + "\n");
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(runVelotab({"-i", "db.pdb", "in.txt"}, directory).output, bannerLine() + message);

	writeFile(directory / "in.txt", "Name: morning\nFrom: Home\nTo: Work\nEnd\n");
	const RunResult replacing = runVelotabCheck({"in.txt", "db.pdb"}, directory);
	EXPECT_EQ(replacing.output, "1 schedule would be imported into db.pdb, 0 of them adding a schedule: 65535 "
	                            "stored schedules replaced, 0 kept, 0 deleted records purged; 0 warnings.\n");
	EXPECT_EQ(replacing.status, 0);
}

TEST(CheckSummary, SideNamesThatAreTheInputsAreRefusedAsTheImportRefusesThem)
{
	// The text is the import's backup name of the database, which lies
	// beside it also in a directory with a dot in its name.
	const std::filesystem::path directory = scratchDirectory();
	std::filesystem::create_directory(directory / "my.docs");
	for (const std::string where : {"", "my.docs/"}) {
		SCOPED_TRACE(where);
		writeFile(directory / (where + "db.bak"), "Name: A\nEnd\n");
		writeFile(directory / (where + "db.pdb"), databaseImage({}));
		const RunResult run = runVelotabCheck({where + "db.bak", where + "db.pdb"}, directory);
		EXPECT_EQ(run.output, "Error: " + where + "db.bak and " + where + "db.bak are the same file\n");
		EXPECT_EQ(run.status, 2);
		const RunResult imported = runVelotab({"-i", where + "db.pdb", where + "db.bak"}, directory);
		EXPECT_EQ(imported.output, bannerLine() + run.output);
	}
}

// ---------------------------------------------------------------------------
// The program

// A read of the text that fails halfway (an unreadable sector, a network
// volume gone) ends the check with the import's message: it judges no half
// of a text.  Here the reads of the text past its first 64 KiB fail, the
// blocks before read and judged already; the database's reads go on.
FileIdentity failingFile;
int failedReads = 0;

std::int64_t failingLaterRead(int descriptor, void* into, std::size_t size, std::uint64_t offset)
{
	FileStatus status;
	if (offset >= (std::uint64_t{1} << 16) && statusOf(descriptor, status) && status.identity == failingFile) {
		failedReads++;
		errno = EIO;
		return -1;
	}
	return realFileCalls().pread(descriptor, into, size, offset);
}

TEST(CheckProgram, ATextWhoseReadFailsHalfwayIsNotJudged)
{
	const std::filesystem::path directory = scratchDirectory();
	const std::string text = repeated("Name: A\nEndpoint\n", 10000);
	ASSERT_GT(text.size(), std::size_t{2} << 16) << "the text is to need more than two reads";
	writeFile(directory / "in.txt", text);
	writeFile(directory / "db.pdb", databaseImage({}));
	const std::string path = (directory / "in.txt").string();
	for (const bool withDatabase : {false, true}) {
		SCOPED_TRACE(withDatabase ? "with a database" : "the text alone");
		const std::string database = (directory / "db.pdb").string();
		FileStatus status;
		ASSERT_TRUE(statusOfName(path.c_str(), status));
		failingFile = status.identity;
		failedReads = 0;
		const FileCalls real = realFileCalls();
		fileCalls.pread = failingLaterRead;
		const RunResult run =
			runCaptured([&] { return checkImport(path.c_str(), withDatabase ? database.c_str() : nullptr); });
		fileCalls = real;
		EXPECT_EQ(failedReads, 1);
		EXPECT_EQ(run.status, CheckFailed);
		const std::string message = "Error: Unable to read " + path + "\n";
		if (withDatabase) {
			// The findings are held until the database has told which
			// blocks change nothing; there is no such telling now.
			EXPECT_EQ(run.output, message);
			continue;
		}
		// The warnings of the blocks before, then the message alone.
		EXPECT_NE(run.output.find("in.txt:2: warning"), std::string::npos) << "no block judged before";
		const std::size_t last = run.output.rfind('\n', run.output.size() - 2);
		EXPECT_EQ(run.output.substr(last + 1), message);
	}
}

TEST(CheckProgram, StatusesOfCleanWarnedAndUnreadableTexts)
{
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "clean.txt", "Name: A\nEnd\n");
	writeFile(directory / "warned.txt", "Name: A\nEndpoint\n");
	std::filesystem::create_directory(directory / "folder");

	const RunResult clean = runVelotabCheck({"clean.txt"}, directory);
	EXPECT_EQ(clean.output, "1 schedule would be imported; 0 warnings.\n");
	EXPECT_EQ(clean.status, 0);

	const RunResult warned = runVelotabCheck({"warned.txt"}, directory);
	EXPECT_EQ(warned.output, "warned.txt:2" + std::string(TakenAsEnd) +
	                             "\n1 schedule would be imported; 1 warning.\n");
	EXPECT_EQ(warned.status, 1);

	for (const char* path : {"missing.txt", "folder"}) {
		SCOPED_TRACE(path);
		const RunResult unreadable = runVelotabCheck({path, "db.pdb"}, directory);
		EXPECT_EQ(unreadable.output, std::string("Error: Unable to open ") + path + "\n");
		EXPECT_EQ(unreadable.status, 2);
	}

	// Texts that the import refuses before it reads them, each with its
	// message: a pipe, which cannot be read twice (the check does not wait
	// for a writer either), and a database given in the text's place.
#ifndef _WIN32
	ASSERT_EQ(::mkfifo((directory / "pipe").c_str(), 0600), 0);
#endif
	writeFile(directory / "db.pdb", databaseImage({}));
	const struct {
		const char* text;
		std::string message;
	} refused[] = {
#ifndef _WIN32
		{"pipe", "Error: pipe is not a regular file\n"},
#endif
		{"db.pdb", "Error: db.pdb is a schedule database, not a text file\n"},
	};
	for (const auto& c : refused) {
		SCOPED_TRACE(c.text);
		const RunResult run = runVelotabCheck({c.text, "other.pdb"}, directory);
		EXPECT_EQ(run.output, c.message);
		EXPECT_EQ(run.status, 2);
		EXPECT_EQ(runVelotab({"-i", "other.pdb", c.text}, directory).output, bannerLine() + c.message);
	}

	// A database that exists but cannot be opened (a directory), and ones
	// whose side files cannot be made beside them (a name under a file, a
	// new database in a directory that does not exist).
	const struct {
		const char* database;
		const char* message;
	} unopened[] = {
		{"folder", "Error: Unable to open folder\n"},
		{"clean.txt/db.pdb", "Error: Unable to open temp file clean.txt/db.new\n"},
		{"missing.d/db.pdb", "Error: Unable to open temp file missing.d/db.new\n"},
	};
	for (const auto& [database, message] : unopened) {
		SCOPED_TRACE(database);
		const RunResult run = runVelotabCheck({"clean.txt", database}, directory);
		EXPECT_EQ(run.output, message);
		EXPECT_EQ(run.status, 2);
		EXPECT_EQ(runVelotab({"-i", database, "clean.txt"}, directory).output, bannerLine() + message);
	}
}

TEST(CheckProgram, TheCommandLineHelpsItself)
{
	const std::string usage = "Usage: velotab-check [-v] TEXT [DATABASE]\n";
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "in.txt", "Name: A\nEnd\n");
	writeFile(directory / "-in.txt", "Name: A\nEnd\n");
	const struct {
		std::vector<std::string> arguments;
		int status;
		std::string output;  // its start
	} cases[] = {
		// Asked for: the usage or the version, on standard output, status 0.
		{{"--help"}, 0, usage},
		{{"-h"}, 0, usage},
		{{"in.txt", "--help"}, 0, usage},
		{{"--version"}, 0, "velotab-check 1.32\nCopyright (C) 2027 the Velotab developers\n"},
		// A wrong command line: the usage, status 2.
		{{}, 2, usage},
		{{"a", "b", "c"}, 2, usage},
		// An option it does not know: named, with where to look, status 2.
		{{"-q", "in.txt"}, 2, "velotab-check: unknown option '-q'\n"
		                      "Try 'velotab-check --help' for more information.\n"},
		{{"in.txt", "--verbose"}, 2, "velotab-check: unknown option '--verbose'\n"
		                             "Try 'velotab-check --help' for more information.\n"},
		{{"-x", "--help"}, 2, "velotab-check: unknown option '-x'\n"},
		{{"-v"}, 2, usage},
		// Paths: -v anywhere, and -- before a path that begins with a dash.
		{{"-v", "in.txt"}, 0, "1 schedule would be imported; 0 warnings.\n"},
		{{"in.txt", "-v"}, 0, "1 schedule would be imported; 0 warnings.\n"},
		{{"--", "-in.txt"}, 0, "1 schedule would be imported; 0 warnings.\n"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.arguments));
		const RunResult run = runVelotabCheck(c.arguments, directory);
		EXPECT_EQ(run.status, c.status);
		EXPECT_EQ(run.output.rfind(c.output, 0), 0u) << run.output;
	}
	// The GNU form: program and version, copyright, licence, no warranty.
	EXPECT_EQ(runVelotabCheck({"--version"}).output,
	          "velotab-check 1.32\n"
	          "Copyright (C) 2027 the Velotab developers\n"
	          "License: MIT (Expat) <https://opensource.org/license/mit>\n"
	          "This is free software: you are free to change and redistribute it.\n"
	          "There is NO WARRANTY, to the extent permitted by law.\n");
	// The licence it names is the project's.
	EXPECT_EQ(readFile(SourceDirectory / "LICENSE").rfind("MIT License\n\nCopyright (c) 2027 the Velotab "
	                                                      "developers\n", 0),
	          0u);
}

TEST(CheckProgram, AnOutputThatCannotBeWrittenEndsWithStatus2)
{
#ifdef _WIN32
	GTEST_SKIP() << "needs /dev/full as standard output, which Windows has no counterpart of";
#else
	const std::filesystem::path directory = scratchDirectory();
	writeFile(directory / "in.txt", "Name: A\nEnd\n");
	const RunResult run =
		runProgram(VELOTAB_CHECK_EXECUTABLE, {"velotab-check", "in.txt"}, directory, [] {
			const int full = ::open("/dev/full", O_WRONLY);
			return full >= 0 && ::dup2(full, STDOUT_FILENO) == STDOUT_FILENO;
		});
	EXPECT_EQ(run.status, 2);
#endif
}

// The checker reads and nothing else: no file appears, none changes, and
// nothing goes to standard error.
TEST(CheckProgram, WritesNothingButItsStandardOutput)
{
#ifdef _WIN32
	GTEST_SKIP() << "needs the child's standard error redirected before its exec (POSIX dup2)";
#else
	const DatabaseFiles files = morningAndLate();
	writeFile(files.text, "Name: A\nEndpoint\nName: B\n");
	const std::string text = readFile(files.text);
	const std::string database = readFile(files.database);
	const std::filesystem::path errors = scratchDirectory() / "stderr";

	const RunResult run = runProgram(
		VELOTAB_CHECK_EXECUTABLE, {"velotab-check", "in.txt", "db.pdb"}, files.directory, [&] {
			const int descriptor = ::open(errors.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			return descriptor >= 0 && ::dup2(descriptor, STDERR_FILENO) == STDERR_FILENO;
		});
	EXPECT_EQ(run.status, 1) << run.output;
	EXPECT_EQ(readFile(errors), "");
	EXPECT_EQ(readFile(files.text), text);
	EXPECT_EQ(readFile(files.database), database);
	std::vector<std::string> names;
	for (const auto& entry : std::filesystem::directory_iterator(files.directory))
		names.push_back(entry.path().filename().string());
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"db.pdb", "in.txt"}));
#endif
}

} // namespace
