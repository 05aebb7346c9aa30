// SPDX-License-Identifier: Apache-2.0
// The journal's text: quoting of words and data, numbers in hex, and the
// path and word helpers the models share.
#include <cstdio>

#include "board_internal.h"

namespace qz::sim {

bool starts_with(const std::string& s, const std::string& prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix)
{
	return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string dirname_of(const std::string& path)
{
	return path.substr(0, path.rfind('/'));
}

std::string basename_of(const std::string& path)
{
	return path.substr(path.rfind('/') + 1);
}

// Text as a C string literal, for the journal.
std::string c_quote(const std::string& data)
{
	std::string q = "\"";
	for (unsigned char c : data) {
		if (c == '\n')
			q += "\\n";
		else if (c == '\t')
			q += "\\t";
		else if (c == '"' || c == '\\')
			q += std::string("\\") + static_cast<char>(c);
		else if (c < 0x20 || c >= 0x7f) {
			char hex[8];
			snprintf(hex, sizeof(hex), "\\x%02x", c);
			q += hex;
		} else
			q += static_cast<char>(c);
	}
	return q + "\"";
}

std::string hex16(unsigned v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%04x", v);
	return buf;
}

std::string quote_word(const std::string& word)
{
	if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
						    "@%+=:,./_-") == std::string::npos)
		return word;
	std::string q = "'";
	for (char c : word)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

std::string command_text(const Argv& argv)
{
	std::string text;
	for (const std::string& w : argv)
		text += (text.empty() ? "" : " ") + quote_word(w);
	return text;
}

}  // namespace qz::sim
