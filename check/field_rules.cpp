// The checker's look at the notation's fields: the times of departure lines
// and Times lines, the dates of Dates lines, the word All in either, and the
// days of departure lines and Default Days lines.  The reader tells, for
// each field, which bytes gave each number, the separator it found, the
// marker it honoured, the numbers it cleared and the words of a days field
// with the days they name; the rules here judge that, so that a warning
// shows what the import reads and says why when that is most likely not
// what the text meant.  Each field gets at most one finding, the most
// telling.
#include "check/field_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "check/small_readings.h"

namespace {

// ---------------------------------------------------------------------------
// The messages.  Each literal is listed in the manual page, velotab-check(1).

// Times and dates: the field, the text as written and what it is read as.
constexpr char LookAlikeMessage[] = "%s '%s' read as %s: it holds %s; %s";
constexpr char RangeWordMessage[] = "%s '%s' read as %s: a range takes '-', not '%s'";
constexpr char CutAtMessage[] = "%s '%s' read as %s: what follows its first '%c' is dropped";
constexpr char TimeMarkerMessage[] = "%s '%s' read as %s: am or pm counts only after a colon";
constexpr char TimeLettersMessage[] = "%s '%s' read as %s: write a time as 6:30 or 6:30 pm";
constexpr char TimeBlanksMessage[] = "%s '%s' read as %s: without a colon its last two are the minute";
constexpr char DateLettersMessage[] = "%s '%s' read as %s: write a date as month/day, as in 3/20";
constexpr char DateBlanksMessage[] = "%s '%s' read as %s: without a slash its last two are the day";
constexpr char DayFirstMessage[] = "%s '%s' read as %s: a date is month/day, as in %s";
constexpr char NoDigitsMessage[] = "%s '%s' read as %s: its %s has no digits";
constexpr char OutOfRangeMessage[] = "%s '%s' out of range: read as %s";
constexpr char IgnoredBytesMessage[] = "%s '%s' read as %s: '%s' is ignored";
constexpr char AllInsideWordMessage[] = "line read as all %s: 'all' is found inside '%s'";
constexpr char AllDatesStartMessage[] = "line read as all dates: its start date '%s' reads as month 0";
constexpr char AllDatesValueMessage[] = "line read as all dates: '%s' is no number and no All";
constexpr char AllTimesStartMessage[] = "line read as all times: it has no start time";

// Days.
constexpr char DaysNoneMessage[] = "%s '%s' name no day: none of Sun to Sat is in them";
constexpr char DaysRangeMessage[] = "%s '%s' set only %s: a range names its ends; write %s";
constexpr char DaysRangeLookAlikeMessage[] = "%s '%s' set only %s: %s, names no days; write %s";
constexpr char DaysNoDayWordMessage[] = "%s '%s' set %s: '%s' names no day and is ignored";
constexpr char DaysInsideWordMessage[] = "%s '%s' set %s: '%s' is read as %s, for the letters in it";

// ---------------------------------------------------------------------------
// Small readings

// The words for a field in the messages, in the order of FieldKind.
constexpr const char* FieldNames[] = {"",         "name",           "from",         "to",
                                      "default days", "start date", "end date",     "start time",
                                      "end time", "departure time", "arrival time", "days",
                                      "note"};
static_assert(std::size(FieldNames) == static_cast<std::size_t>(FieldKind::Note) + 1);

const char* fieldName(FieldKind field)
{
	return FieldNames[static_cast<std::size_t>(field)];
}

std::string_view bytesOf(const PieceTold& piece, std::size_t begin, std::size_t end)
{
	return piece.piece.substr(begin, end - begin);
}

// A text without the blanks and tabs at its start: a time or date as a
// message quotes it, its last blanks kept, since they count.
std::string_view leftTrimmed(std::string_view text)
{
	while (!text.empty() && isBlank(text.front()))
		text.remove_prefix(1);
	return text;
}

bool holdsLetter(std::string_view text)
{
	return std::any_of(text.begin(), text.end(), isAsciiLetter);
}

// A date as stored: "3/20", or for month 0 what it means: all dates for a
// start date, no end date for an end date.
Shown shownDate(const std::uint8_t* date, bool start)
{
	Shown shown{};
	if (date[0] == 0)
		std::snprintf(shown.text, sizeof shown.text, "month 0 (%s)", start ? "all dates" : "no end date");
	else
		std::snprintf(shown.text, sizeof shown.text, "%u/%u", unsigned{date[0]}, unsigned{date[1]});
	return shown;
}

// The words that a text may mean as a range between two times, dates or
// days, besides '-'.
constexpr std::string_view RangeWords[] = {"to", "thru", "through", "till", "until"};

// Whether a word of letters is `lower`, in any case.
bool isWord(std::string_view word, std::string_view lower)
{
	if (word.size() != lower.size())
		return false;
	for (std::size_t i = 0; i < lower.size(); i++)
		if ((word[i] | 0x20) != lower[i])
			return false;
	return true;
}

bool isRangeWord(std::string_view word)
{
	for (const std::string_view range : RangeWords)
		if (isWord(word, range))
			return true;
	return false;
}

// The first word of letters in `text` that is a range word and is followed,
// after blanks, by a digit: "to" in "6:00 to 9:00".  Empty when none.
std::string_view rangeWordIn(std::string_view text)
{
	std::size_t i = 0;
	while (i < text.size()) {
		if (!isAsciiLetter(text[i])) {
			i++;
			continue;
		}
		const std::size_t begin = i;
		while (i < text.size() && isAsciiLetter(text[i]))
			i++;
		std::size_t next = i;
		while (next < text.size() && isBlank(text[next]))
			next++;
		if (isRangeWord(text.substr(begin, i - begin)) && next < text.size() && isAsciiDigit(text[next]))
			return text.substr(begin, i - begin);
	}
	return {};
}

// The first byte of a number's bytes, after its sign and digits, that the
// notation ignores: what is no blank and no part of the marker that ends
// the text (at `markerAt`).  The rest of the number's bytes from there, or
// empty.
std::string_view ignoredAfter(const PieceTold& piece, const NumberTold& number, std::size_t markerAt)
{
	const std::size_t end = std::min<std::size_t>(number.end, markerAt);
	for (std::size_t i = number.digitsEnd; i < end; i++)
		if (!isBlank(piece.piece[i]))
			return trimmed(bytesOf(piece, i, end));
	return {};
}

// A time field that holds blanks, digits and the one colon at which the
// notation split it, each number all digits and neither cleared, as the
// export writes a time ("06:15"): none of the rules below finds anything in
// it (no look-alike, range word, cut, marker, letter or ignored byte), so
// they are spared.  Without this test the check of bench/run's case d8000
// took 12.9% more instructions (callgrind: 585.2 M against 518.4 M).
bool isPlainTime(const PieceTold& piece, const PartTold& part, const NotationTold& time)
{
	if (time.wasCut || time.separatorChar != ':' || time.first.cleared || time.second.cleared ||
	    time.first.digitsBegin != time.begin || time.first.digitsEnd != time.separator ||
	    time.first.digitsBegin == time.first.digitsEnd || time.second.digitsBegin != time.separator + 1 ||
	    time.second.digitsEnd != time.end || time.second.digitsBegin == time.second.digitsEnd)
		return false;
	const std::string_view text = partText(piece, part);
	return std::all_of(text.begin(), text.end(),
	                   [](char c) { return isBlank(c) || isAsciiDigit(c) || c == ':'; });
}

// Whether a range of a window line has its '-'.
bool hasRangeDash(const PieceTold& piece)
{
	for (std::size_t i = 0; i < piece.partCount; i++)
		if (piece.parts[i].kind == PartKind::RangeDash)
			return true;
	return false;
}

// The finding for a time or a date that holds a look-alike, or a range
// written with a word in a window line without '-': true when added.
template <typename Read>
bool lookAtLookAlikes(WarningList& list, const PieceTold& piece, const PartTold& part, const Read& read)
{
	const char* field = fieldName(part.field);
	const std::string_view text = partText(piece, part);
	const auto written = [&] { return quoted(trimmed(text)); };
	if (const LookAlike* lookAlike = firstLookAlike(text)) {
		addWarning(list, piece.line, false, LookAlikeMessage, field, written().text, read().text,
		           lookAlike->described, lookAlike->instead);
		return true;
	}
	const bool start = part.field == FieldKind::StartTime || part.field == FieldKind::StartDate;
	if (start && !hasRangeDash(piece)) {
		const std::string_view word = rangeWordIn(text);
		if (!word.empty()) {
			char range[16] = {};
			std::memcpy(range, word.data(), std::min(word.size(), sizeof range - 1));
			addWarning(list, piece.line, false, RangeWordMessage, field, written().text, read().text, range);
			return true;
		}
	}
	return false;
}

// ---------------------------------------------------------------------------
// Dates

// The date a day-first text most likely meant, month/day: its two numbers
// swapped, when they make one.  Empty otherwise.
Shown swappedDate(const NotationTold& date)
{
	Shown shown{};
	if (date.second.given && date.second.value >= 1 && date.second.value <= 12 && date.first.value >= 1 &&
	    date.first.value <= 31)
		std::snprintf(shown.text, sizeof shown.text, "%d/%d", static_cast<int>(date.second.value),
		              static_cast<int>(date.first.value));
	return shown;
}

void lookAtDate(WarningList& list, const PieceTold& piece, const PartTold& part)
{
	const NotationTold& date = piece.notations[part.notation];
	const bool start = part.field == FieldKind::StartDate;
	const char* field = fieldName(part.field);
	if (date.begin == date.end)
		return;  // no end date, as meant
	const std::string_view text = bytesOf(piece, date.begin, date.end);
	const auto written = [&] { return quoted(leftTrimmed(text)); };
	const auto read = [&] { return shownDate(date.stored, start); };
	if (lookAtLookAlikes(list, piece, part, read))
		return;
	const bool separator = date.separatorChar != 0;
	const Shown swapped = swappedDate(date);
	if (date.separatorChar == '.' || (date.first.value > 12 && date.first.value <= 31 && swapped.text[0] != 0)) {
		addWarning(list, piece.line, false, DayFirstMessage, field, written().text, read().text,
		           swapped.text[0] != 0 ? swapped.text : "3/20");
		return;
	}
	if (separator && date.second.digitsBegin == date.second.digitsEnd) {
		// "5/" or "3/x20": a day without digits reads 0, and becomes 1.
		addWarning(list, piece.line, false, NoDigitsMessage, field, written().text, read().text, "day");
	} else if (separator && date.first.digitsBegin == date.first.digitsEnd) {
		addWarning(list, piece.line, false, NoDigitsMessage, field, written().text, read().text, "month");
	} else if (holdsLetter(text)) {
		addWarning(list, piece.line, false, DateLettersMessage, field, written().text, read().text);
	} else if (!separator && date.second.given &&
	           !(isAsciiDigit(piece.piece[date.second.begin]) && isAsciiDigit(piece.piece[date.second.begin + 1]))) {
		addWarning(list, piece.line, false, DateBlanksMessage, field, written().text, read().text);
	} else if (date.first.cleared || date.second.cleared) {
		addWarning(list, piece.line, false, OutOfRangeMessage, field, written().text, read().text);
	} else {
		std::string_view ignored = ignoredAfter(piece, date.first, date.end);
		if (ignored.empty() && date.second.given)
			ignored = ignoredAfter(piece, date.second, date.end);
		if (!ignored.empty())
			addWarning(list, piece.line, false, IgnoredBytesMessage, field, written().text, read().text,
			           quoted(ignored).text);
	}
}

// ---------------------------------------------------------------------------
// Days

constexpr const char* DayNamesInFull[] = {"SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY",
                                         "THURSDAY", "FRIDAY", "SATURDAY"};
constexpr const char* ShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::size_t dayIndex(std::uint8_t day)
{
	for (std::size_t i = 0; i < 7; i++)
		if (DayNames[i].day == day)
			return i;
	return 7;
}

// The days from the day after `first` up to `last`, in the order of the
// week, Saturday followed by Sunday, that `days` leaves out: 0 when none.
std::uint8_t daysLeftOut(std::uint8_t first, std::uint8_t last, std::uint8_t days)
{
	std::uint8_t left = 0;
	const std::size_t end = dayIndex(last);
	for (std::size_t day = (dayIndex(first) + 1) % 7; day != end; day = (day + 1) % 7)
		if ((days & DayNames[day].day) == 0)
			left |= DayNames[day].day;
	return left;
}

// "Mon; Tue; Wed; Thu; Fri": every day of a range, written out.
Shown writtenOut(std::uint8_t first, std::uint8_t last)
{
	Shown shown{};
	std::size_t used = 0;
	const std::size_t end = (dayIndex(last) + 1) % 7;
	for (std::size_t day = dayIndex(first);; day = (day + 1) % 7) {
		const int wrote = std::snprintf(shown.text + used, sizeof shown.text - used, "%s%s",
		                                used == 0 ? "" : "; ", ShortDayNames[day]);
		used = std::min(sizeof shown.text - 1, used + static_cast<std::size_t>(std::max(wrote, 0)));
		if ((day + 1) % 7 == end)
			break;
	}
	return shown;
}

// A range between two day words: what stands between them, once blanks are
// taken off, is '-', a look-alike dash or a range word.
struct DayRange {
	bool found = false;
	const LookAlike* lookAlike = nullptr;  // the dash that is no '-'
};

DayRange rangeBetween(std::string_view between)
{
	DayRange range;
	const std::string_view text = trimmed(between);
	if (text == "-" || isRangeWord(text)) {
		range.found = true;
	} else if (const LookAlike* lookAlike = lookAlikeAt(text, 0)) {
		range.found = lookAlike->kind == LookAlikeKind::Dash && lookAlike->bytes.size() == text.size();
		range.lookAlike = range.found ? lookAlike : nullptr;
	}
	return range;
}

// The single day a word names, or 0.
std::uint8_t singleDay(std::uint8_t days)
{
	return (days & (days - 1)) == 0 ? days : 0;
}

// Words that are each three letters naming one day, with neither '-' nor a
// byte outside ASCII between two of them, as the export writes days ("Mon;
// Wed"): each is a day's name, and no range can stand between them (that
// takes '-', a look-alike dash or a range word), so the rules below find
// nothing in them and are spared.  Without this test the check of
// bench/run's case d8000 took 14.4% more instructions (callgrind: 518.4 M
// against 453.3 M).
bool arePlainDayNames(const PieceTold& piece, const DayWord* words, std::size_t count)
{
	for (std::size_t i = 0; i < count; i++) {
		if (words[i].end - words[i].begin != 3 || singleDay(words[i].days) == 0)
			return false;
		if (i + 1 == count)
			break;
		const std::string_view between = bytesOf(piece, words[i].end, words[i + 1].begin);
		if (std::any_of(between.begin(), between.end(),
		                [](char c) { return c == '-' || static_cast<unsigned char>(c) >= 0x80; }))
			return false;
	}
	return true;
}

} // namespace

