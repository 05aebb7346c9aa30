// SPDX-License-Identifier: Apache-2.0
// Keeping a simulated board in a file between runs of qz-pwr-mgmt-sim: its
// state whole, as JSON with one name a line, for a person to read and edit.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "board.h"
#include "qz/platform.h"
#include "qz/whole_file.h"

namespace qz::sim {

namespace {

using nlohmann::json;

// The first name in `text` that the state read from it does not have,
// with where it stands ("files /tmp/x exec"); empty when there is none.
std::string unknown_name(const json& text, const json& read, const std::string& where = "")
{
	const std::string prefix = where.empty() ? "" : where + " ";
	if (text.is_object() && read.is_object()) {
		for (const auto& [name, value] : text.items()) {
			if (!read.contains(name))
				return prefix + name;
			if (std::string inner = unknown_name(value, read.at(name), prefix + name); !inner.empty())
				return inner;
		}
	} else if (text.is_array() && read.is_array()) {
		for (size_t i = 0; i < text.size() && i < read.size(); i++)
			if (std::string inner = unknown_name(text[i], read[i], prefix + std::to_string(i)); !inner.empty())
				return inner;
	}
	return "";
}

}  // namespace

std::string Board::state_text() const
{
	return json(state()).dump(2) + "\n";
}

bool Board::save(const std::string& file) const
{
	std::string text;
	try {
		text = state_text();
	} catch (const json::exception&) {
		return false;  // a text that is not UTF-8 has no JSON string
	}
	// Whole or not at all: a run killed while it writes must leave the
	// board it found, since a cut file is refused until `board reset`.  The
	// file is on the real disk, whichever platform stands in for the board.
	// Readable as the board's directory lets it be: that one was made with
	// the user's umask.
	return write_whole_file(real_platform(), file.c_str(), text, Storage::persistent, 0644) == 0;
}

std::string Board::load(const std::string& file)
{
	std::ifstream f(file);
	if (!f)
		return "cannot open " + file + ": " + strerror(errno);
	try {
		const json text = json::parse(f);
		if (!text.is_object())
			return file + " holds no JSON object";
		BoardState read = text.get<BoardState>();
		if (const std::string name = unknown_name(text, json(read)); !name.empty())
			return file + ": unknown name: " + name;
		state() = std::move(read);
	} catch (const json::exception& e) {
		return file + ": " + e.what();
	}
	return "";
}

}  // namespace qz::sim
