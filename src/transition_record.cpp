// SPDX-License-Identifier: Apache-2.0
// The transition record's text in /run: its effects' one name table, read,
// written whole and removed.  See transition_record.h.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <iterator>
#include <string_view>
#include <utility>

#include "qz/transition_record.h"

#include "qz/helpers.h"
#include "qz/peripherals.h"
#include "qz/platform.h"
#include "qz/whole_file.h"

namespace qz {

namespace {

// The first line says whose record it is and its format's version: a
// record of another version is not read as this one.  The first format
// named unit entries by number; it is still read, from an older utility.
constexpr const char* RECORD_HEADER = "qz-pwr-mgmt transition 2";
constexpr const char* RECORD_HEADER_NUMBERED = "qz-pwr-mgmt transition 1";
constexpr const char* RECORD_TEMP = "/run/qz-pwr-mgmt.transition.new";

// Longer than any record this utility writes: more is not ours.
constexpr size_t RECORD_MAX = size_t{64} * 1024;

// The one table of the effects' names: the record is written and read
// with it.
struct effect_name {
	Effect effect;
	const char* name;
};
constexpr std::array<effect_name, 9> EFFECT_NAMES = {{
	{Effect::suspend_script, "suspend-script"},
	{Effect::stop_units, "stop"},
	{Effect::wake_on_lan, "wol"},
	{Effect::peripheral_off, "off"},
	{Effect::qspi_off, "qspi-off"},
	{Effect::governor, "governor"},
	{Effect::timer, "timer"},
	{Effect::alarm, "alarm"},
	{Effect::sleep, "sleep"},
}};

bool takes_object(Effect effect)
{
	return effect == Effect::stop_units || effect == Effect::peripheral_off;
}

bool valid_object(Effect effect, std::string_view object, bool numbered)
{
	if (effect == Effect::stop_units && numbered)
		return !object.empty() && object.size() < 4 && object.find_first_not_of("0123456789") == std::string_view::npos;
	if (effect == Effect::stop_units)
		return !unit_words(std::string(object)).empty();
	for (const PeriphDesc& d : PERIPH_TABLE)
		if (object == d.token)
			return true;
	return false;
}

bool parse_effect(std::string_view text, EffectNote& note, bool numbered)
{
	const size_t blank = text.find(' ');
	const std::string_view name = text.substr(0, blank);
	for (const effect_name& e : EFFECT_NAMES) {
		if (name != e.name)
			continue;
		if (!takes_object(e.effect)) {
			note = {e.effect, ""};
			return blank == std::string_view::npos;
		}
		if (blank == std::string_view::npos || !valid_object(e.effect, text.substr(blank + 1), numbered))
			return false;
		note = {e.effect, std::string(text.substr(blank + 1))};
		return true;
	}
	return false;
}
// One line "KEY VALUE" of the record into `record`: false for anything
// this version does not write.
bool parse_line(const std::string& line, TransitionRecord& record)
{
	const size_t blank = line.find(' ');
	if (blank == std::string::npos)
		return false;
	const std::string key = line.substr(0, blank);
	const std::string value = line.substr(blank + 1);
	if (key == "mode") {
		record.mode = mode_from_name(value.c_str());
		return record.mode != MODE_NONE;
	}
	if (key == "seconds") {
		if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos)
			return false;
		record.seconds = std::stoll(value);
		return true;
	}
	if (key == "timer-due") {
		if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
			return false;
		record.timer_due = std::stoll(value);
		return record.timer_due > 0;
	}
	if (key == "dry-run") {
		record.dryrun = value == "1";
		return value == "0" || value == "1";
	}
	if (key == "governor") {
		record.governor = value == "-" ? "" : value;
		return value.find(' ') == std::string::npos;
	}
	if (key == "unit") {
		const size_t sep = value.find(' ');
		if (sep == std::string::npos || sep == 0)
			return false;
		const std::string state = value.substr(sep + 1);
		record.units.emplace_back(value.substr(0, sep), state == "-" ? "" : state);
		return true;
	}
	if (key == "did") {
		EffectNote note{Effect::suspend_script, ""};
		if (!parse_effect(value, note, record.numbered_units))
			return false;
		record.effects.push_back(std::move(note));
		return true;
	}
	if (key == "led" && !record.numbered_units) {
		record.leds.push_back(value);
		return !value.empty() && value.find(' ') == std::string::npos;
	}
	return false;
}

}  // namespace