std::string_view partText(const PieceTold& piece, const PartTold& part)
{
	return bytesOf(piece, part.begin, part.end);
}

Shown shownTime(const std::uint8_t* time)
{
	Shown shown{};
	if (time[0] == NoTime)
		std::snprintf(shown.text, sizeof shown.text, "no time");
	else
		std::snprintf(shown.text, sizeof shown.text, "%02u:%02u", unsigned{time[0]}, unsigned{time[1]});
	return shown;
}

Shown shownDays(std::uint8_t days)
{
	Shown shown{};
	std::size_t used = 0;
	for (std::size_t i = 0; i < 7; i++) {
		if ((days & DayNames[i].day) == 0)
			continue;
		const int wrote = std::snprintf(shown.text + used, sizeof shown.text - used, "%s%s",
		                                used == 0 ? "" : "; ", ShortDayNames[i]);
		used += static_cast<std::size_t>(std::max(wrote, 0));
	}
	return shown;
}

std::size_t markerLength(std::string_view text)
{
	static constexpr std::string_view Markers[] = {"A.M.", "P.M.", "AM", "PM", "A", "P"};
	text = trimmed(text);
	for (const std::string_view marker : Markers) {
		const std::size_t size = marker.size();
		if (size >= text.size())
			continue;
		bool same = true;
		for (std::size_t i = 0; i < size && same; i++) {
			const char c = text[text.size() - size + i];
			same = (isAsciiLetter(c) ? static_cast<char>(c & ~0x20) : c) == marker[i];
		}
		const char before = text[text.size() - size - 1];
		if (same && (isAsciiDigit(before) || isBlank(before)))
			return size;
	}
	return 0;
}

