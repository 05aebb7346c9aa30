// SPDX-License-Identifier: Apache-2.0
// Outside text made safe to print.  See printable.h.
#include "qz/printable.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace qz {

namespace {

// The length of the valid UTF-8 sequence `text` starts with, or 0 when it
// starts with none: overlong forms, surrogates, code points past U+10FFFF,
// stray continuation bytes and a sequence cut short are all invalid, as
// the Unicode standard's table of well-formed sequences has them.
size_t utf8_length(std::string_view text)
{
	const auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
	const unsigned char lead = byte(0);
	if (lead < 0x80)
		return 1;
	size_t length = 0;
	unsigned char low = 0x80;  // the range the second byte must be in
	unsigned char high = 0xBF;
	if (lead >= 0xC2 && lead <= 0xDF)
		length = 2;
	else if (lead >= 0xE0 && lead <= 0xEF) {
		length = 3;
		if (lead == 0xE0)
			low = 0xA0;  // no overlong form
		else if (lead == 0xED)
			high = 0x9F;  // no surrogate
	} else if (lead >= 0xF0 && lead <= 0xF4) {
		length = 4;
		if (lead == 0xF0)
			low = 0x90;
		else if (lead == 0xF4)
			high = 0x8F;  // nothing past U+10FFFF
	} else
		return 0;
	if (text.size() < length || byte(1) < low || byte(1) > high)
		return 0;
	for (size_t i = 2; i < length; i++)
		if (byte(i) < 0x80 || byte(i) > 0xBF)
			return 0;
	return length;
}

char32_t code_point(std::string_view sequence)
{
	const auto byte = [sequence](size_t i) { return static_cast<unsigned char>(sequence[i]); };
	if (sequence.size() == 1)
		return byte(0);
	static constexpr unsigned char LEAD_BITS[] = {0, 0, 0x1F, 0x0F, 0x07};
	char32_t cp = byte(0) & LEAD_BITS[sequence.size()];
	for (size_t i = 1; i < sequence.size(); i++)
		cp = (cp << 6) | (byte(i) & 0x3F);
	return cp;
}

// A character a terminal or a text viewer acts on instead of showing: the
// C0 controls but the tab, the C1 controls and DEL; U+2028 and U+2029, which end a line in some
// viewers; and the bidirectional embeddings, overrides and isolates, which
// reorder what follows them on the line.
bool acts_on_display(char32_t cp)
{
	return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
	       (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escape(std::string& shown, char c)
{
	switch (c) {
	case '\n':
		shown += "\\n";
		return;
	case '\r':
		shown += "\\r";
		return;
	default:
		break;
	}
	char hex[8];
	snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
	shown += hex;
}

}  // namespace

std::string printable(std::string_view text)
{
	std::string shown;
	shown.reserve(text.size());
	for (size_t at = 0; at < text.size();) {
		const std::string_view rest = text.substr(at);
		const size_t length = utf8_length(rest);
		if (length == 0) {
			append_escape(shown, rest[0]);
			at++;
			continue;
		}
		const std::string_view sequence = rest.substr(0, length);
		if (acts_on_display(code_point(sequence)))
			for (const char c : sequence)
				append_escape(shown, c);
		else if (sequence == "\\")
			shown += "\\\\";
		else
			shown += sequence;
		at += length;
	}
	return shown;
}

std::string valid_utf8(std::string_view text)
{
	std::string valid;
	valid.reserve(text.size());
	for (size_t at = 0; at < text.size();) {
		const size_t length = utf8_length(text.substr(at));
		if (length == 0) {
			valid += "\xEF\xBF\xBD";
			at++;
		} else {
			valid += text.substr(at, length);
			at += length;
		}
	}
	return valid;
}

}  // namespace qz
