// The small readings that the checker's rules share: blanks, letters, a
// value quoted in a message, and the characters that look like the ones the
// format reads (a dash, a blank) but are others, as word processors and web
// pages give them.  None of these reads the notation: what the reader
// decided it tells (reading/text_reader.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

inline bool isBlank(char c)
{
	return c == ' ' || c == '\t';
}

inline bool isAsciiLetter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool isAsciiDigit(char c)
{
	return c >= '0' && c <= '9';
}

// A text without the blanks and tabs at its start and its end.
inline std::string_view trimmed(std::string_view text)
{
	while (!text.empty() && isBlank(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && isBlank(text.back()))
		text.remove_suffix(1);
	return text;
}

// A value as quoted in a message: at most 40 bytes, "..." marking the rest.
struct Quoted {
	char text[48];
};

inline Quoted quoted(std::string_view value)
{
	Quoted out{};
	if (value.size() <= 40) {
		std::memcpy(out.text, value.data(), value.size());
	} else {
		std::memcpy(out.text, value.data(), 37);
		std::memcpy(out.text + 37, "...", 3);
	}
	return out;
}

// A character that stands where the format expects another: its bytes in
// UTF-8 (or Latin-1), its common name and how a message shows it, and what
// to type instead.
enum class LookAlikeKind { Dash, Space, Invisible, Comma, Colon };

struct LookAlike {
	std::string_view bytes;
	const char* described;  // "an en dash, '–'"
	const char* instead;    // "type '-'"
	LookAlikeKind kind;
};

constexpr LookAlike LookAlikes[] = {
	{"\xE2\x80\x93", "an en dash, '\xE2\x80\x93'", "type '-'", LookAlikeKind::Dash},
	{"\xE2\x80\x94", "an em dash, '\xE2\x80\x94'", "type '-'", LookAlikeKind::Dash},
	{"\xE2\x88\x92", "a minus sign, '\xE2\x88\x92'", "type '-'", LookAlikeKind::Dash},
	{"\xE2\x80\x90", "a hyphen, '\xE2\x80\x90', that is not '-'", "type '-'", LookAlikeKind::Dash},
	{"\xE2\x80\x91", "a non-breaking hyphen, '\xE2\x80\x91'", "type '-'", LookAlikeKind::Dash},
	{"\xC2\xA0", "a no-break space, which looks like a blank", "type a blank", LookAlikeKind::Space},
	{"\xE2\x80\xAF", "a narrow no-break space, which looks like a blank", "type a blank", LookAlikeKind::Space},
	{"\xE2\x80\x82", "an en space, which looks like a blank", "type a blank", LookAlikeKind::Space},
	{"\xE2\x80\x83", "an em space, which looks like a blank", "type a blank", LookAlikeKind::Space},
	{"\xE2\x80\x89", "a thin space, which looks like a blank", "type a blank", LookAlikeKind::Space},
	{"\xE2\x80\x8A", "a hair space, which looks like a blank", "type a blank", LookAlikeKind::Space},
	{"\xE3\x80\x80", "an ideographic space, which looks like a blank", "type a blank", LookAlikeKind::Space},
	{"\xE2\x80\x8B", "a zero-width space, which most editors do not show", "delete it", LookAlikeKind::Invisible},
	{"\xE2\x80\x8C", "a zero-width non-joiner, which most editors do not show", "delete it", LookAlikeKind::Invisible},
	{"\xE2\x80\x8D", "a zero-width joiner, which most editors do not show", "delete it", LookAlikeKind::Invisible},
	{"\xE2\x81\xA0", "a word joiner, which most editors do not show", "delete it", LookAlikeKind::Invisible},
	{"\xEF\xBB\xBF", "a zero-width no-break space, which most editors do not show", "delete it", LookAlikeKind::Invisible},
	{"\xEF\xBC\x8C", "a full-width comma, '\xEF\xBC\x8C'", "type ','", LookAlikeKind::Comma},
	{"\xEF\xBC\x9A", "a full-width colon, '\xEF\xBC\x9A'", "type ':'", LookAlikeKind::Colon},
	// A no-break space in Latin-1: the byte alone, after an ASCII byte (in
	// UTF-8 it only continues a character).
	{"\xA0", "a no-break space (Latin-1), which looks like a blank", "type a blank", LookAlikeKind::Space},
	// The dashes of Windows-1252, as a word processor on Windows saves them
	// in a text that is not UTF-8: the same, where 0x96 and 0x97 would only
	// continue a character in UTF-8.
	{"\x96", "an en dash (Windows-1252, the byte 0x96)", "type '-'", LookAlikeKind::Dash},
	{"\x97", "an em dash (Windows-1252, the byte 0x97)", "type '-'", LookAlikeKind::Dash},
};

// The look-alike that begins at `at` in `text`, or null.
inline const LookAlike* lookAlikeAt(std::string_view text, std::size_t at)
{
	// Every one begins with a byte outside ASCII.
	if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0x80)
		return nullptr;
	for (const LookAlike& lookAlike : LookAlikes) {
		const std::size_t size = lookAlike.bytes.size();
		if (text.compare(at, size, lookAlike.bytes) == 0 &&
		    (size > 1 || at == 0 || static_cast<unsigned char>(text[at - 1]) < 0x80))
			return &lookAlike;
	}
	return nullptr;
}

// The first look-alike in `text`, or null; `at` receives where it is.
inline const LookAlike* firstLookAlike(std::string_view text, std::size_t* at = nullptr)
{
	for (std::size_t i = 0; i < text.size(); i++) {
		if (static_cast<unsigned char>(text[i]) < 0x80)
			continue;
		if (const LookAlike* lookAlike = lookAlikeAt(text, i)) {
			if (at != nullptr)
				*at = i;
			return lookAlike;
		}
	}
	return nullptr;
}