void lookAtTime(WarningList& list, const PieceTold& piece, const PartTold& part)
{
	const NotationTold& time = piece.notations[part.notation];
	if (time.absent || isPlainTime(piece, part, time))
		return;  // a blank field, no time; or a time as the export writes it
	const char* field = fieldName(part.field);
	const std::string_view text = bytesOf(piece, time.begin, time.cut);
	const auto read = [&] { return shownTime(time.stored); };
	if (lookAtLookAlikes(list, piece, part, read))
		return;
	if (time.wasCut) {
		// What follows a '+' or '-' in the field is dropped: a range or an
		// offset keeps only its start, and a field that begins with one is
		// no time at all.
		const std::string_view rest = bytesOf(piece, time.cut + 1, part.end);
		// A field of dashes alone is a way to write no time, and reads so.
		const bool dashes = text.empty() && rest.find_first_not_of(" \t-") == rest.npos && piece.piece[time.cut] == '-';
		if (dashes)
			return;
		if (text.empty() || std::any_of(rest.begin(), rest.end(), isAsciiDigit)) {
			const auto written = [&] { return quoted(trimmed(bytesOf(piece, time.begin, part.end))); };
			addWarning(list, piece.line, false, CutAtMessage, field, written().text, read().text,
			           piece.piece[time.cut]);
			return;
		}
	}
	if (time.stored[0] == NoTime)
		return;
	const auto written = [&] { return quoted(text); };
	const std::size_t marker = markerLength(text);
	const std::string_view beforeMarker = trimmed(text).substr(0, trimmed(text).size() - marker);
	// Where the marker that ends the text begins in the piece.
	const std::size_t markerAt = time.begin + text.find_last_not_of(" \t") + 1 - marker;
	const bool digits = time.first.digitsBegin != time.first.digitsEnd ||
	                    (time.second.given && time.second.digitsBegin != time.second.digitsEnd);
	if (marker != 0 && time.marker == 0) {
		addWarning(list, piece.line, false, TimeMarkerMessage, field, written().text, read().text);
	} else if (holdsLetter(beforeMarker) || !digits) {
		addWarning(list, piece.line, false, TimeLettersMessage, field, written().text, read().text);
	} else if (time.separatorChar == 0 && time.second.given &&
	           !(isAsciiDigit(piece.piece[time.second.begin]) && isAsciiDigit(piece.piece[time.second.begin + 1]))) {
		addWarning(list, piece.line, false, TimeBlanksMessage, field, written().text, read().text);
	} else if (time.first.cleared || time.second.cleared) {
		addWarning(list, piece.line, false, OutOfRangeMessage, field, written().text, read().text);
	} else {
		std::string_view ignored = ignoredAfter(piece, time.first, markerAt);
		if (ignored.empty() && time.second.given)
			ignored = ignoredAfter(piece, time.second, markerAt);
		if (!ignored.empty())
			addWarning(list, piece.line, false, IgnoredBytesMessage, field, written().text, read().text,
			           quoted(ignored).text);
	}
}

