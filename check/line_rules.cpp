// The checker's own look at each line: the messages of its rules, the look
// at values (name, from, to, note), at departure lines, at ignored lines and
// at the encoding of a whole text, and the look at each piece, which calls
// these and the look at the notation's fields (check/field_rules.h).
#include "check/line_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "check/field_rules.h"
#include "check/small_readings.h"

namespace {

// ---------------------------------------------------------------------------
// The messages.  Each literal is listed in the manual page, velotab-check(1).

// The reader's findings, where the cause is not plain.
constexpr char IgnoredMessage[] = "line ignored: not a keyword, a departure or a comment";
constexpr char OverLimitMessage[] = "departure ignored: a schedule holds at most 400 departures";
constexpr char LongLineMessage[] = "line longer than 254 characters: read in pieces";
constexpr char LongRestMessage[] = "rest of a long line read as %s line of its own";
constexpr char EndWithMoreMessage[] = "line taken as End: it begins with the letters End";

// A value of plain ASCII cut at 20 bytes: its characters are its bytes.
constexpr char AsciiCutMessage[] = "%s cut to its first 20 characters";

// An ignored line whose cause is plain.
constexpr char IgnoredTabMessage[] = "line ignored: it begins with a tab, and only blanks may come first";
constexpr char IgnoredLookAlikeMessage[] = "line ignored: it begins with %s; %s";
constexpr char IgnoredByteMessage[] = "line ignored: it begins with the byte %s, outside ASCII";
constexpr char IgnoredNoKeywordMessage[] = "line ignored: '%s' is no keyword";
constexpr char IgnoredCommentMessage[] = "line ignored: a comment needs '*' in its first column";
constexpr char IgnoredOtherCommentMessage[] = "line ignored: '%s' begins no comment, '*' in the first column does";
constexpr char IgnoredQuoteMessage[] = "line ignored: it begins with a double quote, %s, as a spreadsheet writes a cell; delete the quotes";
constexpr char IgnoredControlMessage[] = "line ignored: it begins with the control character %s, which most editors do not show; delete it";

// Values.
constexpr char ValueTabMessage[] = "%s begins with a tab, which is kept as part of it";
constexpr char ValueLookAlikeMessage[] = "%s begins with %s, which is kept as part of it; %s";
constexpr char ValueHoldsLookAlikeMessage[] = "%s '%s' holds %s, which is kept as part of it; %s";
constexpr char QuotedValueMessage[] = "%s '%s' is in double quotes, %s, which are kept as part of it; delete them";
// How the messages show a double quote (not in their literals, which the
// manual's test reads up to a quote).
constexpr char DoubleQuoteShown[] = "'\"'";
constexpr char CommentInValueMessage[] = "%s '%s' holds '%s', which begins no comment inside a line: it is kept as part of it; put a comment on a line of its own, with '*' in its first column";
constexpr char EmptyNameMessage[] = "name empty: the import names the schedule '*No name'";
constexpr char SecondTextMessage[] = "second %s line: '%s' replaces '%s' of line %llu";
constexpr char SecondWindowMessage[] = "second %s line: it replaces the %s of line %llu";
constexpr char SecondDefaultDaysMessage[] = "second Default Days line: its days join those of line %llu, and the schedule runs on %s; keep one line";
constexpr char TrailingBlankMessage[] = "%s '%s' ends in blanks or tabs, which make it another schedule";
constexpr char SecondNameMessage[] = "second Name line: '%s' replaces '%s'; End line missing?";
constexpr char SameNameMessage[] = "second Name line, with the same name '%s': End line missing?";
constexpr char CutBytesMessage[] = "%s cut to its first 20 bytes: '%s' is kept";
constexpr char CutSplitMessage[] = "%s cut to its first 20 bytes, inside a character: '%s' is kept";
constexpr char OnlySeparatorsMessage[] = "%s '%s' holds only separators, and is stored as it is: delete them";
constexpr char TrailingCommasMessage[] = "%s '%s' ends in a spreadsheet's empty cells: delete the commas";
constexpr char DaysAsNoteMessage[] = "note '%s' names days: only ';' separates days, a comma ends them";

// Departure lines and whole texts.
constexpr char DaysMissingMessage[] = "departure without days: it runs on no day, not on the default days";
constexpr char NoCommaMessage[] = "no comma in a departure line: all of it is its departure time, %s";
constexpr char CommasOnlyMessage[] = "line '%s' read as a departure with no time and no day: delete it";
constexpr char RepeatedDepartureMessage[] = "departure repeats the one at line %llu: both are stored";
constexpr char LooseDepartureMessage[] = "departure outside a block: it joins the schedule '%s' of line %llu";
constexpr char LooseDepartureUnnamedMessage[] = "departure outside a block: it joins the schedule of line %llu";
constexpr char CarriageReturnInLineMessage[] = "carriage return inside the line: what follows it is ignored";
constexpr char ZeroByteInLineMessage[] = "zero byte inside the line: what follows it is ignored";
constexpr char Utf16Message[] = "text is UTF-16 (%s): save it as UTF-8, which the import reads";
constexpr char CarriageReturnsMessage[] = "lines end in a carriage return alone: save the text with line feeds";

// ---------------------------------------------------------------------------
// Small readings

bool holdsOutsideAscii(std::string_view text)
{
	return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The words for a field in the messages, in the order of BlockLook's fields.
constexpr const char* FieldNames[] = {"name", "from", "to"};

// A name, from, to or note field's word in the messages.
const char* fieldName(FieldKind field)
{
	return field == FieldKind::Note ? "note" : FieldNames[static_cast<std::size_t>(field) - 1];
}

// The words for a line's kind in the messages, in the order of LineKind.
constexpr const char* KindNames[] = {"a comment", "a departure", "a Name", "a From",  "a To",
                                     "a Default Days", "a Dates", "a Times", "an End", "another"};
static_assert(std::size(KindNames) == static_cast<std::size_t>(LineKind::Other) + 1);

const char* kindName(LineKind kind)
{
	return KindNames[static_cast<std::size_t>(kind)];
}

// The first part of a kind, or null.
const PartTold* partOf(const PieceTold& piece, PartKind kind, FieldKind field = FieldKind::None)
{
	for (std::size_t i = 0; i < piece.partCount; i++)
		if (piece.parts[i].kind == kind && (field == FieldKind::None || piece.parts[i].field == field))
			return &piece.parts[i];
	return nullptr;
}

// A text of at most 20 bytes as a zero-terminated field.
struct Kept {
	char text[TextFieldSize];
};

Kept keptOf(std::string_view value)
{
	Kept kept{};
	std::memcpy(kept.text, value.data(), std::min(value.size(), MaxTextLength));
	return kept;
}

// ---------------------------------------------------------------------------
// Values: name, from, to and note

// Whether the first 20 bytes of a text end inside a UTF-8 character: a lead
// byte among their last four whose sequence runs past them.
bool cutSplitsCharacter(std::string_view kept)
{
	for (std::size_t back = 1; back <= 4 && back <= kept.size(); back++) {
		const auto c = static_cast<unsigned char>(kept[kept.size() - back]);
		if (c < 0x80)
			return false;
		if (c >= 0xC0) {
			const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
			return length > back;
		}
	}
	return false;
}

// A value the reader has cut at 20 bytes: `kept` are the bytes stored,
// `cut` those past them.
void addCutWarning(WarningList& list, std::uint64_t line, FieldKind field, std::string_view kept,
                   std::string_view cut)
{
	if (!holdsOutsideAscii(kept) && !holdsOutsideAscii(cut)) {
		addWarning(list, line, false, AsciiCutMessage, fieldName(field));
		return;
	}
	const Kept stored = keptOf(kept);
	addWarning(list, line, false, cutSplitsCharacter(kept) ? CutSplitMessage : CutBytesMessage,
	           fieldName(field), stored.text);
}

// A separator a spreadsheet or a hand leaves in a value: no letter, digit
// or byte outside ASCII.
bool isSeparator(char c)
{
	return !isAsciiLetter(c) && !isAsciiDigit(c) && static_cast<unsigned char>(c) < 0x80 && !isBlank(c);
}

// The first character in a text that looks like a blank or is not seen at
// all, or null: in a name, from or to it makes another schedule of one
// that reads the same.
const LookAlike* spaceLookAlikeIn(std::string_view text)
{
	for (std::size_t i = 0; i < text.size(); i++) {
		if (static_cast<unsigned char>(text[i]) < 0x80)
			continue;  // every one begins with a byte outside ASCII
		const LookAlike* lookAlike = lookAlikeAt(text, i);
		if (lookAlike != nullptr && (lookAlike->kind == LookAlikeKind::Space || lookAlike->kind == LookAlikeKind::Invisible))
			return lookAlike;
	}
	return nullptr;
}

// Whether a value is in double quotes, as a spreadsheet writes a cell that
// holds a comma or a quote.
bool isQuoted(std::string_view value)
{
	return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

// The comment mark in a value, as comments are written after code
// elsewhere: '#', '//' or '*' between blanks, or after one at the value's
// end ("Weekend # sat and sun").  Empty when there is none; "#5" and
// "Platform # 2", where a number follows, are none.  Each byte is tested
// for a mark first: testing for the blank before it first, the check of
// bench/run's case b took 2.4% more instructions (callgrind, its inputs ten
// times smaller: 288.4 M against 281.7 M; 275.1 M without this look), and
// a first pass for any mark, by a loop or by memchr, took more (282.4 M,
// 282.6 M).
std::string_view commentMarkIn(std::string_view value)
{
	for (std::size_t i = 1; i < value.size(); i++) {
		const char c = value[i];
		if ((c != '#' && c != '*' && c != '/') || !isBlank(value[i - 1]))
			continue;
		const std::size_t length = value.compare(i, 2, "//") == 0 ? 2 : (value[i] == '#' || value[i] == '*') ? 1 : 0;
		if (length == 0 || (i + length < value.size() && !isBlank(value[i + length])))
			continue;
		const std::string_view rest = trimmed(value.substr(i + length));
		if (rest.empty() || !isAsciiDigit(rest.front()))
			return value.substr(i, length);
	}
	return {};
}

// The value of a field, as the reader stored it and cut it: at most one
// finding of the rules, and the cut.
void lookAtValue(WarningList& list, const PieceTold& piece, const PartTold& value)
{
	const std::string_view kept = partText(piece, value);
	const PartTold* cutPart = partOf(piece, PartKind::ValueCut, value.field);
	const std::string_view cut = cutPart != nullptr ? partText(piece, *cutPart) : std::string_view{};
	const std::string_view stored = trimmed(kept);
	const char* field = fieldName(value.field);
	const auto shown = [&] { return quoted(stored); };
	const LookAlike* lookAlike = lookAlikeAt(kept, 0);
	const LookAlike* inside = value.field == FieldKind::Note ? nullptr : spaceLookAlikeIn(stored);
	// The value as written, its cut included: a quote that closes it may
	// lie past its 20th byte.  Looked at only for a value that begins with
	// one: for every note, the check of bench/run's case b took 1.3% more
	// instructions (callgrind, its inputs ten times smaller: 278.8 M
	// against 275.1 M).
	const auto written = [&] {
		const std::size_t end = cutPart != nullptr ? cutPart->end : value.end;
		return trimmed(piece.piece.substr(value.begin, end - value.begin));
	};
	if (kept[0] == '\t')
		addWarning(list, piece.line, false, ValueTabMessage, field);
	else if (lookAlike != nullptr && lookAlike->kind != LookAlikeKind::Dash)
		addWarning(list, piece.line, false, ValueLookAlikeMessage, field, lookAlike->described, lookAlike->instead);
	else if (inside != nullptr)
		addWarning(list, piece.line, false, ValueHoldsLookAlikeMessage, field, shown().text, inside->described, inside->instead);
	else if (!stored.empty() && stored.front() == '"' && isQuoted(written()))
		addWarning(list, piece.line, false, QuotedValueMessage, field, quoted(written()).text, DoubleQuoteShown);
	else if (const std::string_view mark = commentMarkIn(stored); !mark.empty())
		addWarning(list, piece.line, false, CommentInValueMessage, field, quoted(written()).text, quoted(mark).text);
	else if (!stored.empty() && std::all_of(stored.begin(), stored.end(), [](char c) { return isSeparator(c) || isBlank(c); }))
		addWarning(list, piece.line, false, OnlySeparatorsMessage, field, shown().text);
	else if (!stored.empty() && stored.back() == ',' && cut.empty())
		addWarning(list, piece.line, false, TrailingCommasMessage, field, shown().text);
	if (cutPart != nullptr)
		addCutWarning(list, piece.line, value.field, kept, cut);
}

// Name, From and To lines.
void lookAtTextLine(BlockLook& block, const PieceTold& piece, WarningList& list)
{
	const FieldKind field = piece.kind == LineKind::Name   ? FieldKind::Name
	                        : piece.kind == LineKind::From ? FieldKind::From
	                                                       : FieldKind::To;
	const PartTold* value = partOf(piece, PartKind::Value, field);
	if (value == nullptr) {
		// An empty value changes nothing: a block whose only Name lines are
		// empty keeps the name it has without one (told at its End line).
		if (field == FieldKind::Name && !block.nameSet && block.emptyNameLine == 0)
			block.emptyNameLine = piece.line;
		return;
	}
	lookAtValue(list, piece, *value);
	const Kept kept = keptOf(partText(piece, *value));
	const auto index = static_cast<std::size_t>(field) - static_cast<std::size_t>(FieldKind::Name);
	if (field == FieldKind::Name) {
		if (block.nameSet && std::strcmp(block.name, kept.text) != 0)
			addWarning(list, piece.line, false, SecondNameMessage, kept.text, block.name);
		else if (block.nameSet)
			addWarning(list, piece.line, false, SameNameMessage, kept.text);
		block.merged = block.merged || block.nameSet;
		block.nameSet = true;
		std::memcpy(block.name, kept.text, sizeof kept.text);
	} else if (block.fieldLine[index] != 0 && !block.merged &&
	           trimmed(kept.text) != trimmed(block.fieldText[index])) {
		// Blanks at an end aside, which have their own finding.
		addWarning(list, piece.line, false, SecondTextMessage, field == FieldKind::From ? "From" : "To", kept.text,
		           block.fieldText[index], static_cast<unsigned long long>(block.fieldLine[index]));
	}
	block.fieldLine[index] = piece.line;
	std::memcpy(block.fieldText[index], kept.text, sizeof kept.text);
}

// ---------------------------------------------------------------------------
// Departure lines

// Whether a departure line without a comma holds more than a time: more
// than one word, a morning or afternoon marker at its end aside.
bool holdsMoreThanTime(std::string_view line)
{
	std::string_view text = trimmed(line);
	text = trimmed(text.substr(0, text.size() - markerLength(text)));
	return std::find_if(text.begin(), text.end(), isBlank) != text.end();
}

// Whether a note begins with day names, as days separated by commas give:
// every word up to its first comma or semicolon is a day's name ("Tue, Wed"
// or "Fri, Sat, Book ahead" after "Sun").
bool noteIsDays(std::string_view note)
{
	bool words = false;
	std::size_t i = 0;
	while (i < note.size()) {
		if ((note[i] == ',' || note[i] == ';') && words)
			return true;
		if (isBlank(note[i]) || note[i] == ',' || note[i] == ';') {
			i++;
			continue;
		}
		const std::size_t begin = i;
		while (i < note.size() && isAsciiLetter(note[i]))
			i++;
		if (i == begin)
			return false;  // something else than letters, blanks, commas and semicolons
		if (!isSomeDayName(note.substr(begin, i - begin)))
			return false;
		words = true;
	}
	return words;
}

// The parts of a departure line that its rules look at: the first of each
// kind (and field), and the commas counted, found in one pass over the
// parts.  With a search of the parts for each, the check of bench/run's
// case c took 2.0% more instructions (callgrind: 1309.3 M against 1284.2 M)
// and about 4% more processor time on one processor (161 to 167 ms against
// 156 to 157, medians of 9 runs).
struct DepartureParts {
	std::size_t commas = 0;
	const PartTold* overLimit = nullptr;
	const PartTold* departs = nullptr;
	const PartTold* arrives = nullptr;
	const PartTold* days = nullptr;
	const PartTold* note = nullptr;
	const PartTold* blanks = nullptr;
	const PartTold* cut = nullptr;
	const PartTold* lineFeed = nullptr;
};

DepartureParts departurePartsOf(const PieceTold& piece)
{
	DepartureParts parts;
	// From the last to the first, so that the first of each kind is kept.
	for (std::size_t i = piece.partCount; i-- > 0;) {
		const PartTold& part = piece.parts[i];
		switch (part.kind) {
		case PartKind::Comma:
			parts.commas++;
			break;
		case PartKind::OverLimit:
			parts.overLimit = &part;
			break;
		case PartKind::Time:
			if (part.field == FieldKind::Departs)
				parts.departs = &part;
			else if (part.field == FieldKind::Arrives)
				parts.arrives = &part;
			break;
		case PartKind::Days:
			parts.days = &part;
			break;
		case PartKind::Value:
			if (part.field == FieldKind::Note)
				parts.note = &part;
			break;
		case PartKind::Blanks:
			parts.blanks = &part;
			break;
		case PartKind::Cut:
			parts.cut = &part;
			break;
		case PartKind::LineFeed:
			parts.lineFeed = &part;
			break;
		default:
			break;
		}
	}
	return parts;
}

// The days a days field sets: those of its words.
std::uint8_t daysOf(const PieceTold& piece, const PartTold& days)
{
	std::uint8_t set = 0;
	for (std::size_t i = 0; i < days.wordCount; i++)
		set |= piece.days.words[days.firstWord + i].days;
	return set;
}

// A departure as the reader stored it, hashed: its two times, its days and
// its note's stored bytes, as four words, each mixed in by a multiply and a
// shift.  Hashed a byte at a time, the check of bench/run's case b took
// 5.1% more instructions (callgrind, its inputs ten times smaller: 289.2 M
// against 275.1 M; 263.6 M without this rule).
std::uint64_t departureHash(const PieceTold& piece, const DepartureParts& parts)
{
	std::uint8_t bytes[32] = {};
	static_assert(sizeof bytes >= 5 + MaxTextLength);
	std::memcpy(bytes, piece.notations[parts.departs->notation].stored, 2);
	std::memcpy(bytes + 2, piece.notations[parts.arrives->notation].stored, 2);
	bytes[4] = daysOf(piece, *parts.days);
	if (parts.note != nullptr) {
		const std::string_view note = partText(piece, *parts.note);
		std::memcpy(bytes + 5, note.data(), std::min(note.size(), MaxTextLength));
	}
	std::uint64_t hash = 0;
	for (std::size_t i = 0; i < sizeof bytes; i += 8) {
		std::uint64_t word;
		std::memcpy(&word, bytes + i, 8);
		hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
		hash ^= hash >> 29;
	}
	return hash;
}

// A departure that stores what an earlier one of its block stores, as a
// line pasted twice gives: the import keeps both.
void lookForRepeatedDeparture(TextLook& text, BlockLook& block, const PieceTold& piece, const DepartureParts& parts,
                              WarningList& list)
{
	// Two blocks that have become one may well share departures: their
	// second Name line has told it.
	if (block.merged)
		return;
	if (!block.departuresSeen) {
		block.departuresSeen = true;
		if (++text.generation == 0) {
			for (DepartureSeen& seen : text.departures)
				seen = DepartureSeen{};
			text.generation = 1;
		}
	}
	const std::uint64_t hash = departureHash(piece, parts);
	for (std::size_t slot = hash % DepartureSlots;; slot = (slot + 1) % DepartureSlots) {
		DepartureSeen& seen = text.departures[slot];
		if (seen.generation != text.generation) {
			seen = DepartureSeen{hash, piece.line, text.generation};
			return;
		}
		if (seen.hash == hash) {
			addWarning(list, piece.line, false, RepeatedDepartureMessage, static_cast<unsigned long long>(seen.line));
			return;
		}
	}
}

void lookAtDeparture(TextLook& text, BlockLook& block, const PieceTold& piece, WarningList& list)
{
	const DepartureParts parts = departurePartsOf(piece);
	if (parts.overLimit != nullptr) {
		addWarning(list, piece.line, false, "%s", OverLimitMessage);
		return;
	}
	if (!block.keywordSeen && block.looseDepartureLine == 0)
		block.looseDepartureLine = piece.line;
	const std::size_t commas = parts.commas;
	const PartTold* departs = parts.departs;
	const PartTold* arrives = parts.arrives;
	const PartTold* days = parts.days;
	const PartTold* note = parts.note;
	if (departs == nullptr || arrives == nullptr || days == nullptr)
		return;  // the reader told no more: no room for it
	const std::string_view departsText = partText(piece, *departs);
	if (commas == 0 && holdsMoreThanTime(departsText)) {
		addWarning(list, piece.line, false, NoCommaMessage,
		           shownTime(piece.notations[departs->notation].stored).text);
		return;
	}
	// A line of commas alone, as a spreadsheet writes an empty row.
	const PartTold* blanks = parts.blanks;
	const std::size_t lineStart = blanks != nullptr && blanks->begin == 0 ? blanks->end : 0;
	const std::size_t lineEnd = note != nullptr ? note->begin : days->end;
	const std::string_view line = piece.piece.substr(lineStart, lineEnd - lineStart);
	if (line.find_first_not_of(" \t,") == line.npos && (note == nullptr || trimmed(partText(piece, *note)).find_first_not_of(",") == std::string_view::npos)) {
		const PartTold* cut = parts.cut;
		const PartTold* lineFeed = parts.lineFeed;
		const std::size_t end = cut != nullptr ? cut->begin : lineFeed != nullptr ? lineFeed->begin : piece.piece.size();
		addWarning(list, piece.line, false, CommasOnlyMessage, quoted(trimmed(piece.piece.substr(lineStart, end - lineStart))).text);
		return;
	}
	// Times and days as the export writes them are as meant: the rules
	// would find nothing in them.  Judging them all the same, the check of
	// bench/run's case a took 24.9% more instructions (callgrind: 1,986.6 M
	// against 1,590.5 M), that of case d8000 23.4% more (254.9 M against
	// 206.6 M).
	if (!piece.exportForm) {
		lookAtTime(list, piece, *departs);
		if (commas >= 1)
			lookAtTime(list, piece, *arrives);
		if (commas < 2)
			addWarning(list, piece.line, false, "%s", DaysMissingMessage);
		else if (!trimmed(partText(piece, *days)).empty())
			lookAtDays(list, piece, *days);
	}
	if (note != nullptr) {
		if (noteIsDays(partText(piece, *note)))
			addWarning(list, piece.line, false, DaysAsNoteMessage, quoted(trimmed(partText(piece, *note))).text);
		else
			lookAtValue(list, piece, *note);
	}
	lookForRepeatedDeparture(text, block, piece, parts, list);
}

// ---------------------------------------------------------------------------
// Ignored lines and whole texts

void lookAtIgnoredLine(const PieceTold& piece, const PartTold& ignored, WarningList& list)
{
	const std::string_view text = partText(piece, ignored);
	const auto first = static_cast<unsigned char>(text[0]);
	const LookAlike* lookAlike = lookAlikeAt(text, 0);
	const std::size_t wordLength = std::min(text.find_first_of(" \t"), text.size());
	char word[48] = {};
	if (!piece.lineStart) {
		addWarning(list, piece.line, false, "%s", IgnoredMessage);
	} else if (first == '\t') {
		addWarning(list, piece.line, false, "%s", IgnoredTabMessage);
	} else if (lookAlike != nullptr) {
		addWarning(list, piece.line, false, IgnoredLookAlikeMessage, lookAlike->described, lookAlike->instead);
	} else if (first >= 0x80 || first < 0x20) {
		char byte[8];
		std::snprintf(byte, sizeof byte, "0x%02X", unsigned{first});
		addWarning(list, piece.line, false, first >= 0x80 ? IgnoredByteMessage : IgnoredControlMessage, byte);
	} else if (first == '"') {
		addWarning(list, piece.line, false, IgnoredQuoteMessage, DoubleQuoteShown);
	} else if (first == '*') {
		addWarning(list, piece.line, false, "%s", IgnoredCommentMessage);
	} else if (first == '#' || text.starts_with("//") || first == ';') {
		addWarning(list, piece.line, false, IgnoredOtherCommentMessage, first == '/' ? "//" : first == '#' ? "#" : ";");
	} else if (wordLength >= 2 && text[wordLength - 1] == ':' && wordLength < sizeof word) {
		std::memcpy(word, text.data(), wordLength);
		addWarning(list, piece.line, false, IgnoredNoKeywordMessage, word);
	} else {
		addWarning(list, piece.line, false, "%s", IgnoredMessage);
	}
}

// What a carriage return or a zero byte cut off its line, when it holds
// more than blanks, tabs and carriage returns.
void lookAtCut(const PieceTold& piece, WarningList& list)
{
	const PartTold* cut = partOf(piece, PartKind::Cut);
	if (cut == nullptr)
		return;
	const std::string_view text = partText(piece, *cut);
	if (text.find_first_not_of(std::string_view(" \t\r\0", 4), 1) == text.npos)
		return;
	addWarning(list, piece.line, false, "%s", text[0] == '\r' ? CarriageReturnInLineMessage : ZeroByteInLineMessage);
}

// A text that is not one of bytes in lines ending with a line feed, told by
// its first piece: UTF-16 (its byte order mark, or zero bytes in every
// other place), or lines ending in a carriage return alone.  True when it is
// one of them, its warning added.
bool lookAtEncoding(std::string_view piece, WarningList& list)
{
	const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(piece[i]); };
	const char* order = nullptr;
	if (piece.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE)
		order = "little-endian";
	else if (piece.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF)
		order = "big-endian";
	const std::size_t sample = std::min<std::size_t>(piece.size() - (piece.back() == '\n' ? 1 : 0), 16);
	if (order == nullptr && sample >= 4) {
		bool little = true;
		bool big = true;
		for (std::size_t i = 0; i < sample; i++) {
			const bool zero = byte(i) == 0;
			little = little && zero == (i % 2 == 1);
			big = big && zero == (i % 2 == 0);
		}
		order = little ? "little-endian" : big ? "big-endian" : nullptr;
	}
	if (order != nullptr) {
		addWarning(list, 1, false, Utf16Message, order);
		return true;
	}
	const std::size_t carriageReturn = piece.find('\r');
	if (piece.find('\n') == piece.npos && carriageReturn != piece.npos &&
	    carriageReturn + 1 < piece.size()) {
		addWarning(list, 1, false, "%s", CarriageReturnsMessage);
		return true;
	}
	return false;
}

// The first keyword line of a block after departure lines that came before
// any: they join this block.
void lookAtFirstKeywordLine(BlockLook& block, const PieceTold& piece, WarningList& list)
{
	if (block.keywordSeen)
		return;
	block.keywordSeen = true;
	if (block.looseDepartureLine == 0)
		return;
	const PartTold* value = piece.kind == LineKind::Name ? partOf(piece, PartKind::Value, FieldKind::Name) : nullptr;
	const auto line = static_cast<unsigned long long>(piece.line);
	if (value != nullptr)
		addWarning(list, block.looseDepartureLine, false, LooseDepartureMessage, keptOf(partText(piece, *value)).text, line);
	else
		addWarning(list, block.looseDepartureLine, false, LooseDepartureUnnamedMessage, line);
}

// A second Default Days line in a block: its days are added to those set,
// where it most likely meant to put its own in their place.
void lookAtSecondDefaultDays(BlockLook& block, const PieceTold& piece, WarningList& list)
{
	const PartTold* part = partOf(piece, PartKind::Days);
	const std::uint8_t days = part != nullptr ? daysOf(piece, *part) : 0;
	if (block.defaultDaysLine == 0) {
		block.defaultDaysLine = piece.line;
	} else if (!block.merged && days != block.defaultDays) {
		addWarning(list, piece.line, false, SecondDefaultDaysMessage,
		           static_cast<unsigned long long>(block.defaultDaysLine), shownDays(block.defaultDays | days).text);
	}
	block.defaultDays |= days;
}

// A second Dates or Times line in a block that stores another window than
// the one before it, which it replaces.  A window of all dates or all
// times is one however it is written (All, a start month of 0, no start
// time).
void lookAtSecondWindow(BlockLook& block, const PieceTold& piece, WarningList& list)
{
	const bool dates = piece.kind == LineKind::Dates;
	std::uint8_t window[4] = {0xFF, 0, 0, 0};
	if (partOf(piece, PartKind::AllWindow) == nullptr && piece.notationCount == 2) {
		const std::uint8_t* start = piece.notations[0].stored;
		const std::uint8_t* end = piece.notations[1].stored;
		if (start[0] != (dates ? 0 : NoTime)) {
			window[0] = start[0];
			window[1] = start[1];
			window[2] = end[0];
			window[3] = end[1];
		}
	}
	const std::size_t which = dates ? 0 : 1;
	if (block.windowLine[which] != 0 && !block.merged && std::memcmp(window, block.window[which], 4) != 0)
		addWarning(list, piece.line, false, SecondWindowMessage, dates ? "Dates" : "Times", dates ? "dates" : "times",
		           static_cast<unsigned long long>(block.windowLine[which]));
	block.windowLine[which] = piece.line;
	std::memcpy(block.window[which], window, 4);
}

} // namespace

void noteReaderFinding(TextLook& text, Finding finding)
{
	// The other findings are told again in the parts of their piece.
	if (finding == Finding::LongLine)
		text.longLine = true;
}

void lookAtPiece(TextLook& look, BlockLook& block, const PieceTold& piece, WarningList& list)
{
	if (!look.started) {
		look.started = true;
		look.silenced = lookAtEncoding(piece.piece, list);
	}
	const bool longLine = look.longLine;
	look.longLine = false;
	if (look.silenced)
		return;
	if (longLine && !look.longLineWarned) {
		look.longLineWarned = true;
		addWarning(list, piece.line, false, "%s", LongLineMessage);
	}
	lookAtCut(piece, list);
	if (!piece.lineStart && piece.kind != LineKind::Comment && piece.kind != LineKind::Other)
		addWarning(list, piece.line, false, LongRestMessage, kindName(piece.kind));
	switch (piece.kind) {
	case LineKind::Comment:
		break;
	case LineKind::Other:
		if (const PartTold* ignored = partOf(piece, PartKind::IgnoredLine))
			lookAtIgnoredLine(piece, *ignored, list);
		break;
	case LineKind::Departure:
		lookAtDeparture(look, block, piece, list);
		break;
	case LineKind::Name:
	case LineKind::From:
	case LineKind::To:
		lookAtFirstKeywordLine(block, piece, list);
		lookAtTextLine(block, piece, list);
		break;
	case LineKind::DefaultDays:
		lookAtFirstKeywordLine(block, piece, list);
		// No days at all, as the export writes a schedule without default
		// days, is meant; days as the export writes them are not judged
		// (see lookAtDeparture).
		if (const PartTold* days = partOf(piece, PartKind::Days);
		    days != nullptr && !piece.exportForm && !trimmed(partText(piece, *days)).empty())
			lookAtDays(list, piece, *days);
		lookAtSecondDefaultDays(block, piece, list);
		break;
	case LineKind::Dates:
	case LineKind::Times:
		lookAtFirstKeywordLine(block, piece, list);
		lookAtWindowLine(list, piece);
		lookAtSecondWindow(block, piece, list);
		break;
	case LineKind::End:
		if (partOf(piece, PartKind::AfterEnd) != nullptr)
			addWarning(list, piece.line, false, "%s", EndWithMoreMessage);
		if (block.emptyNameLine != 0 && !block.nameSet)
			addWarning(list, block.emptyNameLine, false, "%s", EmptyNameMessage);
		break;
	}
}

bool endsWithBlank(const char* stored)
{
	const std::size_t length = storedTextLength(stored);
	return length > 0 && isBlank(stored[length - 1]);
}

void addTrailingBlankWarning(WarningList& list, const BlockLook& block, std::size_t field)
{
	addWarning(list, block.fieldLine[field], false, TrailingBlankMessage, FieldNames[field],
	           block.fieldText[field]);
}

namespace {

// Appends `text` to the `used` bytes of `out` as snprintf would: as much of
// it as fits before the zero byte that ends `out`, `used` counting all of it.
void appendText(char* out, std::size_t size, std::size_t& used, std::string_view text)
{
	if (used < size) {
		const std::size_t length = std::min(text.size(), size - 1 - used);
		std::memcpy(out + used, text.data(), length);
		out[used + length] = '\0';
	}
	used += text.size();
}

// A name, from or to quoted: at most its first 20 bytes, up to a zero byte.
void appendQuoted(char* out, std::size_t size, std::size_t& used, std::string_view before, const char* text)
{
	std::size_t length = 0;
	while (length < MaxTextLength && text[length] != '\0')
		length++;
	appendText(out, size, used, before);
	appendText(out, size, used, std::string_view(text, length));
	appendText(out, size, used, "'");
}

} // namespace

// Written piece by piece, as snprintf of "'%.20s' from '%.20s' to '%.20s'"
// would write it: with snprintf, the check of bench/run's case a, which
// describes each of its 65,535 blocks, took 4.2% more instructions
// (callgrind: 2,958.5 M against 2,840.0 M).
void describeSchedule(char* out, std::size_t size, const char* name, const char* from, const char* to)
{
	std::size_t used = 0;
	appendQuoted(out, size, used, "'", name);
	if (*from != '\0' && used < size)
		appendQuoted(out, size, used, " from '", from);
	if (*to != '\0' && used < size)
		appendQuoted(out, size, used, " to '", to);
}