std::string effect_text(const EffectNote& note)
{
	for (const effect_name& e : EFFECT_NAMES)
		if (e.effect == note.effect)
			return takes_object(note.effect) ? std::string(e.name) + " " + note.object : e.name;
	return "";
}

bool TransitionRecord::has(Effect effect, std::string_view object) const
{
	return std::find(effects.begin(), effects.end(), EffectNote{effect, std::string(object)}) != effects.end();
}

void TransitionRecord::strike(Effect effect, std::string_view object)
{
	std::erase(effects, EffectNote{effect, std::string(object)});
}

RecordState read_transition(TransitionRecord& record)
{
	// Anything at the path but a regular file of a record's size (a FIFO,
	// a directory, a symlink, a device) is never read, so it can neither
	// hold the run nor be taken for a record.
	std::string text;
	if (const int r = read_regular_file(PATH_TRANSITION, RECORD_MAX, text); r < 0)
		return r == -ENOENT ? RecordState::none : RecordState::unreadable;
	if (!text.ends_with('\n'))
		return RecordState::unreadable;

	TransitionRecord read;
	size_t at = 0;
	bool first = true;
	bool ended = false;
	while (at < text.size()) {
		const size_t end = text.find('\n', at);
		const std::string line = text.substr(at, end - at);
		at = end + 1;
		if (first) {
			if (line != RECORD_HEADER && line != RECORD_HEADER_NUMBERED)
				return RecordState::unreadable;
			read.numbered_units = line == RECORD_HEADER_NUMBERED;
			first = false;
		} else if (line == "end")
			ended = true;
		else if (line == "holds" && !ended && !read.numbered_units)
			read.holds = true;
		else if (ended || !parse_line(line, read))
			return RecordState::unreadable;
	}
	// A record is written whole and ends with its "end" line: one without
	// it was cut short, and one without a mode names no transition.
	if (!ended || read.mode == MODE_NONE)
		return RecordState::unreadable;
	record = read;
	return RecordState::found;
}

int write_transition(const TransitionRecord& record)
{
	std::string text = std::string(RECORD_HEADER) + "\n";
	text += std::string("mode ") + mode_key(record.mode) + "\n";
	text += "seconds " + std::to_string(static_cast<long long>(record.seconds)) + "\n";
	text += std::string("dry-run ") + (record.dryrun ? "1" : "0") + "\n";
	text += "governor " + (record.governor.empty() ? std::string("-") : record.governor) + "\n";
	for (const auto& [unit, state] : record.units)
		text += "unit " + unit + " " + (state.empty() ? std::string("-") : state) + "\n";
	for (const EffectNote& note : record.effects)
		text += "did " + effect_text(note) + "\n";
	for (const std::string& led : record.leds)
		text += "led " + led + "\n";
	if (record.timer_due > 0)
		text += "timer-due " + std::to_string(static_cast<long long>(record.timer_due)) + "\n";
	if (record.holds)
		text += "holds\n";
	text += "end\n";
	// /run is a tmpfs: a power cut takes the record with the state it
	// describes, so it needs no flush to storage.  It holds no secret, and
	// `info` run by any user reads it to report what root's would: every
	// user may read it, whatever umask the transition ran with.
	return write_whole_file(PATH_TRANSITION, text, Storage::memory, 0644);
}

int remove_transition()
{
	Platform& p = platform();
	// Whatever stands at either name goes without being followed: a
	// directory with rmdir, when empty; one that is not stays, and says so.
	const auto remove = [&p](const char* path) {
		if (p.unlink(path) == 0 || errno == ENOENT || (errno == EISDIR && p.rmdir(path) == 0))
			return 0;
		return failed_errno();
	};
	const int result = remove(PATH_TRANSITION);
	const int temp = remove(RECORD_TEMP);
	return result < 0 ? result : temp;
}

void discard_transition()
{
	static_cast<void>(remove_transition());
}

}  // namespace qz