void lookAtWindowLine(WarningList& list, const PieceTold& piece)
{
	const bool dates = piece.kind == LineKind::Dates;
	const char* what = dates ? "dates" : "times";
	const PartTold* start = nullptr;
	const PartTold* end = nullptr;
	for (std::size_t i = 0; i < piece.partCount; i++) {
		const PartTold& part = piece.parts[i];
		if (part.kind == PartKind::AllWindow) {
			// ALL as a word of its own means all; found inside a word it
			// means all the same, which is worth saying.
			const std::string_view line = piece.piece;
			std::size_t begin = part.allAt;
			std::size_t finish = part.allAt + 3;
			while (begin > part.begin && isAsciiLetter(line[begin - 1]))
				begin--;
			while (finish < part.end && isAsciiLetter(line[finish]))
				finish++;
			if (finish - begin != 3) {
				const auto word = [&] { return quoted(line.substr(begin, finish - begin)); };
				addWarning(list, piece.line, false, AllInsideWordMessage, what, word().text);
			}
			return;
		}
		if (part.kind == PartKind::Date || part.kind == PartKind::Time)
			(start == nullptr ? start : end) = &part;
	}
	if (start == nullptr)
		return;
	const NotationTold& first = piece.notations[start->notation];
	const std::string_view value = trimmed(partText(piece, *start));
	if (value.empty() && !hasRangeDash(piece))
		return;  // nothing after the keyword: all, as meant
	if (dates) {
		if (first.stored[0] == 0 && !first.first.cleared && firstLookAlike(partText(piece, *start)) == nullptr) {
			// A month of 0 is the window without dates: the whole line
			// means all dates, whatever its end says.
			if (!value.empty() && !isAsciiDigit(value[0])) {
				std::size_t word = 0;
				while (word < value.size() && !isBlank(value[word]))
					word++;
				addWarning(list, piece.line, false, AllDatesValueMessage, quoted(value.substr(0, word)).text);
			} else {
				const Quoted start = quoted(leftTrimmed(bytesOf(piece, first.begin, first.end)));
				addWarning(list, piece.line, false, AllDatesStartMessage, start.text);
			}
			return;
		}
		lookAtDate(list, piece, *start);
		if (end != nullptr)
			lookAtDate(list, piece, *end);
	} else {
		if (first.absent || first.begin == first.end) {
			addWarning(list, piece.line, false, "%s", AllTimesStartMessage);
			return;
		}
		lookAtTime(list, piece, *start);
		if (end != nullptr)
			lookAtTime(list, piece, *end);
	}
}

bool isDayName(std::string_view word, std::uint8_t days)
{
	const std::uint8_t day = singleDay(days);
	if (day == 0 || word.size() < 3)
		return false;
	// Three letters that name a day are its name: the most common case.
	if (word.size() == 3)
		return true;
	const char* full = DayNamesInFull[dayIndex(day)];
	const std::size_t length = std::strlen(full);
	std::size_t i = 0;
	while (i < word.size() && i < length && (word[i] & ~0x20) == full[i])
		i++;
	// All of the word is the start of the name, or the name and an s, or
	// its first three letters and an s ("Weds").
	const bool plural = word.size() == i + 1 && (word[i] & ~0x20) == 'S' && (i == length || i == 3);
	return i == word.size() || plural;
}

bool isSomeDayName(std::string_view word)
{
	if (word.size() < 3)
		return false;
	// Only the day whose name begins with the word's first three letters
	// can be the one it names.  Trying each of the seven days instead, the
	// check of bench/run's case d8000, whose notes begin with words of four
	// letters and more, took 5.2% more instructions (callgrind: 432.9 M
	// against 411.6 M).
	for (std::size_t day = 0; day < std::size(DayNamesInFull); day++) {
		const char* full = DayNamesInFull[day];
		if ((word[0] & ~0x20) == full[0] && (word[1] & ~0x20) == full[1] && (word[2] & ~0x20) == full[2])
			return isDayName(word, DayNames[day].day);
	}
	return false;
}

void lookAtDays(WarningList& list, const PieceTold& piece, const PartTold& part)
{
	const char* field = fieldName(part.field);
	const std::string_view value = trimmed(partText(piece, part));
	const auto written = [&] { return quoted(value); };
	const DayWord* words = piece.days.words + part.firstWord;
	const std::size_t count = part.wordCount;
	std::uint8_t days = 0;
	for (std::size_t i = 0; i < count; i++)
		days |= words[i].days;
	if (days == 0) {
		addWarning(list, piece.line, false, DaysNoneMessage, field, written().text);
		return;
	}
	if (arePlainDayNames(piece, words, count))
		return;
	const auto set = [&] { return shownDays(days); };
	const auto wordText = [&](const DayWord& word) { return bytesOf(piece, word.begin, word.end); };
	bool names[MaxDayWords] = {};
	for (std::size_t i = 0; i < count; i++)
		names[i] = isDayName(wordText(words[i]), words[i].days);
	const auto named = [&](const DayWord& word) { return names[&word - words]; };
	// A range between two day names that leaves out the days between them:
	// "Mon-Fri", "Mon – Fri", "Mon to Fri".
	for (std::size_t i = 0; i + 1 < count; i++) {
		if (!named(words[i]))
			continue;
		std::size_t last = i + 1;
		DayRange range = rangeBetween(bytesOf(piece, words[i].end, words[last].begin));
		if (!range.found && isRangeWord(wordText(words[last])) && last + 1 < count &&
		    trimmed(bytesOf(piece, words[i].end, words[last].begin)).empty() &&
		    trimmed(bytesOf(piece, words[last].end, words[last + 1].begin)).empty()) {
			range.found = true;
			last++;
		}
		if (!range.found || !named(words[last]) || daysLeftOut(words[i].days, words[last].days, days) == 0)
			continue;
		const Shown out = writtenOut(words[i].days, words[last].days);
		if (range.lookAlike != nullptr)
			addWarning(list, piece.line, false, DaysRangeLookAlikeMessage, field, written().text, set().text,
			           range.lookAlike->described, out.text);
		else
			addWarning(list, piece.line, false, DaysRangeMessage, field, written().text, set().text, out.text);
		return;
	}
	// A word that names no day, or names one only by letters inside it.
	for (std::size_t i = 0; i < count; i++) {
		const std::string_view text = wordText(words[i]);
		const auto word = [&] { return quoted(text); };
		// "Mon and Wed" means what it sets.
		if (words[i].days == 0 && !isRangeWord(text) && !isWord(text, "and")) {
			addWarning(list, piece.line, false, DaysNoDayWordMessage, field, written().text, set().text, word().text);
			return;
		}
		if (words[i].days != 0 && !named(words[i])) {
			addWarning(list, piece.line, false, DaysInsideWordMessage, field, written().text, set().text, word().text,
			           shownDays(words[i].days).text);
			return;
		}
	}
}
